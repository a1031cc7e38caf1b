// Feeds arbitrary board commands to the eight board simulators, the way the
// device-resident server hands them over, and runs their data steps. The
// input is a sequence of commands:
//   byte 0: bits 0-2 the model (Y2, Y8, P66, R14, Q77, QD9, L3, L6); bit 3 a
//           data step after the command
//   byte 1: the command code (177 and up a system command, else a board
//           command); byte 2: the payload length
//   then the payload (cut at the input's end).
#include <cstdint>
#include <memory>
#include <vector>

#include "KELBoard.h"
#include "KELLoopMessage.h"

namespace {

// Takes the simulators' replies and data and drops them.
class SinkBoard : public KELBoard {
 public:
  explicit SinkBoard(KELDeviceTypes type) : KELBoard("sink", type, 3, nullptr, 0) {}
  ~SinkBoard() override { Shutdown(); }
  bool ProcessInMessage(KELLoopInMessage* message) override {
    KELLoopMessage::Message payload = message->GetData();
    if (payload.length > 200) __builtin_trap();  // no record is this long
    delete message;
    return true;
  }

 protected:
  void ProcessDeviceMessage(KELLoopInMessage*) override {}
  void ProcessBoardValue(KELLoopInMessage*) override {}
  KEL_Return ProcessBoardOutput(KELLoopInMessage*) override { return KEL_Return(); }
  void ProcessBoardCalibration(KELLoopInMessage*) override {}
  void ProcessBoardConfiguration(KELLoopInMessage*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KELDeviceTypes kModels[8] = {KEL_Y2,  KEL_Y8,  KEL_P66, KEL_R14,
                                            KEL_Q77, KEL_QD9, KEL_L3,  KEL_L6};
  std::vector<std::unique_ptr<SinkBoard>> boards;
  std::vector<std::unique_ptr<KELBoard_Sim>> sims;
  for (KELDeviceTypes type : kModels) {
    boards.emplace_back(new SinkBoard(type));
    const KELBoardModel* model = KELBoard::FindModel(type);
    sims.emplace_back(model && model->simulate ? model->simulate(boards.back().get())
                                               : new KELBoard_Sim(boards.back().get()));
  }
  size_t at = 0;
  while (at + 3 <= size) {
    const unsigned which = data[at] & 7;
    const bool step = (data[at] & 8) != 0;
    const unsigned char code = data[at + 1];
    size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    KELBoard* board = boards[which].get();
    auto* request = new KELLoopOutMessage9Bit(
        board, 1, board->address(), code, "fuzz", length ? data + at : nullptr,
        static_cast<unsigned>(length),
        code >= 177 ? KEL_MessageBoardSystem : KEL_MessageBoardDevice, KEL_PriorityNormal);
    at += length;
    if (code >= 177)
      sims[which]->ProcessSystemCommand(request);
    else
      sims[which]->ProcessDeviceCommand(request);
    if (step) sims[which]->ProcessData();
    sims[which]->status();
  }
  sims.clear();
  return 0;
}
