#include "idevices/ControlIDevice.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "idevices/passworker.h"

namespace interpreter_X5 {

namespace {

// Never destroyed: IDevices held by process-wide owners are destroyed at exit,
// after any function-local static, and still leave the list then. The worker
// is joined when the IDevices stop.
struct controlshared {
  std::recursive_mutex passMutex;  // every pass, list changes
  std::list<ControlIDevice*> list;
  passworker worker;
};

controlshared& shared() {
  static controlshared* s_shared = new controlshared;
  return *s_shared;
}

}  // namespace

std::recursive_mutex& ControlIDevice::passMutex() { return shared().passMutex; }

ControlIDevice::ControlIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  std::lock_guard<std::recursive_mutex> guard(shared().passMutex);
  shared().list.push_back(this);
}

ControlIDevice::~ControlIDevice() { leaveControlList(); }

void ControlIDevice::leaveControlList() {
  std::lock_guard<std::recursive_mutex> guard(shared().passMutex);
  shared().list.remove(this);
}

std::list<ControlIDevice*> ControlIDevice::controlList() {
  std::lock_guard<std::recursive_mutex> guard(shared().passMutex);
  return shared().list;
}

bool ControlIDevice::initialize() {
  m_ready.store(true);
  return XMLAOIDevice::initialize();
}

bool ControlIDevice::start() {
  m_ready.store(true);
  shared().worker.start(&ControlIDevice::processTimer, 10);
  return true;
}

bool ControlIDevice::stop() {
  XMLAOIDevice::stop();
  shared().worker.stop();
  return true;
}

bool ControlIDevice::controlRunning() { return shared().worker.running(); }

void ControlIDevice::processTimer() {
  std::lock_guard<std::recursive_mutex> guard(shared().passMutex);
  for (ControlIDevice* control : shared().list)
    if (control->m_ready.load()) control->runControl();
}

void ControlIDevice::runControl() {}

}  // namespace interpreter_X5
