/*
 * Keeps the list that gives each application type name its number, which is the name's index in
 * m_names, and copies gdds of unlike shape or type into each other. Names are added at the end and
 * none is removed, so a number stays valid once given. A mutex guards the list; smartCopy does not
 * use the list and takes no lock.
 */
#include "communication/ca/gddAppTable.h"

gddApplicationTypeTable gddApplicationTypeTable::app_table;

// The order must match gddAppTypeIndex: "units" at index 1 is gddAppType_units. The first name
// registered later gets 19.
gddApplicationTypeTable::gddApplicationTypeTable()
    : m_names{"invalid",          "units",           "maxElements", "precision", "graphicHigh",
              "graphicLow",       "controlHigh",     "controlLow",  "alarmHigh", "alarmLow",
              "alarmHighWarning", "alarmLowWarning", "enums",       "menuitem",  "status",
              "severity",         "value",           "attributes",  "class"} {}

gddStatus gddApplicationTypeTable::registerApplicationType(const char* name, aitUint32& app) {
  if (!name || !*name) return gddErrorNotAllowed;
  std::lock_guard<std::mutex> g(m_lock);
  // Index 0 is skipped, so a successful call cannot yield the number that means invalid.
  for (size_t i = 1; i < m_names.size(); ++i)
    if (m_names[i] == name) {
      app = static_cast<aitUint32>(i);
      return gddSuccess;
    }
  m_names.emplace_back(name);
  app = static_cast<aitUint32>(m_names.size() - 1);
  return gddSuccess;
}

aitUint32 gddApplicationTypeTable::getApplicationType(const char* name) const {
  if (!name) return gddAppType_invalid;
  std::lock_guard<std::mutex> g(m_lock);
  for (size_t i = 1; i < m_names.size(); ++i)
    if (m_names[i] == name) return static_cast<aitUint32>(i);
  return gddAppType_invalid;
}

const char* gddApplicationTypeTable::getName(aitUint32 app) const {
  std::lock_guard<std::mutex> g(m_lock);
  return app < m_names.size() ? m_names[app].c_str() : nullptr;
}

gddStatus gddApplicationTypeTable::smartCopy(gdd* dest, const gdd* src) {
  if (!dest || !src) return gddErrorNotAllowed;
  if (src->isContainer()) {
    if (!dest->isContainer()) {
      const gdd* m = src->findMember(dest->applicationType());
      return m ? smartCopy(dest, m) : gddErrorNotAllowed;
    }
    // The members of dest decide what is copied: source members without a counterpart are passed
    // over, and dest members without one stay as they are. An error ends the loop with earlier
    // members already copied.
    for (unsigned i = 0; i < dest->total(); ++i) {
      const gdd* m = src->findMember(dest->member(i).applicationType());
      if (m) {
        gddStatus s = smartCopy(&dest->member(i), m);
        if (s) return s;
      }
    }
    return gddSuccess;
  }
  if (dest->isContainer()) {
    gdd* m = dest->findMember(src->applicationType());
    return m ? smartCopy(m, src) : gddErrorNotAllowed;
  }
  if (dest->primitiveType() == aitEnumInvalid) {
    // The assignment below overwrites the application type too, so it is saved and put back.
    const unsigned app = dest->applicationType();
    *dest = *src;
    dest->setApplType(static_cast<int>(app));
    return gddSuccess;
  }
  // Convert into the destination's type, taking the source's shape.
  gdd out(static_cast<int>(dest->applicationType()), dest->primitiveType(),
          static_cast<int>(src->dimension()));
  if (src->dimension()) {
    const gddBounds* b = src->getBounds();
    out.setBound(0, b->first(), b->size());
  }
  // Elements collect in out, so a failed conversion returns with dest unchanged.
  const aitUint32 n = src->getDataSizeElements();
  for (aitUint32 i = 0; i < n; ++i) {
    gddStatus s;
    if (src->isStringType()) {
      std::string t;
      s = src->getElement(i, t);
      if (!s) s = out.putElement(i, t);
    } else {
      aitFloat64 v = 0;
      s = src->getElement(i, v);
      if (!s) s = out.putElement(i, v);
    }
    if (s) return s;
  }
  aitInt16 stat, sevr;
  src->getStatSevr(stat, sevr);
  out.setStatSevr(stat, sevr);
  aitTimeStamp ts;
  src->getTimeStamp(&ts);
  out.setTimeStamp(&ts);
  *dest = std::move(out);
  return gddSuccess;
}
