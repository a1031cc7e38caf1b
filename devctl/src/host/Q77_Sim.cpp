/*
 * Simulates an integrator whose records are all zeros except the data messages, which carry fresh
 * random values for 32 channels. Nothing a client sends is stored; start and stop only switch the
 * running state, and board commands are refused by the base class.
 */
#include <cstdlib>

#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "Q77.h"

namespace {

// The Q77 current integrator: zero records, no board commands, 32 noisy
// channels while running.
class Q77_Sim : public KELBoard_Sim {
 public:
  explicit Q77_Sim(KELBoard* board) : KELBoard_Sim(board) {}

 protected:
  void Started() override { SetRunning(true); }
  void Stopped() override { SetRunning(false); }

  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Q77::KEL_ConfigurationQ77::kSize);
  }
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Q77::KEL_OutputQ77::kSize);
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Q77::KEL_CalibrationQ77::kSize);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Q77::KEL_ValueQ77::kSize);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, Q77::KEL_DataQ77::kSize);
  }

  Reply BuildDataMessage() override {
    unsigned char record[Q77::KEL_DataQ77::kSize];
    return BuildData(record, sizeof record, false, [](unsigned char* r) {
      PutLE32(r + 20, 2);
      PutFloat(r + 24, 0.0001f);
      // Channel 0 ranges from -0.001 to 0.08091, and each further channel lies 0.00001 higher. The
      // last float ends at byte 155, so the record needs at least 156 bytes.
      for (int i = 0; i < 32; ++i)
        PutFloat(r + 28 + 4 * i, static_cast<float>((std::rand() % 8192 + i - 100) * 0.00001));
    });
  }
};

}  // namespace

KELBoard_Sim* SimulateQ77(KELBoard* board) { return new Q77_Sim(board); }
