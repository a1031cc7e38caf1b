/*
 * Holds what the TCP and UDP sockets share: the host name, port, buffer size and time-out, the
 * choice of a random local port, the last error, and a receive that waits in slices. The derived
 * classes call ReceiveWithinTimeout from their Receive and NoteError after a failed system call.
 */
#include "KELSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>

#include "KELShutdown.h"
#include "LogStamp.h"
#include "osi/osiIcmp.h"
#include "osi/osiSocket.h"

namespace {

const int kPingTimeoutMs = 500;

// Random local ports: the 1000 slots in an order drawn once from the
// platform's random source (not from the clock), handed out in a cycle, so
// that any 1000 sockets made one after the other in this process get
// different ports, and another process starts somewhere else.
class PortPool {
 public:
  unsigned short next() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The first caller fills and shuffles the slots while holding the lock, so others never see a
    // half-built list.
    if (m_slots.empty()) {
      m_slots.resize(1000);
      std::iota(m_slots.begin(), m_slots.end(), 0);
      std::random_device rd;
      std::mt19937 gen(rd());
      std::shuffle(m_slots.begin(), m_slots.end(), gen);
    }
    unsigned slot = m_slots[m_next];
    m_next = (m_next + 1) % m_slots.size();
    // Slots 0 to 999 give ports 40020 to 60000 in steps of 20, which fits an unsigned short; slot
    // 3 gives 40080.
    return static_cast<unsigned short>(40020 + 20 * slot);
  }

 private:
  std::mutex m_mutex;
  std::vector<unsigned> m_slots;
  size_t m_next = 0;
};

PortPool& portPool() {
  static PortPool pool;
  return pool;
}

}  // namespace

KELSocket::KELSocket(const char* host, unsigned short port)
    : KELSocket(host, port, kDefaultBufferSize, kDefaultTimeout) {}

KELSocket::KELSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs)
    : m_bufferSize(bufferSize), m_timeout(timeoutMs), m_port(port) {
  std::memset(m_host, 0, sizeof m_host);
  // Copying at most size - 1 bytes into the zeroed array keeps the terminator. A longer name is
  // cut, and a null host stays an empty string.
  if (host) std::strncpy(m_host, host, sizeof m_host - 1);
}

KELSocket::~KELSocket() = default;

unsigned short KELSocket::RandomPort() { return portPool().next(); }

// Call it straight after the failure, before another system call can replace the error.
void KELSocket::NoteError() { m_lastError = devctl::osi::lastError(); }

bool KELSocket::PingHost(const char* address) {
  using devctl::osi::EchoOutcome;
  uint32_t ip = 0;
  if (!devctl::osi::parseDotted(address, &ip)) {
    devctl::WriteStampedFormat(stderr, "Ping failed: invalid address %s", address ? address : "(null)");
    return false;
  }
  int error = 0;
  EchoOutcome outcome = devctl::osi::icmpEcho(ip, kPingTimeoutMs, &error);
  // Only a probe that could not be made or sent is printed; a host that does not answer just gives
  // false.
  if (outcome == EchoOutcome::NoProbe || outcome == EchoOutcome::SendFailed)
    devctl::WriteStampedFormat(stderr, "Ping failed: %s", devctl::osi::errorText(error).c_str());
  return outcome == EchoOutcome::Reply;
}

int KELSocket::ReceiveWithinTimeout(int s, unsigned char* buffer, unsigned int length) const {
  typedef std::chrono::steady_clock Clock;
  const int timeout = m_timeout;
  // A negative time-out means no deadline of its own.
  const Clock::time_point deadline =
      timeout < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    // Slices, so that a stop that begins meanwhile is seen.
    const auto left = KELShutdown::Bounded(deadline) - Clock::now();
    const bool last = left <= KELShutdown::kWatchSlice;
    const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          last ? left : KELShutdown::kWatchSlice)
                                          .count());
    const int n = devctl::osi::receive(s, buffer, length, us < 0 ? 0 : us);
    // Only a timed-out slice that was not the last is tried again; data, an orderly close and
    // other errors return at once. This relies on errno still being the one set by receive.
    if (n < 0 && errno == ETIMEDOUT && !last) continue;
    return n;
  }
}
