#ifndef DEVCTL_DEVICE_SIM_H
#define DEVCTL_DEVICE_SIM_H

// Simulator of a networked device model: it stands in for the device's
// real-time processor when the library runs as the device on a machine
// without the hardware. The device-resident server owns one per device, made
// by the registration of the device's type:
//   KEL_REGISTER_DEVICE_SIM(R36, KEL_R36, [](KELDeviceX5* d) -> Device_Sim* { ... });
// The server calls it from two threads (the device's messaging thread hands
// it model commands, the fake real-time process runs its steps), so an
// implementation guards its own state.

#include <cstdint>

#include "KELTypes.h"

class KELDeviceX5;
class KELLoopOutMessage;

class Device_Sim {
 public:
  using Factory = Device_Sim* (*)(KELDeviceX5* device);

  explicit Device_Sim(KELDeviceX5* device) : m_device(device) {}
  Device_Sim(const Device_Sim&) = delete;
  Device_Sim& operator=(const Device_Sim&) = delete;
  virtual ~Device_Sim();

  // The device's status word; the controller state sits in bits 24 to 31.
  virtual uint32_t status();
  // A model command (message type 2). The simulator owns the message: it
  // answers it through the device and frees it. The default answers -113.
  virtual bool ProcessOutMessage(KELLoopOutMessage* message);
  // Whether the simulator takes the model command `code` at all; one that
  // does not answers it -113. The device's own start-up leaves out what its
  // hardware side does not take. Unless a simulator says, it takes all.
  virtual bool Takes(unsigned char code) const;
  // One periodic data step.
  virtual void ProcessData();
  // True while a data step would send nothing that a later step would not
  // send as well, so the fake real-time process may leave the steps until
  // it has a reason to run (a command, a post). A simulator that does not
  // say so is stepped every pass.
  virtual bool Idle();
  // Start restarts the simulator's time stamp.
  virtual void Start();
  virtual void Stop();
  // A simulator of a sweeping model (the R88X) gives the sweep's parameter
  // while a sweep is configured; the server then runs Sweep in place of the
  // data step.
  virtual bool SweepParameter(unsigned* parameter);
  virtual void Sweep(unsigned parameter);

  KELDeviceX5* device() const { return m_device; }

  // The simulator registered for the device's type, or null.
  static Device_Sim* Create(KELDeviceX5* device);
  // False when the type has a simulator already.
  static bool Register(KELDeviceTypes type, Factory factory);
  // Removes a registration (a test's stand-in); false when absent.
  static bool Unregister(KELDeviceTypes type);

 private:
  KELDeviceX5* m_device;
};

#define KEL_REGISTER_DEVICE_SIM(tag, type, factory)                      \
  namespace {                                                            \
  const bool kel_device_sim_##tag = Device_Sim::Register(type, factory); \
  }

#endif
