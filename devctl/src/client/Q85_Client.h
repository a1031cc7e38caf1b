#ifndef DEVCTL_CLIENT_Q85_CLIENT_H
#define DEVCTL_CLIENT_Q85_CLIENT_H

// The Q85's proxy on a host: each command is one call of program 20000004
// version 1 through the device's model client, under its _RPC_mutex.

#include "Q85.h"

class Q85_Client : public AbstractQ85 {
 public:
  explicit Q85_Client(Q85* device) : m_device(device) {}

  bool SetConfiguration(const Q85VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const Q85Output& output, KEL_Return* result) override;
  bool Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) override;
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) override;
  // Sent as the 32-bit value 0 or 1.
  bool SetBeamEnable(bool enable, KEL_Return* result) override;
  bool SetCompensation(const Q85Compensation& compensation, KEL_Return* result) override;
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  Q85* m_device;
};

#endif
