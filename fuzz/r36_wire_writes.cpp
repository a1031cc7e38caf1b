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
#include "core/interpreterlog.h"
#include "wires/r36wire.h"

namespace {

using namespace interpreter_X5;
typedef VantorDDS::PropertyValue Value;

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

template <class T>
T Take(const uint8_t* data, size_t size) {
  T v{};
  std::memcpy(&v, data, size < sizeof v ? size : sizeof v);
  return v;
}

Value Make(uint8_t kind, const uint8_t* data, size_t size) {
  Value v;
  switch (kind % 12) {
    case 0:
      v.floatValue(Take<float>(data, size));
      break;
    case 1:
      v.doubleValue(Take<double>(data, size));
      break;
    case 2:
      v.intValue(Take<int32_t>(data, size));
      break;
    case 3:
      v.longValue(Take<int64_t>(data, size));
      break;
    case 4:
      v.shortValue(Take<int16_t>(data, size));
      break;
    case 5:
      v.booleanValue(size > 0 && data[0] & 1);
      break;
    case 6:
      v.stringValue(std::string(reinterpret_cast<const char*>(data), size).c_str());
      break;
    case 7: {
      std::vector<float> f(size / 4);
      if (!f.empty()) std::memcpy(f.data(), data, f.size() * 4);
      v.floatValueSeq(VantorDDS::FloatSeq(f));
      break;
    }
    case 8: {
      std::vector<double> d(size / 8);
      if (!d.empty()) std::memcpy(d.data(), data, d.size() * 8);
      v.doubleValueSeq(VantorDDS::DoubleSeq(d));
      break;
    }
    case 9: {
      std::vector<int32_t> l(size / 4);
      if (!l.empty()) std::memcpy(l.data(), data, l.size() * 4);
      v.longValueSeq(VantorDDS::LongSeq(l));
      break;
    }
    case 10:
      v.byteValue(size ? data[0] : 0);
      break;
    default:
      break;  // no kind at all
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 3 || size > 4096 + 3) return 0;
  const std::string& name = rig->names[data[0] % rig->names.size()];
  const int answers[4] = {0, 19, -1, 4};
  rig->device.journal.answer = answers[data[2] & 3];
  if (data[2] & 4) rig->Records();
  const Value value = Make(data[1], data + 3, size - 3);
  wire::channel c(name, name, "r36", "R36", "", KEL_ChannelVariant, KEL_ChannelOut);
  c.setValue(value);
  rig->w.subwire(name)->serviceSet(c);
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
