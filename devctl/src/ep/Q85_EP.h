#ifndef DEVCTL_EP_Q85_EP_H
#define DEVCTL_EP_Q85_EP_H

// The Q85's implementation object when the library runs on the Q85 itself.
// Every command goes to the real-time process as a synchronous loop message
// carrying the record's image (KELEndpointForward); the records it echoes
// become the Q85's records, flagged for the update poster (a configuration
// as echoed, with the words the device derives, and marked valid). The
// calibrations it sends unsolicited are kept too, and its status message
// splits into the sample, the auxiliary read-backs and the diagnostics.
//
// Threads: commands on the model service's reactor thread (never on the
// device's messaging thread, which the forwarded ones wait for); replies and
// unsolicited messages on the messaging thread.

#include "KELEndpointForward.h"
#include "Q85.h"

class Q85_EP : public AbstractQ85 {
 public:
  // The status message: the sample, the auxiliary read-backs, the
  // diagnostics, then bytes the library does not use.
  static constexpr unsigned kStatusDataOffset = 0;
  static constexpr unsigned kStatusReadbacksOffset = Q85::kDataSize;
  static constexpr unsigned kStatusDiagnosticsOffset =
      Q85::kDataSize + Q85::kAuxiliaryReadbacksSize;
  static constexpr unsigned kDiagnosticsSize = 32;
  static constexpr unsigned kStatusUsed = kStatusDiagnosticsOffset + kDiagnosticsSize;

  explicit Q85_EP(Q85* device);

  bool SetConfiguration(const Q85VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const Q85Output& output, KEL_Return* result) override;
  bool Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) override;
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) override;
  bool SetBeamEnable(bool enable, KEL_Return* result) override;
  bool SetCompensation(const Q85Compensation& compensation, KEL_Return* result) override;
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  unsigned lastCommand() const { return m_forward.lastCommand(); }

 private:
  bool Forward(unsigned char command, const char* name, const unsigned char* data, unsigned length,
               KEL_Return* result);
  // The status message's parts, when it holds them all.
  void ProcessStatusMessage(const unsigned char* data, unsigned length);

  Q85* m_device;
  KELEndpointForward m_forward;
};

#endif
