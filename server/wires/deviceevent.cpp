/*
 * Turns device events into log lines, adding words to the numbered steps of applying a
 * configuration. logDeviceEvent asks configurationStepWords whether the text is such a step, and
 * an empty answer means an ordinary event. A thread-local flag, raised by hostconfiguring for its
 * lifetime, makes logDeviceEvent drop the steps on that thread and still log ordinary events.
 */
#include "wires/deviceevent.h"

#include <cstdlib>
#include <cstring>

#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {

struct step {
  int number;
  const char* words;
};

// The device library's numbers for the steps of ConfigureXML.
const step kSteps[] = {
    {1990, "begun"},
    {2117, "begun"},
    {2153, "its controller named"},
    {2188, "its address checked"},
    {2197, "its type matches"},
    {2202, "its loops to be built anew"},
    {2230, "its loops built anew"},
    {2233, "reading its loops"},
    {2301, "reading its channels"},
    {2310, "reading its channels failed"},
    {2322, "its channel map kept"},
    {2330, "its old timeslice database deleted"},
    {2381, "making a timeslice database"},
    {2387, "no memory for the timeslice database"},
    {2402, "reading its database"},
    {2448, "its database read"},
    {2472, "handing it to the device"},
    {2493, "applied"},
    {2500, "failed (Su: whether the device took it, st: its code)"},
};

thread_local bool t_hostConfiguring = false;

}  // namespace

hostconfiguring::hostconfiguring() : m_outer(t_hostConfiguring) { t_hostConfiguring = true; }

// Restores the saved value instead of clearing the flag, so an inner object's end leaves an outer
// one in force.
hostconfiguring::~hostconfiguring() { t_hostConfiguring = m_outer; }

std::string configurationStepWords(const std::string& text) {
  static const char kHead[] = "ConfigureXML ";
  if (text.compare(0, sizeof kHead - 1, kHead) != 0) return {};
  const char* digits = text.c_str() + sizeof kHead - 1;
  char* end = nullptr;
  const long number = std::strtol(digits, &end, 10);
  // "ConfigureXML 2233 x" counts as a step, "ConfigureXML 2233x" does not.
  if (end == digits || (*end != '\0' && *end != ' ')) return {};
  for (const step& s : kSteps)
    if (s.number == number) return std::string("configuration step: ") + s.words;
  // Not empty, so logDeviceEvent can still hold back a step the table lacks.
  return "a configuration step";
}

void logDeviceEvent(const std::string& prefix, const DeviceEvent& event) {
  const std::string text(event.text, strnlen(event.text, sizeof event.text));
  const std::string words = configurationStepWords(text);
  if (!words.empty() && t_hostConfiguring) return;
  logMessage(prefix + " event] " + text + (words.empty() ? "" : " (" + words + ")"));
}

}  // namespace interpreter_X5
