/*
 * Declares the object through which a host commands an R36, with the device itself reached by the
 * one pointer it holds.
 */
#ifndef DEVCTL_CLIENT_R36_CLIENT_H
#define DEVCTL_CLIENT_R36_CLIENT_H

// The R36's proxy on a host: each command is one call of program 20000008
// version 1 through the device's model client, under its _RPC_mutex.

#include "R36.h"

// Keeps no copy of what is sent and no lock of its own; the calls are serialised by the device's
// lock.
class R36_Client : public AbstractR36 {
 public:
  explicit R36_Client(R36* device) : m_device(device) {}

  bool SetConfiguration(const R36VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const R36Output& output, KEL_Return* result) override;
  bool Calibrate(int command, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) override;
  bool SetCompensation(const R36Compensations& compensations, KEL_Return* result) override;
  bool EnablePid(const R36PidArgs& args, KEL_Return* result) override;
  bool SetPidParameters(const R36PidSetup& setup, KEL_Return* result) override;
  // There is nothing to open or close here: the client belongs to the device and is fetched for
  // each call.
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  // Not deleted by this class.
  R36* m_device;
};

#endif
