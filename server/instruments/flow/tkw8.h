#ifndef INTERPRETER_X5_TKW8_H
#define INTERPRETER_X5_TKW8_H

// Watches a gas-flow controller through three channels of other devices
// (flow command, flow readback, purge command) and raises an alarm when the
// command is zero or the readback strays from it by more than the tolerance
// |command * threshold_pct + threshold_fixed|. Mirrors the three channels on
// sub-wires, forwards client writes of the command and purge sub-wires to the
// real channels, and publishes the alarm on "digital_in_alarm".
//
// Threads: the three inputs may be updated from different threads; one lock
// serialises the evaluations and the publication of the alarm.

#include <mutex>
#include <string>
#include <vector>

#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class tkw8 : public interpreterdevice {
 public:
  static ideviceptr createtkw8(channels::channelTable& channels, const std::string& name,
                               const XMLNode& node);

  tkw8(const std::string& name, const std::vector<channels::channelPtr>& inputs,
       float threshold_pct, float threshold_fixed);
  // One sub-wire of owner.
  tkw8(KELChannelDataType type, KELChannelDataDirection direction, tkw8* owner);
  ~tkw8() override;

  void serviceSetConst(const channels::channel& c) override;
  void clientUpdateConst(const channels::channel& c) override;

  bool alarm() const;
  float threshold_pct() const { return m_thresholdPct; }
  float threshold_fixed() const { return m_thresholdFixed; }

 private:
  bool withinTolerance(float command, float readback) const;
  void evaluateAlarm();

  tkw8* m_owner = nullptr;
  bool m_alarm = false;  // guarded by m_evaluation
  float m_thresholdPct = 0.0f;
  float m_thresholdFixed = 0.0f;
  // Recursive: a handler of the alarm channel may write the command channel
  // on the same thread.
  mutable std::recursive_mutex m_evaluation;
  bool m_registered = false;
};

}  // namespace interpreter_X5

#endif
