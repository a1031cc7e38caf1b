#ifndef DEVCTL_KELRPCHOST_H
#define DEVCTL_KELRPCHOST_H

// The host node of one IPv4 address that networked devices post their
// updates to. This build keeps its identity and configuration; the host RPC
// service itself is not part of it yet, so StartUp reports failure.

#include <cstdint>
#include <string>
#include <vector>

#include "KELHost.h"
#include "SynchronizationLock.h"

class KELRPCHost : public KELHost {
 public:
  struct IPConfiguration {
    uint32_t address;  // network byte order
    uint32_t netmask;  // network byte order
    uint16_t port;
    uint16_t commsTimeout;  // ms
    std::string name;
  };

  static const uint16_t kDefaultCommsTimeout = 50;
  // Guards the set-up of the host RPC service.
  static SynchronizationLock _svcLock;

  KELRPCHost(const char* ip, const char* name, KELSystem* system, KELDeviceTypes type);
  ~KELRPCHost() override;

  // Every configuration's communication time-out; 0 stands for 50.
  void setCommsTimeout(uint16_t ms);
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

 private:
  std::vector<IPConfiguration> m_configurations;
};

#endif
