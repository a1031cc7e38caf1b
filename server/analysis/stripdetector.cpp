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
    inputs.push_back(found->second);
  }
  return inputs;
}

namespace {
void refusedBy(const std::string& kind, const channels::channel& written,
               const channels::channel& input, const std::string& why) {
  refuseWrite(kind + " " + written.name() + " refused: " + input.name() + " did not take it" +
              (why.empty() ? "" : ": " + why));
}
}  // namespace

void forward(const std::string& kind, const channels::channel& written, channels::channel& input,
             float value) {
  const KEL_Return result = input.setFloatValue(value);
  if (result.Status != None) refusedBy(kind, written, input, result.Message);
}

void forward(const std::string& kind, const channels::channel& written, channels::channel& input,
             bool value) {
  if (!input.setBooleanValue(value)) refusedBy(kind, written, input, "");
}

void refuseUnknown(const std::string& text, const channels::channel& written) {
  refuseWrite(text + " (" + written.name() + ")");
}

}  // namespace stripdetail
}  // namespace interpreter_X5
