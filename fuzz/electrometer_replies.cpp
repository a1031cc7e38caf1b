// Feeds arbitrary replies and fast messages to the QD9, N7, R14 and R88 the
// way their thread handles them, with observers attached where the model has
// one, and serves and returns their records as an update poster would. The
// input is a sequence of messages (BoardReplies.h) to the boards in that
// order. A system reply 219 is a
// fast message; on the N7 a device reply 21 is a spectrum segment answered
// into the chain's callback object; a device reply of kind 3 carries two
// bytes of the input in its command.
#include <cstdint>
#include <cstring>

#include "BoardReplies.h"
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
  using namespace fuzzboards;
  ForEachMessage(data, size, [&](const Message& m) {
    KELBoard& board = *boards[m.board];
    KELLoopInMessage9Bit* in;
    if (m.kind == 2) {
      in = Unsolicited(board, m);
    } else {
      auto* out = Command(board, m, m.kind == 3 && m.length >= 2 ? m.payload : nullptr);
      if (&board == &n7 && m.kind == 1 && m.code == 21) {
        out->SetCallback(&Spectrum);
        out->SetCallbackObject(new N7DataCallback(&n7));  // goes with the reply
      }
      in = Reply(m, out, m.payload, m.length);
    }
    board.DoProcessInMessage(in);
    Serve(qd9, 106, 111, Poster::kEvery, GiveBack(m));
    Serve(n7, 50, 57, Poster::kEvery, GiveBack(m));
    Serve(r14, 58, 66, Poster::kEvery, GiveBack(m));
    Serve(r88, 67, 73, Poster::kEvery, GiveBack(m));
  });
  for (KELBoard* board : boards) board->setApplicationSubscriber(nullptr);
  return 0;
}
