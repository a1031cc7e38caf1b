// The server's channel: the library's channel template over PropertyValue,
// instantiated once in the server (PropertyChannel.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KELChannelX5.h"
#include "core/PropertyValue.h"

// A refused client write is one line of the server's log (logRefusedWrite).
template <>
void KELChannelX5<VantorDDS::PropertyValue>::reportRefusal(const VantorDDS::PropertyValue& written,
                                                           const std::string& why) const;
template <>
void KELChannelX5<VantorDDS::PropertyValue>::reportInnerRefusal(const std::string& line);
// A taken write a handler keeps goes into the operator's record
// (core/operatorrecord.h) without waiting for the disk; its ticket goes to
// the keptwrites open on the writer's thread (core/keptwrites.h), whose
// answer waits for the file to hold it.
template <>
void KELChannelX5<VantorDDS::PropertyValue>::keepTaken(const VantorDDS::PropertyValue& written);

namespace interpreter_X5 {
// The one line of a refused write: the channel, the value written and why.
// Inside another write (a handler writing a channel of its own) it is handed
// to that write, whose line carries it.
void logRefusedWrite(const std::string& channel, const std::string& value, const std::string& why);
// The text of a value as the line shows it.
std::string describeWritten(const VantorDDS::PropertyValue& value);
// A value of any number kind as a double; false for another kind.
bool numberOf(const VantorDDS::PropertyValue& value, double& out);
// The refusal of a number outside a channel's soft limits, the text the
// channel's own check gives an analog write; the limits are named only
// where the channel's description sets them.
std::string outsideLimits(const KELChannelX5<VantorDDS::PropertyValue>* c);
// Why a client's write that stores `value` as the channel's set point (raw,
// as the channel keeps it) would be refused before its handlers are told,
// as Channel Access and the channel's typed writes check it: a value of
// another kind than the channel's type, or a number outside its limits (a
// NaN and the infinities are outside any); empty when it would not.
std::string refusedAsWritten(const KELChannelX5<VantorDDS::PropertyValue>& c,
                             const VantorDDS::PropertyValue& value);
// A write of the server's own made through the channel as a client's is:
// "" when taken, else why, its refusal handed back here rather than
// logged on its own.
std::string writtenAsClients(KELChannelX5<VantorDDS::PropertyValue>& c,
                             const VantorDDS::PropertyValue& value);
// The channels whose values the operator's record did not give back at this
// start (those of an earlier start forgotten): each in alarm, saying why,
// until a client's write of it is taken.
void holdUntilWritten(
    const std::vector<std::pair<KELChannelX5<VantorDDS::PropertyValue>*, std::string>>& held);
// Whether the channel is held so (cheap while none is).
bool heldUntilWritten(const KELChannelX5<VantorDDS::PropertyValue>& c);
}  // namespace interpreter_X5

extern template class KELChannelX5<VantorDDS::PropertyValue>;
extern template class KELChannelX5Handler<VantorDDS::PropertyValue>;
extern template class KELClientHandler<KELChannelX5<VantorDDS::PropertyValue>>;
extern template class KELServiceHandler<KELChannelX5<VantorDDS::PropertyValue>>;
