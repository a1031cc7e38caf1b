#include "idevices/ControlIDevice.h"

#include "idevices/passworker.h"

namespace interpreter_X5 {

namespace {

// Never destroyed: IDevices held by process-wide owners are destroyed at exit,
// after any function-local static, and still leave the list then. The worker
// is joined when the IDevices stop.
passfamily<ControlIDevice>& family() {
  static auto* s_family = new passfamily<ControlIDevice>;
  return *s_family;
}

}  // namespace

std::recursive_mutex& ControlIDevice::passMutex() { return family().mutex(); }

ControlIDevice::ControlIDevice(const XMLNode& node) : XMLAOIDevice(node) { family().join(this); }

ControlIDevice::~ControlIDevice() { leaveControlList(); }

void ControlIDevice::leaveControlList() { family().leave(this); }

std::list<ControlIDevice*> ControlIDevice::controlList() { return family().members(); }

bool ControlIDevice::initialize() {
  m_ready.store(true);
  return XMLAOIDevice::initialize();
}

bool ControlIDevice::start() {
  m_ready.store(true);
  family().worker().start(&ControlIDevice::processTimer, 10);
  return true;
}

bool ControlIDevice::stop() {
  XMLAOIDevice::stop();
  family().worker().stop();
  return true;
}

bool ControlIDevice::controlRunning() { return family().worker().running(); }

void ControlIDevice::processTimer() {
  family().pass([](ControlIDevice& control) {
    if (control.m_ready.load()) control.runControl();
  });
}

void ControlIDevice::runControl() {}

}  // namespace interpreter_X5
