#include "KELBoard.h"
#include "KELLoopMessage.h"

namespace {
bool AnswerUndefined(KELLoopOutMessage* message) {
  if (!message) return false;
  KEL_Return result(nullptr, KEL_DataNone, KEL_UndefinedHeader);
  result.Message = "ERROR: Command does not exist.";
  message->ProcessCallback(result, 0);
  delete message;
  return true;
}
}  // namespace

uint32_t KELBoard_Sim::status() { return 0; }

bool KELBoard_Sim::ProcessSystemCommand(KELLoopOutMessage* message) {
  return AnswerUndefined(message);
}

void KELBoard_Sim::ProcessData() {}

bool KELBoard_Sim::ProcessDeviceCommand(KELLoopOutMessage* message) {
  return AnswerUndefined(message);
}
