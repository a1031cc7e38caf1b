#ifndef INTERPRETER_X5_CHANNELBINDING_H
#define INTERPRETER_X5_CHANNELBINDING_H

// Attaches each channel of the table to the wire of its owner: the owner's
// name (the channel's parent name) names the wire, the owner's type (parent
// type) decides which step attaches it. The generic step runs for every
// engine and takes server-side owners; the model step runs under engine
// "vantor" once a device wire exists per hardware node.

#include <functional>
#include <string>

#include "core/channels.h"
#include "core/wire.h"

namespace interpreter_X5 {

// Finds the wire serving an owner by name; throws a std::string when there is
// none (the engine's wire(name)).
typedef std::function<wire*(const std::string&)> wireLookup;
// Whether an owner type outside both tables may still be bound: the IDevice
// framework's custom factory accepts it, or unsupported devices are ignored.
typedef std::function<bool(const std::string&)> ownerTypeFilter;

// True for the parent types of the library's device models.
bool isDeviceModelType(const std::string& type);
// True for the parent types of server-side owners (IDevices and adapters).
bool isServerOwnerType(const std::string& type);

// Generic binding of one table entry. engineType: 1 "simulation", 2 "vantor",
// 3 "dds". Throws "undefined channel type defined in configuration: " + type
// for an unknown owner type, and "error mapping wires to channels: " + the
// inner message when the lookup or the wire fails.
// With origins, the error also names where the channel was declared.
void bindChannel(int engineType, const wireLookup& lookup,
                 const channels::channelTable::value_type& entry,
                 const ownerTypeFilter& acceptUnlistedOwner = ownerTypeFilter(),
                 const channels::originTable* origins = nullptr);
// Model binding of one table entry; other owners are left alone.
void bindModelChannel(const wireLookup& lookup, const channels::channelTable::value_type& entry);

// Both steps over a whole table, in name order.
void bindChannels(int engineType, const wireLookup& lookup, const channels::channelTable& table,
                  const ownerTypeFilter& acceptUnlistedOwner = ownerTypeFilter(),
                  const channels::originTable* origins = nullptr);
void bindModelChannels(const wireLookup& lookup, const channels::channelTable& table);

}  // namespace interpreter_X5

#endif
