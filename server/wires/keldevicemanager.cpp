#include "wires/keldevicemanager.h"

#include "core/interpreterlog.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

keldevicemanager::keldevicemanager(KELSystem& system, const std::string& path)
    : m_system(system), m_path(path), m_worker(1) {}

// The worker ends its periodic step and joins its thread as it goes.
keldevicemanager::~keldevicemanager() = default;

bool keldevicemanager::intialize() {
  m_worker.schedule([this] { supervise(); }, boost::posix_time::milliseconds(2000));
  return true;
}

bool keldevicemanager::start() {
  m_worker.start();
  return true;
}

bool keldevicemanager::stop() {
  m_worker.stop();
  return true;
}

bool keldevicemanager::supportsDeviceType(int type) {
  return type == 1 || type == 2 || type == 5 || type == 6 || (type >= 8 && type <= 11) ||
         (type >= 13 && type <= 16) || type == 241 || (type >= 246 && type <= 249) || type == 251 ||
         type == 252;
}

bool keldevicemanager::addkelwire(kelwire* wire) {
  if (!wire || !supportsDeviceType(wire->deviceType()))
    logException("error - keldevicemanager cannot manage this device type");
  m_wires.push_back(wire);
  return true;
}

void keldevicemanager::supervise() {}

}  // namespace interpreter_X5
