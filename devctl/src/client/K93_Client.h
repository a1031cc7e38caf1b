#ifndef DEVCTL_CLIENT_K93_CLIENT_H
#define DEVCTL_CLIENT_K93_CLIENT_H

// The K93's proxy on a host: each command is one call of program 20000006
// version 1 through the device's model client, under its _RPC_mutex.

#include "K93.h"

class K93_Client : public AbstractK93 {
 public:
  explicit K93_Client(K93* device) : m_device(device) {}

  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool ClearNVRAM(KEL_Return* result) override;
  // The bytes go into the KELNVRAMBuffer in result->Data (type 122); an
  // empty answer is -401, a missing or short buffer 15.
  bool ReadNVRAM(unsigned int length, KEL_Return* result) override;
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  K93* m_device;
};

#endif
