#include "communication/ca/epicsTime.h"

#include <ctime>

epicsTime epicsTime::getCurrent() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  epicsTimeStamp ts;
  // Clocks before 1990 (a board without RTC) report the epoch itself.
  if (now.tv_sec < static_cast<time_t>(posixEpochOffset)) return epicsTime(ts);
  ts.secPastEpoch = static_cast<uint32_t>(now.tv_sec - posixEpochOffset);
  ts.nsec = static_cast<uint32_t>(now.tv_nsec);
  return epicsTime(ts);
}
