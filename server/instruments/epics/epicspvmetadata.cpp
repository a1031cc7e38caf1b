// What a read gives beside the value: the alarm a channel's error gives,
// and the units, limits and precision of its description.

#include "instruments/epics/epicspv.h"

namespace interpreter_X5 {

// A channel in error (its device silent or in error) reads as a
// communication alarm of invalid severity beside its last value; clients
// cannot tell a stale value from a live one otherwise. A channel that waits
// for an outside source which never gave it a value reads as an IOC's record
// before its first one: undefined, of invalid severity, not as a valid 0.
void epicspv::markAlarm(gdd& record, const channel_t* c) {
  if (c != nullptr && c->undefined()) {
    record.setStatSevr(kUndefinedAlarm, kInvalidSeverity);
    return;
  }
  markAlarm(record, c != nullptr && c->error());
}

void epicspv::markAlarm(gdd& record, bool error) {
  record.setStatSevr(error ? kCommAlarm : 0, error ? kInvalidSeverity : 0);
}

bool epicspv::inError(const gdd& record) { return record.getSevr() != 0; }

bool epicspv::alarmed(const channel_t* c) { return c != nullptr && (c->error() || c->undefined()); }

gddAppFuncTableStatus epicspv::readPrecision(gdd& value) {
  value.put(aitUint32(m_precision));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readHigh(gdd& value) {
  value.put(aitFloat64(m_highLimit));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readLow(gdd& value) {
  value.put(aitFloat64(m_lowLimit));
  return S_casApp_success;
}

// A description gives no alarm limits: none, as a record whose are unset.
gddAppFuncTableStatus epicspv::readNoLimit(gdd& value) {
  value.put(aitFloat64(0));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readUnits(gdd& value) {
  value.put(aitString(m_units.c_str()));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readEnums(gdd&) { return S_casApp_success; }

}  // namespace interpreter_X5
