#ifndef OSTRO_CORE_INTERRUPTIBLE_PAUSE_H
#define OSTRO_CORE_INTERRUPTIBLE_PAUSE_H

// The server's workers pause as the library's threads do.

#include "KELInterruptiblePause.h"

namespace vantor {
using interruptible_pause = KELInterruptiblePause;
}  // namespace vantor

#endif
