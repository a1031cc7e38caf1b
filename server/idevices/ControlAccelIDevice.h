#ifndef INTERPRETER_X5_CONTROLACCELIDEVICE_H
#define INTERPRETER_X5_CONTROLACCELIDEVICE_H

// One high-voltage supply of an ion source's extraction stack (a lens, an
// accelerating electrode, the extraction electrode) or the stack as a whole
// ("total"). Every supply runs a small interlock machine on its readbacks;
// the total instance publishes the summed voltage, the mean current, the
// leakage-corrected mean accelerating current, a combined fault flag and the
// global interlock state. Every instance's pass walks the whole supply list.
//
// The class statics (supply list, total and extraction instances) change only
// under the pass lock; values shared with wire handlers are atomic.

#include <atomic>
#include <list>

#include "idevices/ControlIDevice.h"

namespace interpreter_X5 {

class ControlAccelIDevice : public ControlIDevice {
 public:
  enum supplytype { LENS = 0, ACCEL = 1, EXTRACTION = 2, TOTAL = 3 };

  explicit ControlAccelIDevice(const XMLNode& node);
  ~ControlAccelIDevice() override;

  void runControl() override;
  void computeCurrentAndVoltage();
  void computeFaulted();
  void computeInterlock();

  // Fan-out operations over the listed supplies; nothing calls them.
  static void setEnableAll(bool value);
  static void setAceDisableAll(bool value);
  static void setSendLastFault(bool value);
  static void setCurrent();
  static void setPower();

  int supplyType() const { return m_supplyType; }
  int interlockState() const { return m_interlockState.load(); }

  static std::atomic<float> s_diResistivity;
  static std::atomic<bool> _globalInterlockEnabled;

 private:
  static int parseSupplyType(const std::string& text);

  int m_supplyType = TOTAL;  // fixed at construction
  bool m_active = true;
  std::atomic<bool> m_channelFault{false};
  std::atomic<float> m_readbackCurrent{0.0f};
  std::atomic<float> m_readbackVoltage{0.0f};
  float m_voltageSetPoint = 0.0f;  // nothing writes it
  std::atomic<bool> m_channelEnable{false};
  std::atomic<bool> m_interlockEnable{false};
  std::atomic<float> m_tolerancePercent{0.0f};
  std::atomic<int> m_toleranceTime{0};
  std::atomic<int> m_enableTime{0};
  std::atomic<int> m_mwEnableTime{0};
  std::atomic<int> m_interlockState{0};

  // The listed supplies; never destroyed, since supplies may be destroyed at
  // process exit.
  static std::list<ControlAccelIDevice*>& accelSupplyList();
  static ControlAccelIDevice* _accelTotalSupply;
  static ControlAccelIDevice* _extractionSupply;
  // Read by the fan-out operations; nothing writes them.
  static float _power, _extraction, _lensRatio, _currentCmd;
};

}  // namespace interpreter_X5

#endif
