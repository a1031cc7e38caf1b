// Conversion between the server's sample types (VantorDDS.h) and the C types
// that idlc generates for Cyclone. Only the DDS layer calls these.
//
// Towards Cyclone every bound of the IDL is enforced by trimming (names and
// texts to 2048 characters, bounded sequences to their bound, command items
// to 64, nesting of 'F' to kMaxNesting levels), because Cyclone refuses a
// sample that breaks one and a write must not fail on content; `note` then
// says what was cut, in one line. The C sample is filled with memory of
// Cyclone's allocator: release it with freeC.
//
// From Cyclone a sample whose 'F' values nest deeper than kMaxNesting levels,
// or that breaks a bound, is refused (false, `why` says why), so no peer can
// drive the conversion's recursion into the stack's end. A discriminator
// that is none of the fifteen labels gives a value of no kind.
#pragma once

#include <string>

#include "channel_topic.h"
#include "command_topic.h"
#include "communication/dds/VantorDDS.h"

namespace vantor_dds {

// Levels of PropertyValue, the outermost counting as one.
constexpr int kMaxNesting = 32;

void toC(const VantorDDS::PropertyValue& in, VantorDDS_PropertyValue& out, std::string& note);
void toC(const VantorDDS::Property& in, VantorDDS_Property& out, std::string& note);
void toC(const VantorDDS::Channel& in, VantorDDS_Channel& out, std::string& note);
void toC(const VantorDDS::Channel_seq& in, VantorDDS_Channel_seq& out, std::string& note);
void toC(const VantorDDS::Command& in, VantorDDS_Command& out, std::string& note);

bool fromC(const VantorDDS_PropertyValue& in, VantorDDS::PropertyValue& out, std::string& why);
bool fromC(const VantorDDS_Property& in, VantorDDS::Property& out, std::string& why);
bool fromC(const VantorDDS_Channel& in, VantorDDS::Channel& out, std::string& why);
bool fromC(const VantorDDS_Channel_seq& in, VantorDDS::Channel_seq& out, std::string& why);
bool fromC(const VantorDDS_Command& in, VantorDDS::Command& out, std::string& why);

// Frees what toC allocated inside a sample (not the sample itself).
void freeC(VantorDDS_PropertyValue& sample);
void freeC(VantorDDS_Channel& sample);
void freeC(VantorDDS_Channel_seq& sample);
void freeC(VantorDDS_Command& sample);

}  // namespace vantor_dds
