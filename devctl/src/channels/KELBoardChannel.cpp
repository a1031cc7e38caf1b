#include "KELChannel.h"
#include "KELHardware.h"

// The board class brings the fresh-data notice; without it a board channel
// still works, only its new-value flag is not raised by the board.
#if __has_include("KELBoard.h")
#include "KELBoard.h"
#define DEVCTL_HAVE_KELBOARD 1
#endif

KELBoardChannel::KELBoardChannel(const char* name, const char* wire) : KELChannel(name, wire) {}

void KELBoardChannel::SetKELHardware(KELHardware* board) {
  KELChannel::SetKELHardware(board);
#ifdef DEVCTL_HAVE_KELBOARD
  if (auto* loopBoard = dynamic_cast<KELBoard*>(board))
    loopBoard->AddFastUpdateValueAvailableCallback(NewValueAvailableHandler, this,
                                                   dataDirection() == KEL_ChannelIn);
#endif
}

bool KELBoardChannel::GetNewValueAvailable() {
  KELHardware* hardware = GetKELHardware();
  return KELChannel::GetNewValueAvailable() || (hardware != nullptr && hardware->deviceError());
}
