// Feeds arbitrary replies to a W5 and a P66 the way their thread handles
// them, with observers attached, and serves their records as an update
// poster would. The input is a sequence of messages:
//   byte 0: bit 0 the board (W5, P66); bits 1-2 the kind: 0 a reply to a
//           system command, 1 to a device command, 2 unsolicited, 3 a
//           device reply whose command carried two bytes of the input;
//           bit 3 always-process; bit 4 an error reply
//   byte 1: the command code answered; byte 2: the payload length
//   then the payload (cut at the input's end).
#include <cstdint>
#include <cstring>

#include "P66.h"
#include "W5.h"

namespace {

class W5Observer : public W5Application {
 public:
  bool ProcessData(KEL_DataW5* r) override { return r->bytes[45] == 0; }
  bool ProcessBoardOutput(KEL_OutputW5* r) override { return r->bytes[4] == 0; }
  bool ProcessBoardTemperature(float* t) override { return *t > 0; }
};

class P66Observer : public P66Application {
 public:
  bool ProcessData(KEL_DataP66* r) override { return r->sampleNumber() == 0; }
  bool ProcessBoardOutput(KEL_OutputP66* r) override { return r->relays() == 0; }
};

void Serve(KELBoard& board, uint32_t first, uint32_t last) {
  for (uint32_t type = first; type <= last; ++type) {
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(type);
    unsigned size = 0;
    if (board.dataTypeChanged(item.type) && board.dataByType(&item, &size) == None && size) {
      volatile unsigned char sink = static_cast<unsigned char*>(item.bytes)[size - 1];
      (void)sink;
      board.returnDataByType(&item);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  W5 w5("w5", 3, nullptr);
  P66 p66("p66", 4, nullptr);
  W5Observer w5Observer;
  P66Observer p66Observer;
  w5.setApplicationSubscriber(&w5Observer);
  p66.setApplicationSubscriber(&p66Observer);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    const uint8_t code = data[at + 1];
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    const uint8_t* payload = data + at;
    at += length;
    KELBoard& board = (control & 1) ? static_cast<KELBoard&>(p66) : w5;
    const unsigned kind = (control >> 1) & 3;
    KELLoopInMessage9Bit* in;
    if (kind == 2) {
      in = new KELLoopInMessage9Bit(1, board.address(), true, false, false, false, payload,
                                    static_cast<unsigned>(length));
    } else {
      const unsigned char none[2] = {0, 0};
      const bool sent = kind == 3 && length >= 2;
      auto* out = new KELLoopOutMessage9Bit(
          &board, 1, board.address(), code, "FUZZ", sent ? payload : none, 2,
          kind == 0 ? KEL_MessageBoardSystem : KEL_MessageBoardDevice, KEL_PriorityNormal);
      out->SetAlwaysProcess((control & 8) != 0);
      in = new KELLoopInMessage9Bit(0x01, payload, static_cast<unsigned>(length), out);
      if (control & 16) in->SetError(-222);
    }
    board.DoProcessInMessage(in);
    Serve(w5, 74, 78);
    Serve(p66, 33, 38);
  }
  w5.setApplicationSubscriber(nullptr);
  p66.setApplicationSubscriber(nullptr);
  return 0;
}
