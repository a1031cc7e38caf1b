#ifndef TESTS_DEVCTL_RPC_RPCTESTSUPPORT_H
#define TESTS_DEVCTL_RPC_RPCTESTSUPPORT_H

// Helpers of the ONC RPC tests: byte vectors, python-made golden bytes, and
// our routines by record name.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KELRecordsXdr.h"
#include "RecordLists.h"

namespace rpctest {

using Bytes = std::vector<uint8_t>;

struct OurRecord {
  const char* name;
  KEL_RPC::xdrproc_t routine;
  size_t size;
};

template <typename T, KEL_RPC::bool_t (*F)(KEL_RPC::XDR*, T*)>
OurRecord ours(const char* name) {
  return {name, &KEL_RPC::xdr_untyped<T, F>, sizeof(T)};
}

inline const std::vector<OurRecord>& fixedRecords() {
#define OUR(n) ours<n, KEL_RPC::xdr_##n>(#n),
  static const std::vector<OurRecord> table = {KEL_FIXED_RECORDS(OUR)};
  return table;
}

inline const std::vector<OurRecord>& variableRecords() {
  static const std::vector<OurRecord> table = {KEL_VARIABLE_RECORDS(OUR)};
#undef OUR
  return table;
}

inline const OurRecord* findRecord(const std::string& name) {
  for (const auto* table : {&fixedRecords(), &variableRecords()})
    for (const OurRecord& r : *table)
      if (name == r.name) return &r;
  return nullptr;
}

// Encodes with our routine; empty on failure.
template <typename T>
bool encode(KEL_RPC::bool_t (*routine)(KEL_RPC::XDR*, T*), T* record, Bytes* out) {
  out->clear();
  KEL_RPC::XDR x;
  KEL_RPC::xdrvec_create(&x, out, 1u << 24);
  return routine(&x, record);
}

// Decodes all of the bytes with our routine; false when decoding failed or
// left bytes over.
template <typename T>
bool decode(KEL_RPC::bool_t (*routine)(KEL_RPC::XDR*, T*), const Bytes& in, T* record) {
  KEL_RPC::XDR x;
  KEL_RPC::xdrmem_create(&x, const_cast<uint8_t*>(in.data()), static_cast<uint32_t>(in.size()),
                         KEL_RPC::XDR_DECODE);
  return routine(&x, record) && KEL_RPC::xdr_remaining(&x) == 0;
}

// The bytes the python expression (a bytes value; `struct` is imported)
// evaluates to, from the system's python3.
inline Bytes pyBytes(const std::string& expression) {
  std::string command = std::string(OSTRO_PYTHON) + " -c \"import struct,sys; sys.stdout.write((" +
                        expression + ").hex())\"";
  Bytes out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::string hex;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) hex.append(buf, n);
  pclose(p);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(const Bytes& b, size_t max = 64) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    std::snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  if (b.size() > max) s += "...";
  return s;
}

// The bytes our routine writes for a record; empty when it fails.
inline Bytes encodeArgs(KEL_RPC::xdrproc_t routine, void* record) {
  Bytes out(1u << 16);
  KEL_RPC::XDR x;
  KEL_RPC::xdrmem_create(&x, out.data(), static_cast<uint32_t>(out.size()), KEL_RPC::XDR_ENCODE);
  if (!routine(&x, record)) return {};
  out.resize(KEL_RPC::xdr_getpos(&x));
  return out;
}

// A procedure's arguments as our routine encodes them, against the bytes
// the python expression makes.
struct GoldenArgs {
  const char* what;
  KEL_RPC::xdrproc_t routine;
  void* record;
  std::string python;
};

inline void expectGoldenArgs(const std::vector<GoldenArgs>& cases) {
  for (const GoldenArgs& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes golden = pyBytes(c.python);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(hex(encodeArgs(c.routine, c.record), 1024), hex(golden, 1024));
  }
}

}  // namespace rpctest

#endif
