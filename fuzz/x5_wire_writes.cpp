// Any value written to every settable sub-wire of the J84 and R88X device
// wires, whose nodes run as this device with a recording endpoint: byte 0
// picks the wire, byte 1 the sub-wire, byte 2 which records the device
// reported before (bit 0 configuration, bit 1 test pulse or output, bit 2 a
// device refusal of every command), byte 3 the value's kind; the rest is the
// value: its bytes for a number (NaN and huge values included), the text, or
// the elements of a sequence as many as the bytes hold.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "WireValues.h"
#include "X5WireRig.h"
#include "core/interpreterlog.h"

namespace {

using namespace x5rig;
using wirevalues::valueOf;

// The sub-wires a client can write: every output, and the range input that
// takes range writes too.
template <class Rig>
std::vector<std::string> settable(Rig& rig) {
  std::vector<std::string> names;
  for (const auto& entry : rig.w.getWireMap())
    if (entry.second->direction() == KEL_ChannelOut || entry.first == "variant_in_range")
      names.push_back(entry.first);
  return names;
}

template <class Rig>
void write(Rig& rig, const std::string& name, const VantorDDS::PropertyValue& v) {
  wirevalues::write(rig.w, name, rig.node.deviceName(), v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    interpreter_X5::setEngineLogHook([](const std::string&) {});
    return true;
  }();
  static recorders installed;
  (void)quiet;
  (void)installed;
  if (size < 4 || size > 4096) return 0;
  const uint8_t held = data[2];
  const VantorDDS::PropertyValue v = valueOf(data[3], data + 4, size - 4);
  journal().clear();
  if (data[0] & 1) {
    r88xrig rig("r88x");
    const auto names = settable(rig);
    if (held & 1) {
      R88XVariableConfiguration c{};
      c.adcRate = 10000;
      c.channelMask = 0xFFFFFFFFu;
      rig.push(R88X::kConfigurationType, &c);
    }
    if (held & 2) {
      R88XOutput o{};
      rig.push(R88X::kOutputType, &o);
    }
    journal().answer = (held & 4) ? -222 : 0;
    write(rig, names[data[1] % names.size()], v);
  } else {
    j84rig rig("j84");
    const auto names = settable(rig);
    if (held & 1) {
      J84VariableConfiguration c{};
      for (int i = 0; i < 4; ++i) c.discriminatorHigh[i] = 0.5f;
      rig.push(J84::kVariableConfigurationType, &c);
    }
    if (held & 2) {
      J84TestPulseConfiguration p{};
      rig.push(J84::kTestPulseConfigurationType, &p);
    }
    journal().answer = (held & 4) ? -222 : 0;
    write(rig, names[data[1] % names.size()], v);
  }
  return 0;
}
