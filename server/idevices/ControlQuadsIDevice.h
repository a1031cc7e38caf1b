#ifndef INTERPRETER_X5_CONTROLQUADSIDEVICE_H
#define INTERPRETER_X5_CONTROLQUADSIDEVICE_H

// Couples the set points of a quadrupole group: the outer pair Q1Q3 (the
// doublet) and the middle lens Q2, fed by a master and a slave supply with
// half of Q2 each. While the ratio is locked a Q1Q3 set point also sets
// Q2 = Q1Q3 / ratio and a Q2 set point Q1Q3 = Q2 x ratio. Everything happens
// in the wire handlers, on the writer's thread.

#include <atomic>

#include "idevices/ControlIDevice.h"

namespace interpreter_X5 {

class ControlQuadsIDevice : public ControlIDevice {
 public:
  explicit ControlQuadsIDevice(const XMLNode& node);
  ~ControlQuadsIDevice() override;

  float ratio() const { return m_ratio.load(); }
  bool locked() const { return m_lock.load(); }

 private:
  void publishHalves();
  void recomputeRatio();

  std::atomic<bool> m_lock{false};
  std::atomic<float> m_ratio{0.5f};
  std::atomic<float> m_q1q3{0.0f};
  std::atomic<float> m_q2{0.0f};
  std::atomic<float> m_doublet{0.0f};
  std::atomic<float> m_master{0.0f};
  std::atomic<float> m_slave{0.0f};
  std::atomic<float> m_masterI{0.0f};
  std::atomic<float> m_slaveI{0.0f};
  std::atomic<float> m_masterV{0.0f};
  std::atomic<float> m_slaveV{0.0f};
};

}  // namespace interpreter_X5

#endif
