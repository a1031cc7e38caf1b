#include "LoopbackEnv.h"

#include <cstdlib>

#include "Peers.h"

namespace testsupport {

uint16_t freePort() { return peers::claimedPort({SOCK_DGRAM, SOCK_STREAM}); }

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // The flag tells a variable that was unset from one set to an empty string, which the
    // destructor must restore differently.
    m_saved.push_back({k, {old != nullptr, old ? old : ""}});
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse, so that a name listed twice ends with its oldest value: its second entry
  // saved the first one's override.
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->second.first)
      ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

static std::vector<std::pair<std::string, std::string>> caVariables(uint16_t port,
                                                                    uint16_t repeater) {
  return {{"EPICS_CAS_SERVER_PORT", std::to_string(port)},
          {"EPICS_CA_SERVER_PORT", std::to_string(port)},
          {"EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1"},
          {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO"},
          {"EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1"},
          {"EPICS_CA_AUTO_ADDR_LIST", "NO"},
          {"EPICS_CA_ADDR_LIST", "127.0.0.1"},
          {"EPICS_CA_REPEATER_PORT", std::to_string(repeater)}};
}

LoopbackEnv::LoopbackEnv()
    : m_port(freePort()), m_repeater(freePort()), m_env(caVariables(m_port, m_repeater)) {}

}  // namespace testsupport
