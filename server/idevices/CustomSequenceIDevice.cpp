#include "idevices/CustomSequenceIDevice.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "idevices/passworker.h"

namespace interpreter_X5 {

namespace {

// Never destroyed: IDevices held by process-wide owners are destroyed at exit,
// after any function-local static, and still leave the list then. The worker
// is joined when the IDevices stop.
struct sequenceshared {
  std::mutex listMutex;  // held by every pass and by list changes
  std::vector<CustomSequenceIDevice*> list;
  passworker worker;
};

sequenceshared& shared() {
  static sequenceshared* s_shared = new sequenceshared;
  return *s_shared;
}

}  // namespace

CustomSequenceIDevice::CustomSequenceIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("int_in_functional_state");
  addNewWire("int_in_operational_state");
  addNewWire("int_out_sequence_number", [this] {
    m_sequenceNumber.store(getWireInt("int_out_sequence_number", 0));
    m_functionalState.store(0);
  });
  addNewWire("digital_out_pause", [this] { m_pause.store(2); });
  addNewWire("digital_out_resume", [this] { m_pause.store(0); });
  std::lock_guard<std::mutex> guard(shared().listMutex);
  shared().list.push_back(this);
}

CustomSequenceIDevice::~CustomSequenceIDevice() { leaveSequenceList(); }

void CustomSequenceIDevice::leaveSequenceList() {
  std::lock_guard<std::mutex> guard(shared().listMutex);
  auto& list = shared().list;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

bool CustomSequenceIDevice::initialize() {
  m_ready.store(true);
  shared().worker.start(&CustomSequenceIDevice::processTimer, 10);
  return true;
}

bool CustomSequenceIDevice::stop() {
  XMLAOIDevice::stop();
  shared().worker.stop();
  return true;
}

bool CustomSequenceIDevice::sequencesRunning() { return shared().worker.running(); }

void CustomSequenceIDevice::processTimer() {
  std::lock_guard<std::mutex> guard(shared().listMutex);
  for (CustomSequenceIDevice* sequence : shared().list) {
    if (sequence != nullptr && sequence->m_ready.load()) sequence->step();
  }
}

bool CustomSequenceIDevice::runSequence() { return false; }

void CustomSequenceIDevice::step() {
  if (m_pause.load() != 0) return;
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

// A negative wait counts as none.
unsigned long CustomSequenceIDevice::periodOf(int milliseconds) {
  return milliseconds > 0 ? static_cast<unsigned long>(milliseconds) : 0ul;
}

}  // namespace interpreter_X5
