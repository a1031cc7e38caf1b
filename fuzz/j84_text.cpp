// Arbitrary text lines into a J84's text commands, through the tokenizer
// of the networked devices: a running J84 with a configuration in force and
// a sample, whose commands end at its proxy (no connection). The reply must
// stay inside its buffer and every line gets a code.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "J84.h"

namespace {

class TextJ84 : public J84 {
 public:
  TextJ84() : J84("fuzz", "10.0.0.2", KEL_J84, nullptr, nullptr) {
    J84VariableConfiguration c{};
    c.period = {0, 500000000};
    for (int i = 0; i < 4; ++i) {
      c.discriminatorLow[i] = i & 1 ? -0.1f : 0.1f;
      c.discriminatorHigh[i] = i & 1 ? -0.4f : 0.4f;
    }
    c.triggerMode = 9;  // no name: the mode query's refusal
    StoreConfiguration(c);
    J84Data d{};
    d.duration = {0, 250000000};
    d.counts[0] = 0xFFFFFFFF;
    d.voltages[2] = -1e30f;
    records().Store(kDataType, &d);
    StartUp();
  }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TextJ84* device = new TextJ84;
  std::string request(reinterpret_cast<const char*>(data), size);
  // The guard bytes around the reply show an overrun.
  std::vector<char> reply(KELAsciiDevice::kReplyBufferSize + 16, '#');
  uint32_t length = 0;
  device->ProcessAsciiMessage(request.c_str(), uint32_t(request.size()), reply.data(), &length);
  if (length > KELAsciiDevice::kReplyBufferSize) __builtin_trap();
  for (size_t i = KELAsciiDevice::kReplyBufferSize; i < reply.size(); ++i)
    if (reply[i] != '#') __builtin_trap();
  return 0;
}
