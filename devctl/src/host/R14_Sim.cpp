#include <cstdlib>

#include "KELBoard.h"
#include "KELBoardSimulators.h"
#include "KELLoopMessage.h"
#include "R14.h"

namespace {

// The R14 electrometer board: records preset once, no board commands, a
// noisy reading while running.
class R14_Sim : public KELBoard_Sim {
 public:
  explicit R14_Sim(KELBoard* board) : KELBoard_Sim(board) { PutLE16(m_value + 2, 2000); }

 protected:
  void Started() override { SetRunning(true); }
  void Stopped() override { SetRunning(false); }

  Reply ProcessGetConfiguration(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_configuration, sizeof m_configuration);
  }
  Reply ProcessGetOutput(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_output, sizeof m_output);
  }
  Reply ProcessGetCalibration(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_calibration, sizeof m_calibration);
  }
  Reply ProcessGetValue(KELLoopOutMessage9Bit* request) override {
    return CreateReply(request, m_value, sizeof m_value);
  }
  Reply ProcessSendIO(KELLoopOutMessage9Bit* request) override {
    return CreateFixedReply(request, R14::KEL_DataR14::kSize);
  }

  Reply BuildDataMessage() override {
    unsigned char record[R14::KEL_DataR14::kSize];
    return BuildData(record, sizeof record, false, [](unsigned char* r) {
      PutFloat(r + 19, static_cast<float>((std::rand() % 2) * double{0.3f}));
    });
  }

 private:
  unsigned char m_configuration[R14::KEL_ConfigurationR14::kSize] = {};
  unsigned char m_calibration[R14::KEL_CalibrationR14::kSize] = {};
  unsigned char m_output[R14::KEL_OutputR14::kSize] = {};
  unsigned char m_value[R14::KEL_ValueR14::kSize] = {};
};

}  // namespace

KELBoard_Sim* SimulateR14(KELBoard* board) { return new R14_Sim(board); }
