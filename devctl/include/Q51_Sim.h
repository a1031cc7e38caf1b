#ifndef DEVCTL_Q51_SIM_H
#define DEVCTL_Q51_SIM_H

// Simulated Q51 ionisation-chamber readout (128 strips): stores and echoes
// its records, calibrates, scales its compensation by the configured period,
// and sends a 688-byte strip record per pass.

#include "X5_Sim.h"

class Q51_Sim : public X5_CalibratedSim<1164, 139> {
 public:
  static constexpr unsigned kHardwareSize = 20;
  static constexpr unsigned kConfigurationSize = 176;
  static constexpr unsigned kOutputSize = 40;
  static constexpr unsigned kCompensationSize = 1040;
  static constexpr unsigned kDataSize = 688;
  static constexpr unsigned kStrips = 128;

  explicit Q51_Sim(KELDeviceX5* device);

  // Each takes the simulator's lock; the messages they send go out after it.
  virtual bool Calibrate(int channel, KEL_Return* result);
  virtual bool CalibrateChannel128(KEL_Return* result);
  virtual bool CalibrateChannel129(KEL_Return* result);

  float scaledOffset(unsigned strip);
  // The codes of its command table.
  bool Takes(unsigned char code) const override;

 protected:
  void Execute(Command& command) override;
  SimRecord<kCalibrationsSize> ClearedCalibrationsLocked() const override;
  void BuildData(std::vector<KELLoopInMessage9Bit*>* out) override;

 private:
  void CalibrateLocked(int channel);
  bool SendCalibration(int channel);

  SimRecord<kHardwareSize> m_hardware{};
  SimRecord<kConfigurationSize> m_configuration{};
  SimRecord<kOutputSize> m_output{};
  SimRecord<kCompensationSize> m_compensation{};
  float m_scaledOffsets[kStrips] = {};
};

#endif
