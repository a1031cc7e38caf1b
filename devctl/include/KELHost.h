#ifndef DEVCTL_KELHOST_H
#define DEVCTL_KELHOST_H

// A computer that talks to the devices: the machine the library runs on, or a
// control computer that networked devices post their updates to. Hosts are
// identified by their IPv4 address.

#include <atomic>

#include "KELHardware.h"

class XMLNode;

class KELHost : public KELHardware {
 public:
  KELHost(const char* name, KELDeviceTypes type, KELSystem* system);
  ~KELHost() override;

  // An RPC host from a "host" element ("ip" and "name" required; "localhost"
  // containing "true" or "1" marks this machine; "timeout" in ms, 0 for 50).
  // Null when "ip" or "name" is missing. The caller sets system and creation
  // source.
  static KELHost* CreateFromXML(const XMLNode& element);
  // The device-ID hash of a host given by address: the address itself.
  static unsigned int deviceIDHashFromIPAddress(unsigned int address) { return address; }

  // The node that receives commands arriving at this host.
  void SetOutMessageTarget(KELHardware* target) { m_outMessageTarget = target; }
  KELHardware* GetOutMessageTarget() const { return m_outMessageTarget; }

  bool operator==(const DeviceID& id) const override { return false; }
  DeviceID deviceID() override;
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override {
    return nullptr;
  }
  // IPv4 address in network byte order.
  virtual unsigned int IPAddress() const = 0;

  // Failed posts to this host in a row, and how long since the first of
  // them failed (CurrentTimeMilliseconds; 0 while none failed).
  int retryCounter() const { return m_retries.load(); }
  void incrementRetryCounter();
  void resetRetryCounter() { m_retries.store(0); }
  uint32_t failingForMs() const;
  virtual unsigned int deviceIDHash() const { return IPAddress(); }

 protected:
  KELHardware* m_outMessageTarget = nullptr;
  void* m_reserved = nullptr;
  std::atomic<int> m_retries{0};
  std::atomic<uint32_t> m_failingSince{0};
};

#endif
