// Wire facts of Channel Access 4.13: command codes, status codes, the header
// (plain and extended) and a buffer that builds messages by reserving room,
// filling the payload and then committing its size. All fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ca {

constexpr uint16_t minorVersion = 13;
constexpr uint16_t minimumClientMinor = 4;  // older clients are ignored
constexpr uint16_t largeArrayMinor = 9;     // first minor with the extended header
constexpr uint16_t defaultServerPort = 5064;
constexpr uint16_t defaultRepeaterPort = 5065;
constexpr size_t headerSize = 16;
constexpr size_t extendedHeaderSize = 24;
constexpr size_t maxUdpSend = 1024;
constexpr size_t maxUdpRecv = 0xFFFF + 16;
constexpr size_t maxStringSize = 40;
constexpr size_t maxUnitsSize = 8;
constexpr size_t maxEnumStates = 16;
constexpr size_t maxEnumStringSize = 26;
constexpr uint32_t anyServerAddress = 0xFFFFFFFFu;  // "use the datagram's source"
constexpr uint16_t searchDoReply = 10;
constexpr uint16_t sequenceNoIsValid = 1;
constexpr unsigned maxPriority = 99;

enum Command : uint16_t {
  cmdVersion = 0,
  cmdEventAdd = 1,
  cmdEventCancel = 2,
  cmdRead = 3,
  cmdWrite = 4,
  cmdSnapshot = 5,
  cmdSearch = 6,
  cmdBuild = 7,
  cmdEventsOff = 8,
  cmdEventsOn = 9,
  cmdReadSync = 10,
  cmdError = 11,
  cmdClearChannel = 12,
  cmdBeacon = 13,
  cmdNotFound = 14,
  cmdReadNotify = 15,
  cmdReadBuild = 16,
  cmdRepeaterConfirm = 17,
  cmdCreateChan = 18,
  cmdWriteNotify = 19,
  cmdClientName = 20,
  cmdHostName = 21,
  cmdAccessRights = 22,
  cmdEcho = 23,
  cmdRepeaterRegister = 24,
  cmdSignal = 25,
  cmdCreateChFail = 26,
  cmdServerDisconn = 27,
  commandCount = 28
};

// Status codes carried to clients.
constexpr uint32_t ECA_NORMAL = 1;
constexpr uint32_t ECA_ALLOCMEM = 48;
constexpr uint32_t ECA_TOLARGE = 72;
constexpr uint32_t ECA_BADTYPE = 114;
constexpr uint32_t ECA_INTERNAL = 142;
constexpr uint32_t ECA_GETFAIL = 152;
constexpr uint32_t ECA_PUTFAIL = 160;
constexpr uint32_t ECA_ADDFAIL = 168;
constexpr uint32_t ECA_BADCOUNT = 176;
constexpr uint32_t ECA_BADSTR = 186;
constexpr uint32_t ECA_BADMONID = 242;
constexpr uint32_t ECA_BADMASK = 330;
constexpr uint32_t ECA_NORDACCESS = 368;
constexpr uint32_t ECA_NOWTACCESS = 376;
constexpr uint32_t ECA_NOCONVERT = 400;
constexpr uint32_t ECA_BADCHID = 410;
constexpr uint32_t ECA_UNAVAILINSERV = 432;
constexpr uint32_t ECA_BADPRIORITY = 450;
constexpr uint32_t ECA_16KARRAYCLIENT = 464;

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t get64(const uint8_t* p) {
  return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4);
}
inline size_t align8(size_t n) { return (n + 7u) & ~static_cast<size_t>(7u); }

struct Header {
  uint16_t command = 0;
  uint32_t payloadSize = 0;
  uint16_t dataType = 0;
  uint32_t count = 0;
  uint32_t p1 = 0;  // m_cid
  uint32_t p2 = 0;  // m_available
  bool extended = false;
  size_t size() const { return extended ? extendedHeaderSize : headerSize; }
};

// Encodes a header as decodeHeader reads it; returns its size (h.size()).
inline size_t encodeHeader(const Header& h, uint8_t* p) {
  put16(p, h.command);
  put16(p + 2, h.extended ? 0xFFFF : static_cast<uint16_t>(h.payloadSize));
  put16(p + 4, h.dataType);
  put16(p + 6, h.extended ? 0 : static_cast<uint16_t>(h.count));
  put32(p + 8, h.p1);
  put32(p + 12, h.p2);
  if (!h.extended) return headerSize;
  put32(p + 16, h.payloadSize);
  put32(p + 20, h.count);
  return extendedHeaderSize;
}

// Decodes a header from n bytes; returns its size, or 0 when more bytes are needed.
inline size_t decodeHeader(const uint8_t* p, size_t n, Header& h) {
  if (n < headerSize) return 0;
  h.command = get16(p);
  h.payloadSize = get16(p + 2);
  h.dataType = get16(p + 4);
  h.count = get16(p + 6);
  h.p1 = get32(p + 8);
  h.p2 = get32(p + 12);
  h.extended = h.payloadSize == 0xFFFF && h.count == 0;
  if (!h.extended) return headerSize;
  if (n < extendedHeaderSize) return 0;
  h.payloadSize = get32(p + 16);
  h.count = get32(p + 20);
  return extendedHeaderSize;
}

