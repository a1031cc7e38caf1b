/*
 * Sends one ICMP echo request and waits for the matching reply until a deadline. A datagram ICMP
 * socket is tried first and a raw one second, and the kind obtained decides how replies are
 * parsed. The result tells apart no socket, a failed send, silence and an answer.
 */
#include "osi/osiIcmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "osi/osiSocket.h"

namespace devctl {
namespace osi {

namespace {

// Sums big-endian 16-bit words, folds the carries back in and inverts. The checksum field must be
// zero meanwhile: id 0x1234 with sequence 1 sums 0x0800 + 0x1234 + 0x0001 = 0x1A35 and gives
// 0xE5CA.
uint16_t icmpChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (length & 1) sum += uint32_t(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::atomic<uint16_t> s_sequence{0};

}  // namespace

EchoOutcome icmpEcho(uint32_t address, int timeoutMs, int* error) {
  bool raw = false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (s < 0) {
    if (error) *error = errno;
    return EchoOutcome::NoProbe;
  }

  // A datagram socket gets its identifier from the kernel, which also filters
  // the replies; a raw socket sees every ICMP packet and must match its own.
  const uint16_t id = static_cast<uint16_t>(::getpid());
  const uint16_t seq = s_sequence.fetch_add(1);
  uint8_t request[8] = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  uint16_t sum = icmpChecksum(request, sizeof request);
  request[2] = uint8_t(sum >> 8);
  request[3] = uint8_t(sum);

  Endpoint to{address, 0};
  if (sendDatagramTo(s, request, sizeof request, to) != static_cast<int>(sizeof request)) {
    if (error) *error = errno;
    closeSocket(s);
    return EchoOutcome::SendFailed;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  EchoOutcome outcome = EchoOutcome::NoReply;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Must stop here, because receive() takes a negative timeout as no limit.
    if (left <= 0) break;
    uint8_t reply[128];
    Endpoint from;
    // Waits only for the time left, so unrelated packets cannot extend the deadline.
    int n = receive(s, reply, sizeof reply, static_cast<long>(left), &from);
    if (n <= 0) break;
    const uint8_t* icmp = reply;
    int icmpLength = n;
    if (raw) {
      // The IP header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20
      // bytes before the ICMP header.
      int ipHeader = (reply[0] & 0x0F) * 4;
      if (n < ipHeader + 8 || reply[9] != IPPROTO_ICMP) continue;
      icmp += ipHeader;
      icmpLength -= ipHeader;
    }
    if (icmpLength < 8 || icmp[0] != 0 /* echo reply */ || from.address != address) continue;
    if (raw && ((icmp[4] << 8) | icmp[5]) != id) continue;
    if (((icmp[6] << 8) | icmp[7]) != seq) continue;
    outcome = EchoOutcome::Reply;
    break;
  }
  closeSocket(s);
  return outcome;
}

}  // namespace osi
}  // namespace devctl
