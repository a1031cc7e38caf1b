// Feeds arbitrary replies and fast updates to the four current integrators
// (Q24, Q77, Q13, Q19) the way their thread handles them, with observers
// attached, and serves and returns their records as an update poster
// would. The input is a sequence of messages (BoardReplies.h) to the
// boards in that order. A system reply 219 is a fast update; a device reply
// of kind 3 carries two bytes of the input in its command (an index, a
// capacitor).
#include <cstdint>
#include <cstring>

#include "BoardReplies.h"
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
  using namespace fuzzboards;
  ForEachMessage(data, size, [&](const Message& m) {
    KELBoard& board = *boards[m.board];
    if (m.kind == 2) {
      board.DoProcessInMessage(Unsolicited(board, m));
    } else {
      auto* out = Command(board, m, m.kind == 3 && m.length >= 2 ? m.payload : nullptr);
      board.DoProcessInMessage(Reply(m, out, m.payload, m.length));
    }
    Serve(q24, 20, 26, Poster::kEvery, GiveBack(m));
    Serve(q24, 100, 100, Poster::kEvery, GiveBack(m));
    Serve(q77, 14, 19, Poster::kEvery, GiveBack(m));
    Serve(q77, 93, 93, Poster::kEvery, GiveBack(m));
    Serve(q13, 81, 91, Poster::kEvery, GiveBack(m));
    Serve(q19, 183, 188, Poster::kEvery, GiveBack(m));
  });
  for (KELBoard* board : boards) board->setApplicationSubscriber(nullptr);
  return 0;
}
