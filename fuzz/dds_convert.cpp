// The DDS converters over arbitrary values: kinds, lengths around the bounds
// and nesting around its limit, both ways. Towards Cyclone every value must
// come out within the type's bounds and read back as it went in when nothing
// was trimmed; from Cyclone any shape of C sample is refused or converted,
// never read past its end.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "communication/dds/ddsconvert.h"

namespace {

using namespace VantorDDS;

// Reads the input front to back through a plain pointer, so the data must outlive it. Once the
// input is spent, byte() keeps returning 0, and pickKind then yields '0', which ends nested values
// early.
struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // The divisor is most + 1 so that most itself can come up: with most 300, a drawn 300 stays 300
  // and 301 becomes 0. A most of UINT32_MAX would wrap the divisor to 0.
  uint32_t length(uint32_t most) {
    const uint32_t v = (uint32_t(byte()) << 8) | byte();
    return v % (most + 1);
  }
};

const char kKinds[] = "0123456789ABCDEF:";

// Subtracting one leaves out the terminating NUL, so there are 17 kinds: byte 16 picks ':' and
// byte 17 starts again at '0'.
ValueKind pickKind(Bytes& b) { return kKinds[b.byte() % (sizeof kKinds - 1)]; }

// Kinds '0' and ':' have no case here and leave v as constructed.
PropertyValue makeValue(Bytes& b, int level) {
  PropertyValue v;
  switch (pickKind(b)) {
    case '1':
      v.booleanValue(b.byte() & 1);
      break;
    case '2':
      v.byteValue(b.byte());
      break;
    case '3': {
      OctetSeq s;
      s.length(b.length(300));
      for (auto& o : s) o = b.byte();
      v.bytesValue(std::move(s));
      break;
    }
    case '4':
      v.charValue(static_cast<char>(b.byte()));
      break;
    case '5':
      // Halves here and quarters below are exact in binary and never NaN, which would not compare
      // equal to itself after the round trip.
      v.doubleValue(b.byte() * 0.5);
      break;
    case '6':
      v.floatValue(b.byte() * 0.25f);
      break;
    case '7':
      v.intValue(static_cast<int8_t>(b.byte()) * 1000);
      break;
    case '8':
      v.longValue(static_cast<int64_t>(b.byte()) << 40);
      break;
    case '9':
      v.shortValue(static_cast<int16_t>(b.byte() * 100));
      break;
    case 'A':
      v.stringValue(std::string(b.length(kStringBound), 'a' + b.byte() % 26));
      break;
    case 'B': {
      StringSeq s;
      s.length(b.length(40));
      for (auto& t : s) t = std::string(b.length(3000), 's');
      v.stringValueSeq(std::move(s));
      break;
    }
    case 'C':
      v.doubleValueSeq(DoubleSeq(std::vector<double>(b.length(DoubleSeq::maximum()), 1.5)));
      break;
    case 'D':
      v.longValueSeq(LongSeq(std::vector<int32_t>(b.length(LongSeq::maximum()), -7)));
      break;
    case 'E':
      v.floatValueSeq(FloatSeq(std::vector<float>(b.length(FloatSeq::maximum()), 2.5f)));
      break;
    case 'F': {
      PropertyValueSeq s;
      // Counting starts at level 1, so a sequence at level 40 is empty and the recursion depth
      // stays bounded however long the input is.
      const uint32_t n = level < 40 ? b.length(3) : 0;
      for (uint32_t i = 0; i < n; ++i) s.push_back(makeValue(b, level + 1));
      v.propValueSeq(std::move(s));
      break;
    }
    default:
      break;
  }
  return v;
}

// A C value of any shape, lengths within the buffers it really has.
void makeC(Bytes& b, VantorDDS_PropertyValue& v, int level, std::vector<void*>& owned) {
  std::memset(&v, 0, sizeof v);
  // An odd byte selects one of the listed kinds; an even one takes the next byte as the
  // discriminator, whether a known kind or not.
  v._d = static_cast<char>(b.byte() % 2 ? pickKind(b) : b.byte());
  // Records each block in owned, because the caller frees them all in one sweep. calloc zeroes
  // them, so a one-byte block is already an empty string.
  auto buffer = [&](size_t size) {
    void* p = std::calloc(1, size ? size : 1);
    owned.push_back(p);
    return p;
  };
  switch (v._d) {
    case 'A':
      for (size_t i = 0; i < sizeof v._u.stringValue; ++i) v._u.stringValue[i] = 'a';
      v._u.stringValue[b.length(kStringBound)] = '\0';
      break;
    case 'B': {
      const uint32_t n = b.length(1100);
      v._u.stringValueSeq._length = n;
      auto items = static_cast<char**>(buffer(n * sizeof(char*)));
      for (uint32_t i = 0; i < n; ++i)
        items[i] = (b.byte() & 1) ? nullptr : static_cast<char*>(buffer(1));
      v._u.stringValueSeq._buffer = items;
      break;
    }
    case 'C':
    case 'D':
    case 'E':
    case '3': {
      const uint32_t n = b.length(5000);
      dds_sequence_double& s = v._u.doubleValueSeq;  // the sequences share one layout
      s._length = n;
      // Sized for doubles, the widest element of these four kinds, so the buffer also covers n
      // narrower ones. When the low three bits are 0 the pointer is null while the length may not
      // be.
      s._buffer = (b.byte() & 7) ? static_cast<double*>(buffer(n * sizeof(double))) : nullptr;
      break;
    }
    case 'F': {
      const uint32_t n = level < 40 ? b.length(2) : 0;
      auto items =
          static_cast<VantorDDS_PropertyValue*>(buffer(n * sizeof(VantorDDS_PropertyValue)));
      for (uint32_t i = 0; i < n; ++i) makeC(b, items[i], level + 1, owned);
      v._u.propValueSeq._length = n;
      v._u.propValueSeq._buffer = items;
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b{data, size};
  Command cmd;
  cmd.key = b.byte();
  const uint32_t items = b.length(70);
  for (uint32_t i = 0; i < items && b.n > 0; ++i)
    cmd.items.push_back(Property{makeValue(b, 1), U_COUNT, std::string(b.length(2100), 'p')});
  VantorDDS_Command c;
  std::memset(&c, 0, sizeof c);
  std::string note, why;
  vantor_dds::toC(cmd, c, note);
  if (c.items._length > kCommandItemsBound) std::abort();
  Command back;
  const bool read = vantor_dds::fromC(c, back, why);
  if (!read) std::abort();  // what we write, we can read
  // An empty note means nothing was trimmed; only then must the command read back equal.
  if (note.empty() && !(back == cmd)) std::abort();
  vantor_dds::freeC(c);

  std::vector<void*> owned;
  VantorDDS_PropertyValue raw;
  makeC(b, raw, 1, owned);
  PropertyValue value;
  vantor_dds::fromC(raw, value, why);
  // Freed only after fromC has read raw, whose nested pointers all lead into these blocks.
  for (void* p : owned) std::free(p);
  return 0;
}
