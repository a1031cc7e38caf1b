/*
 * Keeps one gdd value behind a mutex and serves it, with fixed attributes, to Channel Access
 * clients. Reads go through a function table shared by the class, which picks a reader by the
 * application type asked for. Updates from the test and writes from clients both replace the
 * stored value under the lock and then post an event.
 */
#include "ValuePV.h"

#include <map>

namespace testsupport {

gddAppFuncTable<ValuePV>& ValuePV::table() {
  // Built on the first call and never freed, so it stays usable while static objects are
  // destroyed.
  static gddAppFuncTable<ValuePV>* t = [] {
    auto* f = new gddAppFuncTable<ValuePV>;
    f->installReadFunc("value", &ValuePV::readValue);
    f->installReadFunc("units", &ValuePV::readUnits);
    f->installReadFunc("precision", &ValuePV::readPrecision);
    f->installReadFunc("enums", &ValuePV::readEnums);
    for (const char* n : {"graphicHigh", "graphicLow", "controlHigh", "controlLow", "alarmHigh",
                          "alarmLow", "alarmHighWarning", "alarmLowWarning"})
      f->installReadFunc(n, &ValuePV::readLimit);
    return f;
  }();
  return *t;
}

// The dimension of m_value depends on m_array, so m_array must stay declared before it.
ValuePV::ValuePV(std::string name, aitEnum type, aitIndex count, bool array)
    : m_name(std::move(name)),
      m_type(type),
      m_count(count),
      m_array(array || count > 0),
      m_value(gddAppType_value, type, m_array ? 1 : 0) {
  if (m_array) m_value.setBound(0, 0, count);
  table();
}

void ValuePV::update(const gdd& value) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_value = value;
    m_value.setApplType(gddAppType_value);
  }
  // Posted after the lock is released: m_lock is not recursive, so a post that led back to read()
  // would deadlock.
  postEvent(casEventMask(casEventMask::valueBit | casEventMask::logBit), value);
}

void ValuePV::updateNumber(double v, aitTimeStamp ts, aitInt16 stat, aitInt16 sevr) {
  gdd g(gddAppType_value, m_type, 0);
  g.put(v);
  g.setTimeStamp(&ts);
  g.setStatSevr(stat, sevr);
  update(g);
}

void ValuePV::updateText(const std::string& s) {
  gdd g(gddAppType_value, m_type, 0);
  g.put(s.c_str());
  update(g);
}

void ValuePV::updateArray(const std::vector<double>& v) {
  gdd g(gddAppType_value, m_type, 1);
  g.setBound(0, 0, static_cast<aitIndex>(v.size()));
  g.put(v.data());
  aitTimeStamp ts = epicsTime::getCurrent();
  g.setTimeStamp(&ts);
  update(g);
}

gdd ValuePV::value() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_value;
}

caStatus ValuePV::read(const casCtx&, gdd& prototype) { return table().read(*this, prototype); }

caStatus ValuePV::write(const casCtx&, const gdd& value) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_value = value;
    m_value.setApplType(gddAppType_value);
    aitTimeStamp ts = epicsTime::getCurrent();
    m_value.setTimeStamp(&ts);
  }
  ++m_writes;
  postEvent(casEventMask(casEventMask::valueBit | casEventMask::logBit), value);
  return S_casApp_success;
}

gddAppFuncTableStatus ValuePV::readValue(gdd& v) {
  std::lock_guard<std::mutex> g(m_lock);
  return gddApplicationTypeTable::app_table.smartCopy(&v, &m_value) ? S_cas_noConvert
                                                                    : S_cas_success;
}

gddAppFuncTableStatus ValuePV::readUnits(gdd& v) {
  v.put("mm");
  return S_cas_success;
}

gddAppFuncTableStatus ValuePV::readPrecision(gdd& v) {
  v.put(static_cast<aitInt16>(3));
  return S_cas_success;
}

gddAppFuncTableStatus ValuePV::readEnums(gdd& v) {
  // Without strings the prototype stays as it came and the read still succeeds.
  if (enums.empty()) return S_cas_success;
  // The prototype becomes a one-dimensional string array of the right bound before its elements
  // are put.
  v.setPrimType(aitEnumString);
  v.setDimension(1);
  v.setBound(0, 0, static_cast<aitIndex>(enums.size()));
  for (size_t i = 0; i < enums.size(); ++i) v.putElement(static_cast<aitIndex>(i), enums[i]);
  return S_cas_success;
}

gddAppFuncTableStatus ValuePV::readLimit(gdd& v) {
  // Distinct limits, so that a client seeing them out of order fails.
  static const std::map<std::string, double> limits = {
      {"graphicHigh", 100},     {"graphicLow", -100},    {"controlHigh", 50},
      {"controlLow", -50},      {"alarmHigh", 90},       {"alarmLow", -90},
      {"alarmHighWarning", 80}, {"alarmLowWarning", -80}};
  // One reader serves eight attributes: the application type is turned back into its name, so
  // controlHigh gives 50. at() throws for a name that is not in the map, so the list in table()
  // must match it.
  v.put(limits.at(gddApplicationTypeTable::app_table.getName(v.applicationType())));
  return S_cas_success;
}

}  // namespace testsupport
