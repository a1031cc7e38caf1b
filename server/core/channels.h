#ifndef INTERPRETER_X5_CHANNELS_H
#define INTERPRETER_X5_CHANNELS_H

// The channel table: every channel of the server by name, built from the
// `channel` elements of the system description.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/PropertyChannel.h"
#include "XMLNode.h"

namespace interpreter_X5 {
namespace channels {

typedef KELChannelX5<VantorDDS::PropertyValue> channel;
typedef std::shared_ptr<channel> channelPtr;
typedef std::map<std::string, channelPtr> channelTable;

bool exists(const channelTable& table, const std::string& name);
// Throws "Could not find channel with the name '...'" for an absent name.
channelPtr get(const channelTable& table, const std::string& name);
// Throws "Could not add channel with the name '...', already exists" and keeps
// the old entry for a name already present.
void add(channelTable& table, const channelPtr& c);

// Keeps every attribute of element on the channel and applies the optional
// scaling, limit and simulation attributes. Scaling is skipped under engine
// type 3 ("dds"), whose channels mirror values already scaled elsewhere.
void applyAttributes(const XMLNode& element, const channelPtr& c, int engineType);
// Where each channel was declared, by channel name: its element and its
// owner's, with their lines, for the errors of the start-up.
typedef std::map<std::string, std::string> originTable;

// Creates and adds a channel for element and every `channel` element below
// it, noting where each was declared in origins when given.
void createChannels(const XMLNode& element, channelTable& table, int engineType,
                    originTable* origins = nullptr);

void forEachChannel(const channelTable& table,
                    const std::function<void(const std::string&, const channelPtr&)>& f);

// A channel type's word: "digital", "analog", "string", "integer",
// "variant", or otherwise for no type (each text that shows it has its own
// word for that).
const char* typeName(KELChannelDataType type, const char* otherwise);

}  // namespace channels
}  // namespace interpreter_X5

#endif
