// The DBR value records of Channel Access: plain, STS, TIME, GR and CTRL forms
// of STRING, SHORT, FLOAT, ENUM, CHAR, LONG and DOUBLE, encoded field by field
// from a gdd with conversion from its native type, and client writes decoded
// into a gdd of the PV's native type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "communication/ca/gdd.h"

namespace ca {

enum DbrBase : uint16_t {
  dbrString = 0,
  dbrShort = 1,
  dbrFloat = 2,
  dbrEnum = 3,
  dbrChar = 4,
  dbrLong = 5,
  dbrDouble = 6
};
// stsack: STS with alarm acknowledgement fields; className: the PV's class.
enum class DbrForm { plain, sts, time, gr, ctrl, stsack, className };

constexpr unsigned lastBufferType = 34;  // DBR_CTRL_DOUBLE
constexpr unsigned dbrStsackString = 37;
constexpr unsigned dbrClassName = 38;

struct DbrInfo {
  DbrBase base;
  DbrForm form;
  uint16_t size;         // with one element
  uint16_t valueOffset;  // where the first element starts
  uint16_t elementSize;
};

// Null for a type this server does not serve.
const DbrInfo* dbrInfo(unsigned type);
// Bytes of a record with count elements (count 0 counts as 1).
size_t dbrSize(unsigned type, uint32_t count);
// The plain DBR type that carries a native primitive type.
DbrBase dbrOfAit(aitEnum prim);
// The primitive type that holds a plain DBR type's elements as they are.
aitEnum aitOfDbr(DbrBase base);

// Metadata that GR and CTRL records carry, and the enum strings.
struct DbrMeta {
  std::string units;
  int16_t precision = 0;
  double upperDisp = 0, lowerDisp = 0, upperAlarm = 0, upperWarning = 0, lowerWarning = 0,
         lowerAlarm = 0, upperCtrl = 0, lowerCtrl = 0;
  std::vector<std::string> enums;
};

// The prototype a PV fills for a request of this type: a "value" gdd, or a
// container of "value" with the attributes the record carries (and the enum
// strings when an ENUM PV is read as text).
gdd makePrototype(unsigned type, DbrBase native);
bool prototypeIsContainer(unsigned type, DbrBase native);
// Picks the metadata out of a filled container; the value is left in it.
void metaFromContainer(const gdd& container, DbrMeta& meta);
const gdd* valueOf(const gdd& filled);

// Writes dbrSize(type, count) bytes at out. Elements beyond those the value
// holds are zero. Returns ECA_NORMAL, or ECA_NOCONVERT (and zero bytes) when a
// text does not convert to a number.
uint32_t encodeDbr(uint8_t* out, unsigned type, uint32_t count, const gdd& value,
                   const DbrMeta* meta);

// Decodes a client's plain record of count elements from len bytes into out,
// which already has the PV's native type and a shape for count elements.
// enums, when given, map strings to ENUM indices. Returns an ECA code.
uint32_t decodeDbr(const uint8_t* in, size_t len, unsigned type, uint32_t count, gdd& out,
                   const std::vector<std::string>* enums);

}  // namespace ca
