#ifndef DEVCTL_CLIENT_K71_CLIENT_H
#define DEVCTL_CLIENT_K71_CLIENT_H

// The K71's proxy on a host: the K71 has no commands of its own, so the
// proxy only completes the model's in-messages.

#include "K71.h"

class K71_Client : public AbstractK71 {
 public:
  explicit K71_Client(K71* device) : m_device(device) {}

  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  K71* device() const { return m_device; }

 private:
  K71* m_device;
};

#endif
