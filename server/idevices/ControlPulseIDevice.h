#ifndef INTERPRETER_X5_CONTROLPULSEIDEVICE_H
#define INTERPRETER_X5_CONTROLPULSEIDEVICE_H

// Switches the channels named by its "channel*" properties to zero and back
// with one command: true remembers each channel's value and writes 0, false
// writes the remembered values back. A repeated true keeps the values
// remembered first.

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "idevices/ControlIDevice.h"

namespace interpreter_X5 {

class ControlPulseIDevice : public ControlIDevice {
 public:
  explicit ControlPulseIDevice(const XMLNode& node);
  ~ControlPulseIDevice() override;

 private:
  void apply(bool state);

  std::mutex m_savedMutex;  // writers of the command may be several threads
  std::map<std::string, float> m_saved;
  std::set<std::string> m_held;  // saved by a true that no false has ended yet
};

}  // namespace interpreter_X5

#endif
