// Shared pieces of the EPICS adapter tests: free loopback ports, the
// environment that keeps the server and its clients on 127.0.0.1, and a real
// pyepics client driven line by line over pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace epicstest {

// A port free for both UDP and TCP on 127.0.0.1.
uint16_t freePort();

// Server port, beacon port, interfaces and beacon addresses for this process
// and the servers it starts; restored when it goes.
class LoopbackEnv {
 public:
  LoopbackEnv();
  ~LoopbackEnv();
  uint16_t port() const { return m_port; }
  uint16_t repeater() const { return m_repeater; }

 private:
  uint16_t m_port;
  uint16_t m_repeater;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// The Channel Access client of tests/server/communication/ca/ca_client.py:
// one command, one answer line.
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
