// Names of application types ("value", "units", "precision", ...) and their
// numbers, shared by every gdd of the process, and the smart copy between gdds
// of different shapes and types.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "communication/ca/gdd.h"

// Application types every server knows; others are registered by name.
enum gddAppTypeIndex : aitUint32 {
  gddAppType_invalid = 0,
  gddAppType_units = 1,
  gddAppType_maxElements = 2,
  gddAppType_precision = 3,
  gddAppType_graphicHigh = 4,
  gddAppType_graphicLow = 5,
  gddAppType_controlHigh = 6,
  gddAppType_controlLow = 7,
  gddAppType_alarmHigh = 8,
  gddAppType_alarmLow = 9,
  gddAppType_alarmHighWarning = 10,
  gddAppType_alarmLowWarning = 11,
  gddAppType_enums = 12,
  gddAppType_menuitem = 13,
  gddAppType_status = 14,
  gddAppType_severity = 15,
  gddAppType_value = 16,
  gddAppType_attributes = 17,  // container of a value with its metadata
  gddAppType_class = 18,       // the PV's class name, for DBR_CLASS_NAME
  gddAppType_predefinedCount = 19
};

class gddApplicationTypeTable {
 public:
  static gddApplicationTypeTable app_table;
  static gddApplicationTypeTable& AppTable() { return app_table; }

  gddApplicationTypeTable();
  // Gives the number of name, registering it when new.
  gddStatus registerApplicationType(const char* name, aitUint32& app);
  // 0 (invalid) when the name is unknown.
  aitUint32 getApplicationType(const char* name) const;
  const char* getName(aitUint32 app) const;

  // Copies src into dest. A dest without a primitive type takes src whole;
  // otherwise the elements are converted to dest's type. Between containers,
  // members are matched by application type.
  gddStatus smartCopy(gdd* dest, const gdd* src);

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_names;
};
