/*
 * Picks the concrete device for an element from its type attribute and passes the channel table,
 * name and node on to that class's factory, whose result comes back as a one-element list.
 */
#include "analysis/detector.h"

#include "analysis/bpm.h"
#include "analysis/gaussianfit.h"
#include "analysis/ionchamber.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {
const interpreterdevice::kindregistration s_detectorKind("detector", &detector::createdetector);
}

idevicelist detector::createdetector(channels::channelTable& channels, const std::string& name,
                                     const XMLNode& node) {
  const char* type = node.getAttribute("type");
  // Tested before the string below is built, since a std::string cannot be made from a null
  // pointer.
  if (type == nullptr) logException("error - detector type attribute not defined");
  const std::string kind(type);
  if (kind == "bpm") return {bpm::createbpm(channels, name, node)};
  if (kind == "ionchamber") return {ionchamber::createionchamber(channels, name, node)};
  if (kind == "gaussianfit") return {gaussianfit::creategaussianfit(channels, name, node)};
  logException("error - undefined idevice detector type: " + name + ": " + kind);
}

}  // namespace interpreter_X5
