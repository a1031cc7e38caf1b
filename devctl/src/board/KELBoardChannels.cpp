#include "KELBoardChannels.h"

#include "KELHardware.h"
#include "XMLNode.h"

namespace kelboard {

// The channel collection is not part of the library yet: boards are created
// without channels until it is.
void CreateChannels(KELHardware*, const XMLNode&) {}

void WriteChannels(const KELHardware*, XMLNode*) {}

}  // namespace kelboard
