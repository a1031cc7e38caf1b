#ifndef DEVCTL_R36_SIM_H
#define DEVCTL_R36_SIM_H

// Simulated R36 electrometer (four channels, four ranges): stores and echoes
// its records, calibrates, and sends a 140-byte data record per pass.

#include "X5_Sim.h"

class R36_Sim : public X5_CalibratedSim<224, 164> {
 public:
  static const unsigned kCompensationsSize = 36;
  static const unsigned kConfigurationSize = 100;
  static const unsigned kOutputSize = 48;
  static const unsigned kHardwareSize = 44;
  static const unsigned kPidArgsSize = 20;
  static const unsigned kPidSetupSize = 40;
  static const unsigned kDataSize = 140;

  explicit R36_Sim(KELDeviceX5* device);

  // Each takes the simulator's lock; the messages they send go out after it.
  virtual bool Calibrate(int channel, KEL_Return* result);
  virtual bool SendCalibration(KEL_Return* result);

 protected:
  void Execute(Command& command) override;
  SimRecord<kCalibrationsSize> ClearedCalibrationsLocked() const override;
  void BuildData(std::vector<KELLoopInMessage9Bit*>* out) override;

 private:
  void CalibrateLocked(int channel);

  SimRecord<kCompensationsSize> m_compensations{};
  SimRecord<kConfigurationSize> m_configuration{};
  SimRecord<kOutputSize> m_output{};
  SimRecord<kHardwareSize> m_hardware{};
};

#endif
