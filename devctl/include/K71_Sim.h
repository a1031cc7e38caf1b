#ifndef DEVCTL_K71_SIM_H
#define DEVCTL_K71_SIM_H

// Simulated K71 real-time controller: the K93's behaviour under its own type.

#include "K93_Sim.h"

class K71_Sim : public RealTimeController_Sim {
 public:
  using RealTimeController_Sim::RealTimeController_Sim;
};

#endif
