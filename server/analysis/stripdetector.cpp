/*
 * Resolves a device's input channels from its XML node and passes client writes on to them. Each
 * label names a node attribute, whose value is the key looked up in the channel table.
 */
#include "analysis/stripdetector.h"

#include "core/interpreterlog.h"
#include "core/wire.h"

namespace interpreter_X5 {
namespace stripdetail {

std::vector<channels::channelPtr> readInputs(channels::channelTable& channels,
                                             const std::string& name, const XMLNode& node,
                                             const char* const* labels, size_t count,
                                             const std::string& channelPrefix,
                                             const std::string& attributePrefix) {
  std::vector<channels::channelPtr> inputs;
  for (size_t i = 0; i < count; ++i) {
    const char* value = node.getAttribute(labels[i]);
    if (value == nullptr) logException(attributePrefix + labels[i] + "not defined in: " + name);
    auto found = channels.find(value);
    if (found == channels.end()) logException(channelPrefix + value + " does not exist in table");
    // Entry i belongs to labels[i], so position identifies an input; two attributes naming one
    // channel give two entries.
    inputs.push_back(found->second);
  }
  return inputs;
}

namespace {
// The constant false lets forward use this as the right side of ||, reached only when the input's
// setter reports failure, and become its result.
bool refusedBy(const std::string& kind, const channels::channel& input) {
  refuseWrite(kind + " " + input.name() + " did not take it");
  return false;
}
}  // namespace

bool forward(const std::string& kind, channels::channel& input, float value) {
  return input.setFloatValue(value).Status == None || refusedBy(kind, input);
}

bool forward(const std::string& kind, channels::channel& input, bool value) {
  return input.setBooleanValue(value) || refusedBy(kind, input);
}

}  // namespace stripdetail
}  // namespace interpreter_X5
