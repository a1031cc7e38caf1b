#ifndef DEVCTL_K93_SIM_H
#define DEVCTL_K93_SIM_H

// Simulated real-time controllers (K93, K71): they keep only their hardware
// configuration word and send an empty data record in every pass, whether
// started or not; Start restarts the counter and the time origin, Stop does
// nothing, so their flags stay 0.

#include "X5_Sim.h"

class RealTimeController_Sim : public X5_Sim {
 public:
  static constexpr unsigned kHardwareSize = 4;
  static constexpr unsigned kDataSize = 36;

  explicit RealTimeController_Sim(KELDeviceX5* device);

  void ProcessData() override;
  // Always idle: the record is the same in every pass, so the passes the
  // fake real-time process makes anyway (one before each post) carry it.
  bool Idle() override { return true; }
  void Start() override;
  void Stop() override;

  SimRecord<kHardwareSize> hardware();

 protected:
  void Execute(Command& command) override;

 private:
  // Never preset: zero until the first SetHardwareConfiguration.
  SimRecord<kHardwareSize> m_hardware{};
};

class K93_Sim : public RealTimeController_Sim {
 public:
  using RealTimeController_Sim::RealTimeController_Sim;
};

#endif
