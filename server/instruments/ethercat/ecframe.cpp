/*
 * Builds outgoing EtherCAT frames and takes received ones apart again. frameBuilder lays down the
 * Ethernet header once, add appends datagrams and notes where each starts, and finish fills in
 * what is known only at the end: the follow bits, the total length and the padding. decodeFrame
 * walks the same layout in the other direction and either accounts for the whole declared length
 * or returns nothing. Its datagrams point into the caller's buffer, so that buffer must outlive
 * them.
 */
#include "instruments/ethercat/ecframe.h"

#include <algorithm>
#include <cstring>

namespace interpreter_X5 {
namespace ecat {

namespace {

const uint16_t TYPE_COMMANDS = 1;
// Eleven bits, at most 2047. The same mask serves the frame header and the datagram length field,
// whose top bits carry the two flags below.
const uint16_t LENGTH_MASK = 0x07FF;
const uint16_t CIRCULATED = 0x4000;
const uint16_t MORE_FOLLOWS = 0x8000;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // The cast keeps a top byte of 0x80 or more out of the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

frameBuilder::frameBuilder() : m_bytes(ETHERNET_HEADER + FRAME_HEADER, 0) {
  std::fill(m_bytes.begin(), m_bytes.begin() + 6, 0xFF);
  // A locally administered source; the slaves do not look at it.
  const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0xEC, 0x01};
  std::copy(source, source + 6, m_bytes.begin() + 6);
  m_bytes[12] = static_cast<uint8_t>(ETHERTYPE >> 8);
  m_bytes[13] = static_cast<uint8_t>(ETHERTYPE & 0xFF);
}

bool frameBuilder::add(uint8_t command, uint8_t index, uint32_t address, const void* data,
                       uint16_t length) {
  if (length > LENGTH_MASK) return false;
  if (m_bytes.size() + DATAGRAM_HEADER + length + WKC_SIZE > MAX_FRAME) return false;
  const size_t at = m_bytes.size();
  // Offsets rather than pointers, as the resize below may move the bytes.
  m_headers.push_back(at);
  m_bytes.resize(at + DATAGRAM_HEADER + length + WKC_SIZE, 0);
  uint8_t* p = &m_bytes[at];
  p[0] = command;
  p[1] = index;
  p[2] = static_cast<uint8_t>(address);
  p[3] = static_cast<uint8_t>(address >> 8);
  p[4] = static_cast<uint8_t>(address >> 16);
  p[5] = static_cast<uint8_t>(address >> 24);
  put16(p + 6, length);
  if (data != nullptr && length > 0) std::memcpy(p + DATAGRAM_HEADER, data, length);
  return true;
}

std::vector<uint8_t> frameBuilder::finish() const {
  std::vector<uint8_t> frame = m_bytes;
  // Only add's last datagram goes without the bit: of three, the first two get it. Working on a
  // copy leaves the builder fit for further add calls.
  for (size_t i = 0; i + 1 < m_headers.size(); ++i) {
    uint8_t* p = &frame[m_headers[i] + 6];
    put16(p, static_cast<uint16_t>(get16(p) | MORE_FOLLOWS));
  }
  const size_t payload = frame.size() - ETHERNET_HEADER - FRAME_HEADER;
  // Taken before padding, which the length must not include: one datagram with 2 data bytes gives
  // 14, stored as 0x100E.
  put16(&frame[ETHERNET_HEADER],
        static_cast<uint16_t>((payload & LENGTH_MASK) | (TYPE_COMMANDS << 12)));
  if (frame.size() < MIN_FRAME) frame.resize(MIN_FRAME, 0);
  return frame;
}

bool decodeFrame(const uint8_t* bytes, size_t length, std::vector<datagram>& out) {
  out.clear();
  if (bytes == nullptr || length < ETHERNET_HEADER + FRAME_HEADER) return false;
  if (bytes[12] != (ETHERTYPE >> 8) || bytes[13] != (ETHERTYPE & 0xFF)) return false;
  const uint16_t header = get16(bytes + ETHERNET_HEADER);
  if ((header >> 12) != TYPE_COMMANDS) return false;
  // Ethernet padding may follow the declared length; nothing may be missing.
  const size_t declared = header & LENGTH_MASK;
  if (declared > length - ETHERNET_HEADER - FRAME_HEADER) return false;
  const uint8_t* p = bytes + ETHERNET_HEADER + FRAME_HEADER;
  size_t left = declared;
  bool more = true;
  while (more) {
    // Leaving here keeps more true, which the check after the loop turns into a refusal. It also
    // keeps the subtraction below from wrapping.
    if (left < DATAGRAM_HEADER + WKC_SIZE) break;
    datagram d;
    d.command = p[0];
    d.index = p[1];
    d.address = get32(p + 2);
    const uint16_t field = get16(p + 6);
    d.length = field & LENGTH_MASK;
    d.circulated = (field & CIRCULATED) != 0;
    more = (field & MORE_FOLLOWS) != 0;
    d.irq = get16(p + 8);
    // Even if this was the last datagram, left is still at least 12 here, so the frame is refused.
    if (static_cast<size_t>(d.length) > left - DATAGRAM_HEADER - WKC_SIZE) break;
    d.data = p + DATAGRAM_HEADER;
    d.wkc = get16(p + DATAGRAM_HEADER + d.length);
    out.push_back(d);
    const size_t used = DATAGRAM_HEADER + d.length + WKC_SIZE;
    p += used;
    left -= used;
  }
  // A datagram announced but cut short, or bytes the datagrams do not
  // account for: the frame is not what its header says.
  if (more || left != 0 || out.empty()) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace ecat
}  // namespace interpreter_X5
