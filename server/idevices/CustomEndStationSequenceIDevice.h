#ifndef INTERPRETER_X5_CUSTOMENDSTATIONSEQUENCEIDEVICE_H
#define INTERPRETER_X5_CUSTOMENDSTATIONSEQUENCEIDEVICE_H

// Hands a task code (1 home, 2 load, 3 implant, 4 scan, 5 abort) to an
// end-station controller: the task bits and the start (or abort) line are
// held for `time_switch` ms, then dropped, and the task's move-to output is
// set as reached.

#include "idevices/CustomSequenceIDevice.h"

namespace interpreter_X5 {

class CustomEndStationSequenceIDevice : public CustomSequenceIDevice {
 public:
  explicit CustomEndStationSequenceIDevice(const XMLNode& node);
  ~CustomEndStationSequenceIDevice() override;

  bool runSequence() override;

  int timeSwitch() const { return m_timeSwitch; }

 private:
  void startTask();
  void endTask();

  int m_timeSwitch = 250;  // ms, fixed after construction
};

}  // namespace interpreter_X5

#endif
