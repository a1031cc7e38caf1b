#ifndef DEVCTL_RPC_KELBROADCASTCALL_H
#define DEVCTL_RPC_KELBROADCASTCALL_H

// A call of one procedure on every service of a program that the networks
// of this machine can reach at once: the portmapper's remote-call procedure
// (program 100000 version 2 procedure 5), broadcast once on every broadcast
// network to port 111. Each portmapper that has the program forwards the
// call and sends back the result.

#include <ace/Time_Value.h>

#include "KEL_Return.h"
#include "KELXdr.h"

namespace KEL_RPC {

enum BroadcastStatus {
  kBroadcastSuccess = 0,
  kBroadcastCannotEncode = 1,
  kBroadcastCannotSend = 3,
  kBroadcastCannotReceive = 4,
  kBroadcastTimedOut = 5,  // the normal end when replies are awaited
};

// Sends the call; without a callback that is all (0). With one, every
// accepted reply within `timeout` (counted from the send) is decoded with
// decodeResult into result->Data (a zeroed record of that routine) and
// handed to the callback as a copy of *result; the decoded record is freed
// after each callback.
int BroadcastCall(unsigned long program, unsigned long version, unsigned long procedure,
                  xdrproc_t encodeArgs, void* args, xdrproc_t decodeResult, KEL_Return* result,
                  void (*callback)(KEL_Return), const ACE_Time_Value& timeout);

}  // namespace KEL_RPC

#endif
