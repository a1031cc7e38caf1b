/*
 * Picks port numbers that are free on loopback and sets environment variables that keep EPICS
 * Channel Access on 127.0.0.1. The variables last as long as the object that set them, then go
 * back to what they were.
 */
#include "LoopbackEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port 0 let the kernel choose at the UDP bind; getsockname writes the choice into a, so that
    // the TCP bind tries the same number.
    socklen_t len = sizeof a;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const uint16_t port = ntohs(a.sin_port);
    ::close(t);
    ::close(u);
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // Keeps whether the variable was set apart from its value, so an unset one is later removed,
    // not left empty.
    m_saved.push_back({k, {old != nullptr, old ? old : ""}});
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  // Goes backwards so that a name listed twice ends with its first saved state.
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

// m_env is built from both ports, so they must be declared before it.
LoopbackEnv::LoopbackEnv()
    : m_port(freePort()), m_repeater(freePort()), m_env(caVariables(m_port, m_repeater)) {}

}  // namespace testsupport
