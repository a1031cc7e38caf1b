// Per-class table of read functions by application type: a read of a single
// attribute calls its function; a read of a container calls the function of
// each member that has one and leaves the others as they are.
#pragma once

#include <vector>

#include "communication/ca/gddAppTable.h"

typedef aitUint32 gddAppFuncTableStatus;
constexpr gddAppFuncTableStatus S_gddAppFuncTable_Success = 0;
constexpr gddAppFuncTableStatus S_gddAppFuncTable_badType = (503u << 16) | 1u;
constexpr gddAppFuncTableStatus S_gddAppFuncTable_gddLimit = (503u << 16) | 2u;

template <class PV>
class gddAppFuncTable {
 public:
  typedef gddAppFuncTableStatus (PV::*gddAppReadFunc)(gdd&);

  gddAppFuncTableStatus installReadFunc(const char* name, gddAppReadFunc func) {
    aitUint32 app = 0;
    if (gddApplicationTypeTable::app_table.registerApplicationType(name, app))
      return S_gddAppFuncTable_badType;
    if (app >= m_read.size()) m_read.resize(app + 1, nullptr);
    m_read[app] = func;
    return S_gddAppFuncTable_Success;
  }

  gddAppFuncTableStatus read(PV& pv, gdd& value) {
    if (!value.isContainer()) {
      gddAppReadFunc f = find(value.applicationType());
      return f ? (pv.*f)(value) : S_gddAppFuncTable_badType;
    }
    for (unsigned i = 0; i < value.total(); ++i) {
      gdd& m = value.member(i);
      gddAppReadFunc f = find(m.applicationType());
      if (!f) continue;
      gddAppFuncTableStatus s = (pv.*f)(m);
      if (s) return s;
    }
    return S_gddAppFuncTable_Success;
  }

 private:
  gddAppReadFunc find(unsigned app) const { return app < m_read.size() ? m_read[app] : nullptr; }
  std::vector<gddAppReadFunc> m_read;
};
