#ifndef DEVCTL_KEL_RETURN_H
#define DEVCTL_KEL_RETURN_H

#include <string>

#include "KELTypes.h"

class KELHardware;

// Result of every device command and carrier of every device update. Passed by
// value to completion callbacks; the data pointer is borrowed, never owned.
struct KEL_Return {
  KEL_Error Status = None;
  KEL_DataTypes DataType = KEL_DataNone;
  void* Data = nullptr;           // for KEL_DataString a NUL-terminated text
  KELHardware* Source = nullptr;  // node whose command or update produced it
  std::string Message;            // text that goes with the code, may be empty

  KEL_Return() = default;
  KEL_Return(void* data, KEL_DataTypes dataType, KEL_Error status)
      : Status(status), DataType(dataType), Data(data) {}
};

// The command went out to its device and no answer came before the call's
// deadline (or its connection broke while the answer was awaited): unlike a
// refusal, the device may still carry it out.
bool KELUnanswered(const KEL_Return& result);
// Of those, the ones whose deadline passed (not a broken connection nor a stop).
bool KELUnansweredAtDeadline(const KEL_Return& result);

// No connection to the device's program could be made: its host has none
// (17 "Client not initialized.") or the call's new one was refused; nothing
// went out.
bool KELNoConnection(const KEL_Return& result);

// The texts a synchronous call gives when the device's messaging stopped
// (a stop) before its command was answered: it went out, and the device may
// still carry it out, or it was not sent and never will be. The first counts
// as unanswered.
extern const char* const KELUnansweredAtStop;
extern const char* const KELNotSentAtStop;
// The call was given up at a stop, not at its deadline.
bool KELGivenUpAtStop(const KEL_Return& result);

// What a result code means, in a few words ("time-out"); null for a code
// the library does not know.
const char* KELErrorWords(KEL_Error code);

#endif
