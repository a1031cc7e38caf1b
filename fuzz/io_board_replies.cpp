// Feeds arbitrary replies and fast-I/O records to a Y2, a Y8, an L3 and an
// L6 the way their thread handles them, with observers attached, and serves
// their records as an update poster would. The input is a sequence of
// messages:
//   byte 0: bits 0-1 the board (Y2, Y8, L3, L6); bits 2-3 the kind: 0 a
//           reply to a system command (219 is fast I/O), 1 to a device
//           command, 2 unsolicited, 3 an empty reply to a device command
//           that carried the payload (the bookkeeping from the sent
//           command); bit 4 always-process; bit 5 an error reply
//   byte 1: the command code answered; byte 2: the payload length
//   then the payload (cut at the input's end).
#include <cstdint>
#include <cstring>

#include "L3.h"
#include "L6.h"
#include "Y2.h"
#include "Y8.h"

namespace {

class Y2Observer : public Y2Application {
 public:
  bool ProcessData(KEL_DataY2* r) override { return r->analog(1) > 0; }
  bool ProcessBoardOutput(KEL_OutputY2* r) override { return r->reported() < 0; }
  bool ProcessBoardTemperature(float* t) override { return *t > 0; }
};

class Y8Observer : public Y8Application {
 public:
  bool ProcessData(KEL_DataY8* r) override { return r->analog(7) > 0; }
  bool ProcessBoardOutput(KEL_OutputY8* r) override { return r->sampleCount() == 0; }
};

class L3Observer : public L3Application {
 public:
  bool ProcessData(KEL_DataL3* r) override { return r->input(1) > 0; }
  bool ProcessCalibration(KEL_CalibrationL3* r) override { return r->t0() > 0; }
};

class L6Observer : public L6Application {
 public:
  bool ProcessData(KEL_DataL6* r) override { return r->measured(5) > 0; }
  bool ProcessConfiguration(KEL_ConfigurationL6* r) override { return r->period() > 0; }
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
  Y2 y2("y2", 1, nullptr);
  Y8 y8("y8", 2, nullptr);
  L3 l3("l3", 3, nullptr);
  L6 l6("l6", 4, nullptr);
  Y2Observer y2Observer;
  Y8Observer y8Observer;
  L3Observer l3Observer;
  L6Observer l6Observer;
  y2.setApplicationSubscriber(&y2Observer);
  y8.setApplicationSubscriber(&y8Observer);
  l3.setApplicationSubscriber(&l3Observer);
  l6.setApplicationSubscriber(&l6Observer);
  KELBoard* boards[] = {&y2, &y8, &l3, &l6};
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    const uint8_t code = data[at + 1];
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    const uint8_t* payload = data + at;
    at += length;
    KELBoard& board = *boards[control & 3];
    const unsigned kind = (control >> 2) & 3;
    KELLoopInMessage9Bit* in;
    if (kind == 2) {
      in = new KELLoopInMessage9Bit(1, board.address(), true, false, false, false, payload,
                                    static_cast<unsigned>(length));
    } else {
      const unsigned char none[2] = {0, 0};
      const bool sent = kind == 3 && length > 0;
      auto* out = new KELLoopOutMessage9Bit(
          &board, 1, board.address(), code, "FUZZ", sent ? payload : none,
          sent ? static_cast<unsigned>(length) : 2,
          kind == 0 ? KEL_MessageBoardSystem : KEL_MessageBoardDevice, KEL_PriorityNormal);
      out->SetAlwaysProcess((control & 16) != 0);
      if (kind == 3)
        in = new KELLoopInMessage9Bit(0x01, none, 0, out);
      else
        in = new KELLoopInMessage9Bit(0x01, payload, static_cast<unsigned>(length), out);
      if (control & 32) in->SetError(-222);
    }
    board.DoProcessInMessage(in);
    Serve(y2, 27, 32);
    Serve(y8, 156, 161);
    Serve(l3, 94, 99);
    Serve(l6, 170, 175);
  }
  for (KELBoard* board : boards) board->setApplicationSubscriber(nullptr);
  return 0;
}
