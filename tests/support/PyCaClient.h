// A real pyepics client (tests/server/communication/ca/ca_client.py) driven
// over pipes, one command and one answer per line, kept on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "Eventually.h"

namespace testsupport {

class PyCaClient {
 public:
  PyCaClient(uint16_t serverPort, uint16_t repeaterPort);
  ~PyCaClient();
  PyCaClient(const PyCaClient&) = delete;
  PyCaClient& operator=(const PyCaClient&) = delete;
  // The next answer line, "timeout", "closed" or "write failed".
  std::string call(const std::string& command, double timeoutSeconds = 60);
  // Ends the client at once, as a crash would.
  void kill();
  // The client's process, for a test that stops it to stall it.
  int pid() const { return m_pid; }

 private:
  int m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

}  // namespace testsupport
