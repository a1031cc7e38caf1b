/*
 * Builds Channel Access messages byte by byte and exchanges them over one TCP connection. The free
 * functions return byte vectors that send() passes on unchecked, so a caller can form messages
 * that break the protocol. Incoming bytes collect in a buffer from which next() cuts whole
 * messages. handshake() has to come before create(), since it takes the server's VERSION off the
 * stream.
 */
#include "RawCaClient.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "osi/osiSocket.h"

namespace osi = devctl::osi;

namespace testkit {

std::vector<uint8_t> header(uint16_t cmd, uint16_t payload, uint16_t type, uint16_t count,
                            uint32_t p1, uint32_t p2) {
  std::vector<uint8_t> h(16);
  ca::put16(&h[0], cmd);
  ca::put16(&h[2], payload);
  ca::put16(&h[4], type);
  ca::put16(&h[6], count);
  ca::put32(&h[8], p1);
  ca::put32(&h[12], p2);
  return h;
}

std::vector<uint8_t> message(uint16_t cmd, uint16_t type, uint16_t count, uint32_t p1, uint32_t p2,
                             const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = header(cmd, static_cast<uint16_t>(payload.size()), type, count, p1, p2);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

std::vector<uint8_t> text(const std::string& s) {
  std::vector<uint8_t> t(s.begin(), s.end());
  // The terminator counts towards the padding: "tester" takes 7 bytes and grows to 8, while an
  // 8-character name takes 9 and grows to 16.
  t.push_back(0);
  t.resize(ca::align8(t.size()), 0);
  return t;
}

std::vector<uint8_t> doubleValue(double v) {
  std::vector<uint8_t> bytes(8);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  ca::put64(bytes.data(), bits);
  return bytes;
}

RawCaClient::RawCaClient(uint16_t port) {
  m_fd = osi::openTcp();
  if (m_fd == osi::kInvalidSocket || !osi::connectTo(m_fd, {osi::loopbackAddress(), port}, 10000)) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    osi::closeSocket(m_fd);
    throw std::runtime_error("connect");
  }
  osi::setNoDelay(m_fd);
}

RawCaClient::~RawCaClient() { osi::closeSocket(m_fd); }

void RawCaClient::send(const std::vector<uint8_t>& bytes) {
  osi::sendAll(m_fd, bytes.data(), static_cast<uint32_t>(bytes.size()), 10000);
}

// Complete messages already in the buffer are handed out before the clock or m_closed is looked
// at, so those received just ahead of a close are not lost.
bool RawCaClient::next(CaMessage& m, double timeoutSeconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    ca::Header h;
    const size_t hs = ca::decodeHeader(m_buf.data() + m_pos, m_buf.size() - m_pos, h);
    if (hs && m_buf.size() - m_pos >= hs + h.payloadSize) {
      const auto start = m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos);
      m.h = h;
      m.raw.assign(start, start + static_cast<std::ptrdiff_t>(hs));
      m.payload.assign(start + static_cast<std::ptrdiff_t>(hs),
                       start + static_cast<std::ptrdiff_t>(hs + h.payloadSize));
      m_pos += hs + h.payloadSize;
      return true;
    }
    // Bytes handed out so far are dropped only now, in one move rather than one per message; what
    // remains is the start of an incomplete message.
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
    if (m_closed || !receiveSome(end, true)) return false;
  }
}

bool RawCaClient::receiveSome(std::chrono::steady_clock::time_point end, bool keep) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (osi::waitReadable(m_fd, static_cast<long>(left.count())) <= 0) continue;
    uint8_t buf[65536];
    const int n = osi::receiveNow(m_fd, buf, sizeof buf);
    if (n == osi::kNothingPending) continue;
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    if (keep) m_buf.insert(m_buf.end(), buf, buf + n);
    return true;
  }
}

// Bytes still arriving do not count as a close: they are read and discarded until the connection
// ends or time runs out.
bool RawCaClient::closedByServer(double timeoutSeconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeoutSeconds));
  // What still arrives is dropped.
  while (!m_closed)
    if (!receiveSome(end, false) && !m_closed) return false;
  return true;
}

void RawCaClient::handshake() {
  CaMessage v;
  // The server's VERSION must come first; the three messages of the answer then go out in one
  // send.
  if (!next(v) || v.h.command != ca::cmdVersion) throw std::runtime_error("no VERSION from server");
  std::vector<uint8_t> out = header(ca::cmdVersion, 0, 0, ca::minorVersion, 0, 0);
  auto user = message(ca::cmdClientName, 0, 0, 0, 0, text("tester"));
  auto host = message(ca::cmdHostName, 0, 0, 0, 0, text("localhost"));
  out.insert(out.end(), user.begin(), user.end());
  out.insert(out.end(), host.begin(), host.end());
  send(out);
}

uint32_t RawCaClient::create(const std::string& name, uint32_t cid, uint16_t* type,
                             uint32_t* count) {
  send(message(ca::cmdCreateChan, 0, 0, cid, ca::minorVersion, text(name)));
  CaMessage m;
  while (next(m)) {
    // ACCESS_RIGHTS may precede the reply and is skipped; another command in its place counts as
    // failure and leaves type and count untouched.
    if (m.h.command == ca::cmdAccessRights) continue;
    if (m.h.command != ca::cmdCreateChan) return 0;
    if (type) *type = m.h.dataType;
    if (count) *count = m.h.count;
    return m.h.p2;
  }
  return 0;
}

}  // namespace testkit
