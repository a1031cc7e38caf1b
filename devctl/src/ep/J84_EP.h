#ifndef DEVCTL_EP_J84_EP_H
#define DEVCTL_EP_J84_EP_H

// The J84's implementation object when the library runs on the J84 itself.
// Every command goes to the real-time process (the simulator on a host) as
// a synchronous loop message (KELEndpointForward); a reply that echoes a
// record stores it in the J84's record store, flagged new (a configuration
// also puts the configuration in force). The real-time process's periodic
// status message carries the sample, the auxiliary readbacks and the
// diagnostics, in that order.
//
// Threads: commands on the model service's reactor thread or a text
// command's thread (never the device's messaging thread, which the
// forwarded ones wait for); replies and status messages on the messaging
// thread.

#include "J84.h"
#include "KELEndpointForward.h"

class J84_EP : public AbstractJ84 {
 public:
  // The status message: 56 bytes of sample, 36 of auxiliary readbacks, 32
  // of diagnostics.
  static constexpr unsigned kDataSize = 56;
  static constexpr unsigned kAuxiliarySize = 36;
  static constexpr unsigned kDiagnosticsSize = 32;
  static constexpr unsigned kStatusMessageSize = kDataSize + kAuxiliarySize + kDiagnosticsSize;

  explicit J84_EP(J84* device);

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
  // Puts the description's start-up configuration, if it gives one, in
  // force through the J84's checked SetConfiguration.
  bool StartUp() override;
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  // The status message's parts, from its little-endian bytes.
  static J84Data DecodeData(const unsigned char* bytes);
  static J84AuxiliaryReadbacks DecodeAuxiliaryReadbacks(const unsigned char* bytes);
  static KEL_DeviceDiagnostics DecodeDiagnostics(const unsigned char* bytes);

 private:
  bool Forward(unsigned char command, const char* name, const void* data, unsigned length,
               KEL_Return* result);

  J84* m_device;
  KELEndpointForward m_forward;
};

#endif
