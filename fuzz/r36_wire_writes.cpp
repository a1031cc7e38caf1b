// Client writes of any value to every settable sub-wire of the R36 wire:
// byte 0 picks the sub-wire (of all 72), byte 1 the value's kind, byte 2 the device's
// answer (0 or a refusal, a negative code for the registers) and whether the
// device's records are handed to the wire again first; the rest is the value
// (a number, text, or a sequence whose length is the input's own). Nothing
// may trap; whatever is sent is a whole record.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "R36WireRig.h"
#include "WireValues.h"
#include "core/interpreterlog.h"
#include "wires/r36wire.h"

namespace {

using namespace interpreter_X5;

struct Rig {
  Rig() : w(&device) {
    setEngineLogHook([](const std::string&) {});
    for (const auto& entry : w.getWireMap()) names.push_back(entry.first);
    Records();
  }
  void Records() {
    R36Output output = r36rig::Output();
    R36VariableConfiguration configuration = r36rig::Configuration();
    R36PidSetup setup = r36rig::PidSetup();
    R36Calibrations calibrations = r36rig::Calibrations();
    r36rig::Push(w, R36::kOutputType, &output);
    r36rig::Push(w, R36::kConfigurationType, &configuration);
    r36rig::Push(w, R36::kPidSetupType, &setup);
    r36rig::Push(w, R36::kCalibrationsType, &calibrations);
  }
  r36rig::RecordingR36 device;
  r36wire w;
  std::vector<std::string> names;  // every sub-wire; the read-only ones ignore writes
};

// This target's kinds (float, double, int, long, short, boolean, text,
// float, double and long sequences, byte, none) in the shared order.
const uint8_t kKinds[12] = {3, 4, 1, 2, 5, 0, 6, 7, 8, 9, 10, 11};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 3 || size > 4096 + 3) return 0;
  const std::string& name = rig->names[data[0] % rig->names.size()];
  rig->device.journal.answer = wirevalues::answerOf(data[2]);
  if (data[2] & 4) rig->Records();
  wirevalues::write(rig->w, name, "r36",
                    wirevalues::valueOf(kKinds[data[1] % 12], data + 3, size - 3));
  for (const r36rig::Sent& s : rig->device.journal.take()) {
    const size_t words = s.command == "SetOutput"          ? 12
                         : s.command == "SetConfiguration" ? 25
                         : s.command == "SetPidParameters" ? 10
                         : s.command == "SetCalibration"   ? 56
                                                           : s.words.size();
    if (s.words.size() != words) __builtin_trap();
  }
  return 0;
}
