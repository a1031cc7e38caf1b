#ifndef OSTRO_WIRES_DEVICEEVENT_H
#define OSTRO_WIRES_DEVICEEVENT_H

#include <string>

#include "KELDeviceRecords.h"

namespace interpreter_X5 {

// Logs a device's event as its wire tells it: the model's prefix ("[K93 k93",
// "[Q51 10.0.0.5"), " event] " and the event's text. The steps of applying a
// configuration, whose text is a number alone ("ConfigureXML 2233"), say in
// words what the step is.
void logDeviceEvent(const std::string& prefix, const DeviceEvent& event);

// The words for the text of such a step; empty for any other text.
std::string configurationStepWords(const std::string& text);

// While one lives on a thread, the steps of a configuration this host
// applies there (its own checks before it hands the description to the
// device, told through the same events) are not logged: the device tells
// its own steps of applying it, each once.
class hostconfiguring {
 public:
  hostconfiguring();
  ~hostconfiguring();
  hostconfiguring(const hostconfiguring&) = delete;
  hostconfiguring& operator=(const hostconfiguring&) = delete;

 private:
  bool m_outer;
};

}  // namespace interpreter_X5

#endif
