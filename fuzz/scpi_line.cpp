// Arbitrary text lines into a networked device's SCPI interpreter, as the
// serial port hands them over: the reply must stay inside its buffer and
// every line gets a code.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KELDeviceX5.h"

namespace {

class TextDevice : public KELDeviceX5 {
 public:
  TextDevice() : KELDeviceX5("10.0.0.2", "fuzz", KEL_R36, 1, nullptr, nullptr) {}
  // The model's commands write as much as they are allowed to.
  KEL_Error ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens, char* reply,
                                              unsigned replySize, unsigned* replyLength) override {
    unsigned n = 0;
    for (const char* t : tokens)
      for (const char* c = t; *c && n < replySize; ++c) reply[n++] = *c;
    *replyLength = n;
    return tokens.size() > 3 ? KEL_IllegalParameter : None;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TextDevice* device = new TextDevice;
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
