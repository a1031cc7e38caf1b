/*
 * Converts topic samples between the server's C++ structs and the generated C types, and compares
 * the C++ ones. The toC functions build a deep copy whose sequences live on the Cyclone heap;
 * where a bound is checked they trim the excess and describe it in note. The fromC functions copy
 * the other way and return false with a reason in why when a sequence is malformed. Values may
 * contain values, so both directions recurse and count the nesting level from 1. Each sample
 * filled by toC must be given to the matching freeC once it is no longer needed.
 */
#include "communication/dds/ddsconvert.h"

#include <cstring>

#include "dds/dds.h"

namespace vantor_dds {

namespace {

using namespace VantorDDS;

// Bounds of the IDL, by label.
constexpr uint32_t kStringSeqBound = 1024;
constexpr uint32_t kDoubleSeqBound = 1024;
constexpr uint32_t kLongSeqBound = 1024;
constexpr uint32_t kFloatSeqBound = 4096;
constexpr uint32_t kPropSeqBound = 1024;

// Gathers all trimmings of one sample in a single text, so the caller should start with an empty
// note. A Channel name of 3000 characters gives "trimmed to the type's bounds: Channel name of
// 3000 characters"; later ones follow after commas.
void addNote(std::string& note, const std::string& what) {
  if (note.empty())
    note = "trimmed to the type's bounds: " + what;
  else
    note += ", " + what;
}

// Copies at most bound characters and the NUL into a bounded C string.
void copyBounded(const std::string& in, char* out, uint32_t bound, const char* what,
                 std::string& note) {
  size_t n = strnlen(in.c_str(), in.size());  // a text ends at its first NUL on the wire
  // The array out must have room for bound + 1 characters. With a bound of 2048, a name of 3000 is
  // cut to 2048 and the NUL goes to out[2048].
  if (n > bound) {
    addNote(note, std::string(what) + " of " + std::to_string(n) + " characters");
    n = bound;
  }
  std::memcpy(out, in.data(), n);
  out[n] = '\0';
}

// Copies n elements into a new buffer owned by the sequence. The copy is bytewise, so E must be a
// plain type without pointers of its own; strings and nested values are therefore handled
// separately in valueToC. An empty sequence gets no buffer.
template <typename C, typename E>
void fillSeq(C& seq, const E* items, uint32_t n) {
  seq._maximum = seq._length = n;
  seq._release = true;
  seq._buffer = nullptr;
  if (n == 0) return;
  seq._buffer = static_cast<E*>(dds_alloc(sizeof(E) * n));
  std::memcpy(seq._buffer, items, sizeof(E) * n);
}

// Returns how many elements to convert: 1500 doubles against a bound of 1024 give 1024 and a note,
// while 1024 pass without one.
uint32_t bounded(uint32_t length, uint32_t bound, const char* what, std::string& note) {
  if (length <= bound) return length;
  addNote(note, std::string(what) + " of " + std::to_string(length) + " elements");
  return bound;
}

// Overwrites out without releasing anything, because it is also called on freshly allocated array
// elements. An out that still owns buffers must be freed first. The level is that of this value, 1
// for the outermost.
void valueToC(const PropertyValue& in, VantorDDS_PropertyValue& out, std::string& note, int level) {
  std::memset(&out, 0, sizeof out);
  out._d = in._d();
  switch (in._d()) {
    case kind::Boolean:
      out._u.booleanValue = in.booleanValue();
      break;
    case kind::Byte:
      out._u.byteValue = in.byteValue();
      break;
    case kind::Bytes: {
      const OctetSeq& s = in.bytesValue();
      // No bound is applied to bytes, here or in valueFromC.
      fillSeq(out._u.bytesValue, s.data(), s.length());
      break;
    }
    case kind::Char:
      out._u.charValue = in.charValue();
      break;
    case kind::Double:
      out._u.doubleValue = in.doubleValue();
      break;
    case kind::Float:
      out._u.floatValue = in.floatValue();
      break;
    case kind::Int:
      out._u.intValue = in.intValue();
      break;
    case kind::Long:
      out._u.longValue = in.longValue();
      break;
    case kind::Short:
      out._u.shortValue = in.shortValue();
      break;
    case kind::String:
      copyBounded(in.stringValue(), out._u.stringValue, kStringBound, "stringValue", note);
      break;
    case kind::StringSeq: {
      const StringSeq& s = in.stringValueSeq();
      const uint32_t n = bounded(s.length(), kStringSeqBound, "stringValueSeq", note);
      dds_sequence_string& seq = out._u.stringValueSeq;
      seq._maximum = seq._length = n;
      seq._release = true;
      seq._buffer = n == 0 ? nullptr : static_cast<char**>(dds_alloc(sizeof(char*) * n));
      // Each string is a separate allocation, which freeValue releases one by one before the
      // pointer array.
      for (uint32_t i = 0; i < n; ++i) seq._buffer[i] = dds_string_dup(s[i].c_str());
      break;
    }
    case kind::DoubleSeq: {
      const DoubleSeq& s = in.doubleValueSeq();
      fillSeq(out._u.doubleValueSeq, s.data(),
              bounded(s.length(), kDoubleSeqBound, "doubleValueSeq", note));
      break;
    }
    case kind::LongSeq: {
      const LongSeq& s = in.longValueSeq();
      fillSeq(out._u.longValueSeq, s.data(),
              bounded(s.length(), kLongSeqBound, "longValueSeq", note));
      break;
    }
    case kind::FloatSeq: {
      const FloatSeq& s = in.floatValueSeq();
      fillSeq(out._u.floatValueSeq, s.data(),
              bounded(s.length(), kFloatSeqBound, "floatValueSeq", note));
      break;
    }
    case kind::PropSeq: {
      const PropertyValueSeq& s = in.propValueSeq();
      uint32_t n = bounded(s.length(), kPropSeqBound, "propValueSeq", note);
      // Only a sequence with elements is too deep at the limit; an empty one passes without a
      // note. Emptying it here keeps the rest of the sample readable, since valueFromC refuses the
      // whole value for the same nesting.
      if (level >= kMaxNesting && n > 0) {
        // The elements would be one level too deep for any reader.
        addNote(note, "propValueSeq nested deeper than " + std::to_string(kMaxNesting) + " levels");
        n = 0;
      }
      dds_sequence_VantorDDS_PropertyValue& seq = out._u.propValueSeq;
      seq._maximum = seq._length = n;
      seq._release = true;
      seq._buffer = n == 0 ? nullptr
                           : static_cast<VantorDDS_PropertyValue*>(
                                 dds_alloc(sizeof(VantorDDS_PropertyValue) * n));
      // The new buffer is not initialised here; each call clears its element before filling it.
      for (uint32_t i = 0; i < n; ++i) valueToC(s[i], seq._buffer[i], note, level + 1);
      break;
    }
    default:
      out._d = 0;  // no kind: the discriminator travels alone
      break;
  }
}

// A branch that accepts its data returns true at once. A break means a bad length or a missing
// buffer and leads to the shared refusal after the switch.
bool valueFromC(const VantorDDS_PropertyValue& in, PropertyValue& out, std::string& why,
                int level) {
  out.releaseBranch();
  switch (in._d) {
    case kind::Boolean:
      out.booleanValue(in._u.booleanValue);
      return true;
    case kind::Byte:
      out.byteValue(in._u.byteValue);
      return true;
    case kind::Bytes: {
      const dds_sequence_octet& s = in._u.bytesValue;
      if (s._length != 0 && s._buffer == nullptr) break;
      out.bytesValue(OctetSeq(s._buffer, s._buffer + s._length));
      return true;
    }
    case kind::Char:
      out.charValue(in._u.charValue);
      return true;
    case kind::Double:
      out.doubleValue(in._u.doubleValue);
      return true;
    case kind::Float:
      out.floatValue(in._u.floatValue);
      return true;
    case kind::Int:
      out.intValue(in._u.intValue);
      return true;
    case kind::Long:
      out.longValue(in._u.longValue);
      return true;
    case kind::Short:
      out.shortValue(in._u.shortValue);
      return true;
    case kind::String:
      // The limit on strnlen keeps the read inside the array even when the sender left out the
      // NUL.
      out.stringValue(std::string(in._u.stringValue, strnlen(in._u.stringValue, kStringBound)));
      return true;
    case kind::StringSeq: {
      const dds_sequence_string& s = in._u.stringValueSeq;
      // The length is checked before any storage is sized from it. A null buffer is accepted only
      // with length 0.
      if (s._length > kStringSeqBound || (s._length != 0 && s._buffer == nullptr)) break;
      StringSeq seq;
      seq.length(s._length);
      // A null string pointer is tolerated: its element stays as seq.length() created it.
      for (uint32_t i = 0; i < s._length; ++i)
        if (s._buffer[i] != nullptr) seq[i] = s._buffer[i];
      out.stringValueSeq(std::move(seq));
      return true;
    }
    case kind::DoubleSeq: {
      const dds_sequence_double& s = in._u.doubleValueSeq;
      if (s._length > kDoubleSeqBound || (s._length != 0 && s._buffer == nullptr)) break;
      out.doubleValueSeq(DoubleSeq(s._buffer, s._buffer + s._length));
      return true;
    }
    case kind::LongSeq: {
      const dds_sequence_long& s = in._u.longValueSeq;
      if (s._length > kLongSeqBound || (s._length != 0 && s._buffer == nullptr)) break;
      out.longValueSeq(LongSeq(s._buffer, s._buffer + s._length));
      return true;
    }
    case kind::FloatSeq: {
      const dds_sequence_float& s = in._u.floatValueSeq;
      if (s._length > kFloatSeqBound || (s._length != 0 && s._buffer == nullptr)) break;
      out.floatValueSeq(FloatSeq(s._buffer, s._buffer + s._length));
      return true;
    }
    case kind::PropSeq: {
      const dds_sequence_VantorDDS_PropertyValue& s = in._u.propValueSeq;
      if (s._length > kPropSeqBound || (s._length != 0 && s._buffer == nullptr)) break;
      // Same rule as in valueToC: the limit applies only when there are elements, so a sequence
      // emptied there for its depth is accepted here.
      if (s._length != 0 && level >= kMaxNesting) {
        why = "propValueSeq nested deeper than " + std::to_string(kMaxNesting) + " levels";
        return false;
      }
      PropertyValueSeq seq;
      seq.length(s._length);
      // Elements are read into the local seq and handed to out only when all succeed, so out does
      // not receive a half-read sequence. The innermost failure has already set why.
      for (uint32_t i = 0; i < s._length; ++i)
        if (!valueFromC(s._buffer[i], seq[i], why, level + 1)) return false;
      out.propValueSeq(std::move(seq));
      return true;
    }
    default:
      return true;  // a label of no member: a value of no kind
  }
  // The kind is a character and is put into the text as such.
  why = std::string("sequence of kind '") + in._d + "' outside its bound";
  return false;
}

// Releases what valueToC allocated, choosing the branch by the discriminator, so _d must not be
// changed between the two calls. Contents go before the buffer that holds their pointers.
void freeValue(VantorDDS_PropertyValue& v) {
  switch (v._d) {
    case kind::Bytes:
      dds_free(v._u.bytesValue._buffer);
      break;
    case kind::StringSeq:
      for (uint32_t i = 0; i < v._u.stringValueSeq._length; ++i)
        dds_free(v._u.stringValueSeq._buffer[i]);
      dds_free(v._u.stringValueSeq._buffer);
      break;
    case kind::DoubleSeq:
      dds_free(v._u.doubleValueSeq._buffer);
      break;
    case kind::LongSeq:
      dds_free(v._u.longValueSeq._buffer);
      break;
    case kind::FloatSeq:
      dds_free(v._u.floatValueSeq._buffer);
      break;
    case kind::PropSeq:
      for (uint32_t i = 0; i < v._u.propValueSeq._length; ++i)
        freeValue(v._u.propValueSeq._buffer[i]);
      dds_free(v._u.propValueSeq._buffer);
      break;
    default:
      break;
  }
  // With no kind left, a second call on the same value does nothing.
  v._d = 0;
}

}  // namespace

void toC(const PropertyValue& in, VantorDDS_PropertyValue& out, std::string& note) {
  valueToC(in, out, note, 1);
}

// Enums are cast by number here and in the other converters, without a range check. The C++ enums
// must therefore keep the numbering of the generated ones.
void toC(const Property& in, VantorDDS_Property& out, std::string& note) {
  valueToC(in.value, out.value, note, 1);
  out.unit = static_cast<VantorDDS_Units>(in.unit);
  copyBounded(in.name, out.name, kNameBound, "Property name", note);
}

// The target may be an element of a fresh, uncleared buffer, so every field has to be assigned
// here, including reserved. A field added to the type needs a line here and in fromC.
void toC(const Channel& in, VantorDDS_Channel& out, std::string& note) {
  copyBounded(in.name, out.name, kNameBound, "Channel name", note);
  out.timestamp.tv_sec = in.timestamp.tv_sec;
  out.timestamp.tv_nsec = in.timestamp.tv_nsec;
  out.dataStatus = static_cast<VantorDDS_DataError>(in.dataStatus);
  out.reserved = in.reserved;
  toC(in.data, out.data, note);
}

// The number of channels has no bound here, so the batch is sent whole; notes can come only from
// the names and values inside the channels.
void toC(const Channel_seq& in, VantorDDS_Channel_seq& out, std::string& note) {
  out.timestamp.tv_sec = in.timestamp.tv_sec;
  out.timestamp.tv_nsec = in.timestamp.tv_nsec;
  const uint32_t n = static_cast<uint32_t>(in.channels.size());
  dds_sequence_VantorDDS_Channel& seq = out.channels;
  seq._maximum = seq._length = n;
  seq._release = true;
  seq._buffer =
      n == 0 ? nullptr : static_cast<VantorDDS_Channel*>(dds_alloc(sizeof(VantorDDS_Channel) * n));
  for (uint32_t i = 0; i < n; ++i) toC(in.channels[i], seq._buffer[i], note);
}

// Items beyond the bound are dropped from the end: of 70 items the first 64 are sent, and the note
// says "Command items of 70 elements".
void toC(const Command& in, VantorDDS_Command& out, std::string& note) {
  out.key = in.key;
  out.issuer_id = static_cast<VantorDDS_AppID>(in.issuer_id);
  out.room_id = in.room_id;
  out.command = static_cast<VantorDDS_command_request>(in.command);
  out.op = static_cast<VantorDDS_commandType>(in.op);
  const uint32_t n =
      bounded(static_cast<uint32_t>(in.items.size()), kCommandItemsBound, "Command items", note);
  dds_sequence_VantorDDS_Property& seq = out.items;
  seq._maximum = seq._length = n;
  seq._release = true;
  seq._buffer = n == 0
                    ? nullptr
                    : static_cast<VantorDDS_Property*>(dds_alloc(sizeof(VantorDDS_Property) * n));
  for (uint32_t i = 0; i < n; ++i) toC(in.items[i], seq._buffer[i], note);
}

bool fromC(const VantorDDS_PropertyValue& in, PropertyValue& out, std::string& why) {
  return valueFromC(in, out, why, 1);
}

// The value is converted first, so on failure unit and name keep their old contents.
bool fromC(const VantorDDS_Property& in, Property& out, std::string& why) {
  if (!valueFromC(in.value, out.value, why, 1)) return false;
  out.unit = static_cast<Units>(in.unit);
  out.name.assign(in.name, strnlen(in.name, kNameBound));
  return true;
}

// The fields before data are already written when the value is refused, so the caller must not use
// out after false.
bool fromC(const VantorDDS_Channel& in, Channel& out, std::string& why) {
  out.name.assign(in.name, strnlen(in.name, kNameBound));
  out.timestamp.tv_sec = in.timestamp.tv_sec;
  out.timestamp.tv_nsec = in.timestamp.tv_nsec;
  out.dataStatus = static_cast<DataError>(in.dataStatus);
  out.reserved = in.reserved;
  return fromC(in.data, out.data, why);
}

bool fromC(const VantorDDS_Channel_seq& in, Channel_seq& out, std::string& why) {
  out.timestamp.tv_sec = in.timestamp.tv_sec;
  out.timestamp.tv_nsec = in.timestamp.tv_nsec;
  const dds_sequence_VantorDDS_Channel& s = in.channels;
  // Clearing before the check means no channels of an earlier sample remain when this one is
  // refused. A failure further down leaves the channels read so far in out.
  out.channels.clear();
  if (s._length != 0 && s._buffer == nullptr) {
    why = "channels without storage";
    return false;
  }
  out.channels.resize(s._length);
  for (uint32_t i = 0; i < s._length; ++i)
    if (!fromC(s._buffer[i], out.channels[i], why)) return false;
  return true;
}

bool fromC(const VantorDDS_Command& in, Command& out, std::string& why) {
  out.key = in.key;
  out.issuer_id = static_cast<AppID>(in.issuer_id);
  out.room_id = in.room_id;
  out.command = static_cast<command_request>(in.command);
  out.op = static_cast<commandType>(in.op);
  const dds_sequence_VantorDDS_Property& s = in.items;
  out.items.clear();
  // Unlike toC, which trims, an excess is refused here: 64 items are accepted and 65 are not. The
  // check comes before the resize, so a wrong length cannot cause a large allocation.
  if (s._length > kCommandItemsBound || (s._length != 0 && s._buffer == nullptr)) {
    why = "Command items outside their bound";
    return false;
  }
  out.items.resize(s._length);
  for (uint32_t i = 0; i < s._length; ++i)
    if (!fromC(s._buffer[i], out.items[i], why)) return false;
  return true;
}

void freeC(VantorDDS_PropertyValue& sample) { freeValue(sample); }

// The names are arrays inside the struct, so only the value can own heap memory.
void freeC(VantorDDS_Channel& sample) { freeValue(sample.data.value); }

// The channels' values must go before the buffer that contains them. Resetting pointer and lengths
// makes a repeated call harmless and leaves an empty sequence.
void freeC(VantorDDS_Channel_seq& sample) {
  for (uint32_t i = 0; i < sample.channels._length; ++i) freeC(sample.channels._buffer[i]);
  dds_free(sample.channels._buffer);
  sample.channels._buffer = nullptr;
  sample.channels._length = sample.channels._maximum = 0;
}

void freeC(VantorDDS_Command& sample) {
  // Goes straight to the value of each item, the only part of a Property with allocations.
  for (uint32_t i = 0; i < sample.items._length; ++i) freeValue(sample.items._buffer[i].value);
  dds_free(sample.items._buffer);
  sample.items._buffer = nullptr;
  sample.items._length = sample.items._maximum = 0;
}

}  // namespace vantor_dds

namespace VantorDDS {

bool operator==(const TimeSpec& a, const TimeSpec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator==(const Property& a, const Property& b) {
  return a.value == b.value && a.unit == b.unit && a.name == b.name;
}
// The time stamp counts, so the same value sampled at two times compares unequal.
bool operator==(const Channel& a, const Channel& b) {
  return a.name == b.name && a.timestamp == b.timestamp && a.dataStatus == b.dataStatus &&
         a.reserved == b.reserved && a.data == b.data;
}
// Channels are compared in order: the same channels in another sequence make a different batch.
bool operator==(const Channel_seq& a, const Channel_seq& b) {
  return a.timestamp == b.timestamp && a.channels == b.channels;
}
bool operator==(const Command& a, const Command& b) {
  return a.key == b.key && a.issuer_id == b.issuer_id && a.room_id == b.room_id &&
         a.command == b.command && a.items == b.items && a.op == b.op;
}

}  // namespace VantorDDS
