/*
 * Simulates a board with constant contents: every record it returns is either zeros or fixed
 * values. Start and stop only switch the running state, and commands other than the system ones
 * fall through to the base class, which refuses them.
 */
#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "L3.h"

namespace {

// The L3 field board: fixed records, no board commands, data while running.
class L3_Sim : public KELBoard_Sim {
 public:
  explicit L3_Sim(KELBoard* board) : KELBoard_Sim(board) {}

 protected:
  void Started() override { SetRunning(true); }
  void Stopped() override { SetRunning(false); }

  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, L3::KEL_ConfigurationL3::kSize);
  }
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    unsigned char output[L3::KEL_OutputL3::kSize] = {};
    PutFloat(output, 0.001f);
    // Sets bytes 4 to 7 to 0xFF; output bytes not written here stay 0.
    PutLE32(output + 4, 0xFFFFFFFFu);
    return CreateReply(request, output, sizeof output);
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, L3::KEL_CalibrationL3::kSize);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, L3::KEL_ValueL3::kSize);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, L3::KEL_DataL3::kSize);
  }

  Reply BuildDataMessage() override {
    unsigned char record[L3::KEL_DataL3::kSize];
    return BuildData(record, sizeof record, false, [](unsigned char* r) {
      // Both floats lie past the 17-byte long head that WriteHead fills. The second ends at byte
      // 25, so the record needs at least 26 bytes.
      PutFloat(r + 18, 0.23f);
      PutFloat(r + 22, -1.34f);
    });
  }
};

}  // namespace

// Returns a bare new object, so deleting it falls to the caller.
KELBoard_Sim* SimulateL3(KELBoard* board) { return new L3_Sim(board); }
