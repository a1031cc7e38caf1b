/*
 * Joins channels to wires according to the type of each channel's owner. bindChannel leaves an
 * entry alone, attaches it or refuses it with an exception, and bindModelChannel attaches just the
 * device-model owners that bindChannel passes over. Both consult the same type set, so no channel
 * is attached by both steps. The whole-table functions stop at the first entry that throws, with
 * the earlier entries already attached.
 */
#include "core/channelbinding.h"

#include <set>

#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {

const std::set<std::string>& deviceModelTypes() {
  static const std::set<std::string> types = {"Y2",   "W5",  "Q77", "L3",  "L6",  "R14",
                                              "Y8",   "Q51", "R36", "P66", "J84", "QD9",
                                              "R88X", "Q24", "Q13", "Q19", "K93"};
  return types;
}

// The match is exact and case-sensitive: "Bpm" is not found here and goes on to the caller's
// filter.
const std::set<std::string>& serverOwnerTypes() {
  // clang-format off
  static const std::set<std::string> types = {
      "bpm",        "ionchamber",       "gaussianfit", "script",           "tkw8",
      "memblock",   "asciiclient",      "kollmorgen",  "ethercat",         "keithley",
      "pruss",      "pulsecounter",     "dspinchain",  "dspin",            "ads8568",
      "prudac8555", "pcf8574bus",       "pcf8574",     "bbbgpio",          "pidcontrol",
      "kollmorgentelnet", "tps65217bus", "dspinAxisControl", "bq34z100",   "network",
      "recordlog",  "gv5state",         "gv5tests",    "y5base",           "ilbeth24",
      "chairstate"};
  // clang-format on
  return types;
}

// A std::string from the lookup or from addChannel leaves with one common prefix; exceptions of
// other types pass through unchanged.
void attach(const wireLookup& lookup, channels::channel& c) {
  try {
    wire* w = lookup(c.parentName());
    w->addChannel(&c);
  } catch (const std::string& e) {
    logException("error mapping wires to channels: " + e);
  }
}

}  // namespace

bool isDeviceModelType(const std::string& type) { return deviceModelTypes().count(type) != 0; }

bool isServerOwnerType(const std::string& type) { return serverOwnerTypes().count(type) != 0; }

void bindChannel(int engineType, const wireLookup& lookup,
                 const channels::channelTable::value_type& entry,
                 const ownerTypeFilter& acceptUnlistedOwner, const channels::originTable* origins) {
  channels::channel& c = *entry.second;
  const std::string type = c.parentType();
  // Comes before the filter, because a permissive filter would accept model types here and
  // bindModelChannel would then attach them a second time.
  if (isDeviceModelType(type)) return;
  // Under the other engines an empty type goes on to the filter and is refused unless the filter
  // accepts it.
  if (engineType == 3 && type.empty()) return;
  if (isServerOwnerType(type) || (acceptUnlistedOwner && acceptUnlistedOwner(type))) {
    attach(lookup, c);
    return;
  }
  std::string text = "undefined channel type defined in configuration: ";
  const auto origin =
      origins != nullptr ? origins->find(entry.first) : channels::originTable::const_iterator();
  // This call has to throw, since the next line dereferences origin. The null test comes first, so
  // the value-initialised iterator is never compared.
  if (origins == nullptr || origin == origins->end()) logException(text + type);
  logException(text + (type.empty() ? "none" : type) + ", for " + origin->second);
}

void bindModelChannel(const wireLookup& lookup, const channels::channelTable::value_type& entry) {
  channels::channel& c = *entry.second;
  if (isDeviceModelType(c.parentType())) attach(lookup, c);
}

void bindChannels(int engineType, const wireLookup& lookup, const channels::channelTable& table,
                  const ownerTypeFilter& acceptUnlistedOwner,
                  const channels::originTable* origins) {
  for (const channels::channelTable::value_type& entry : table)
    bindChannel(engineType, lookup, entry, acceptUnlistedOwner, origins);
}

void bindModelChannels(const wireLookup& lookup, const channels::channelTable& table) {
  for (const channels::channelTable::value_type& entry : table) bindModelChannel(lookup, entry);
}

}  // namespace interpreter_X5
