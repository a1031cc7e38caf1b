#ifndef INTERPRETER_X5_KOLLMORGENPARAMETERS_H
#define INTERPRETER_X5_KOLLMORGENPARAMETERS_H

// The servo drive's parameter map: every sub-wire of the Modbus drive IDevice
// with, where it has one, the holding registers it is read from and how they
// are decoded and scaled, and the check and encoding of a client's value. One
// table drives the poll, the reads and the writes.
//
// Register words: a 32-bit quantity is two registers, most significant word
// first; a 64-bit one is four.

#include <cstdint>
#include <string>
#include <vector>

#include "KELChannelTypes.h"

namespace interpreter_X5 {
namespace kollmorgenmap {

const int32_t kMotorResolution = 1 << 20;
const int64_t kFeedbackResolution = int64_t(1) << 32;

// How the registers read become the published value.
enum class decoding {
  none,
  milli16,          // r1 as signed 16 bits / 1000: float
  low8,             // low 8 bits of r1: integer
  unsigned16,       // r1: integer
  signed32,         // r0:r1: integer
  flag,             // r1 not 0: bool
  motor64,          // signed r0..r3, motor scaling: float
  motorUnsigned64,  // unsigned r0..r3, motor scaling: float
  motorUnsigned32,  // unsigned r0:r1 of four, motor scaling: float
  motor32,          // signed r0:r1, motor scaling: float
  feedback64,       // signed r0..r3, feedback-2 scaling: float
  offset64,         // signed r0..r3 * 360 / 2^20: float
  turns64,          // signed r0..r3 * 360 / 2^32: float
  capture64,        // signed r0..r3 as a float, capture scaling: float
  faultList,        // ten codes at 954 + 2i: float sequence
};

// Which scale parameter a read also stores.
enum class scalerole {
  none,
  unitNumerator,
  unitDenominator,
  feedbackNumerator,
  feedbackDenominator
};

// How a client's value is tested before it is written.
enum class check { none, range, shiftZero, notNegative };

// How a client's value becomes registers.
enum class encoding {
  none,
  lowByte,         // 0, low 8 bits
  low16,           // 0, low 16 bits
  word32,          // bits 31-16, bits 15-0
  flag,            // 0, 1 for true / 0 for false
  enableDisable,   // 0, 1 at 254 (true) or 236 (false)
  always1,         // 0, 1 whatever the value
  motorCounts64,   // four registers of the motor counts
  motorCounts32,   // low 32 bits of the motor counts
  offsetCounts64,  // four registers of the offset counts
};

// Type and direction follow from the wire name.
struct parameter {
  const char* wire;
  // Reading: polled parameters only.
  bool polled;
  int readAddress;
  int readCount;
  decoding decode;
  scalerole role;
  // Writing: written parameters only.
  bool written;
  check test;
  int64_t low;  // range bounds, or the shift of shiftZero
  int64_t high;
  const char* refusal;
  int writeAddress;
  int writeCount;
  encoding encode;
};

// Every sub-wire, in the order the IDevice creates them.
const std::vector<parameter>& table();
// The polled parameters, in poll order.
const std::vector<const parameter*>& pollOrder();
// The named parameter, null when none.
const parameter* find(const std::string& wire);

// The scale parameters last read; 0 means never read (or read as 0).
struct scales {
  int32_t unitNumerator = 0;
  int32_t unitDenominator = 0;
  int32_t feedbackNumerator = 0;
  int32_t feedbackDenominator = 0;
};

// One decoded value.
struct value {
  KELChannelDataType type = KEL_ChannelNoType;
  float f = 0.0f;
  int32_t i = 0;
  bool b = false;
};

// Decodes the registers of a parameter (readCount of them; not the fault
// list). False when the value cannot be formed: a float whose scale
// parameters are unread or 0.
bool decode(const parameter& p, const uint16_t* registers, const scales& s, value& out);

// The registers of a client's value (i for integers, b for bools, f for
// floats). Returns the refusal text, empty when the registers and the
// address are filled in.
std::string encode(const parameter& p, int32_t i, bool b, float f, const scales& s,
                   std::vector<uint16_t>& registers, int& address);

}  // namespace kollmorgenmap
}  // namespace interpreter_X5

#endif
