// Wall-clock time in the EPICS epoch (1990-01-01 00:00 UTC), as time stamps on
// Channel Access values carry it.
#pragma once

#include "communication/ca/aitTypes.h"

struct epicsTimeStamp {
  uint32_t secPastEpoch = 0;
  uint32_t nsec = 0;
};

class epicsTime {
 public:
  // Seconds between the POSIX epoch and the EPICS epoch.
  static constexpr uint32_t posixEpochOffset = 631152000u;

  epicsTime() = default;
  epicsTime(const epicsTimeStamp& ts) : m_ts(ts) {}
  epicsTime(const aitTimeStamp& ts) : m_ts{ts.tv_sec, ts.tv_nsec} {}

  static epicsTime getCurrent();

  operator epicsTimeStamp() const { return m_ts; }
  operator aitTimeStamp() const { return aitTimeStamp(m_ts.secPastEpoch, m_ts.nsec); }
  uint32_t secPastEpoch() const { return m_ts.secPastEpoch; }
  uint32_t nsec() const { return m_ts.nsec; }
  bool operator==(const epicsTime& o) const {
    return m_ts.secPastEpoch == o.m_ts.secPastEpoch && m_ts.nsec == o.m_ts.nsec;
  }

 private:
  epicsTimeStamp m_ts;
};
