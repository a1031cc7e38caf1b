#ifndef DEVCTL_MODELS_KELRECORDIMAGE_H
#define DEVCTL_MODELS_KELRECORDIMAGE_H

// The device's in-memory image of a model record, field by field: 32-bit
// little-endian words, a double as two words (low first) on an 8-byte
// boundary of the record, zero gaps. Queued commands carry this image, the
// real-time side reads and writes it, a sample travels in it as opaque
// bytes. A record's fields are listed once, in a visitor function that both
// the writer and the reader walk (see Q85Images.h).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KELByteOrder.h"
#include "KELRecordTypes.h"

namespace kelimage {

// A gap of `bytes` zero bytes inside a record (closing a nested record that
// holds a double, or ahead of one).
struct Gap {
  unsigned bytes;
};

class Writer {
 public:
  // `size` bytes at `out`, zeroed first; fields past the end are dropped.
  Writer(unsigned char* out, unsigned size) : m_out(out), m_size(size) {
    std::memset(out, 0, size);
  }

  void operator()(uint32_t value) { word(value); }
  void operator()(int32_t value) { word(static_cast<uint32_t>(value)); }
  void operator()(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    word(bits);
  }
  void operator()(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    m_at = (m_at + 7u) & ~7u;
    word(static_cast<uint32_t>(bits));
    word(static_cast<uint32_t>(bits >> 32));
  }
  void operator()(const KEL_RPC::timespec& time) {
    (*this)(time.tv_sec);
    (*this)(time.tv_nsec);
  }
  void operator()(Gap gap) { m_at += gap.bytes; }
  template <class T, std::size_t N>
  void operator()(const T (&values)[N]) {
    for (const T& value : values) (*this)(value);
  }

  unsigned position() const { return m_at; }

 private:
  void word(uint32_t value) {
    if (m_at + 4 <= m_size) kelbytes::PutLE32(m_out + m_at, value);
    m_at += 4;
  }
  unsigned char* m_out;
  unsigned m_size;
  unsigned m_at = 0;
};

class Reader {
 public:
  // `size` bytes at `in`; fields past the end read as 0.
  Reader(const unsigned char* in, unsigned size) : m_in(in), m_size(size) {}

  void operator()(uint32_t& value) { value = word(); }
  void operator()(int32_t& value) { value = static_cast<int32_t>(word()); }
  void operator()(float& value) {
    const uint32_t bits = word();
    std::memcpy(&value, &bits, 4);
  }
  void operator()(double& value) {
    m_at = (m_at + 7u) & ~7u;
    const uint64_t low = word();
    const uint64_t bits = low | static_cast<uint64_t>(word()) << 32;
    std::memcpy(&value, &bits, 8);
  }
  void operator()(KEL_RPC::timespec& time) {
    (*this)(time.tv_sec);
    (*this)(time.tv_nsec);
  }
  void operator()(Gap gap) { m_at += gap.bytes; }
  template <class T, std::size_t N>
  void operator()(T (&values)[N]) {
    for (T& value : values) (*this)(value);
  }

  unsigned position() const { return m_at; }

 private:
  uint32_t word() {
    const uint32_t value = m_at + 4 <= m_size ? kelbytes::GetLE32(m_in + m_at) : 0;
    m_at += 4;
    return value;
  }
  const unsigned char* m_in;
  unsigned m_size;
  unsigned m_at = 0;
};

}  // namespace kelimage

#endif
