#ifndef DEVCTL_Q85_SIM_H
#define DEVCTL_Q85_SIM_H

// Simulated Q85 ionisation-chamber readout (64 strips, two capacitor
// calibration groups): stores and echoes its records, derives the timing
// words of its configuration, calibrates, scales its compensation by the
// configured period, and sends a 476-byte strip record per pass.

#include "X5_Sim.h"

class Q85_Sim : public X5_CalibratedSim<1204, 179> {
 public:
  static constexpr unsigned kHardwareSize = 136;
  static constexpr unsigned kConfigurationSize = 280;
  static constexpr unsigned kOutputSize = 40;
  static constexpr unsigned kCompensationSize = 528;
  static constexpr unsigned kDataSize = 476;
  static constexpr unsigned kStrips = 64;

  explicit Q85_Sim(KELDeviceX5* device);

  // Each takes the simulator's lock; the messages they send go out after it.
  virtual bool ApplyConfiguration(const SimRecord<kConfigurationSize>& configuration,
                                  KEL_Return* result);
  virtual bool Calibrate(int channel, int capacitor, KEL_Return* result);
  virtual bool CalibrateChannel64(KEL_Return* result);
  virtual bool CalibrateChannel129(KEL_Return* result);

  SimRecord<kConfigurationSize> configuration();
  float scaledOffset(unsigned strip);

 protected:
  void Execute(Command& command) override;
  SimRecord<kCalibrationsSize> ClearedCalibrationsLocked() const override;
  void BuildData(std::vector<KELLoopInMessage9Bit*>* out) override;

 private:
  void ApplyConfigurationLocked(const unsigned char* record);
  void CalibrateLocked(int channel, int capacitor);
  // Hardware value `index`; an index outside 0-15 reads as 0.
  double HardwareValueLocked(uint32_t index) const;
  bool SendCalibration(int channel, int capacitor, KEL_Return* result);

  SimRecord<kHardwareSize> m_hardware{};
  SimRecord<kConfigurationSize> m_configuration{};
  SimRecord<kOutputSize> m_output{};
  SimRecord<kCompensationSize> m_compensation{};
  float m_scaledOffsets[kStrips] = {};
};

#endif
