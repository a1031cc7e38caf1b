// Loopback-only test environment: free ports and Channel Access settings that
// keep a server and its clients on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A port free for both UDP and TCP (Channel Access uses one number for
// both), which no other test takes before the system under test binds it.
uint16_t freePort();

// Sets environment variables for its lifetime and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

// Points a Channel Access server (and child processes started meanwhile) at a
// free port on 127.0.0.1, with beacons to 127.0.0.1 only.
class LoopbackEnv {
 public:
  LoopbackEnv();
  uint16_t port() const { return m_port; }
  uint16_t repeater() const { return m_repeater; }

 private:
  uint16_t m_port;
  uint16_t m_repeater;
  ScopedEnv m_env;
};

}  // namespace testsupport
