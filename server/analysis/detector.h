#ifndef INTERPRETER_X5_DETECTOR_H
#define INTERPRETER_X5_DETECTOR_H

// The "detector" element of the description: its `type` attribute makes a
// beam position monitor ("bpm"), an ion chamber ("ionchamber") or a Gaussian
// fit ("gaussianfit").

#include <string>

#include "XMLNode.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class detector : public interpreterdevice {
 public:
  static idevicelist createdetector(channels::channelTable& channels, const std::string& name,
                                    const XMLNode& node);
};

}  // namespace interpreter_X5

#endif
