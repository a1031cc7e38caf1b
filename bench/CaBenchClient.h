// Shared by the Channel Access benchmarks: a loopback-only server environment
// and a bare-socket client, so that the numbers are the server's.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEnv.h"
#include "RawCaClient.h"
#include "communication/ca/caProto.h"

namespace cabench {

// A server made after this listens on a free port of 127.0.0.1 and beacons
// there only; returns the port. The settings hold until the next call.
inline uint16_t serveOnLoopback() {
  static std::unique_ptr<testsupport::LoopbackEnv> env;
  env.reset();
  env = std::make_unique<testsupport::LoopbackEnv>();
  return env->port();
}

class Client : public testkit::RawCaClient {
 public:
  explicit Client(uint16_t port) : RawCaClient(port) {
    std::vector<uint8_t> out(16, 0);
    ca::put16(&out[6], ca::minorVersion);
    send(out);
  }

  // Calls f for each message (and with command 0xFFFF when idle) until f
  // returns false.
  template <class F>
  void read(F f) {
    testkit::CaMessage m;
    for (;;) {
      if (next(m, 0.2)) {
        if (!f(m.h, m.payload.data())) return;
      } else if (closed() || !f(ca::Header{0xFFFF}, nullptr)) {
        return;
      }
    }
  }
  // Creates channels prefix0..prefix<n-1> and returns their server ids.
  std::vector<uint32_t> create(const std::string& prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return create(names);
  }
  // Creates the named channels and returns their server ids.
  std::vector<uint32_t> create(const std::vector<std::string>& names) {
    const int n = static_cast<int>(names.size());
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
      const std::string& name = names[static_cast<size_t>(i)];
      std::vector<uint8_t> payload(name.begin(), name.end());
      payload.resize(ca::align8(payload.size() + 1), 0);
      std::vector<uint8_t> m(16, 0);
      ca::put16(&m[0], ca::cmdCreateChan);
      ca::put16(&m[2], static_cast<uint16_t>(payload.size()));
      ca::put32(&m[8], static_cast<uint32_t>(i));
      ca::put32(&m[12], ca::minorVersion);
      out.insert(out.end(), m.begin(), m.end());
      out.insert(out.end(), payload.begin(), payload.end());
    }
    send(out);
    std::vector<uint32_t> sids(static_cast<size_t>(n));
    int got = 0;
    read([&](const ca::Header& h, const uint8_t*) {
      if (h.command == ca::cmdCreateChan && h.p1 < sids.size()) {
        sids[h.p1] = h.p2;
        ++got;
      }
      return got < n;
    });
    return sids;
  }
  // Subscribes TIME_DOUBLE values of every channel and takes the first events.
  void subscribe(const std::vector<uint32_t>& sids) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < sids.size(); ++i) {
      std::vector<uint8_t> m(32, 0);
      ca::put16(&m[0], ca::cmdEventAdd);
      ca::put16(&m[2], 16);
      ca::put16(&m[4], 20);  // TIME_DOUBLE
      ca::put16(&m[6], 1);
      ca::put32(&m[8], sids[i]);
      ca::put32(&m[12], static_cast<uint32_t>(i));
      ca::put16(&m[16 + 12], 1);
      out.insert(out.end(), m.begin(), m.end());
    }
    send(out);
    size_t first = 0;
    read([&](const ca::Header& h, const uint8_t*) {
      if (h.command == ca::cmdEventAdd) ++first;
      return first < sids.size();
    });
  }
  // READ_NOTIFY requests of one channel with ids 0..n-1.
  static std::vector<uint8_t> reads(uint32_t sid, uint16_t type, int n) {
    std::vector<uint8_t> req;
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> m(16, 0);
      ca::put16(&m[0], ca::cmdReadNotify);
      ca::put16(&m[4], type);
      ca::put16(&m[6], 1);
      ca::put32(&m[8], sid);
      ca::put32(&m[12], static_cast<uint32_t>(i));
      req.insert(req.end(), m.begin(), m.end());
    }
    return req;
  }
  // Sends the requests and waits for as many READ_NOTIFY answers.
  void readAll(const std::vector<uint8_t>& req, int n) {
    send(req);
    int got = 0;
    read([&](const ca::Header& h, const uint8_t*) {
      if (h.command == ca::cmdReadNotify) ++got;
      return got < n;
    });
  }
};

// CPU seconds a thread has used so far.
inline double threadCpu(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Clients subscribed to channels prefix0..prefix(n-1), each read on a thread
// of its own that counts the monitor events it receives.
class MonitorReaders {
 public:
  MonitorReaders(uint16_t port, const std::string& prefix, int channels, int clients)
      : MonitorReaders(port, names(prefix, channels), clients) {}
  MonitorReaders(uint16_t port, const std::vector<std::string>& channels, int clients) {
    for (int c = 0; c < clients; ++c) {
      m_clients.push_back(std::make_unique<Client>(port));
      m_clients.back()->subscribe(m_clients.back()->create(channels));
    }
    for (auto& c : m_clients)
      m_threads.emplace_back([this, cl = c.get()] {
        cl->read([this](const ca::Header& h, const uint8_t*) {
          if (h.command == ca::cmdEventAdd) m_events.fetch_add(1, std::memory_order_relaxed);
          return !m_stop.load();
        });
      });
  }
  ~MonitorReaders() { stop(); }

  void stop() {
    m_stop = true;
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }
  long events() const { return m_events.load(); }
  // CPU seconds the reader threads have used, to leave out of the server's.
  double cpu() {
    double sum = 0;
    for (auto& t : m_threads) sum += threadCpu(t.native_handle());
    return sum;
  }

 private:
  static std::vector<std::string> names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  std::vector<std::unique_ptr<Client>> m_clients;
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_events{0};
};

}  // namespace cabench
