// Feeds arbitrary bytes as the server's system description: the XML is parsed,
// its templates expanded and its channels created, as the engine does at
// start-up. A description the server refuses ends in the logged std::string
// exception; nothing else may escape, crash or run without end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "XMLNode.h"
#include "core/channels.h"
#include "core/interpreterlog.h"
#include "core/xmltemplates.h"

using namespace interpreter_X5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    INTERPRETER_LOG_CONFIG(0, "");
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Scaled (simulation) and unscaled ("dds") channels take different paths.
  for (int engineType : {1, 3}) {
    XMLResults results;
    XMLNode system = XMLNode::parseString(text.c_str(), "system", &results);
    try {
      expandTemplates(system);
      channels::channelTable table;
      channels::createChannels(system, table, engineType);
    } catch (const std::string&) {
      // Refused with a message: the server stops with it.
    }
  }
  return 0;
}
