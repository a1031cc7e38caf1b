#ifndef DEVCTL_R36_SIM_H
#define DEVCTL_R36_SIM_H

// Simulated R36 electrometer (four channels, four ranges): stores and echoes
// its records, calibrates, and sends a 140-byte data record per pass.

#include "X5_Sim.h"

class R36_Sim : public X5_CalibratedSim<224, 164> {
 public:
  static constexpr unsigned kCompensationsSize = 36;
  static constexpr unsigned kConfigurationSize = 100;
  static constexpr unsigned kOutputSize = 48;
  static constexpr unsigned kHardwareSize = 44;
  static constexpr unsigned kPidArgsSize = 20;
  static constexpr unsigned kPidSetupSize = 40;
  static constexpr unsigned kDataSize = 140;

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
