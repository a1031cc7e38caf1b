/*
 * Sequences join a process-wide list as they are built, and one worker walks that list and steps
 * the ones marked ready. Wire handlers only store into atomics, so a written number, pause or
 * resume takes effect at the next step. The step publishes the functional state when runSequence
 * or a completed series has changed it.
 */
#include "idevices/CustomSequenceIDevice.h"

#include "idevices/passworker.h"

namespace interpreter_X5 {

namespace {

// Never destroyed: IDevices held by process-wide owners are destroyed at exit,
// after any function-local static, and still leave the list then. The worker
// is joined when the IDevices stop.
passfamily<CustomSequenceIDevice>& family() {
  static auto* s_family = new passfamily<CustomSequenceIDevice>;
  return *s_family;
}

}  // namespace

CustomSequenceIDevice::CustomSequenceIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("int_in_functional_state");
  addNewWire("int_in_operational_state");
  // Writing any number, even the one already running, puts the functional state back to 0, so the
  // series starts over.
  addNewWire("int_out_sequence_number", [this] {
    m_sequenceNumber.store(getWireInt("int_out_sequence_number", 0));
    m_functionalState.store(0);
  });
  // The written value is not looked at: writing false pauses as well. Any value of m_pause other
  // than 0 holds the steps.
  addNewWire("digital_out_pause", [this] { m_pause.store(2); });
  addNewWire("digital_out_resume", [this] { m_pause.store(0); });
  family().join(this);
}

CustomSequenceIDevice::~CustomSequenceIDevice() { leaveSequenceList(); }

void CustomSequenceIDevice::leaveSequenceList() { family().leave(this); }

bool CustomSequenceIDevice::initialize() {
  // Set before the worker starts, so its first pass already steps this sequence.
  m_ready.store(true);
  family().worker().start(&CustomSequenceIDevice::processTimer, 10);
  return true;
}

// The worker is shared, so stopping one sequence ends the stepping of them all until an initialize
// starts it again.
bool CustomSequenceIDevice::stop() {
  XMLAOIDevice::stop();
  family().worker().stop();
  return true;
}

bool CustomSequenceIDevice::sequencesRunning() { return family().worker().running(); }

void CustomSequenceIDevice::processTimer() {
  family().pass([](CustomSequenceIDevice& sequence) {
    if (sequence.m_ready.load()) sequence.step();
  });
}

bool CustomSequenceIDevice::runSequence() { return false; }

void CustomSequenceIDevice::step() {
  if (m_pause.load() != 0) return;
  // Taken before runSequence, so that only a change reaches the wire: from 1 to 2 writes 2, a step
  // that stays at 2 writes nothing, and a series completed from state 3 writes 0.
  const int before = m_functionalState.load();
  if (runSequence()) {
    m_sequenceNumber.store(0);
    m_functionalState.store(0);
    setWire("int_out_sequence_number", 0);
  }
  const int after = m_functionalState.load();
  if (after != before) setWire("int_in_functional_state", after);
}

int CustomSequenceIDevice::propertyMilliseconds(const std::string& property,
                                                int defaultValue) const {
  return getProperty<int>(property, defaultValue);
}

}  // namespace interpreter_X5
