/*
 * Lets host code drive a J84 through the AbstractJ84 interface. Commands return a bool and report
 * details in the KEL_Return, while loop messages enter through the two Process methods. The only
 * state is the device pointer, set at construction and used by the commands to reach the
 * connection.
 */
#ifndef DEVCTL_CLIENT_J84_CLIENT_H
#define DEVCTL_CLIENT_J84_CLIENT_H

// The J84's proxy on a host: each command is one call of program 20000005
// version 2 through the device's model client, under its _RPC_mutex.

#include "J84.h"

class J84_Client : public AbstractJ84 {
 public:
  explicit J84_Client(J84* device) : m_device(device) {}
  ~J84_Client() override = default;

  bool SetConfiguration(const J84VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                               KEL_Return* result) override;
  bool SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                 KEL_Return* result) override;
  bool ZeroEncoder(KEL_Return* result) override;
  bool CalibrateDiscriminators(int argument, KEL_Return* result) override;
  bool CalibrateHV(int argument, KEL_Return* result) override;
  bool SetCalibration(const J84Calibrations& calibrations, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool ClearOverflow(int channel, KEL_Return* result) override;
  // Start and stop need no work on the host, so both report success without a remote call.
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  // Not owned: the destructor leaves it alone.
  J84* m_device;
};

#endif
