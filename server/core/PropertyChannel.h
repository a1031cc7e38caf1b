// The server's channel: the library's channel template over PropertyValue,
// instantiated once in the server (PropertyChannel.cpp).
#pragma once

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
}  // namespace interpreter_X5

extern template class KELChannelX5<VantorDDS::PropertyValue>;
extern template class KELChannelX5Handler<VantorDDS::PropertyValue>;
extern template class KELClientHandler<KELChannelX5<VantorDDS::PropertyValue>>;
extern template class KELServiceHandler<KELChannelX5<VantorDDS::PropertyValue>>;
