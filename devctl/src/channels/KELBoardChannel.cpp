/*
 * Ties a channel to a board: it subscribes to the board's fresh-data notice and gives derived
 * channels helpers for reading direction and number out of the wire name. SetKELHardware first
 * lets the base class resolve the channel, then moves the subscription to the new board. The
 * destructor ends that subscription.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KELChannel.h"
#include "KELHardware.h"

// The board class brings the fresh-data notice; without it a board channel
// still works, only its new-value flag is not raised by the board.
#if __has_include("KELBoard.h")
#include "KELBoard.h"
#define DEVCTL_HAVE_KELBOARD 1
#endif

KELBoardChannel::KELBoardChannel(const char* name, const char* wire) : KELChannel(name, wire) {}

KELBoardChannel::~KELBoardChannel() {
#ifdef DEVCTL_HAVE_KELBOARD
  if (m_noticeBoard) m_noticeBoard->RemoveFastUpdateValueAvailableCallbacks(this);
#endif
}

void KELBoardChannel::SetKELHardware(KELHardware* board) {
  KELChannel::SetKELHardware(board);
#ifdef DEVCTL_HAVE_KELBOARD
  // The old board must drop this channel before the pointer is replaced, or it would go on calling
  // it.
  if (m_noticeBoard) m_noticeBoard->RemoveFastUpdateValueAvailableCallbacks(this);
  // Null for hardware that is not a KELBoard; the channel then has no subscription.
  m_noticeBoard = dynamic_cast<KELBoard*>(board);
  if (m_noticeBoard)
    m_noticeBoard->AddFastUpdateValueAvailableCallback(NewValueAvailableHandler, this,
                                                       dataDirection() == KEL_ChannelIn);
#endif
}

bool KELBoardChannel::GetNewValueAvailable() {
  KELHardware* hardware = GetKELHardware();
  // A device error counts as news, so a polling reader comes to fetch the error state.
  return KELChannel::GetNewValueAvailable() || (hardware != nullptr && hardware->deviceError());
}

void KELBoardChannel::ResolveDirectionFromWire() {
  const char* wire = GetWireName();
  if (std::strstr(wire, "_in"))
    setDataDirection(KEL_ChannelIn);
  else if (std::strstr(wire, "_out"))
    setDataDirection(KEL_ChannelOut);
}

bool KELBoardChannel::ResolveWireNumber(int maximum) {
  const char* underscore = std::strrchr(GetWireName(), '_');
  if (!underscore) return false;
  errno = 0;
  long number = std::strtol(underscore + 1, nullptr, 10);
  if (errno == ERANGE || number < 0 || number > maximum) return false;
  // Wire numbers count from one: "_3" becomes channel 2, and "_0" becomes -1.
  setHardwareChannelNumber(static_cast<int>(number) - 1);
  return true;
}

void KELBoardChannel::RefuseWire(const char* format) const {
  // The thrown pointer outlives this call because the buffer is static; the next refusal on the
  // same thread overwrites it.
  static thread_local char text[200];
  std::snprintf(text, sizeof text, format, GetName(), GetWireName());
  throw static_cast<const char*>(text);
}
