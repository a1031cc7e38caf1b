#ifndef DEVCTL_KELRPCHOST_H
#define DEVCTL_KELRPCHOST_H

// A host that networked devices post their updates to. The host of this
// machine ("localhost") runs the host RPC service (program 20000002 version
// 3) and applies the posts it receives to the library's nodes; a remote host
// (on a device, one per subscribed host) holds an RPC client to that host
// and sends the posts. PostUpdate forwards to whichever implementation the
// node holds.
//
// The service is started and stopped under _svcLock; the RPC client is used
// and replaced under the node's recursive mutex. Posts are applied on the
// service's reactor thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ace/Time_Value.h>

#include "IRPCHostSync.h"
#include "KELDeviceRecords.h"
#include "KELHost.h"
#include "SynchronizationLock.h"

namespace KEL_RPC {
class Client;
class Service;
}  // namespace KEL_RPC

enum KELHostImplementation {
  KEL_HostImplementationNone = 0,
  KEL_HostImplementationClient = 2,
  KEL_HostImplementationServer = 3,
};

class KELRPCHost : public KELHost, public IRPCHostSync {
 public:
  static const int64_t RPCHOST_DEFAULT_TIMEOUT_MS;
  static const int32_t RPCHOST_MAX_RETRIES;
  static const uint16_t kDefaultCommsTimeout = 50;
  // Guards the set-up of the host RPC service.
  static SynchronizationLock _svcLock;

  KELRPCHost(const char* ip, const char* name, KELSystem* system, KELDeviceTypes type);
  ~KELRPCHost() override;

  bool PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) override;
  // The resulting KEL_Error.
  int16_t PostUpdate(HostUpdateMessage& message, unsigned long sender);

  // This machine's host: runs the host service. A remote host: connects to
  // its service. False when that fails.
  virtual bool StartUpComms();
  virtual bool ShutdownComms();
  void CreateDeviceImpl(KELHostImplementation kind);

  // {0 s, the time-out of the first configuration in ms, 50 when it is 0}.
  ACE_Time_Value CommsTimeout() const;
  // Every configuration's communication time-out; 0 stands for 50.
  void setCommsTimeout(uint16_t ms);
  // The host service's port as ServerPortTCP gives it (network byte order).
  uint16_t getRPCPort() const;
  void setRPCPort(uint16_t port);
  static int maxRetries() { return RPCHOST_MAX_RETRIES; }

  // Marks the host as the machine the library runs on (the local RPC host).
  void setThisDevice(bool thisDevice) override;
  // The local RPC host, or null.
  static KELRPCHost* localHost();

  void MessagingLoop() override {}
  bool StartUp() override;
  bool Shutdown() override;
  bool ProcessOutMessage(KELLoopOutMessage* message) override { return false; }
  bool ProcessInMessage(KELLoopInMessage* message) override { return false; }
  KEL_Error dataByType(DeviceData* data, unsigned* size) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData* data) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes type) override { return false; }
  // One "host" child per configuration: "ip", "netmask", "name", and
  // "localhost" = "true" for the local host.
  void toXML(XMLNode* node, int level) const override;

  unsigned int IPAddress() const override;
  // The address combined with the configuration's port.
  unsigned int deviceIDHash() const override;
  const std::vector<IPConfiguration>& ipConfigurations() const { return m_configurations; }
  void addIPConfiguration(const IPConfiguration& configuration);

  // The RPC client of a remote host (null while not connected); use under
  // rpcMutex().
  KEL_RPC::Client* rpcClient() const { return _RPC_client; }
  std::recursive_mutex& rpcMutex() { return nodeMutex(); }
  IRPCHostSync* implementation() const { return _impl; }

 private:
  std::vector<IPConfiguration> m_configurations;
  KEL_RPC::Client* _RPC_client = nullptr;
  std::shared_ptr<KEL_RPC::Service> _svc;
  IRPCHostSync* _impl = nullptr;
};

#endif
