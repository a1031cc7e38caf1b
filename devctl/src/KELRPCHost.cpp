#include "KELRPCHost.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "XMLNode.h"
#include "osi/osiSocket.h"
#include "rpc/KELRPCHostService.h"
#include "rpc/KELRpcClient.h"

SynchronizationLock KELRPCHost::_svcLock;
const int64_t KELRPCHost::RPCHOST_DEFAULT_TIMEOUT_MS = 50;
const int32_t KELRPCHost::RPCHOST_MAX_RETRIES = 16;

IRPCHostSync::~IRPCHostSync() = default;

namespace {

std::atomic<KELRPCHost*> s_localHost{nullptr};

uint16_t timeoutOf(const IPConfiguration& c) { return static_cast<uint16_t>(c.port >> 16); }

}  // namespace

KELRPCHost::KELRPCHost(const char* ip, const char* name, KELSystem* system, KELDeviceTypes type)
    : KELHost(name, type, system) {
  IPConfiguration config;
  if (!devctl::osi::parseDotted(ip, &config.address)) {
    std::fprintf(stderr, "KELRPCHost inet_pton: not an IPv4 address: %s\n", ip ? ip : "");
    config.address = 0;
  }
  devctl::osi::parseDotted("255.255.255.0", &config.netmask);
  config.port = uint32_t(kDefaultCommsTimeout) << 16;
  std::snprintf(config.name, sizeof config.name, "%s", name ? name : "");
  m_configurations.push_back(config);
}

KELRPCHost::~KELRPCHost() {
  KELRPCHost* self = this;
  s_localHost.compare_exchange_strong(self, nullptr);
  Shutdown();
  CreateDeviceImpl(KEL_HostImplementationNone);
}

void KELRPCHost::addIPConfiguration(const IPConfiguration& configuration) {
  m_configurations.push_back(configuration);
}

ACE_Time_Value KELRPCHost::CommsTimeout() const {
  uint16_t ms = m_configurations.empty() ? 0 : timeoutOf(m_configurations.front());
  if (ms == 0) ms = static_cast<uint16_t>(RPCHOST_DEFAULT_TIMEOUT_MS);
  ACE_Time_Value timeout;
  timeout.msec(static_cast<long>(ms));
  return timeout;
}

void KELRPCHost::setCommsTimeout(uint16_t ms) {
  if (ms == 0) ms = kDefaultCommsTimeout;
  for (auto& config : m_configurations) config.port = (config.port & 0xFFFF) | (uint32_t(ms) << 16);
}

uint16_t KELRPCHost::getRPCPort() const {
  return m_configurations.empty() ? 0 : static_cast<uint16_t>(m_configurations.front().port);
}

void KELRPCHost::setRPCPort(uint16_t port) {
  for (auto& config : m_configurations) config.port = (config.port & 0xFFFF0000u) | port;
}

void KELRPCHost::setThisDevice(bool thisDevice) {
  KELHardware::setThisDevice(thisDevice);
  if (thisDevice) {
    CreateDeviceImpl(KEL_HostImplementationServer);
    s_localHost.store(this);
  } else {
    KELRPCHost* self = this;
    s_localHost.compare_exchange_strong(self, nullptr);
    if (dynamic_cast<KELRPCHost_Server*>(_impl)) CreateDeviceImpl(KEL_HostImplementationNone);
  }
}

KELRPCHost* KELRPCHost::localHost() { return s_localHost.load(); }

void KELRPCHost::CreateDeviceImpl(KELHostImplementation kind) {
  std::lock_guard<std::recursive_mutex> guard(nodeMutex());
  switch (kind) {
    case KEL_HostImplementationNone:
      delete _impl;
      _impl = nullptr;
      return;
    case KEL_HostImplementationClient:
      if (dynamic_cast<KELRPCHost_Client*>(_impl)) return;
      delete _impl;
      _impl = new KELRPCHost_Client(this);
      return;
    case KEL_HostImplementationServer:
      if (dynamic_cast<KELRPCHost_Server*>(_impl)) return;
      delete _impl;
      _impl = new KELRPCHost_Server(this, kelSystem());
      return;
  }
}

