#ifndef INTERPRETER_X5_CUSTOMMOTORGENSEQUENCEIDEVICE_H
#define INTERPRETER_X5_CUSTOMMOTORGENSEQUENCEIDEVICE_H

// Switches the three units of a motor generator: request 1 turns them on one
// after the other (each on output written twice, `time_switch` ms apart, then
// `time_settle` ms to settle); request 2 turns them all off and pulses the
// three off outputs for `time_switch` ms. Other requests never complete.

#include <atomic>

#include "idevices/CustomSequenceIDevice.h"

namespace interpreter_X5 {

class CustomMotorgenSequenceIDevice : public CustomSequenceIDevice {
 public:
  explicit CustomMotorgenSequenceIDevice(const XMLNode& node);
  ~CustomMotorgenSequenceIDevice() override;

  bool runSequence() override;

  int timeSwitch() const { return m_timeSwitch; }
  int timeSettle() const { return m_timeSettle; }

 private:
  bool runOn();
  bool runOff();
  void writeAll(const char* const (&wires)[3], bool value);

  // Status inputs kept for clients; the sequence does not consult them.
  std::atomic<bool> m_groundRefStatus{false};
  std::atomic<bool> m_onStatus1{false};
  std::atomic<bool> m_onStatus2{false};
  std::atomic<bool> m_onStatus3{false};
  int m_unit = 0;  // the shared worker's only
  int m_timeSwitch = 250;
  int m_timeSettle = 3000;
};

}  // namespace interpreter_X5

#endif
