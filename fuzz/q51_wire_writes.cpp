// Client writes of any value to every sub-wire of the Q51 wire (the settable
// ones and those that ignore writes): byte 0 picks the sub-wire (of all 76),
// byte 1 the value's kind (WireValues.h), byte 2 the device's answer (bits 0
// and 1: 0 or a refusal) and whether the device's records are handed to the
// wire again first (bit 2); the rest is the value. Nothing may trap; whatever
// is sent is a whole record, and a configuration sent keeps the conversions
// and HCC range the wire checks.
#include <cstdint>
#include <string>
#include <vector>

#include "Q51WireRig.h"
#include "WireValues.h"
#include "core/interpreterlog.h"

namespace {

using namespace interpreter_X5;

struct Rig {
  Rig() : w(&device) {
    setEngineLogHook([](const std::string&) {});
    for (const auto& entry : w.getWireMap()) names.push_back(entry.first);
    q51rig::Records(w);
    q51rig::Drain(w);
  }
  q51rig::RecordingQ51 device;
  q51wire w;
  std::vector<std::string> names;
};

size_t wordsOf(const std::string& command) {
  if (command == "SetConfiguration") return Q51::kConfigurationSize / 4;
  if (command == "SetOutput") return Q51::kOutputSize / 4;
  if (command == "SetCalibration") return Q51::kCalibrationsSize / 4;
  if (command == "SetCompensation") return Q51::kCompensationSize / 4;
  if (command == "SetDosimetry") return Q51::kDosimetrySize / 4;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 3 || size > 4096 + 3) return 0;
  const std::string& name = rig->names[data[0] % rig->names.size()];
  rig->device.journal.answer = wirevalues::answerOf(data[2]);
  if (data[2] & 4) q51rig::Records(rig->w);
  wirevalues::write(rig->w, name, "q51", wirevalues::valueOf(data[1], data + 3, size - 3));
  // The wire's worker publishes what was sent before the next input.
  if (!q51rig::Drain(rig->w)) __builtin_trap();
  for (const x5journal::Sent& s : rig->device.journal.take()) {
    const size_t words = wordsOf(s.command);
    if (words && s.words.size() != words) __builtin_trap();
    // Conversions per sample at byte 8, the HCC range at byte 96.
    if (s.command == "SetConfiguration" && (s.words[2] < 1 || s.words[2] > 255 || s.words[24] > 3))
      __builtin_trap();
  }
  return 0;
}
