#ifndef TESTS_DEVCTL_TRANSPORT_LOOPPEER_H
#define TESTS_DEVCTL_TRANSPORT_LOOPPEER_H

// The loop message bytes written out by hand, so that the peers check the
// library's encoding instead of sharing it: a command or reply is
// {loop, address, command|status, sender type, tag u32, length u32, payload,
// checksum u16}, little-endian, the checksum being the byte sum before it.

#include <cstdint>
#include <vector>

namespace loopwire {

using Bytes = std::vector<uint8_t>;

inline uint32_t word(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

inline void putWord(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

inline void seal(Bytes& b) {
  uint16_t sum = 0;
  for (uint8_t x : b) sum = uint16_t(sum + x);
  b.push_back(uint8_t(sum));
  b.push_back(uint8_t(sum >> 8));
}

inline Bytes message(uint8_t loop, uint8_t address, uint8_t code, uint8_t fourth, uint32_t tag,
                     const Bytes& payload) {
  Bytes b{loop, address, code, fourth};
  putWord(b, tag);
  putWord(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  seal(b);
  return b;
}

struct Command {
  uint8_t loop = 0, address = 0, command = 0, senderType = 0;
  uint32_t tag = 0;
  Bytes payload;
  bool checksumOk = false;
};

inline Command parse(const Bytes& b) {
  Command c;
  if (b.size() < 14) return c;
  c.loop = b[0];
  c.address = b[1];
  c.command = b[2];
  c.senderType = b[3];
  c.tag = word(b, 4);
  uint32_t n = word(b, 8);
  if (n + 14 != b.size()) return c;
  c.payload.assign(b.begin() + 12, b.begin() + 12 + n);
  uint16_t sum = 0;
  for (size_t i = 0; i < 12 + n; ++i) sum = uint16_t(sum + b[i]);
  c.checksumOk = (b[12 + n] | (b[13 + n] << 8)) == sum;
  return c;
}

// A reply to the command with status "connected" and the given payload.
inline Bytes reply(const Command& c, const Bytes& payload, uint32_t tag) {
  return message(c.loop, c.address, 0x01, 0, tag, payload);
}
inline Bytes reply(const Command& c, const Bytes& payload) { return reply(c, payload, c.tag); }

}  // namespace loopwire

#endif
