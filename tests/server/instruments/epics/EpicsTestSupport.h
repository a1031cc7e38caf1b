// Shared pieces of the EPICS adapter tests: free loopback ports, the
// environment that keeps the server and its clients on 127.0.0.1, and a real
// pyepics client driven line by line over pipes.
#pragma once

#include "LoopbackEnv.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace epicstest {

// A port free for both UDP and TCP on 127.0.0.1.
using testsupport::freePort;
using testsupport::LoopbackEnv;

class PyClient {
 public:
  PyClient(uint16_t serverPort, uint16_t repeaterPort);
  ~PyClient();
  std::string call(const std::string& command, double timeoutSeconds = 60);
  // Ends the client at once, as a crash would.
  void kill();

 private:
  int m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

// Waits for a condition, never for ever.
template <class F>
bool eventually(F f, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// The values of an "events" answer ("values=a|b|c").
std::vector<std::string> eventValues(const std::string& answer);

}  // namespace epicstest
