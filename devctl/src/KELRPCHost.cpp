#include "KELRPCHost.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "XMLNode.h"
#include "osi/osiSocket.h"

SynchronizationLock KELRPCHost::_svcLock;

namespace {

std::atomic<KELRPCHost*> s_localHost{nullptr};

}  // namespace

KELRPCHost::KELRPCHost(const char* ip, const char* name, KELSystem* system, KELDeviceTypes type)
    : KELHost(name, type, system) {
  IPConfiguration config;
  config.address = 0;
  if (!devctl::osi::parseDotted(ip, &config.address)) {
    std::fprintf(stderr, "KELRPCHost inet_pton: not an IPv4 address: %s\n", ip ? ip : "");
    config.address = 0;
  }
  devctl::osi::parseDotted("255.255.255.0", &config.netmask);
  config.port = 0;
  config.commsTimeout = kDefaultCommsTimeout;
  config.name = name ? name : "";
  m_configurations.push_back(config);
}

KELRPCHost::~KELRPCHost() {
  KELRPCHost* self = this;
  s_localHost.compare_exchange_strong(self, nullptr);
  Shutdown();
}

void KELRPCHost::setCommsTimeout(uint16_t ms) {
  for (auto& config : m_configurations) config.commsTimeout = ms ? ms : kDefaultCommsTimeout;
}

void KELRPCHost::setThisDevice(bool thisDevice) {
  KELHardware::setThisDevice(thisDevice);
  if (thisDevice) {
    s_localHost.store(this);
  } else {
    KELRPCHost* self = this;
    s_localHost.compare_exchange_strong(self, nullptr);
  }
}

KELRPCHost* KELRPCHost::localHost() { return s_localHost.load(); }

bool KELRPCHost::StartUp() {
  if (isRunning()) return true;
  setLastError("The host RPC service is not available.");
  return false;
}

bool KELRPCHost::Shutdown() {
  KELHardware::Shutdown();
  return true;
}

void KELRPCHost::toXML(XMLNode* node, int) const {
  if (!node) return;
  for (const auto& config : m_configurations) {
    XMLNode host = node->addChild("host");
    host.addAttribute("ip", devctl::osi::dotted(config.address).c_str());
    host.addAttribute("netmask", devctl::osi::dotted(config.netmask).c_str());
    host.addAttribute("name", config.name.c_str());
    if (isThisDevice()) host.addAttribute("localhost", "true");
  }
}

unsigned int KELRPCHost::IPAddress() const {
  return m_configurations.empty() ? 0 : m_configurations.front().address;
}

unsigned int KELRPCHost::deviceIDHash() const {
  if (m_configurations.empty()) return 0;
  return m_configurations.front().address ^ m_configurations.front().port;
}
