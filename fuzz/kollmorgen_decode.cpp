// The servo drive's parameter map over arbitrary register words and scale
// parameters: every polled parameter is decoded and every written one
// encoded from the same bytes. Nothing may trap (no division by zero, no
// out-of-range conversion), and an encoding fills exactly the registers it
// declares.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "instruments/modbus/kollmorgenparameters.h"

using namespace interpreter_X5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 4 scale words, 4 registers, a float and an integer.
  if (size < 16 + 8 + 4 + 4) return 0;
  int32_t words[4];
  std::memcpy(words, data, sizeof words);
  kollmorgenmap::scales s;
  s.unitNumerator = words[0];
  s.unitDenominator = words[1];
  s.feedbackNumerator = words[2];
  s.feedbackDenominator = words[3];
  uint16_t registers[4];
  std::memcpy(registers, data + 16, sizeof registers);
  float f;
  std::memcpy(&f, data + 24, sizeof f);
  int32_t i;
  std::memcpy(&i, data + 28, sizeof i);

  for (const kollmorgenmap::parameter& p : kollmorgenmap::table()) {
    if (p.polled) {
      kollmorgenmap::value v;
      kollmorgenmap::decode(p, registers, s, v);
    }
    if (p.written) {
      std::vector<uint16_t> out;
      int address = -1;
      if (kollmorgenmap::encode(p, i, (i & 1) != 0, f, s, out, address).empty() &&
          (static_cast<int>(out.size()) != p.writeCount || address < 0))
        std::abort();
    }
  }
  return 0;
}
