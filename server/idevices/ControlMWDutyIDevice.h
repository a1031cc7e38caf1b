#ifndef INTERPRETER_X5_CONTROLMWDUTYIDEVICE_H
#define INTERPRETER_X5_CONTROLMWDUTYIDEVICE_H

// Pulses a microwave source at a settable duty cycle, either by keying the
// channel's enable (mode 1) or by switching its power between the last
// positive reading and zero (mode 2). On and off times come from a period and
// the duty cycle per mode, raised to a minimum on time. Sizes out of range are
// clamped and shown as used; a mode that names none and values that are not
// finite are refused.

#include <atomic>

#include "idevices/ControlIDevice.h"

namespace interpreter_X5 {

class ControlMWDutyIDevice : public ControlIDevice {
 public:
  explicit ControlMWDutyIDevice(const XMLNode& node);
  ~ControlMWDutyIDevice() override;

  void runControl() override;
  void computeOnOffTime();

  // i: 0 for mode 1, 1 for mode 2.
  int onTime(int i) const { return m_onTime[i].load(); }
  int offTime(int i) const { return m_offTime[i].load(); }
  int mode() const { return m_mode.load(); }
  float dutyCycle() const { return m_dutyCycle.load(); }
  float savedPower() const { return m_savedPower.load(); }

 private:
  // A handler that stores clamp(written, low, high) and writes it back.
  void addClampedWire(const std::string& name, std::atomic<int>& member, int low, int high);
  // Refuses the write on that wire, naming its channel and why; the wire
  // shows kept, the value in use.
  void refuse(const std::string& wireName, const std::string& why, float kept);
  bool refuseNotFinite(const std::string& wireName, float value, float kept);
  // The power reading from the first channel of the power input that holds
  // one; without any the reading stays.
  void readPower();

  std::atomic<float> m_powerReading{0.0f};
  std::atomic<float> m_savedPower{0.0f};
  bool m_phase = false;  // the shared worker's only
  std::atomic<float> m_dutyCycle{100.0f};
  std::atomic<int> m_mode{0};
  std::atomic<int> m_minOffTime[2] = {{0}, {0}};
  std::atomic<int> m_minOnTime[2] = {{1000}, {1000}};
  std::atomic<int> m_period[2] = {{2000}, {2000}};
  std::atomic<int> m_onTime[2] = {{0}, {0}};
  std::atomic<int> m_offTime[2] = {{0}, {0}};
};

}  // namespace interpreter_X5

#endif
