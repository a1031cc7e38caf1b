// A real pyepics client (tests/server/communication/ca/ca_client.py) driven
// over pipes, one command and one answer per line, kept on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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

}  // namespace testsupport
