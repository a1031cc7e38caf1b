/*
 * Stands in for a Y2 board by answering requests with records of the sizes the Y2 types define. It
 * keeps no state of its own: two records are filled in by hand on each call, the other replies are
 * fixed by size alone. Starting and stopping switch the running flag.
 */
#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "Y2.h"

namespace {

// The Y2 I/O board: fixed records, no board commands, data while running.
class Y2_Sim : public KELBoard_Sim {
 public:
  explicit Y2_Sim(KELBoard* board) : KELBoard_Sim(board) {}

 protected:
  void Started() override { SetRunning(true); }
  void Stopped() override { SetRunning(false); }

  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Y2::KEL_ConfigurationY2::kSize);
  }
  // The buffer starts as zeros. The float takes bytes 9 to 12, so the all-ones word follows it
  // directly at 13 to 16.
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    unsigned char output[Y2::KEL_OutputY2::kSize] = {};
    PutFloat(output + 9, 0.001f);
    PutLE32(output + 13, 0xFFFFFFFFu);
    return CreateReply(request, output, sizeof output);
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Y2::KEL_CalibrationY2::kSize);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Y2::KEL_ValueY2::kSize);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Y2::KEL_DataY2::kSize);
  }

  Reply BuildDataMessage() override {
    unsigned char record[Y2::KEL_DataY2::kSize];
    return BuildData(record, sizeof record, false, [](unsigned char* r) {
      r[17] = 3;
      PutFloat(r + 20, 0.23f);
      PutFloat(r + 24, -1.34f);
    });
  }
};

}  // namespace

// Nothing here keeps the pointer, so the new object belongs to the caller.
KELBoard_Sim* SimulateY2(KELBoard* board) { return new Y2_Sim(board); }
