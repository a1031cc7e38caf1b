/*
 * Fills a binary record from the attributes of an XML configuration element, using a table that
 * gives each field's name, kind, offset and count. Read matches attributes to fields and splits
 * their text into words, and Value converts a word and copies it into the record. The first
 * attribute that fails stops the work with a message, which FromDescription reports under the
 * device's name.
 */
#include "models/KELStartupConfiguration.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "KELDeviceRecords.h"
#include "XMLNode.h"
#include "system/KELLoadReport.h"

namespace startupconfiguration {

namespace {

// One value of a field; false when it does not read whole or does not fit.
bool Value(const char* text, Kind kind, unsigned char* at) {
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old error would
  // refuse a good number.
  errno = 0;
  switch (kind) {
    case Kind::Int: {
      // Base 0 follows the prefix: "0x10" reads as 16 and "010" as 8.
      const long long v = std::strtoll(text, &end, 0);
      if (end == text || *end || errno || v < INT32_MIN || v > INT32_MAX) return false;
      const int32_t word = static_cast<int32_t>(v);
      std::memcpy(at, &word, 4);
      break;
    }
    case Kind::Uint: {
      // Read as signed 64-bit so that "-1" is seen as negative and refused, while 4294967295 still
      // fits.
      const long long v = std::strtoll(text, &end, 0);
      if (end == text || *end || errno || v < 0 || v > UINT32_MAX) return false;
      const uint32_t word = static_cast<uint32_t>(v);
      std::memcpy(at, &word, 4);
      break;
    }
    case Kind::Float: {
      const double v = std::strtod(text, &end);
      // The range is tested before the cast, since converting a double beyond float's range is
      // undefined.
      if (end == text || *end || !std::isfinite(v) ||
          std::fabs(v) > std::numeric_limits<float>::max())
        return false;
      const float f = static_cast<float>(v);
      std::memcpy(at, &f, 4);
      break;
    }
    case Kind::Seconds: {
      const double v = std::strtod(text, &end);
      if (end == text || *end || !std::isfinite(v) || v < 0 || v >= INT32_MAX) return false;
      KEL_RPC::timespec time;
      time.tv_sec = static_cast<int32_t>(v);
      time.tv_nsec = static_cast<int32_t>(std::lround((v - time.tv_sec) * 1e9));
      // Rounding can reach a full second: 1.9999999999 gives 1 s and 1000000000 ns, which becomes
      // 2 s and 0 ns. The upper bound above leaves room for this carry.
      if (time.tv_nsec >= 1000000000) {
        ++time.tv_sec;
        time.tv_nsec -= 1000000000;
      }
      std::memcpy(at, &time, sizeof time);
      break;
    }
  }
  return true;
}

unsigned Width(Kind kind) { return kind == Kind::Seconds ? 8 : 4; }

}  // namespace

bool Read(const XMLNode& element, const Field* fields, std::size_t count, void* record,
          std::size_t size, std::string* error) {
  auto* bytes = static_cast<unsigned char*>(record);
  // Fields without an attribute stay zero. After a failure the record may be partly filled, so its
  // contents should not be used.
  std::memset(bytes, 0, size);
  for (const auto& attribute : element.attributes()) {
    const std::string name = attribute.first ? attribute.first : "";
    const char* text = attribute.second;
    const Field* field = nullptr;
    for (std::size_t f = 0; f < count; ++f)
      if (name == fields[f].name) field = &fields[f];
    if (!field) {
      *error = "configuration attribute \"" + name + "\" names no field";
      return false;
    }
    const char* at = text ? text : "";
    for (unsigned i = 0; i < field->count; ++i) {
      while (*at == ' ' || *at == '\t') ++at;
      const char* next = at;
      while (*next && *next != ' ' && *next != '\t') ++next;
      const std::string word(at, next);
      // Values lie back to back: three floats at offset 16 go to 16, 20 and 24. The size is tested
      // before Value runs, so nothing is written past the record.
      const std::size_t offset = field->offset + i * Width(field->kind);
      if (word.empty() || offset + Width(field->kind) > size ||
          !Value(word.c_str(), field->kind, bytes + offset)) {
        *error = "configuration attribute \"" + name + "\" needs " + std::to_string(field->count) +
                 (field->count == 1 ? " value" : " values") + " that read and fit the field";
        return false;
      }
      at = next;
    }
    while (*at == ' ' || *at == '\t') ++at;
    if (*at) {
      *error = "configuration attribute \"" + name + "\" has more than " +
               std::to_string(field->count) + (field->count == 1 ? " value" : " values");
      return false;
    }
  }
  return true;
}

// True with given false means there is no configuration element, and the record is then left
// untouched, not zeroed. True with given true means the record was filled. False means the reason
// has already been reported.
bool FromDescription(const XMLNode& device, const char* name, const Field* fields,
                     std::size_t count, void* record, std::size_t size, bool* given) {
  *given = false;
  const XMLNode element = device.getChildNode("configuration");
  if (element.isEmpty()) return true;
  std::string why;
  if (!Read(element, fields, count, record, size, &why)) {
    kelload::fail("cannot create " + kelload::named("loopcontroller", name) + ": " + why);
    return false;
  }
  *given = true;
  return true;
}

}  // namespace startupconfiguration
