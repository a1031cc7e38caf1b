/*
 * Turns KEL error codes into short English words, and tells a command given up at a messaging stop
 * from other failures. KELUnansweredAtStop doubles as a mark: KELGivenUpAtStop looks for it in a
 * result's Message. KELErrorWords depends on its argument alone and returns string literals, so
 * its results need no freeing.
 */
#include "KEL_Return.h"

const char* const KELUnansweredAtStop =
    "unanswered when the device's messaging stopped; the device may still apply it";
const char* const KELNotSentAtStop = "not sent: the device's messaging stopped";

bool KELGivenUpAtStop(const KEL_Return& result) {
  // Status alone is not enough, since an ordinary time-out has KEL_Timeout too. Whoever reports
  // such a result must use the constant itself as Message; a reworded text makes this return
  // false.
  return result.Status == KEL_Timeout && result.Message == KELUnansweredAtStop;
}

const char* KELErrorWords(KEL_Error code) {
  switch (code) {
    case None:
      return "no error";
    case KEL_BadChecksum:
      return "bad checksum";
    case KEL_BadTag:
      return "reply to another command";
    case KEL_Timeout:
      return "time-out";
    case KEL_FileError:
      return "file error";
    case KEL_VersionMismatch:
      return "firmware version not compatible";
    case KEL_IdentityMismatch:
      return "not the device expected";
    case KEL_Pending:
      return "still pending";
    case KEL_OutOfLimits:
      return "out of limits";
    case KEL_VerifyFailed:
      return "verification failed";
    case KEL_NotHandled:
      return "not handled";
    case KEL_NoDevice:
      return "no such device";
    case KEL_RPCCallFailed:
      return "call to the device failed";
    case KEL_NotSupported:
      return "not supported";
    case KEL_MoreQueued:
      return "more queued";
    case KEL_ConfigurationError:
      return "configuration error";
    case KEL_UndefinedHeader:
      return "command does not exist";
    case KEL_CommunicationFailure:
      return "communication failure";
    case KEL_NotPermitted:
      return "not permitted";
    case KEL_CalibrationOutOfRange:
      return "calibration out of range";
    case KEL_IllegalParameter:
      return "illegal parameter";
    case KEL_CorruptMessage:
      return "corrupt message";
    case KEL_AllocationFailed:
      return "out of memory";
    case KEL_Busy:
      return "busy";
    case KEL_DataNotCollected:
      return "data not collected yet";
    case KEL_MessageLengthError:
      return "message of the wrong length";
    case KEL_BlockCRCError:
      return "block CRC error";
    case KEL_FlashFault:
      return "flash fault";
    case KEL_InvalidLoop:
      return "no such loop";
    case KEL_DevicePending:
      return "device busy with an earlier command";
    case KEL_NotYetSupported:
      return "not yet supported";
    case KEL_InvalidConfiguration:
      return "device not ready";
  }
  // Reached for a value without a case above; callers must check for null before printing. With no
  // default label, compilers can warn about an enumerator left out.
  return nullptr;
}
