#ifndef INTERPRETER_X5_KELDEVICEMANAGER_H
#define INTERPRETER_X5_KELDEVICEMANAGER_H

// Supervises the device wires of the hardware engine on a worker of its own:
// every 2000 ms it looks after the managed devices. This build keeps the
// managed list and the worker's life cycle; the supervision step itself
// (connecting and configuring the devices) has nothing to do yet.

#include <string>
#include <vector>

#include "core/active_object.h"

class KELSystem;

namespace interpreter_X5 {

class kelwire;

class keldevicemanager {
 public:
  keldevicemanager(KELSystem& system, const std::string& path);
  // Releases the worker (waits for a running step).
  virtual ~keldevicemanager();

  keldevicemanager(const keldevicemanager&) = delete;
  keldevicemanager& operator=(const keldevicemanager&) = delete;

  // Schedules the supervision step every 2000 ms; true.
  bool intialize();
  // Starts the worker; true.
  bool start();
  // Stops the worker without waiting for it; true.
  bool stop();
  // Adds the wire when the manager supports its device type; otherwise
  // reports "error - keldevicemanager cannot manage this device type"
  // through logException.
  bool addkelwire(kelwire* wire);

  // The managed wires, in the order they were added.
  std::vector<kelwire*> managedwires() const { return m_wires; }
  static bool supportsDeviceType(int type);

 protected:
  virtual void supervise();

  KELSystem& m_system;
  std::string m_path;

 private:
  // Filled on the main thread before the worker starts.
  std::vector<kelwire*> m_wires;
  vantor::active_object m_worker;
};

}  // namespace interpreter_X5

#endif
