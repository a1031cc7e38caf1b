// The X4 pass: the K22 loop controllers and the loop boards that dropped out.

#include "wires/keldevicemanager.h"

#include "K22.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "core/interpreterlog.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

bool keldevicemanager::isX4Device(const KELHardware* device) {
  return device && device->deviceType() == KEL_K22;
}

void keldevicemanager::processX4devices() {
  const bool first = s_firstCycle.load();
  for (kelwire* w : m_wires) {
    if (m_stopping.load()) return;
    KELHardware* d = w->device();
    if (isX5Device(d)) continue;
    if (isX4Device(d)) {
      auto* controller = dynamic_cast<K22*>(d);
      if (!controller) continue;
      if (controller->GetAsynchronousUpdateRate() == 0) controller->SetAsynchronousUpdateRate(1);
      if (!controller->isConnected() || first) {
        KEL_Return result;
        controller->Connect(&result);
        if (result.Status != None)
          logMessage(std::string("Error: could not connect to K22: ") + d->deviceName());
        KEL_Return fast;
        controller->EnableFastUpdate(true, 0, 2, &fast);
      }
      continue;
    }
    // Not behind a device still to be restored: each command to a device
    // that does not answer waits out its time-out, and the restores this
    // cycle starts would wait for all of them.
    if (!d->isConnected() && d->deviceType() != KEL_R36 && !awaitsRestore(d)) {
      if (auto* board = dynamic_cast<KELBoard*>(d)) {
        KEL_Return result;
        board->Connect(&result);
      }
    }
  }
  s_firstCycle.store(false);
}

bool keldevicemanager::awaitsRestore(const KELHardware* board) {
  const KELHardware* loop = board->parent();
  const KELHardware* device = loop ? loop->parent() : nullptr;
  for (const auto& l : m_links) {
    if (!device || l->x != device) continue;
    std::lock_guard<std::mutex> hold(l->lock);
    return l->at != state::inservice;
  }
  return false;
}

}  // namespace interpreter_X5
