#ifndef INTERPRETER_X5_CONTROLTOWERIDEVICE_H
#define INTERPRETER_X5_CONTROLTOWERIDEVICE_H

// Drives a signal tower from whether an implant runs and three on-status
// flags: idle (green), on (green, yellow flashing) or on and implanting
// (green and yellow flashing). The lamps are published only when the state
// changes, after every accepted write.

#include <atomic>
#include <mutex>

#include "idevices/ControlIDevice.h"

namespace interpreter_X5 {

class ControlTowerIDevice : public ControlIDevice {
 public:
  explicit ControlTowerIDevice(const XMLNode& node);
  ~ControlTowerIDevice() override;

  void onWireSet() override;

  int towerState() const { return m_state.load(); }

 private:
  std::atomic<int> m_state{0};
  std::atomic<bool> m_implanting{false};
  std::atomic<bool> m_on1{false};
  std::atomic<bool> m_on2{false};
  std::atomic<bool> m_on3{false};
  std::mutex m_lampMutex;  // one state change publishes all lamps at once
};

}  // namespace interpreter_X5

#endif
