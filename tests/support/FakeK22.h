#ifndef TESTS_DEVCTL_CONTROLLER_FAKEK22_H
#define TESTS_DEVCTL_CONTROLLER_FAKEK22_H

// A K22 loop controller on 127.0.0.1, written on the POSIX socket calls and
// the hand-written loop bytes of LoopPeer.h (and socket helpers of Peers.h)
// so that it shares no code with the library. Its command thread answers every command datagram the way
// the box does; once subscribed ("SetupAsynchMessages" with a rate) its
// status thread sends a status datagram to the host's asynchronous port
// every period, together with whatever the test queued.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopPeer.h"
#include "Peers.h"

namespace fakek22 {

using loopwire::Bytes;
using loopwire::Command;

inline sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

inline int BoundUdp(const char* ip) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Address(ip, 0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

using peers::boundPort;

// A port for the controller's asynchronous socket, which the controller
// binds itself, later, on its first pass: claimed so that no parallel test
// can take it before.
inline uint16_t FreeUdpPort() { return peers::claimedPort(SOCK_DGRAM); }

inline void PutWord16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// A status block of 28 (five loops) or 48 (ten loops) words.
inline Bytes Block(const std::vector<uint16_t>& words) {
  Bytes b;
  for (uint16_t w : words) PutWord16(b, w);
  return b;
}

// One asynchronous datagram: an unsolicited loop message whose payload is
// the kind, the block and what follows it.
inline Bytes Datagram(uint32_t kind, const Bytes& block, const Bytes& rest = {}, uint8_t loop = 0,
                      uint8_t address = 0) {
  Bytes payload;
  loopwire::putWord(payload, kind);
  payload.insert(payload.end(), block.begin(), block.end());
  payload.insert(payload.end(), rest.begin(), rest.end());
  return loopwire::message(loop, address, 0x01, 0, 0, payload);
}

// Fast-update entries: {unused, loop, address, length, data, padding to 4}.
struct Entry {
  uint8_t loop, address;
  Bytes data;
};
inline Bytes Entries(const std::vector<Entry>& entries) {
  Bytes b;
  loopwire::putWord(b, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    b.push_back(0);
    b.push_back(e.loop);
    b.push_back(e.address);
    b.push_back(static_cast<uint8_t>(e.data.size()));
    b.insert(b.end(), e.data.begin(), e.data.end());
    for (size_t pad = (4 - e.data.size() % 4) % 4; pad > 0; --pad) b.push_back(0);
  }
  return b;
}

// An error reply: status byte with the error bit, then code and text.
inline Bytes ErrorReply(const Command& c, int16_t code) {
  Bytes payload;
  PutWord16(payload, static_cast<uint16_t>(code));
  payload.push_back(0);
  return loopwire::message(c.loop, c.address, 0x05, 0, c.tag, payload);
}

inline void SendFrom(const char* ip, uint16_t port, const Bytes& data) {
  int s = BoundUdp(ip);
  sockaddr_in to = Address("127.0.0.1", port);
  sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

class FakeK22 {
 public:
  // Answers a command itself when it returns true (replies in `out`, none
  // for silence); otherwise the default handling applies.
  using Hook = std::function<bool(const Command&, std::vector<Bytes>& out)>;

  FakeK22() {
    commandSocket_ = BoundUdp("127.0.0.1");
    statusSocket_ = BoundUdp("127.0.0.1");
    port_ = boundPort(commandSocket_);
    words_.assign(48, 0);
    words_[0] = 1;  // connected
    commandThread_ = std::thread([this] { RunCommands(); });
    statusThread_ = std::thread([this] { RunStatus(); });
  }
  ~FakeK22() {
    stop_ = true;
    commandThread_.join();
    statusThread_.join();
    close(commandSocket_);
    close(statusSocket_);
  }

  uint16_t port() const { return port_; }

  // ------------------------------------------------------------ script
  void setHook(Hook hook) {
    std::lock_guard<std::mutex> g(m_);
    hook_ = std::move(hook);
  }
  void setConnectRecord(const Bytes& record) {
    std::lock_guard<std::mutex> g(m_);
    connect_ = record;
  }
  // The identify answer of a loop: count byte and 5-byte records.
  void setIdentities(uint8_t loop, const std::vector<Bytes>& records) {
    Bytes answer{static_cast<uint8_t>(records.size())};
    for (const Bytes& r : records) answer.insert(answer.end(), r.begin(), r.end());
    std::lock_guard<std::mutex> g(m_);
    identities_[loop] = answer;
  }
  void setIdentityAnswer(uint8_t loop, const Bytes& answer) {
    std::lock_guard<std::mutex> g(m_);
    identities_[loop] = answer;
  }
  // The next n board or controller commands are answered "busy" (-311).
  void answerBusy(int n) { busy_ = n; }
  void setWord(unsigned index, uint16_t value) {
    std::lock_guard<std::mutex> g(m_);
    words_.at(index) = value;
  }
  void setTenLoops(bool ten) { tenLoops_ = ten; }
  void setSilent(bool silent) { silent_ = silent; }
  void setPeriod(std::chrono::microseconds period) { periodUs_ = period.count(); }
  // Sent once with the next status datagram.
  void queueDatagram(const Bytes& datagram) {
    std::lock_guard<std::mutex> g(m_);
    extra_.push_back(datagram);
  }

  // ------------------------------------------------------------ observation
  std::vector<Command> commands() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  size_t countOf(uint8_t code) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const Command& c : seen_) n += c.command == code;
    return n;
  }
  // Waits until `pred` holds over the commands seen so far.
  void waitFor(const std::function<bool(const std::vector<Command>&)>& pred) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return pred(seen_); });
  }
  void waitForCommand(uint8_t code, size_t count = 1) {
    waitFor([&](const std::vector<Command>& seen) {
      size_t n = 0;
      for (const Command& c : seen) n += c.command == code;
      return n >= count;
    });
  }
  uint16_t subscribedPort() const { return asyncPort_; }
  uint32_t subscribedRate() const { return rate_; }
  uint64_t datagramsSent() const { return sent_; }
  Bytes currentBlock() {
    std::lock_guard<std::mutex> g(m_);
    return BlockLocked();
  }

 private:
  Bytes BlockLocked() const {
    std::vector<uint16_t> w(words_.begin(), words_.begin() + (tenLoops_ ? 48 : 28));
    return Block(w);
  }

  void RunCommands() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{commandSocket_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(commandSocket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Command c = loopwire::parse(Bytes(buf, buf + n));
      std::vector<Bytes> replies = Answer(c);
      {
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back(c);
      }
      cv_.notify_all();
      for (const Bytes& r : replies)
        sendto(commandSocket_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<Bytes> Answer(const Command& c) {
    std::vector<Bytes> out;
    Hook hook;
    {
      std::lock_guard<std::mutex> g(m_);
      hook = hook_;
    }
    if (hook && hook(c, out)) return out;
    if (!c.checksumOk) return out;
    if (c.command != 176 && busy_ > 0) {
      --busy_;
      out.push_back(ErrorReply(c, -311));
      return out;
    }
    std::lock_guard<std::mutex> g(m_);
    if (c.loop == 0) {
      switch (c.command) {
        case 176:
          if (c.payload.size() == 8) {
            asyncPort_ = static_cast<uint16_t>(loopwire::word(c.payload, 0));
            rate_ = loopwire::word(c.payload, 4);
          }
          out.push_back(loopwire::reply(c, {}));
          break;
        case 241:
          out.push_back(loopwire::reply(c, connect_));
          break;
        case 244:
          out.push_back(loopwire::reply(c, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
          break;
        case 231:
          out.push_back(loopwire::reply(c, BlockLocked()));
          break;
        default:
          out.push_back(loopwire::reply(c, {}));
          break;
      }
      return out;
    }
    if (c.command == 193) return out;  // echo-off: no board answers it
    if (c.command == 194) {
      auto it = identities_.find(c.loop);
      if (it != identities_.end()) out.push_back(loopwire::reply(c, it->second));
      return out;
    }
    out.push_back(loopwire::reply(c, {}));
    return out;
  }

  void RunStatus() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::microseconds(periodUs_.load()));
      uint16_t port = asyncPort_;
      if (port == 0 || rate_ == 0 || silent_) continue;
      std::vector<Bytes> batch;
      {
        std::lock_guard<std::mutex> g(m_);
        batch.push_back(Datagram(tenLoops_ ? 2 : 1, BlockLocked()));
        batch.insert(batch.end(), extra_.begin(), extra_.end());
        extra_.clear();
      }
      sockaddr_in to = Address("127.0.0.1", port);
      for (const Bytes& d : batch) {
        sendto(statusSocket_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent_;
      }
    }
  }

  int commandSocket_ = -1;
  int statusSocket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> tenLoops_{true};
  std::atomic<int> busy_{0};
  std::atomic<long> periodUs_{2000};
  std::atomic<uint16_t> asyncPort_{0};
  std::atomic<uint32_t> rate_{0};
  std::atomic<uint64_t> sent_{0};

  std::mutex m_;
  std::condition_variable cv_;
  Hook hook_;
  Bytes connect_{0, 3, 2, 7, 1, 0, 9, 0};
  std::map<uint8_t, Bytes> identities_;
  std::vector<uint16_t> words_;
  std::deque<Bytes> extra_;
  std::vector<Command> seen_;
  std::thread commandThread_;
  std::thread statusThread_;
};

}  // namespace fakek22

#endif
