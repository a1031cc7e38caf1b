// A process variable that holds one value of a native type (a scalar, or an
// array of a fixed bound), with units, precision, limits and enum strings to
// read. Tests, benchmarks and fuzz targets serve it from their own caServer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "communication/ca/casdef.h"
#include "communication/ca/gddAppFuncTable.h"

namespace testsupport {

class ValuePV : public casPV {
 public:
  // count 0: a scalar, unless array is set; otherwise an array of that bound.
  ValuePV(std::string name, aitEnum type, aitIndex count = 0, bool array = false);

  // Stores the value and posts it to subscribers.
  void update(const gdd& value);
  void updateNumber(double v, aitTimeStamp ts = aitTimeStamp(), aitInt16 stat = 0,
                    aitInt16 sevr = 0);
  void updateText(const std::string& s);
  void updateArray(const std::vector<double>& v);
  gdd value() const;
  // Client writes accepted so far.
  int writes() const { return m_writes.load(); }
  // Read as the enum strings; set before clients connect.
  std::vector<std::string> enums;

  caStatus read(const casCtx& ctx, gdd& prototype) override;
  caStatus write(const casCtx& ctx, const gdd& value) override;
  aitEnum bestExternalType() const override { return m_type; }
  unsigned maxDimension() const override { return m_array ? 1 : 0; }
  aitIndex maxBound(unsigned dim) const override { return dim == 0 ? m_count : 0; }
  void destroy() override {}
  const char* getName() const override { return m_name.c_str(); }

 protected:
  mutable std::mutex m_lock;

 private:
  gddAppFuncTableStatus readValue(gdd& v);
  gddAppFuncTableStatus readUnits(gdd& v);
  gddAppFuncTableStatus readPrecision(gdd& v);
  gddAppFuncTableStatus readEnums(gdd& v);
  gddAppFuncTableStatus readLimit(gdd& v);
  static gddAppFuncTable<ValuePV>& table();

  std::string m_name;
  aitEnum m_type;
  aitIndex m_count;
  bool m_array;
  gdd m_value;  // guarded by m_lock
  std::atomic<int> m_writes{0};
};

}  // namespace testsupport
