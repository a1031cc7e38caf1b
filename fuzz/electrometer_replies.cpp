// Feeds arbitrary replies and fast messages to the QD9, N7, R14 and R88 the
// way their thread handles them, with observers attached where the model has
// one, and serves and returns their records as an update poster would. The
// input is a sequence of messages:
//   byte 0: bits 0-1 the board (QD9, N7, R14, R88); bits 2-3 the kind: 0 a
//           reply to a system command (219 is a fast message), 1 to a device
//           command (on the N7, 21 is a spectrum segment answered into the
//           chain's callback object), 2 unsolicited, 3 a device reply whose
//           command carried two bytes of the input; bit 4 always-process;
//           bit 5 an error reply; bit 6 a lent sample is given back
//   byte 1: the command code answered; byte 2: the payload length
//   then the payload (cut at the input's end).
#include <cstdint>
#include <cstring>

#include "N7.h"
#include "QD9.h"
#include "R14.h"
#include "R88.h"

namespace {

class QD9Observer : public QD9Application {
 public:
  bool ProcessData(KEL_DataQD9* r) override { return r->value() > 0; }
  bool ProcessExternalBias(ExternalBiasQD9* r) override { return r->bytes[3] == 0; }
};

class R14Observer : public R14Application {
 public:
  bool ProcessData(KEL_DataR14* r) override { return r->current() > 0; }
  bool ProcessBoardOutput(KEL_OutputR14* r) override { return r->period() > 0; }
};

class Counting : public KELApplication {
 public:
  bool ProcessSingleUpdate(const KEL_Return* r) override { return r->Status == None; }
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

void Spectrum(KEL_Return result) {
  if (result.Status == None && result.Data) {
    volatile uint32_t sink = static_cast<KEL_SpectrumN7*>(result.Data)->counts[1023];
    (void)sink;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QD9 qd9("qd9", 3, nullptr);
  N7 n7("n7", 4, nullptr);
  R14 r14("r14", 5, nullptr);
  R88 r88("r88", 6, nullptr);
  QD9Observer qd9Observer;
  Counting n7Observer;
  R14Observer r14Observer;
  Counting r88Observer;
  qd9.setApplicationSubscriber(&qd9Observer);
  n7.setApplicationSubscriber(&n7Observer);
  r14.setApplicationSubscriber(&r14Observer);
  r88.setApplicationSubscriber(&r88Observer);
  KELBoard* boards[4] = {&qd9, &n7, &r14, &r88};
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
      if (&board == &n7 && kind == 1 && code == 21) {
        out->SetCallback(&Spectrum);
        out->SetCallbackObject(new N7DataCallback(&n7));  // goes with the reply
      }
      in = new KELLoopInMessage9Bit(0x01, payload, static_cast<unsigned>(length), out);
      if (control & 32) in->SetError(-222);
    }
    board.DoProcessInMessage(in);
    const bool giveBack = (control & 64) != 0;
    Serve(qd9, 106, 111, giveBack);
    Serve(n7, 50, 57, giveBack);
    Serve(r14, 58, 66, giveBack);
    Serve(r88, 67, 73, giveBack);
  }
  for (KELBoard* board : boards) board->setApplicationSubscriber(nullptr);
  return 0;
}
