#ifndef INTERPRETER_X5_ECFRAME_H
#define INTERPRETER_X5_ECFRAME_H

// EtherCAT frames on raw Ethernet: an Ethernet header with EtherType 0x88A4,
// a 16-bit EtherCAT header (length, type 1), then datagrams, each a 10-byte
// header, its data and a 16-bit working counter. Every field is little-endian
// except the EtherType.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace interpreter_X5 {
namespace ecat {

const uint16_t ETHERTYPE = 0x88A4;
const size_t ETHERNET_HEADER = 14;
const size_t FRAME_HEADER = 2;
const size_t DATAGRAM_HEADER = 10;
const size_t WKC_SIZE = 2;
const size_t MIN_FRAME = 60;    // without the frame check sequence
const size_t MAX_FRAME = 1514;  // the same
// The data of a datagram that travels alone in a frame.
const size_t MAX_DATAGRAM_DATA =
    MAX_FRAME - ETHERNET_HEADER - FRAME_HEADER - DATAGRAM_HEADER - WKC_SIZE;

enum command : uint8_t {
  NOP = 0,
  APRD = 1,  // auto-increment (position) read
  APWR = 2,
  APRW = 3,
  FPRD = 4,  // configured station address read
  FPWR = 5,
  FPRW = 6,
  BRD = 7,  // broadcast read
  BWR = 8,
  BRW = 9,
  LRD = 10,  // logical read
  LWR = 11,
  LRW = 12,
  ARMW = 13,
  FRMW = 14,
};

// Position and station addressed datagrams: the slave address in the low
// half, the register offset in the high half. Position p is sent as -p.
inline uint32_t positionAddress(uint16_t position, uint16_t reg) {
  return static_cast<uint16_t>(-static_cast<int>(position)) | (static_cast<uint32_t>(reg) << 16);
}
inline uint32_t stationAddress(uint16_t station, uint16_t reg) {
  return station | (static_cast<uint32_t>(reg) << 16);
}

// One decoded datagram; data points into the frame it came from.
struct datagram {
  uint8_t command = NOP;
  uint8_t index = 0;
  uint32_t address = 0;
  uint16_t length = 0;
  bool circulated = false;
  uint16_t irq = 0;
  const uint8_t* data = nullptr;
  uint16_t wkc = 0;
};

// Builds one frame to the broadcast address.
class frameBuilder {
 public:
  frameBuilder();
  // Appends a datagram with its working counter 0; data null sends zeros.
  // False, and nothing appended, when it would not fit the frame.
  bool add(uint8_t command, uint8_t index, uint32_t address, const void* data, uint16_t length);
  size_t count() const { return m_headers.size(); }
  // The frame, lengths and follow bits set, padded to the Ethernet minimum.
  std::vector<uint8_t> finish() const;

 private:
  std::vector<uint8_t> m_bytes;
  std::vector<size_t> m_headers;
};

// Decodes a received frame into its datagrams, each length checked against
// what arrived. False for anything but a well-formed EtherCAT frame of at
// least one datagram; out is then empty.
bool decodeFrame(const uint8_t* bytes, size_t length, std::vector<datagram>& out);

}  // namespace ecat
}  // namespace interpreter_X5

#endif
