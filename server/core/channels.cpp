/*
 * Builds and queries the channel table, which is keyed by name. createChannels walks the
 * description depth first; for each channel element it constructs the channel, applies its
 * attributes and hands it to add, which refuses a name already taken. The finished table is what
 * the binding step and the engine's lookups work on.
 */
#include "core/channels.h"

#include <strings.h>

#include "core/interpreterlog.h"
#include "core/util.h"
#include "core/wire.h"

namespace interpreter_X5 {
namespace channels {

bool exists(const channelTable& table, const std::string& name) {
  return table.find(name) != table.end();
}

channelPtr get(const channelTable& table, const std::string& name) {
  channelTable::const_iterator found = table.find(name);
  // logError has to throw here: found equals end(), and the return below would dereference it.
  if (found == table.end()) logError("Could not find channel with the name '" + name + "'");
  return found->second;
}

void add(channelTable& table, const channelPtr& c) {
  const std::string name = c->name();
  if (!table.insert(channelTable::value_type(name, c)).second)
    logError("Could not add channel with the name '" + name + "', already exists");
}

void applyAttributes(const XMLNode& element, const channelPtr& c, int engineType) {
  c->attributeMap(util::getAttributes(element));
  if (engineType != 3) {
    util::getAttribute<float>(element, "scaleB", [&c](const float& v) { c->scaleB(v); });
    util::getAttribute<float>(element, "scaleC", [&c](const float& v) { c->scaleC(v); });
    util::getAttribute<bool>(element, "log", [&c](const bool& v) { c->scaleLog(v); });
  }
  util::getAttribute<float>(element, "limitLow", [&c](const float& v) { c->limitLow(v); });
  util::getAttribute<float>(element, "limitHigh", [&c](const float& v) { c->limitHigh(v); });
  util::getAttribute<int>(element, "simulatePercentError",
                          [&c](const int& v) { c->simulatePercentError(v); });
}

// The walk starts with element itself and also goes on inside channel elements. Siblings are
// visited in document order, so of two channels with one name the later one is refused.
void createChannels(const XMLNode& element, channelTable& table, int engineType,
                    originTable* origins) {
  if (element.isEmpty()) return;
  const char* elementName = element.getName();
  // The name may be null, which strcasecmp must not be given. Case is ignored, so "Channel" counts
  // as well.
  if (elementName != nullptr && strcasecmp(elementName, "channel") == 0) {
    const std::string name = util::getRequiredAttribute<std::string>(element, "name");
    const std::string wireName = util::getRequiredAttribute<std::string>(element, "wire");
    const std::string units = util::getAttribute<std::string>(element, "units", std::string());
    const std::string context = util::describeNode(element);
    const KELChannelDataType type = wireTypeFromName(wireName, context);
    const KELChannelDataDirection direction = wireDirectionFromName(wireName, context);

    // The owner is two levels up, past the element that groups the channels: for a channel inside
    // a group inside a device named "m1", parentName is "m1". An owner without these attributes
    // gives empty strings, and bindChannel then sees an empty type.
    const XMLNode owner = element.getParentNode().getParentNode();
    const std::string parentName = util::getAttribute<std::string>(owner, "name", std::string());
    const std::string parentType = util::getAttribute<std::string>(owner, "type", std::string());

    channelPtr c =
        std::make_shared<channel>(name, wireName, parentName, parentType, units, type, direction);
    // Done before add, so the table receives a channel with its attributes already applied.
    applyAttributes(element, c, engineType);
    add(table, c);
    // Reached only if add did not throw, so a refused duplicate does not overwrite the place noted
    // for the first channel.
    if (origins != nullptr)
      (*origins)[name] = util::describePlace(element) + ", owned by " +
                         (owner.isEmpty() ? std::string("nothing") : util::describePlace(owner));
  }
  for (XMLNode c = element.firstChild(); !c.isEmpty(); c = c.nextSibling())
    createChannels(c, table, engineType, origins);
}

void forEachChannel(const channelTable& table,
                    const std::function<void(const std::string&, const channelPtr&)>& f) {
  for (const channelTable::value_type& entry : table) f(entry.first, entry.second);
}

// The default branch returns the caller's own pointer, which must stay valid as long as the result
// is used.
const char* typeName(KELChannelDataType type, const char* otherwise) {
  switch (type) {
    case KEL_ChannelDigital:
      return "digital";
    case KEL_ChannelAnalog:
      return "analog";
    case KEL_ChannelString:
      return "string";
    case KEL_ChannelInteger:
      return "integer";
    case KEL_ChannelVariant:
      return "variant";
    default:
      return otherwise;
  }
}

}  // namespace channels
}  // namespace interpreter_X5
