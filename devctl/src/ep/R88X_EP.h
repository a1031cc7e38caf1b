#ifndef DEVCTL_EP_R88X_EP_H
#define DEVCTL_EP_R88X_EP_H

// The R88X's implementation object when the library runs on the R88X
// itself. Each command goes to the real-time process as a synchronous loop
// message (KELEndpointForward) carrying the record's memory image; a reply
// that echoes a record becomes the node's record (marked new), an accepted
// configuration also makes the configuration valid, and one in sweep mode
// creates the sweep history. The real-time process's periodic status message
// is split into the latest sample, the auxiliary readbacks and the
// diagnostics; its sweeps go into the sweep history, its delayed
// calibration tables become the calibration record.
//
// Threads: commands on the model service's reactor thread (never on the
// device's messaging thread, which the forwarded ones wait for); replies on
// the messaging thread; status messages and sweeps on whichever thread the
// real-time process delivers them.

#include "KELEndpointForward.h"
#include "R88X.h"

class R88X_EP : public AbstractR88X {
 public:
  // The periodic status message: sample, auxiliary readbacks, diagnostics.
  static constexpr unsigned kStatusSize = 276;
  static constexpr unsigned kAuxiliaryOffset = 176;
  static constexpr unsigned kDiagnosticsOffset = 244;

  explicit R88X_EP(R88X* device);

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
  // Puts the description's start-up configuration, if it gives one, in
  // force through the R88X's checked SetConfiguration.
  bool StartUp() override;
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  unsigned lastCommand() const { return m_forward.lastCommand(); }

 private:
  template <class T>
  bool Send(unsigned char command, const char* name, const T& record, KEL_Return* result);
  bool Send(unsigned char command, const char* name, const void* data, unsigned length,
            KEL_Return* result);
  void StoreSweep(KELLoopInMessage* message);

  R88X* m_device;
  KELEndpointForward m_forward;
};

#endif
