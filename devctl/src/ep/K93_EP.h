#ifndef DEVCTL_EP_K93_EP_H
#define DEVCTL_EP_K93_EP_H

// The K93's implementation object when the library runs on the K93
// controller itself. It maps the controller's register block (osi: the real
// "/dev/mem" on the device, an emulation on a host), takes the hardware
// configuration from the miscellaneous control register, keeps the identity
// block's serial number in step with the device, reads and clears the NVRAM
// and finds a time-slice sample that needs data recovery; interlock commands
// and the hardware configuration go to the real-time process as synchronous
// loop messages (KELEndpointForward), whose replies and status messages
// become the K93's records.
//
// Threads: StartUp and Shutdown on the thread starting or stopping the
// device; commands on the model service's reactor thread (never on the
// device's messaging thread, which the forwarded ones wait for); replies and
// status messages on the messaging thread. The register lock keeps a
// Shutdown from unmapping the block under an NVRAM command.

#include <memory>
#include <mutex>

#include "K93.h"
#include "KELEndpointForward.h"
#include "osi/osiRegisters.h"

class K93_EP : public AbstractK93 {
 public:
  static constexpr unsigned char kSetHardwareConfiguration = 20;
  static constexpr uint32_t kHardwareConfigurationMask = 0x00FF000F;

  explicit K93_EP(K93* device);
  ~K93_EP() override;

  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool ClearNVRAM(KEL_Return* result) override;
  bool ReadNVRAM(unsigned int length, KEL_Return* result) override;
  bool StartUp() override;
  bool Shutdown() override;
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  bool SetHardwareConfiguration(const K93HardwareConfiguration& record, KEL_Return* result);
  // A loop out-message for the node: loop 0, address 0, message type 2,
  // priority 1, the caller's result as its user result.
  KELLoopOutMessage* CreateRTPMessage(KELHardware* node, unsigned char command, const char* name,
                                      const unsigned char* data, unsigned length,
                                      KEL_Return* result);

  bool mapped() const;
  unsigned lastCommand() const { return m_forward.lastCommand(); }

 private:
  // The data recovery into the caller's buffer descriptor (or none); under
  // the register lock.
  bool RecoverLocked(KELNVRAMBuffer* buffer, KEL_Return* result);
  void Unmap();

  K93* m_device;
  KELEndpointForward m_forward;
  mutable std::mutex m_registerLock;
  std::unique_ptr<devctl::osi::RegisterBlock> m_registers;  // null: not mapped
};

#endif
