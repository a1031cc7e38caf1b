/*
 * Turns drive registers into typed values and client values into registers, both steered by one
 * row per sub-wire. The rows are built once, on first use, and the poll order and the name index
 * hold pointers into them. decode takes a row, raw registers and the last known scales, and forms
 * a value. encode tests a client's value against the row, then converts it by the inverse scaling,
 * giving registers and an address or a refusal text. Nothing here talks to the drive or stores a
 * scale: the caller supplies the scales, so they must have been read before scaled values can be
 * formed in either direction.
 */
#include "instruments/modbus/kollmorgenparameters.h"

#include <cmath>
#include <limits>
#include <map>

namespace interpreter_X5 {
namespace kollmorgenmap {

namespace {

typedef decoding D;
typedef scalerole R;
typedef check C;
typedef encoding E;

// Neither read nor written: a sub-wire for channels to bind to.
parameter bare(const char* wire) {
  // Both decoding and encoding are none and the counts are 0, so pollOrder leaves such a row out
  // while table and find still offer it.
  return {wire, false, 0, 0, D::none, R::none, false, C::none, 0, 0, nullptr, 0, 0, E::none};
}

const std::vector<parameter>& buildTable() {
  // Rows are positional aggregates in the field order of parameter. Neighbouring integers such as
  // address and count can be swapped without a compile error. A row whose check is not none must
  // carry a refusal text, because encode turns that pointer into a std::string. For the 64-bit
  // decodings the read count must be 4, as word64 takes four registers without a bounds check.
  static const std::vector<parameter> s_table = [] {
    std::vector<parameter> t = {
        // wire, polled, address, count, decoding, role,
        //   written, check, low, high, refusal, address, count, encoding
        {"analog_in_AIN_VALUE", true, 12, 2, D::milli16, R::none, false, C::none, 0, 0, nullptr, 0,
         0, E::none},
        {"int_out_DRV_CMDSOURCE", true, 226, 2, D::low8, R::none, true, C::range, 0, 5,
         "DRV_CMDSOURCE range: [0,5]", 226, 2, E::lowByte},
        {"int_out_DRV_OPMODE", true, 270, 2, D::low8, R::none, true, C::range, 0, 2,
         "DRV_OPMODE range: [0,2]", 270, 2, E::lowByte},
        {"int_out_MT_CNTL", true, 532, 2, D::signed32, R::none, true, C::range, 0, 262143,
         "MT_CNTL range: [0,262143]", 532, 2, E::word32},
        {"int_out_MT_NUM", true, 548, 2, D::low8, R::none, true, C::range, 0, 128,
         "MT_NUM range: [0,128]", 548, 2, E::lowByte},
        {"int_out_MT_TNUM", true, 558, 2, D::low8, R::none, true, C::range, 0, 7,
         "MT_TNUM range: [0,7]", 558, 2, E::lowByte},
        {"digital_out_MT_LOAD", false, 0, 0, D::none, R::none, true, C::none, 0, 0, nullptr, 542, 2,
         E::flag},
        {"digital_out_HOME_MOVE", true, 408, 2, D::flag, R::none, true, C::none, 0, 0, nullptr, 408,
         2, E::flag},
        {"digital_out_DRV_EN_DIS", false, 0, 0, D::none, R::none, true, C::none, 0, 0, nullptr, 254,
         2, E::enableDisable},
        {"digital_out_DRV_STOP", true, 274, 2, D::flag, R::none, true, C::none, 0, 0, nullptr, 274,
         2, E::always1},
        {"int_out_MOTOR_BRAKERLS", true, 484, 2, D::low8, R::none, true, C::range, 0, 2,
         "MOTOR_BRAKERLS range: [0,2]", 484, 2, E::lowByte},
        {"int_out_MT_MOVE", true, 544, 2, D::unsigned16, R::none, true, C::shiftZero, 16, 0,
         "MT_MOVE must be 16 bits and positive", 544, 2, E::low16},
        {"int_out_FB2_SOURCE", true, 988, 2, D::unsigned16, R::none, true, C::range, 0, 2,
         "FB2_SOURCE range: [0,2]", 988, 2, E::low16},
        {"int_out_MT_SET", true, 554, 2, D::low8, R::none, true, C::shiftZero, 8, 0,
         "MT_SET must be 8 bits and positive", 554, 2, E::lowByte},
        {"int_out_UNIT_PIN", true, 780, 2, D::signed32, R::unitNumerator, true, C::range, 1,
         16777215, "UNIT_PIN range: (0,16777215]", 780, 2, E::word32},
        {"int_out_UNIT_POUT", true, 784, 2, D::signed32, R::unitDenominator, true, C::range, 1,
         16777215, "UNIT_POUT range: (0,16777215]", 784, 2, E::word32},
        {"int_out_FB2_PIN", true, 1636, 2, D::signed32, R::feedbackNumerator, true, C::range, 1,
         16777215, "FB2_PIN range: (0,16777215]", 1636, 2, E::word32},
        {"int_out_FB2_POUT", true, 1642, 2, D::signed32, R::feedbackDenominator, true, C::range, 1,
         16777215, "FB2_POUT range: (0,16777215]", 1642, 2, E::word32},
        {"analog_out_MT_P", true, 550, 4, D::motor64, R::none, true, C::none, 0, 0, nullptr, 550, 4,
         E::motorCounts64},
        {"analog_out_MT_ACC", true, 526, 4, D::motor64, R::none, true, C::notNegative, 0, 0,
         "MT_ACC cannot be negative", 526, 4, E::motorCounts64},
        {"analog_out_MT_DEC", true, 536, 4, D::motorUnsigned64, R::none, true, C::notNegative, 0, 0,
         "MT_DEC cannot be negative", 536, 4, E::motorCounts64},
        {"analog_out_MT_V", true, 566, 4, D::motorUnsigned32, R::none, true, C::notNegative, 0, 0,
         "MT_V cannot be negative", 566, 2, E::motorCounts32},
        {"analog_in_PL_FB", true, 588, 4, D::motor64, R::none, false, C::none, 0, 0, nullptr, 0, 0,
         E::none},
        {"analog_in_FB2_P", true, 1632, 4, D::feedback64, R::none, false, C::none, 0, 0, nullptr, 0,
         0, E::none},
        {"analog_out_FB2_POFFSET", true, 1638, 4, D::offset64, R::none, true, C::none, 0, 0,
         nullptr, 1638, 4, E::offsetCounts64},
        {"analog_in_FB3_P", true, 1646, 4, D::turns64, R::none, false, C::none, 0, 0, nullptr, 0, 0,
         E::none},
        {"analog_in_CAP0_PLFB", true, 64, 4, D::capture64, R::none, false, C::none, 0, 0, nullptr,
         0, 0, E::none},
        {"analog_in_VL_CMD", true, 850, 2, D::motor32, R::none, false, C::none, 0, 0, nullptr, 0, 0,
         E::none},
        {"int_in_DRV_MOTIONSTAT", true, 268, 2, D::signed32, R::none, false, C::none, 0, 0, nullptr,
         0, 0, E::none},
        {"int_in_MODBUS_DIO", true, 940, 2, D::signed32, R::none, false, C::none, 0, 0, nullptr, 0,
         0, E::none},
        {"int_in_MODBUS_DRVSTAT", true, 944, 2, D::signed32, R::none, false, C::none, 0, 0, nullptr,
         0, 0, E::none},
    };
    // The ten single-fault wires have no registers of their own; the one polled fault row is the
    // list added after them.
    for (const char* fault :
         {"int_in_DRV_FAULT1", "int_in_DRV_FAULT2", "int_in_DRV_FAULT3", "int_in_DRV_FAULT4",
          "int_in_DRV_FAULT5", "int_in_DRV_FAULT6", "int_in_DRV_FAULT7", "int_in_DRV_FAULT8",
          "int_in_DRV_FAULT9", "int_in_DRV_FAULT10"})
      t.push_back(bare(fault));
    // Polled like the rows above, but decode returns false for faultList, so a reader has to treat
    // this row separately.
    t.push_back({"analog[10]_in_DRV_FAULTS", true, 954, 2, D::faultList, R::none, false, C::none, 0,
                 0, nullptr, 0, 0, E::none});
    t.push_back(bare("analog[3]_in_DRV_WARNINGS"));
    t.push_back(bare("string_in_modbus_status"));
    t.push_back(bare("string_in_kollmorgen_status"));
    return t;
  }();
  // The vector must never change after this: pollOrder and find hand out pointers to its elements,
  // and a reallocation would leave them dangling.
  return s_table;
}

// The words are widened before shifting; a bare uint16_t promotes to int, where a shift by 48 is
// undefined.
uint64_t word64(const uint16_t* r) {
  return uint64_t(r[0]) << 48 | uint64_t(r[1]) << 32 | uint64_t(r[2]) << 16 | uint64_t(r[3]);
}

// Registers 3 and 65535 give 262143. The result is unsigned; callers wanting a signed quantity
// cast it to int32_t.
uint32_t word32(const uint16_t* r) { return uint32_t(r[0]) << 16 | uint32_t(r[1]); }

// A double as a float; beyond the float range it is an infinity, never an
// undefined conversion.
float toFloat(double x) {
  if (x > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (x < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// count * numerator / (resolution * denominator); false without a usable
// numerator and denominator.
bool scaled(double count, int32_t numerator, int32_t denominator, double resolution, float& out) {
  // Returning before the division leaves out as it was, so a missing scale never shows up as an
  // infinity or a made-up 0.
  if (numerator == 0 || denominator == 0) return false;
  // count and resolution are doubles, so neither product can overflow as an integer. With
  // numerator 360, denominator 1 and resolution 2^20, a count of 524288 gives 180.
  out = toFloat(count * numerator / (resolution * denominator));
  return true;
}

// Appends the high word first, the order word32 reads back: 262143 becomes 3, 65535.
void put32(std::vector<uint16_t>& r, uint32_t v) {
  r.push_back(static_cast<uint16_t>(v >> 16));
  r.push_back(static_cast<uint16_t>(v));
}

void put64(std::vector<uint16_t>& r, uint64_t v) {
  put32(r, static_cast<uint32_t>(v >> 32));
  put32(r, static_cast<uint32_t>(v));
}

// A value truncated toward zero that a signed 64-bit count can hold.
bool toCount(long double x, int64_t& out) {
  // 2^63 is exact in long double; the range is [-2^63, 2^63).
  const long double limit = 9223372036854775808.0L;
  // NaN has to be stopped here, since it would pass both range comparisons below and reach a cast
  // that is undefined for it.
  if (!std::isfinite(x)) return false;
  x = std::trunc(x);
  // The bounds are uneven because -2^63 fits an int64_t and 2^63 does not.
  if (x < -limit || x >= limit) return false;
  out = static_cast<int64_t>(x);
  return true;
}

// Shortens a wire name for refusal texts: "analog_out_MT_P" becomes "MT_P". A name without "_out_"
// is returned whole.
std::string shortName(const char* wire) {
  const std::string name(wire);
  const size_t at = name.find("_out_");
  return at == std::string::npos ? name : name.substr(at + 5);
}

}  // namespace

const std::vector<parameter>& table() { return buildTable(); }

const std::vector<const parameter*>& pollOrder() {
  static const std::vector<const parameter*> s_order = [] {
    std::vector<const parameter*> order;
    // Table order is poll order. The four scale rows stand ahead of the rows scaled with them, so
    // a pass in this order can decode positions and speeds with scales read in the same pass.
    // Moving a scale row further down would leave those values one pass behind after a scale
    // change.
    for (const parameter& p : table())
      if (p.polled) order.push_back(&p);
    return order;
  }();
  return s_order;
}

// Matches the full wire name exactly. The pointer stays valid for the life of the table, so
// callers may keep it and must not delete it.
const parameter* find(const std::string& wire) {
  static const std::map<std::string, const parameter*> s_index = [] {
    std::map<std::string, const parameter*> index;
    for (const parameter& p : table()) index[p.wire] = &p;
    return index;
  }();
  auto it = s_index.find(wire);
  return it == s_index.end() ? nullptr : it->second;
}

// The type is set before scaling is tried, so a scaled row that returns false still tells its
// type, with out.f untouched.
bool decode(const parameter& p, const uint16_t* r, const scales& s, value& out) {
  switch (p.decode) {
    case D::milli16:
      out.type = KEL_ChannelAnalog;
      // The sign is restored before dividing: a register of 64036 is -1500 and becomes -1.5, not
      // 64.036.
      out.f = static_cast<float>(static_cast<int16_t>(r[1]) / 1000.0);
      return true;
    case D::low8:
      out.type = KEL_ChannelInteger;
      out.i = r[1] & 0xFF;
      return true;
    case D::unsigned16:
      out.type = KEL_ChannelInteger;
      out.i = r[1];
      return true;
    case D::signed32:
      out.type = KEL_ChannelInteger;
      out.i = static_cast<int32_t>(word32(r));
      return true;
    case D::flag:
      out.type = KEL_ChannelDigital;
      out.b = r[1] != 0;
      return true;
    case D::motor64:
      out.type = KEL_ChannelAnalog;
      // The cast to int64_t makes counts below zero come out negative; the unsigned decodings
      // leave it out.
      return scaled(static_cast<double>(static_cast<int64_t>(word64(r))), s.unitNumerator,
                    s.unitDenominator, kMotorResolution, out.f);
    case D::motorUnsigned64:
      out.type = KEL_ChannelAnalog;
      return scaled(static_cast<double>(word64(r)), s.unitNumerator, s.unitDenominator,
                    kMotorResolution, out.f);
    case D::motorUnsigned32:
      out.type = KEL_ChannelAnalog;
      return scaled(static_cast<double>(word32(r)), s.unitNumerator, s.unitDenominator,
                    kMotorResolution, out.f);
    case D::motor32:
      out.type = KEL_ChannelAnalog;
      return scaled(static_cast<double>(static_cast<int32_t>(word32(r))), s.unitNumerator,
                    s.unitDenominator, kMotorResolution, out.f);
    case D::feedback64:
      out.type = KEL_ChannelAnalog;
      return scaled(static_cast<double>(static_cast<int64_t>(word64(r))), s.feedbackNumerator,
                    s.feedbackDenominator, static_cast<double>(kFeedbackResolution), out.f);
    case D::capture64: {
      out.type = KEL_ChannelAnalog;
      // Rounding to float comes before scaling, so counts beyond 2^24 lose their low bits:
      // 16777217 becomes 16777216. Unlike feedback64, the feedback pair is then used with the 2^20
      // resolution.
      const float rounded = static_cast<float>(static_cast<int64_t>(word64(r)));
      return scaled(rounded, s.feedbackNumerator, s.feedbackDenominator, kMotorResolution, out.f);
    }
    case D::offset64:
      out.type = KEL_ChannelAnalog;
      out.f =
          toFloat(static_cast<double>(static_cast<int64_t>(word64(r))) * 360.0 / kMotorResolution);
      return true;
    case D::turns64:
      out.type = KEL_ChannelAnalog;
      out.f = toFloat(static_cast<double>(static_cast<int64_t>(word64(r))) * 360.0 /
                      static_cast<double>(kFeedbackResolution));
      return true;
    // False here means that the row has no single value to form, not that a scale is missing.
    case D::none:
    case D::faultList:
      return false;
  }
  return false;
}

std::string encode(const parameter& p, int32_t i, bool b, float f, const scales& s,
                   std::vector<uint16_t>& registers, int& address) {
  // Clearing first means a refused value leaves no registers from an earlier call. The address is
  // set even then, so only an empty return text tells the caller to go on.
  registers.clear();
  address = p.writeAddress;
  switch (p.test) {
    case C::range:
      // The bounds are inclusive. The scale rows start at 1, which keeps a client from writing the
      // 0 that scaled cannot use.
      if (i < p.low || i > p.high) return p.refusal;
      break;
    case C::shiftZero:
      // Accepts only values that fit in p.low bits: with a shift of 16, 65535 passes and 65536
      // leaves 1 and is refused. A negative value keeps high bits set and is refused too.
      if ((i >> p.low) != 0) return p.refusal;
      break;
    case C::notNegative:
      if (f < 0.0f) return p.refusal;
      break;
    case C::none:
      break;
  }
  switch (p.encode) {
    case E::lowByte:
      // The rows using this encoding are limited by their checks to values below 256, so the mask
      // drops nothing from an accepted value.
      put32(registers, static_cast<uint32_t>(i) & 0xFF);
      return "";
    case E::low16:
      put32(registers, static_cast<uint32_t>(i) & 0xFFFF);
      return "";
    case E::word32:
      put32(registers, static_cast<uint32_t>(i));
      return "";
    case E::flag:
      put32(registers, b ? 1 : 0);
      return "";
    case E::enableDisable:
      // The choice lies in the address, as the value written is 1 both ways. The caller must
      // therefore write to the returned address and not to the row's writeAddress.
      address = b ? 254 : 236;
      put32(registers, 1);
      return "";
    case E::always1:
      put32(registers, 1);
      return "";
    case E::motorCounts64:
    case E::motorCounts32: {
      // Tested ahead of the formula because a denominator of 0 would yield a count of 0, which
      // would pass toCount and go out as a real value.
      if (s.unitNumerator == 0 || s.unitDenominator == 0)
        return shortName(p.wire) + " not written: the drive's unit scaling is not read yet";
      int64_t counts = 0;
      // The inverse of scaled: with numerator 360 and denominator 1, 180 becomes 524288 counts,
      // sent as 0, 0, 8, 0. toCount then drops any fraction toward zero.
      const long double x = static_cast<long double>(s.unitDenominator) *
                            (static_cast<long double>(kMotorResolution) * f) / s.unitNumerator;
      if (!toCount(x, counts)) return shortName(p.wire) + " out of range";
      if (p.encode == E::motorCounts64)
        put64(registers, static_cast<uint64_t>(counts));
      else
        put32(registers, static_cast<uint32_t>(static_cast<uint64_t>(counts)));
      return "";
    }
    case E::offsetCounts64: {
      int64_t counts = 0;
      // Needs no scale parameters, so it works before any have been read. 90 becomes 262144
      // counts, sent as 0, 0, 4, 0, which offset64 decodes back to 90.
      if (!toCount(static_cast<long double>(kMotorResolution) * f / 360.0L, counts))
        return shortName(p.wire) + " out of range";
      put64(registers, static_cast<uint64_t>(counts));
      return "";
    }
    // Returns an empty text with no registers, so a caller should check the row's written flag
    // before taking the empty text as something to send.
    case E::none:
      break;
  }
  return "";
}

}  // namespace kollmorgenmap
}  // namespace interpreter_X5
