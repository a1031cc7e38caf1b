/*
 * Declares the object through which a host commands an R88X, encoder and output waveform included,
 * with the device reached by the one pointer it holds.
 */
#ifndef DEVCTL_CLIENT_R88X_CLIENT_H
#define DEVCTL_CLIENT_R88X_CLIENT_H

// The R88X's proxy on a host: each command is one call of program 20000003
// version 4 through the device's model client, under its _RPC_mutex.

#include "R88X.h"

// Holds no settings of its own: a value passed in goes to the device in that call and is not kept
// here.
class R88X_Client : public AbstractR88X {
 public:
  // The device must stay alive as long as this object, since every command goes through it.
  explicit R88X_Client(R88X* device) : m_device(device) {}

  bool SetConfiguration(const R88XVariableConfiguration& configuration,
                        KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const R88XOutput& output, KEL_Return* result) override;
  bool SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                               KEL_Return* result) override;
  bool SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result) override;
  bool Calibrate(int argument, R88XRange range, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool ZeroEncoder(KEL_Return* result) override;
  bool SetCalibration(const R88XCalibrations& calibrations, KEL_Return* result) override;
  bool SetCompensation(const R88XCompensation& compensation, KEL_Return* result) override;
  // Nothing to open or close: the client is the device's and is fetched for each call.
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  // Not deleted by this class.
  R88X* m_device;
};

#endif
