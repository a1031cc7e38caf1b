// Shared pieces of the EPICS adapter tests: free loopback ports, the
// environment that keeps the server and its clients on 127.0.0.1, and a real
// pyepics client driven line by line over pipes.
#pragma once

#include "LoopbackEnv.h"
#include "PyCaClient.h"

#include <string>
#include <vector>

namespace epicstest {

// A port free for both UDP and TCP on 127.0.0.1.
using testsupport::freePort;
using testsupport::LoopbackEnv;
using PyClient = testsupport::PyCaClient;
using testsupport::eventually;

// The values of an "events" answer ("values=a|b|c").
std::vector<std::string> eventValues(const std::string& answer);

}  // namespace epicstest
