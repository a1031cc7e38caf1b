#ifndef DEVCTL_EP_K71_EP_H
#define DEVCTL_EP_K71_EP_H

// The K71's implementation object when the library runs on the K71
// controller itself. The K71 has no model commands: at start-up it sends the
// real-time process its hardware configuration (word 0) as the K93's
// endpoint does, keeps the reply as the K71's record, and hands the
// diagnostics of the real-time process's status message (and its databases)
// to the device. Threads as for K93_EP.

#include "K71.h"
#include "KELEndpointForward.h"

class K71_EP : public AbstractK71 {
 public:
  static constexpr unsigned char kSetHardwareConfiguration = 20;

  explicit K71_EP(K71* device);

  bool StartUp() override;
  bool Shutdown() override;
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  bool SetHardwareConfiguration(const K71HardwareConfiguration& record, KEL_Return* result);
  unsigned lastCommand() const { return m_forward.lastCommand(); }

 private:
  K71* m_device;
  KELEndpointForward m_forward;
};

#endif
