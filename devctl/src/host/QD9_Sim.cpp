#include <cstdlib>

#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "QD9.h"

namespace {

// The QD9 current integrator: fixed records, no board commands, one noisy
// reading while running.
class QD9_Sim : public KELBoard_Sim {
 public:
  explicit QD9_Sim(KELBoard* board) : KELBoard_Sim(board) {}

 protected:
  void Started() override { SetRunning(true); }
  void Stopped() override { SetRunning(false); }

  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, QD9::KEL_ConfigurationQD9::kSize);
  }
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    unsigned char output[QD9::KEL_OutputQD9::kSize] = {};
    PutFloat(output + 2, 0.001f);
    PutFloat(output + 6, 0.000001f);
    output[19] = 1;
    output[38] = 1;
    output[39] = 1;
    output[40] = 16;
    return CreateReply(request, output, sizeof output);
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, QD9::KEL_CalibrationQD9::kSize);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    unsigned char value[QD9::KEL_ValueQD9::kSize] = {};
    PutLE16(value + 2, 100);
    PutLE16(value + 4, 3300);
    return CreateReply(request, value, sizeof value);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, QD9::KEL_DataQD9::kSize);
  }

  Reply BuildDataMessage() override {
    unsigned char record[QD9::KEL_DataQD9::kSize];
    return BuildData(record, sizeof record, false, [](unsigned char* r) {
      PutFloat(r + 18, static_cast<float>((std::rand() % 8192 - 100) * 0.00001));
    });
  }
};

}  // namespace

KELBoard_Sim* SimulateQD9(KELBoard* board) { return new QD9_Sim(board); }
