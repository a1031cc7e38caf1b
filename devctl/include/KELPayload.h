#ifndef DEVCTL_KELPAYLOAD_H
#define DEVCTL_KELPAYLOAD_H

// The payload of a loop command: arguments appended in order, each at its
// wire width, little-endian, never padded between fields. The loop's
// smallest payload is two bytes: a command without arguments sends two
// zeros and a lone one-byte argument is followed by a zero, so a payload
// reads as at least two bytes unless it is built Exact (a counted byte
// string whose count may be its only byte).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class KELPayload {
 public:
  enum Padding { Padded, Exact };
  static constexpr unsigned kMinimumSize = 2;

  explicit KELPayload(Padding padding = Padded) : m_padding(padding) {}

  KELPayload& U8(uint8_t value) {
    m_bytes.push_back(value);
    return *this;
  }
  KELPayload& Bool(bool value) { return U8(value ? 1 : 0); }
  KELPayload& U16(uint16_t value) {
    for (int i = 0; i < 2; ++i) m_bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return *this;
  }
  KELPayload& I16(int16_t value) { return U16(static_cast<uint16_t>(value)); }
  KELPayload& U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return *this;
  }
  KELPayload& I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
  KELPayload& F32(float value) {
    static_assert(sizeof(float) == 4, "32-bit float");
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return U32(bits);
  }
  KELPayload& Raw(const void* data, size_t length) {
    if (length) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      m_bytes.insert(m_bytes.end(), bytes, bytes + length);
    }
    return *this;
  }

  // What goes on the wire; valid until the next append.
  const unsigned char* data() const {
    static const unsigned char kZeros[kMinimumSize] = {};
    if (m_padding == Exact || m_bytes.size() >= kMinimumSize) return m_bytes.data();
    if (m_bytes.empty()) return kZeros;  // shared payloads are read from many threads
    m_short[0] = m_bytes[0];
    return m_short;
  }
  unsigned size() const {
    unsigned n = static_cast<unsigned>(m_bytes.size());
    return (m_padding == Padded && n < kMinimumSize) ? kMinimumSize : n;
  }

  // The two zero bytes of a command without arguments.
  static const KELPayload& Empty() {
    static const KELPayload empty;
    return empty;
  }

 private:
  Padding m_padding;
  std::vector<unsigned char> m_bytes;
  mutable unsigned char m_short[kMinimumSize] = {};
};

#endif
