#ifndef DEVCTL_EP_R36_EP_H
#define DEVCTL_EP_R36_EP_H

// The R36's implementation object when the library runs on the R36 itself:
// every command goes to the real-time process as a synchronous loop message
// (KELEndpointForward); the records it echoes become the R36's device-side
// records (a configuration becomes valid), as do the calibrations it sends
// on its own, and its status message splits into the sample, the auxiliary
// read-backs and the diagnostics.
//
// Threads: commands on the model service's reactor thread or a text
// command's (never on the device's messaging thread, which the forwarded
// ones wait for); replies and unsolicited messages on the messaging thread.

#include "KELEndpointForward.h"
#include "R36.h"

class R36_EP : public AbstractR36 {
 public:
  static constexpr unsigned char kSetHardwareConfiguration = 20;
  // The status message: the sample, the auxiliary read-backs, the
  // diagnostics.
  static constexpr unsigned kStatusSize = 140;
  static constexpr unsigned kReadbacksOffset = 88;
  static constexpr unsigned kDiagnosticsOffset = 108;

  explicit R36_EP(R36* device);

  bool SetConfiguration(const R36VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const R36Output& output, KEL_Return* result) override;
  bool Calibrate(int command, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) override;
  bool SetCompensation(const R36Compensations& compensations, KEL_Return* result) override;
  bool EnablePid(const R36PidArgs& args, KEL_Return* result) override;
  bool SetPidParameters(const R36PidSetup& setup, KEL_Return* result) override;
  bool SetHardwareConfiguration(const R36HardwareConfiguration& configuration, KEL_Return* result);
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

 private:
  template <class T>
  bool SendRecord(unsigned char command, const char* name, const T& record, KEL_Return* result);

  R36* m_device;
  KELEndpointForward m_forward;
};

#endif
