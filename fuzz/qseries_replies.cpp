// Feeds arbitrary replies and fast updates to the four current integrators
// (Q24, Q77, Q13, Q19) the way their thread handles them, with observers
// attached, and serves and returns their records as an update poster
// would. The input is a sequence of messages:
//   byte 0: bits 0-1 the board (Q24, Q77, Q13, Q19); bits 2-3 the kind: 0 a
//           reply to a system command (219 is a fast update), 1 to a device
//           command, 2 unsolicited, 3 a device reply whose command carried
//           two bytes of the input (an index, a capacitor); bit 4
//           always-process; bit 5 an error reply; bit 6 a lent sample is
//           given back
//   byte 1: the command code answered; byte 2: the payload length
//   then the payload (cut at the input's end).
#include <cstdint>
#include <cstring>

#include "Q13.h"
#include "Q19.h"
#include "Q24.h"
#include "Q77.h"

namespace {

class Q24Observer : public Q24Application {
 public:
  bool ProcessData(KEL_DataQ24* r) override { return r->current(1) > 0; }
  bool ProcessExternalBias(KEL_ExternalBiasQ24* r) override { return r->bytes[3] == 0; }
};

class Q77Observer : public Q77Application {
 public:
  bool ProcessData(KEL_DataQ77* r) override { return r->current(31) > 0; }
  bool ProcessCalibration(KEL_CalibrationQ77* r) override { return r->gain(32) > 0; }
};

class Q13Observer : public Q13Application {
 public:
  bool ProcessData(KEL_DataQ13* r) override { return r->current(3) > 0; }
  bool ProcessCalibration(KEL_CalibrationQ13* r) override { return r->bytes[65] == 0; }
  bool ProcessSignalBias(KEL_SignalBiasQ13* r) override { return r->bytes[3] == 0; }
};

class Q19Observer : public Q19Application {
 public:
  bool ProcessData(KEL_DataQ19* r) override { return r->value(3) > 0; }
  bool ProcessCalibration(KEL_CalibrationQ19* r) override { return r->bytes[93] == 0; }
};

void Serve(KELBoard& board, uint32_t first, uint32_t last, bool giveBack) {
  for (uint32_t type = first; type <= last; ++type) {
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(type);
    unsigned size = 0;
    board.dataTypeChanged(item.type);
    const KEL_Error served = board.dataByType(&item, &size);
    if ((served == None || served == KEL_MoreQueued) && size) {
      volatile unsigned char sink = static_cast<unsigned char*>(item.bytes)[size - 1];
      (void)sink;
      if (giveBack) board.returnDataByType(&item);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Q24 q24("q24", 3, nullptr);
  Q77 q77("q77", 4, nullptr);
  Q13 q13("q13", 5, nullptr);
  Q19 q19("q19", 6, nullptr);
  Q24Observer q24Observer;
  Q77Observer q77Observer;
  Q13Observer q13Observer;
  Q19Observer q19Observer;
  q24.setApplicationSubscriber(&q24Observer);
  q77.setApplicationSubscriber(&q77Observer);
  q13.setApplicationSubscriber(&q13Observer);
  q19.setApplicationSubscriber(&q19Observer);
  KELBoard* boards[4] = {&q24, &q77, &q13, &q19};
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
      const bool sent = kind == 3 && length >= 2;
      auto* out = new KELLoopOutMessage9Bit(
          &board, 1, board.address(), code, "FUZZ", sent ? payload : none, 2,
          kind == 0 ? KEL_MessageBoardSystem : KEL_MessageBoardDevice, KEL_PriorityNormal);
      out->SetAlwaysProcess((control & 16) != 0);
      in = new KELLoopInMessage9Bit(0x01, payload, static_cast<unsigned>(length), out);
      if (control & 32) in->SetError(-222);
    }
    board.DoProcessInMessage(in);
    const bool giveBack = (control & 64) != 0;
    Serve(q24, 20, 26, giveBack);
    Serve(q24, 100, 100, giveBack);
    Serve(q77, 14, 19, giveBack);
    Serve(q77, 93, 93, giveBack);
    Serve(q13, 81, 91, giveBack);
    Serve(q19, 183, 188, giveBack);
  }
  for (KELBoard* board : boards) board->setApplicationSubscriber(nullptr);
  return 0;
}