// Outgoing bytes of one peer. A message is built in three steps:
// reserve(header fields, largest payload) -> fill the payload -> commit(size).
class OutBuffer {
 public:
  // Returns the payload area (maxPayload bytes, zeroed). The extended header
  // is chosen when the padded payload or the count does not fit 16 bits.
  uint8_t* reserve(uint16_t command, uint16_t dataType, uint32_t count, uint32_t p1, uint32_t p2,
                   size_t maxPayload) {
    compact();
    m_msgStart = m_buf.size();
    m_extended = align8(maxPayload) >= 0xFFFF || count >= 0xFFFF;
    const size_t hdr = m_extended ? extendedHeaderSize : headerSize;
    m_buf.resize(m_msgStart + hdr + align8(maxPayload), 0);
    uint8_t* h = m_buf.data() + m_msgStart;
    put16(h, command);
    put16(h + 4, dataType);
    put32(h + 8, p1);
    put32(h + 12, p2);
    if (m_extended) {
      put16(h + 2, 0xFFFF);
      put16(h + 6, 0);
      put32(h + 20, count);
    } else {
      put16(h + 6, static_cast<uint16_t>(count));
    }
    return h + hdr;
  }
  // Finishes the message reserved last: pads the payload to 8 bytes with zeros
  // and writes the padded size into the header.
  void commit(size_t payloadBytes) {
    const size_t hdr = m_extended ? extendedHeaderSize : headerSize;
    const size_t padded = align8(payloadBytes);
    uint8_t* h = m_buf.data() + m_msgStart;
    std::memset(h + hdr + payloadBytes, 0, padded - payloadBytes);
    if (m_extended)
      put32(h + 16, static_cast<uint32_t>(padded));
    else
      put16(h + 2, static_cast<uint16_t>(padded));
    m_buf.resize(m_msgStart + hdr + padded);
  }
  // Sets param1 (the status of a reply) of the message reserved last.
  void setParam1(uint32_t p1) { put32(m_buf.data() + m_msgStart + 8, p1); }

  size_t pending() const { return m_buf.size() - m_head; }
  const uint8_t* data() const { return m_buf.data() + m_head; }
  void consume(size_t n) {
    m_head += n;
    if (m_head == m_buf.size()) {
      m_buf.clear();
      m_head = 0;
    }
  }
  void clear() {
    m_buf.clear();
    m_head = 0;
  }

 private:
  void compact() {
    if (m_head > 0 && m_head >= m_buf.size() / 2) {
      m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_head));
      m_head = 0;
    }
  }
  std::vector<uint8_t> m_buf;
  size_t m_head = 0;
  size_t m_msgStart = 0;
  bool m_extended = false;
};

// Incoming bytes of one peer: appended at the end, consumed from the front;
// what is unread moves to the front before the buffer grows.
class InBuffer {
 public:
  // Room for at least `least` more bytes at the end (growing by `grow` when
  // moving the unread bytes is not enough); room() tells how many fit there.
  uint8_t* reserve(size_t least, size_t grow) {
    if (room() < least) {
      compact();
      if (room() < least) m_buf.resize(m_end + grow);
    }
    return m_buf.data() + m_end;
  }
  size_t room() const { return m_buf.size() - m_end; }
  // n bytes were written where reserve pointed.
  void added(size_t n) { m_end += n; }
  void append(const uint8_t* data, size_t n) {
    compact();
    if (m_buf.size() < m_end + n) m_buf.resize(m_end + n);
    std::memcpy(m_buf.data() + m_end, data, n);
    m_end += n;
  }
  const uint8_t* data() const { return m_buf.data() + m_begin; }
  size_t size() const { return m_end - m_begin; }
  void consume(size_t n) {
    m_begin += n;
    if (m_begin == m_end) m_begin = m_end = 0;
  }
  // Once everything is read, memory beyond `limit` (left by a large message)
  // goes back, keeping `keep` bytes.
  void shrink(size_t limit, size_t keep) {
    if (size() == 0 && m_buf.size() > limit) m_buf.assign(keep, 0);
  }

 private:
  void compact() {
    if (m_begin == 0) return;
    std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  std::vector<uint8_t> m_buf;
  size_t m_begin = 0;
  size_t m_end = 0;
};

// The answer to a search for a name served here, on TCP and UDP alike: the
// server's TCP port and address (anyServerAddress: the datagram's source)
// and the client's search id.
inline void putSearchReply(OutBuffer& out, uint16_t tcpPort, uint32_t serverAddress,
                           uint32_t searchId) {
  uint8_t* p = out.reserve(cmdSearch, tcpPort, 0, serverAddress, searchId, 8);
  put16(p, minorVersion);
  out.commit(8);
}

// A beacon of the server at (address, tcpPort), numbered by sequence.
inline void putBeacon(OutBuffer& out, uint16_t tcpPort, uint32_t sequence, uint32_t address) {
  out.reserve(cmdBeacon, minorVersion, tcpPort, sequence, address, 0);
  out.commit(0);
}

}  // namespace ca
