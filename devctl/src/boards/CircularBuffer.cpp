/*
 * Logs a warning that a ring dropped a record for lack of memory, with the running loss count,
 * whenever LogLimit allows a line.
 */
#include "CircularBuffer.h"

#include <ace/Log_Msg.h>

#include "LogLimit.h"

namespace circularbuffer {

void reportLoss(const char* owner, const char* ring, uint64_t lost) {
  static LogLimit lines("out of memory, record lost", LM_WARNING);
  if (lines.Allow())
    ACE_DEBUG((LM_WARNING, ACE_TEXT("%s: %s: out of memory, record lost (%Q lost so far)\n"),
               owner ? owner : "", ring, static_cast<ACE_UINT64>(lost)));
}

}  // namespace circularbuffer
