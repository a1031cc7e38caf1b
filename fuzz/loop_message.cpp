// Decodes arbitrary bytes as loop replies (answering a command or unsolicited)
// and as received commands, then reads everything the decoded message exposes
// and delivers its payload to a synchronous caller's small buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KELLoopMessage.h"

namespace {

// A command whose tag is `tag`, so that most replies pass the tag check.
KELLoopOutMessage9Bit* CommandWithTag(uint32_t tag) {
  unsigned char bytes[16] = {1,
                             1,
                             20,
                             0,
                             static_cast<unsigned char>(tag),
                             static_cast<unsigned char>(tag >> 8),
                             static_cast<unsigned char>(tag >> 16),
                             static_cast<unsigned char>(tag >> 24),
                             2,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0,
                             0};
  auto* command = new KELLoopOutMessage9Bit(nullptr, 64);
  command->DecodeMessage(bytes, sizeof bytes);
  return command;
}

unsigned Touch(const KELLoopMessage::Message& view) {
  unsigned sum = 0;
  for (uint32_t i = 0; i < view.length; ++i) sum += view.data[i];
  return sum;
}

void FuzzReply(const uint8_t* data, size_t size, uint8_t mode) {
  auto* reply = new KELLoopInMessage9Bit;
  KEL_Return user;
  unsigned char buffer[16] = {};
  if (mode & 1) {
    uint32_t tag = size >= 8 ? (data[4] | (data[5] << 8) | (data[6] << 16) |
                                (static_cast<uint32_t>(data[7]) << 24)) +
                                   (mode >> 7)
                             : 0;
    KELLoopOutMessage9Bit* command = CommandWithTag(tag);
    user.Data = buffer;
    command->SetUserReturn(&user, (mode >> 2) & 15);
    reply->setOutMessage(command);
  }
  KEL_Error result = reply->DecodeMessage(data, static_cast<unsigned>(size));
  volatile unsigned sink = Touch(reply->GetData());
  if (const char* text = reply->GetErrorMessage()) sink = sink + std::strlen(text);
  if (result == None) {
    KELLoopMessage::Message payload = reply->GetData();
    unsigned extra = (mode >> 5) & 3;  // sometimes ask for more than arrived
    reply->ProcessCallback(KEL_Return(payload.data, KEL_DataULong, None), payload.length + extra);
    sink = sink + Touch(reply->GetRawMessage());
  }
  (void)sink;
  delete reply;
}

void FuzzCommand(const uint8_t* data, size_t size) {
  KELLoopOutMessage9Bit command(nullptr, KELLoopMessage::maxSizeEthernetMessage);
  if (command.DecodeMessage(data, static_cast<unsigned>(size)) != None) return;
  volatile unsigned sink = Touch(command.GetData());
  command.ResetTag();  // forces the bytes to be rebuilt
  sink = sink + Touch(command.GetRawMessage());
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;
  if (size > KELLoopMessage::maxSizeEthernetMessage + 16) return 0;
  if (mode & 2)
    FuzzCommand(data, size);
  else
    FuzzReply(data, size, mode);
  return 0;
}
