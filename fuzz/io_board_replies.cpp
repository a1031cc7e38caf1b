// Feeds arbitrary replies and fast-I/O records to a Y2, a Y8, an L3 and an
// L6 the way their thread handles them, with observers attached, and serves
// their records as an update poster would. The input is a sequence of
// messages (BoardReplies.h) to the boards in that order. A system reply 219
// is fast I/O; a device reply of kind 3 is an empty reply to a command that
// carried the payload (the bookkeeping from the sent command); the poster
// takes only changed records and always gives them back.
#include <cstdint>
#include <cstring>

#include "BoardReplies.h"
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
  using namespace fuzzboards;
  ForEachMessage(data, size, [&](const Message& m) {
    KELBoard& board = *boards[m.board];
    if (m.kind == 2) {
      board.DoProcessInMessage(Unsolicited(board, m));
    } else if (m.kind == 3 && m.length > 0) {
      // An empty reply to a command that carried the payload.
      auto* out = Command(board, m, m.payload, static_cast<unsigned>(m.length));
      board.DoProcessInMessage(Reply(m, out, nullptr, 0));
    } else {
      board.DoProcessInMessage(Reply(m, Command(board, m), m.payload, m.length));
    }
    Serve(y2, 27, 32, Poster::kChanged);
    Serve(y8, 156, 161, Poster::kChanged);
    Serve(l3, 94, 99, Poster::kChanged);
    Serve(l6, 170, 175, Poster::kChanged);
  });
  for (KELBoard* board : boards) board->setApplicationSubscriber(nullptr);
  return 0;
}
