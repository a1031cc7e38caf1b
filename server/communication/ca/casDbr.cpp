/*
 * Converts between gdd values and the byte records sent over Channel Access. For a read,
 * makePrototype builds the gdd to be filled, valueOf and metaFromContainer take the filled result
 * apart, and encodeDbr writes the record from both. For a write, decodeDbr goes straight from the
 * bytes to a gdd of the native type. Sizes and offsets on the read side come from one table of
 * record layouts, and numbers pass through double in both directions.
 */
#include "communication/ca/casDbr.h"

#include <cstring>

#include "communication/ca/caProto.h"
#include "communication/ca/gddAppTable.h"

namespace ca {
namespace {

// Indexed by DbrBase, so the order must follow that enum: string, short, float, enum, char, long,
// double.
constexpr uint16_t elementSizes[7] = {40, 2, 4, 2, 1, 4, 8};

// Sizes and value offsets of the records, by type code.
const DbrInfo infos[lastBufferType + 1] = {
    {dbrString, DbrForm::plain, 40, 0, 40}, {dbrShort, DbrForm::plain, 2, 0, 2},
    {dbrFloat, DbrForm::plain, 4, 0, 4},    {dbrEnum, DbrForm::plain, 2, 0, 2},
    {dbrChar, DbrForm::plain, 1, 0, 1},     {dbrLong, DbrForm::plain, 4, 0, 4},
    {dbrDouble, DbrForm::plain, 8, 0, 8},   {dbrString, DbrForm::sts, 44, 4, 40},
    {dbrShort, DbrForm::sts, 6, 4, 2},      {dbrFloat, DbrForm::sts, 8, 4, 4},
    {dbrEnum, DbrForm::sts, 6, 4, 2},       {dbrChar, DbrForm::sts, 6, 5, 1},
    {dbrLong, DbrForm::sts, 8, 4, 4},       {dbrDouble, DbrForm::sts, 16, 8, 8},
    {dbrString, DbrForm::time, 52, 12, 40}, {dbrShort, DbrForm::time, 16, 14, 2},
    {dbrFloat, DbrForm::time, 16, 12, 4},   {dbrEnum, DbrForm::time, 16, 14, 2},
    {dbrChar, DbrForm::time, 16, 15, 1},    {dbrLong, DbrForm::time, 16, 12, 4},
    {dbrDouble, DbrForm::time, 24, 16, 8},  {dbrString, DbrForm::gr, 44, 4, 40},
    {dbrShort, DbrForm::gr, 26, 24, 2},     {dbrFloat, DbrForm::gr, 44, 40, 4},
    {dbrEnum, DbrForm::gr, 424, 422, 2},    {dbrChar, DbrForm::gr, 20, 19, 1},
    {dbrLong, DbrForm::gr, 40, 36, 4},      {dbrDouble, DbrForm::gr, 72, 64, 8},
    {dbrString, DbrForm::ctrl, 44, 4, 40},  {dbrShort, DbrForm::ctrl, 30, 28, 2},
    {dbrFloat, DbrForm::ctrl, 52, 48, 4},   {dbrEnum, DbrForm::ctrl, 424, 422, 2},
    {dbrChar, DbrForm::ctrl, 22, 21, 1},    {dbrLong, DbrForm::ctrl, 48, 44, 4},
    {dbrDouble, DbrForm::ctrl, 88, 80, 8},
};

// Signed values are cast through their own width to unsigned, which keeps the two's complement
// bits: -2 as a short is stored as 0xFFFE. Floating values are copied bit for bit with memcpy,
// since a cast would convert the number instead. A string base writes nothing.
void putNumber(uint8_t* p, DbrBase b, double v) {
  switch (b) {
    case dbrShort:
      put16(p, static_cast<uint16_t>(static_cast<int16_t>(gdd::coerce(aitEnumInt16, v))));
      break;
    case dbrEnum:
      put16(p, static_cast<uint16_t>(gdd::coerce(aitEnumUint16, v)));
      break;
    case dbrChar:
      p[0] = static_cast<uint8_t>(gdd::coerce(aitEnumUint8, v));
      break;
    case dbrLong:
      put32(p, static_cast<uint32_t>(static_cast<int32_t>(gdd::coerce(aitEnumInt32, v))));
      break;
    case dbrFloat: {
      float f = static_cast<float>(gdd::coerce(aitEnumFloat32, v));
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put32(p, bits);
      break;
    }
    case dbrDouble: {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      put64(p, bits);
      break;
    }
    default:
      break;
  }
}

// Mirror of putNumber. The signed casts restore the sign, so 0xFFFE read as a short gives -2,
// while the same bits read as an enum give 65534.
double getNumber(const uint8_t* p, DbrBase b) {
  switch (b) {
    case dbrShort:
      return static_cast<int16_t>(get16(p));
    case dbrEnum:
      return get16(p);
    case dbrChar:
      return p[0];
    case dbrLong:
      return static_cast<int32_t>(get32(p));
    case dbrFloat: {
      uint32_t bits = get32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case dbrDouble: {
      uint64_t bits = get64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default:
      return 0;
  }
}

// Cuts the text to field - 1 bytes so that a terminating NUL fits, then zeroes the rest. A 40-byte
// field holds at most 39 bytes of text. The field size must be at least 1, or the subtraction
// wraps around.
void putText(uint8_t* p, size_t field, const std::string& s) {
  const size_t n = std::min(s.size(), field - 1);
  std::memcpy(p, s.data(), n);
  std::memset(p + n, 0, field - n);
}

// Both types count as enum because dbrOfAit reports both as dbrEnum.
bool nativeIsEnum(const gdd& v) {
  return v.primitiveType() == aitEnumEnum16 || v.primitiveType() == aitEnumUint16;
}

}  // namespace

// Status, severity, then the acknowledge transient and severity (nothing
// to acknowledge here: both 0), then the text.
const DbrInfo stsackInfo{dbrString, DbrForm::stsack, 48, 8, 40};
// Has no status or severity in front: the text starts at offset 0.
const DbrInfo classNameInfo{dbrString, DbrForm::className, 40, 0, 40};

// The table is indexed by type code directly: seven base types for each form, in the order plain,
// STS, TIME, GR, CTRL. Type 20 is 2 * 7 + 6, the TIME form of double. Codes 35 and 36 give null.
const DbrInfo* dbrInfo(unsigned type) {
  if (type <= lastBufferType) return &infos[type];
  if (type == dbrStsackString) return &stsackInfo;
  if (type == dbrClassName) return &classNameInfo;
  return nullptr;
}

// The table size already includes one element, so only the further ones are added. Type 20 with 3
// elements takes 24 + 2 * 8 = 40 bytes. An unknown type gives 0.
size_t dbrSize(unsigned type, uint32_t count) {
  const DbrInfo* i = dbrInfo(type);
  if (!i) return 0;
  return i->size + (count > 1 ? static_cast<size_t>(count - 1) * i->elementSize : 0);
}

// Several native types share one DBR type, so aitOfDbr does not always lead back: aitEnumInt8
// becomes dbrChar, which maps to aitEnumUint8. Types without a numeric match are carried as
// strings.
DbrBase dbrOfAit(aitEnum prim) {
  switch (prim) {
    case aitEnumInt8:
    case aitEnumUint8:
      return dbrChar;
    case aitEnumInt16:
      return dbrShort;
    case aitEnumUint16:
    case aitEnumEnum16:
      return dbrEnum;
    case aitEnumInt32:
    case aitEnumUint32:
      return dbrLong;
    case aitEnumFloat32:
      return dbrFloat;
    case aitEnumFloat64:
      return dbrDouble;
    default:
      return dbrString;
  }
}

aitEnum aitOfDbr(DbrBase base) {
  switch (base) {
    case dbrShort:
      return aitEnumInt16;
    case dbrFloat:
      return aitEnumFloat32;
    case dbrEnum:
      return aitEnumEnum16;
    case dbrChar:
      return aitEnumUint8;
    case dbrLong:
      return aitEnumInt32;
    case dbrDouble:
      return aitEnumFloat64;
    default:
      return aitEnumString;
  }
}

// GR and CTRL need room for attributes. An enum read as a string needs the state names even in the
// plain, STS and TIME forms.
bool prototypeIsContainer(unsigned type, DbrBase native) {
  const DbrInfo* i = dbrInfo(type);
  if (!i) return false;
  return i->form == DbrForm::gr || i->form == DbrForm::ctrl ||
         (native == dbrEnum && i->base == dbrString);
}

gdd makePrototype(unsigned type, DbrBase native) {
  const DbrInfo* i = dbrInfo(type);
  // Must come before the container test: the class name record has a string base, so for an enum
  // PV that test would ask for a container.
  if (i && i->form == DbrForm::className) return gdd(gddAppType_class);
  // Also catches unknown types, so i is not null from here on.
  if (!prototypeIsContainer(type, native)) return gdd(gddAppType_value);
  gddContainer c(gddAppType_attributes);
  c.insert(gdd(gddAppType_value));
  const bool metaRecord = i->form == DbrForm::gr || i->form == DbrForm::ctrl;
  // A native enum gets the state names whatever base is requested, and an enum base gets them
  // whatever the native type.
  if (i->base == dbrEnum || native == dbrEnum) c.insert(gdd(gddAppType_enums));
  // Enum and string records have no fields for units or limits, so those attributes are not
  // requested.
  if (metaRecord && i->base != dbrEnum && i->base != dbrString) {
    if (i->base == dbrFloat || i->base == dbrDouble) c.insert(gdd(gddAppType_precision));
    for (aitUint32 app :
         {gddAppType_units, gddAppType_graphicHigh, gddAppType_graphicLow, gddAppType_alarmHigh,
          gddAppType_alarmHighWarning, gddAppType_alarmLowWarning, gddAppType_alarmLow})
      c.insert(gdd(static_cast<int>(app)));
    if (i->form == DbrForm::ctrl) {
      c.insert(gdd(gddAppType_controlHigh));
      c.insert(gdd(gddAppType_controlLow));
    }
  }
  return std::move(c);
}

// The result points into filled, or at it, and lives no longer than it does. It is null when a
// container has no value member.
const gdd* valueOf(const gdd& filled) {
  return filled.isContainer() ? filled.findMember(gddAppType_value) : &filled;
}

// Attributes that are missing or unset leave the fields of meta as they were, so the caller's
// initial values act as defaults. A plain gdd changes nothing.
void metaFromContainer(const gdd& c, DbrMeta& meta) {
  if (!c.isContainer()) return;
  for (unsigned k = 0; k < c.total(); ++k) {
    const gdd& m = c.member(k);
    if (m.primitiveType() == aitEnumInvalid) continue;  // the PV left it unset
    double d = 0;
    switch (m.applicationType()) {
      case gddAppType_units:
        m.getElement(0, meta.units);
        break;
      case gddAppType_precision:
        // A zero status means success. The number is read as a double and then coerced to the
        // 16-bit field.
        if (!m.getElement(0, d))
          meta.precision = static_cast<int16_t>(gdd::coerce(aitEnumInt16, d));
        break;
      case gddAppType_graphicHigh:
        m.getElement(0, meta.upperDisp);
        break;
      case gddAppType_graphicLow:
        m.getElement(0, meta.lowerDisp);
        break;
      case gddAppType_alarmHigh:
        m.getElement(0, meta.upperAlarm);
        break;
      case gddAppType_alarmHighWarning:
        m.getElement(0, meta.upperWarning);
        break;
      case gddAppType_alarmLowWarning:
        m.getElement(0, meta.lowerWarning);
        break;
      case gddAppType_alarmLow:
        m.getElement(0, meta.lowerAlarm);
        break;
      case gddAppType_controlHigh:
        m.getElement(0, meta.upperCtrl);
        break;
      case gddAppType_controlLow:
        m.getElement(0, meta.lowerCtrl);
        break;
      case gddAppType_enums: {
        meta.enums.clear();
        const aitUint32 n = std::min<aitUint32>(m.getDataSizeElements(), maxEnumStates);
        for (aitUint32 e = 0; e < n; ++e) {
          std::string s;
          m.getElement(e, s);
          // Pushed even when the element could not be read, because a name's position is its state
          // number and a gap would shift the names after it.
          meta.enums.push_back(s);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The caller must provide dbrSize(type, count) bytes at out. The record is filled from front to
// back: status, time stamp, metadata, then elements. A null meta stands for zero limits, empty
// units and no state names.
uint32_t encodeDbr(uint8_t* out, unsigned type, uint32_t count, const gdd& value,
                   const DbrMeta* meta) {
  const DbrInfo* info = dbrInfo(type);
  const size_t total = dbrSize(type, count);
  // Clearing first gives padding, acknowledge fields and missing elements their zeros, so no old
  // buffer content reaches the client. For an unknown type total is 0 and nothing is touched.
  std::memset(out, 0, total);
  if (!info) return ECA_BADTYPE;
  static const DbrMeta none;
  if (!meta) meta = &none;

  if (info->form != DbrForm::plain && info->form != DbrForm::className) {
    aitInt16 stat, sevr;
    value.getStatSevr(stat, sevr);
    put16(out, static_cast<uint16_t>(stat));
    put16(out + 2, static_cast<uint16_t>(sevr));
  }
  if (info->form == DbrForm::time) {
    aitTimeStamp ts;
    value.getTimeStamp(&ts);
    put32(out + 4, ts.tv_sec);
    put32(out + 8, ts.tv_nsec);
  }
  // GR and CTRL strings are left out because they have the STS layout: 44 bytes with the text at
  // offset 4.
  if ((info->form == DbrForm::gr || info->form == DbrForm::ctrl) && info->base != dbrString) {
    if (info->base == dbrEnum) {
      const size_t n = std::min(meta->enums.size(), maxEnumStates);
      // The count goes at offset 4 and the names from offset 6, in fixed slots, so state e starts
      // at 6 + e * maxEnumStringSize.
      put16(out + 4, static_cast<uint16_t>(n));
      for (size_t e = 0; e < n; ++e)
        putText(out + 6 + e * maxEnumStringSize, maxEnumStringSize, meta->enums[e]);
    } else {
      const bool real = info->base == dbrFloat || info->base == dbrDouble;
      if (real) put16(out + 4, static_cast<uint16_t>(meta->precision));
      // Floating records have the precision at offset 4 and two bytes of padding before the units.
      // Integer records have no precision, so their units start at 4.
      const size_t unitsAt = real ? 8 : 4;
      putText(out + unitsAt, maxUnitsSize, meta->units);
      // The order is the order in the record. The control limits stand last so that a GR record
      // can stop after six. For CTRL double the limits start at 16 and take 8 * 8 bytes, ending at
      // 80, the value offset in the table.
      const double limits[8] = {meta->upperDisp,    meta->lowerDisp,    meta->upperAlarm,
                                meta->upperWarning, meta->lowerWarning, meta->lowerAlarm,
                                meta->upperCtrl,    meta->lowerCtrl};
      const int nLimits = info->form == DbrForm::ctrl ? 8 : 6;
      uint8_t* p = out + unitsAt + maxUnitsSize;
      for (int k = 0; k < nLimits; ++k) putNumber(p + k * info->elementSize, info->base, limits[k]);
    }
  }

  uint8_t* v = out + info->valueOffset;
  // A count of 0 is treated as 1, matching dbrSize. The smaller of the two counts keeps the loop
  // inside both the value and the record.
  const aitUint32 have = std::min<aitUint32>(value.getDataSizeElements(), count ? count : 1);
  const bool enumText = nativeIsEnum(value) && info->base == dbrString;
  for (aitUint32 i = 0; i < have; ++i, v += info->elementSize) {
    if (info->base == dbrString) {
      std::string s;
      double d = 0;
      // An enum value picks its state name: 1 with the names "Off" and "On" gives "On". An index
      // without a name falls through to the gdd's own text conversion.
      if (enumText && !value.getElement(i, d) && d >= 0 && d < meta->enums.size())
        s = meta->enums[static_cast<size_t>(d)];
      else if (value.getElement(i, s))
        return std::memset(out, 0, total), ECA_NOCONVERT;
      putText(v, maxStringSize, s);
    } else {
      double d = 0;
      // One element that fails clears the whole record, including the status and metadata already
      // written.
      if (value.getElement(i, d)) return std::memset(out, 0, total), ECA_NOCONVERT;
      putNumber(v, info->base, d);
    }
  }
  return ECA_NORMAL;
}

// Only the seven plain types are accepted. Elements are stored one at a time, so after
// ECA_NOCONVERT out may already hold the earlier ones.
uint32_t decodeDbr(const uint8_t* in, size_t len, unsigned type, uint32_t count, gdd& out,
                   const std::vector<std::string>* enums) {
  if (type > dbrDouble) return ECA_BADTYPE;
  const DbrBase base = static_cast<DbrBase>(type);
  const size_t elem = elementSizes[base];
  if (count == 0) return ECA_BADCOUNT;
  // A single string may come trimmed to its text and NUL.
  const bool shortString = base == dbrString && count == 1;
  // Dividing avoids the overflow that count * elem could have. With 20 bytes of doubles, 20 / 8 =
  // 2, so a count of 3 is refused.
  if (!shortString && len / elem < count) return ECA_BADCOUNT;
  if (out.getDataSizeElements() < count) return ECA_BADCOUNT;
  const bool toEnum = out.primitiveType() == aitEnumEnum16 || out.primitiveType() == aitEnumUint16;
  for (uint32_t i = 0; i < count; ++i) {
    gddStatus s;
    if (base == dbrString) {
      const uint8_t* p = in + i * elem;
      // The text ends at its NUL or at the end of the room, so a string without a NUL is not read
      // past its slot, nor a trimmed one past len.
      const size_t room = shortString ? std::min(len, elem) : elem;
      std::string text(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), room));
      // Starts as a failure so that the plain text conversion below runs unless a state name
      // matches exactly.
      s = gddErrorTypeMismatch;
      if (toEnum && enums) {
        for (size_t e = 0; e < enums->size(); ++e)
          if ((*enums)[e] == text) {
            s = out.putElement(i, static_cast<double>(e));
            break;
          }
      }
      if (s) s = out.putElement(i, text);
    } else {
      s = out.putElement(i, getNumber(in + i * elem, base));
    }
    if (s) return ECA_NOCONVERT;
  }
  return ECA_NORMAL;
}

}  // namespace ca
