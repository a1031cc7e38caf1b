// The whole installation's Q77 high voltage, on the caller's thread.

#include "wires/keldevicemanager.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/interpreterlog.h"
#include "wires/kelwire.h"
#include "wires/q77wire.h"

namespace interpreter_X5 {

namespace {

// printf-style texts of the restore, held to size - 1 characters as the
// device's own messages can be long.
template <class... A>
std::string formatted(size_t size, const char* format, A... args) {
  std::vector<char> buffer(size);
  // The output is cut to fit and still null-terminated, so size must be at least 1 for the return
  // below to read a valid string.
  std::snprintf(buffer.data(), buffer.size(), format, args...);
  return buffer.data();
}

}  // namespace

// True only if each Q77 answers and reports off; with no Q77 in m_wires it is also true.
bool keldevicemanager::allQ77HvOff() {
  bool all = true;
  for (kelwire* w : m_wires) {
    auto* q77 = dynamic_cast<q77wire*>(w);
    if (!q77 || w->device()->deviceType() != KEL_Q77) continue;
    bool off = false;
    if (q77->hvOff(off) != None) {
      logMessage(std::string("Error - could not retrieve HV state on Q77 : ") +
                 w->device()->deviceName());
      // An unreadable state counts as not off, and the loop goes on so that further failures are
      // logged too.
      all = false;
    } else if (!off) {
      all = false;
    }
  }
  return all;
}

// Not the opposite of allQ77HvOff(): with one Q77 on and one off, both return false.
bool keldevicemanager::allQ77HvOn() {
  bool all = true;
  for (kelwire* w : m_wires) {
    auto* q77 = dynamic_cast<q77wire*>(w);
    if (!q77 || w->device()->deviceType() != KEL_Q77) continue;
    bool on = false;
    const KEL_Error code = q77->hvOn(on);
    if (code != None) {
      logMessage(formatted(200, "Error - could not retrieve HV state on Q77 : %s : %d",
                           w->device()->deviceName(), static_cast<int>(code)));
      all = false;
    } else if (!on) {
      all = false;
    }
  }
  return all;
}

// A device that fails does not stop the rest or undo those already switched, so false can mean a
// partly switched installation.
bool keldevicemanager::enableAllQ77Hv(bool on) {
  bool all = true;
  for (kelwire* w : m_wires) {
    auto* q77 = dynamic_cast<q77wire*>(w);
    if (!q77 || w->device()->deviceType() != KEL_Q77) continue;
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      done = q77->enableHv(on) == None;
      // The pause also follows the third failure, so one unresponsive device holds the caller for
      // at least 3 seconds.
      if (!done) retryPause();
    }
    if (!done) {
      logMessage("Error - could not set HV on Q77");
      all = false;
    }
  }
  return all;
}

void keldevicemanager::retryPause() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace interpreter_X5
