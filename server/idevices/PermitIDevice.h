#ifndef INTERPRETER_X5_PERMITIDEVICE_H
#define INTERPRETER_X5_PERMITIDEVICE_H

// Grants one permission (`digital_in_state` true) unless a fault wire holds
// true. Faults on wires named *_latched* latch: the permit clears its enable
// and stays withheld until true is written to `digital_out_enable`; faults on
// *_unlatched* wires withhold it only while they last. Evaluated on the
// writer's thread; no timer.

#include <atomic>
#include <functional>

#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class PermitIDevice : public XMLAOIDevice {
 public:
  // 0 allowed, 1 latched fault, 2 unlatched fault.
  typedef int permitstate;

  explicit PermitIDevice(const XMLNode& node);

  bool isAllowed() const { return m_state.load() == 0; }
  permitstate getState() const { return m_state.load(); }
  bool isEnabled() const { return m_enable.load(); }

  void evaluateChannel(const channel& c, wire& w, const std::function<void()>& inner);
  permitstate evaluateState();
  // Evaluates with nothing else to do, so that added fault wires re-evaluate.
  wireHandler getDefaultWireHandler() const override;

 private:
  bool anyWireTrue(const char* pattern) const;

  std::atomic<permitstate> m_state{0};
  std::atomic<bool> m_enable{true};
};

}  // namespace interpreter_X5

#endif