bool KELRPCHost::PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) {
  // Held for the whole post: the implementation may be replaced meanwhile.
  std::lock_guard<std::recursive_mutex> guard(nodeMutex());
  if (!_impl) {
    if (result) {
      result->Status = KEL_RPCCallFailed;
      result->Message = "Client not initialized.";
    }
    return false;
  }
  return _impl->PostUpdate(message, sender, result);
}

int16_t KELRPCHost::PostUpdate(HostUpdateMessage& message, unsigned long sender) {
  KEL_Return result;
  PostUpdate(message, sender, &result);
  return static_cast<int16_t>(result.Status);
}

bool KELRPCHost::StartUpComms() {
  if (isThisDevice()) {
    _svcLock.GetLock();
    std::shared_ptr<HostService> service = hostService();
    bool ok = true;
    switch (service->state()) {
      case KEL_RPC::Service::NotConfigured:
        service->SetSocketSendBufferSize(0x8000);
        service->SetSocketRecvBufferSize(0x8000);
        service->SetPortmapRequired(false);
        ok = service->Configure() && service->RunAsync();
        break;
      case KEL_RPC::Service::Running:
        break;
      default:
        ACE_ERROR((LM_ERROR, ACE_TEXT("%s: RPC svc in invalid state: %d\n"), deviceName(),
                   static_cast<int>(service->state())));
        ok = false;
        break;
    }
    if (ok) {
      _svc = service;
      setRPCPort(service->ServerPortTCP());
    }
    _svcLock.ReleaseLock();
    return ok;
  }
  std::lock_guard<std::recursive_mutex> guard(nodeMutex());
  delete _RPC_client;
  auto* client = new KEL_RPC::TCPClient(IPAddress(), KEL_RPC::kHostServiceProgram,
                                        KEL_RPC::kHostServiceVersion);
  // The port word carries the port as the host's service gave it.
  client->SetServerPort(getRPCPort());
  client->SetSocketSendBufferSize(0x8000);
  client->SetSocketRecvBufferSize(0x8000);
  client->SetTimeout(CommsTimeout());
  _RPC_client = client;
  if (!client->Configure()) return false;
  CreateDeviceImpl(KEL_HostImplementationClient);
  return true;
}

bool KELRPCHost::ShutdownComms() {
  {
    std::lock_guard<std::recursive_mutex> guard(nodeMutex());
    delete _RPC_client;
    _RPC_client = nullptr;
  }
  _svcLock.GetLock();
  if (_svc) {
    _svc->Stop();
    _svc->Shutdown();
    _svc.reset();
  }
  _svcLock.ReleaseLock();
  return true;
}

bool KELRPCHost::StartUp() {
  if (isRunning()) return true;
  if (!StartUpComms()) {
    setLastError("The host RPC service could not be started.");
    return false;
  }
  setRunning(true);
  return true;
}

bool KELRPCHost::Shutdown() {
  ShutdownComms();
  KELHardware::Shutdown();
  setRunning(false);
  return true;
}

void KELRPCHost::toXML(XMLNode* node, int) const {
  if (!node) return;
  for (const auto& config : m_configurations) {
    XMLNode host = node->addChild("host");
    host.addAttribute("ip", devctl::osi::dotted(config.address).c_str());
    host.addAttribute("netmask", devctl::osi::dotted(config.netmask).c_str());
    host.addAttribute("name",
                      std::string(config.name, strnlen(config.name, sizeof config.name)).c_str());
    if (isThisDevice()) host.addAttribute("localhost", "true");
  }
}

unsigned int KELRPCHost::IPAddress() const {
  return m_configurations.empty() ? 0 : m_configurations.front().address;
}

unsigned int KELRPCHost::deviceIDHash() const {
  if (m_configurations.empty()) return 0;
  return m_configurations.front().address ^ (m_configurations.front().port & 0xFFFF);
}
