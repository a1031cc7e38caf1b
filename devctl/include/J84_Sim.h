#ifndef DEVCTL_J84_SIM_H
#define DEVCTL_J84_SIM_H

// Simulated J84 detector controller: echoes a configuration without storing
// it, acknowledges saving and clearing the calibration, and sends a small
// fixed 124-byte data record per pass while running.

#include "X5_Sim.h"

class J84_Sim : public X5_Sim {
 public:
  static constexpr unsigned kConfigurationSize = 156;
  static constexpr unsigned kDataSize = 124;

  explicit J84_Sim(KELDeviceX5* device);

 protected:
  void Execute(Command& command) override;
  void BuildData(std::vector<KELLoopInMessage9Bit*>* out) override;
};

#endif
