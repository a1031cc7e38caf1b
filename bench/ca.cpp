// Channel Access server layer: monitor events per second to one and to four
// clients for 1000 channels updated at 100 Hz (with the pump thread's CPU
// time), and gets per second from one client. Clients are bare sockets on
// loopback, so that the numbers are the server's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ca/caProto.h"
#include "ca/casdef.h"

using namespace ca;

namespace {

class BenchPV : public casPV {
 public:
  explicit BenchPV(std::string name) : m_name(std::move(name)) {}
  caStatus read(const casCtx&, gdd& proto) override {
    std::lock_guard<std::mutex> g(m_lock);
    gdd* v = proto.isContainer() ? proto.findMember(gddAppType_value) : &proto;
    if (v) v->put(m_value);
    return S_cas_success;
  }
  aitEnum bestExternalType() const override { return aitEnumFloat64; }
  void destroy() override {}
  const char* getName() const override { return m_name.c_str(); }
  void update(double v) {
    gdd g(gddAppType_value, aitEnumFloat64);
    g.put(v);
    aitTimeStamp ts = epicsTime::getCurrent();
    g.setTimeStamp(&ts);
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_value = v;
    }
    postEvent(casEventMask(casEventMask::valueBit), g);
  }

 private:
  std::string m_name;
  std::mutex m_lock;
  double m_value = 0;
};

class BenchServer : public caServer {
 public:
  explicit BenchServer(int n) {
    for (int i = 0; i < n; ++i)
      pvs.push_back(std::make_unique<BenchPV>("bench:" + std::to_string(i)));
  }
  pvExistReturn pvExistTest(const casCtx&, const char* name) override {
    return index(name) >= 0 ? pverExistsHere : pverDoesNotExistHere;
  }
  pvAttachReturn pvAttach(const casCtx&, const char* name) override {
    int i = index(name);
    if (i < 0) return S_casApp_pvNotFound;
    return *pvs[static_cast<size_t>(i)];
  }
  int index(const char* name) const {
    if (std::strncmp(name, "bench:", 6) != 0) return -1;
    int i = std::atoi(name + 6);
    return i >= 0 && i < static_cast<int>(pvs.size()) ? i : -1;
  }
  std::vector<std::unique_ptr<BenchPV>> pvs;
};

uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The server with its pump thread, pumped as the adapter does (one
// non-blocking pass every millisecond) or waiting in the pass for activity.
struct Running {
  explicit Running(int channels, bool waitInPass = false) {
    const std::string port = std::to_string(freePort());
    ::setenv("EPICS_CAS_SERVER_PORT", port.c_str(), 1);
    ::setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    ::setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    ::setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
    server = std::make_unique<BenchServer>(channels);
    pump = std::thread([this, waitInPass] {
      while (run.load()) {
        if (waitInPass) {
          fileDescriptorManager.process(0.05);
        } else {
          fileDescriptorManager.process(0.0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~Running() {
    run = false;
    pump.join();
    server.reset();
  }
  // CPU seconds the pump thread has used so far.
  double pumpCpu() {
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(pump.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0)
      return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  std::unique_ptr<BenchServer> server;
  std::atomic<bool> run{true};
  std::thread pump;
};

class Client {
 public:
  explicit Client(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> out(16, 0);
    put16(&out[6], minorVersion);
    send(out);
  }
  ~Client() { ::close(m_fd); }
  void send(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(m_fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Calls f for each message until f returns false.
  template <class F>
  void read(F f) {
    for (;;) {
      Header h;
      size_t hs;
      while ((hs = decodeHeader(m_buf.data() + m_pos, m_buf.size() - m_pos, h)) &&
             m_buf.size() - m_pos >= hs + h.payloadSize) {
        const uint8_t* payload = m_buf.data() + m_pos + hs;
        m_pos += hs + h.payloadSize;
        if (!f(h, payload)) return;
      }
      m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
      m_pos = 0;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (!f(Header{0xFFFF}, nullptr)) return;  // idle tick
        continue;
      }
      uint8_t buf[262144];
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      m_buf.insert(m_buf.end(), buf, buf + n);
    }
  }
  // Creates channels 0..n-1 and returns their server ids.
  std::vector<uint32_t> create(int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
      std::string name = "bench:" + std::to_string(i);
      std::vector<uint8_t> payload(name.begin(), name.end());
      payload.resize(align8(payload.size() + 1), 0);
      std::vector<uint8_t> m(16, 0);
      put16(&m[0], cmdCreateChan);
      put16(&m[2], static_cast<uint16_t>(payload.size()));
      put32(&m[8], static_cast<uint32_t>(i));
      put32(&m[12], minorVersion);
      out.insert(out.end(), m.begin(), m.end());
      out.insert(out.end(), payload.begin(), payload.end());
    }
    send(out);
    std::vector<uint32_t> sids(static_cast<size_t>(n));
    int got = 0;
    read([&](const Header& h, const uint8_t*) {
      if (h.command == cmdCreateChan) {
        sids[h.p1] = h.p2;
        ++got;
      }
      return got < n;
    });
    return sids;
  }

 private:
  int m_fd = -1;
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;
};

void monitorEvents(benchmark::State& state) {
  const int channels = 1000;
  const int clients = static_cast<int>(state.range(0));
  const double seconds = 3.0;
  for (auto _ : state) {
    Running r(channels);
    const uint16_t port = static_cast<uint16_t>(r.server->tcpPort());
    std::vector<std::unique_ptr<Client>> cs;
    for (int c = 0; c < clients; ++c) {
      cs.push_back(std::make_unique<Client>(port));
      std::vector<uint32_t> sids = cs.back()->create(channels);
      std::vector<uint8_t> out;
      for (int i = 0; i < channels; ++i) {
        std::vector<uint8_t> m(32, 0);
        put16(&m[0], cmdEventAdd);
        put16(&m[2], 16);
        put16(&m[4], 20);  // TIME_DOUBLE
        put16(&m[6], 1);
        put32(&m[8], sids[static_cast<size_t>(i)]);
        put32(&m[12], static_cast<uint32_t>(i));
        put16(&m[16 + 12], 1);
        out.insert(out.end(), m.begin(), m.end());
      }
      cs.back()->send(out);
      int first = 0;
      cs.back()->read([&](const Header& h, const uint8_t*) {
        if (h.command == cmdEventAdd) ++first;
        return first < channels;
      });
    }
    std::atomic<bool> stop{false};
    std::atomic<long> events{0};
    std::vector<std::thread> readers;
    for (auto& c : cs)
      readers.emplace_back([&, cl = c.get()] {
        cl->read([&](const Header& h, const uint8_t*) {
          if (h.command == cmdEventAdd) events.fetch_add(1, std::memory_order_relaxed);
          return !stop.load();
        });
      });
    const double cpu0 = r.pumpCpu();
    const auto t0 = std::chrono::steady_clock::now();
    long posted = 0;
    double value = 0;
    auto next = t0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      value += 1;
      for (auto& pv : r.server->pvs) pv->update(value);
      posted += channels;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = r.pumpCpu() - cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in flight
    stop = true;
    for (auto& t : readers) t.join();
    state.counters["events_per_s"] = static_cast<double>(events.load()) / wall;
    state.counters["posted_per_s"] = static_cast<double>(posted) / wall;
    state.counters["delivered_ratio"] =
        static_cast<double>(events.load()) / static_cast<double>(posted * clients);
    state.counters["pump_cpu_pct"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(monitorEvents)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void getsOneClient(benchmark::State& state) {
  Running r(1, state.range(1) != 0);
  Client c(static_cast<uint16_t>(r.server->tcpPort()));
  const uint32_t sid = c.create(1)[0];
  const int outstanding = static_cast<int>(state.range(0));
  std::vector<uint8_t> req;
  for (int i = 0; i < outstanding; ++i) {
    std::vector<uint8_t> m(16, 0);
    put16(&m[0], cmdReadNotify);
    put16(&m[4], 6);
    put16(&m[6], 1);
    put32(&m[8], sid);
    put32(&m[12], static_cast<uint32_t>(i));
    req.insert(req.end(), m.begin(), m.end());
  }
  for (auto _ : state) {
    c.send(req);
    int got = 0;
    c.read([&](const Header& h, const uint8_t*) {
      if (h.command == cmdReadNotify) ++got;
      return got < outstanding;
    });
  }
  state.SetItemsProcessed(state.iterations() * outstanding);
}
// One get at a time (round trips) and 64 in flight; pumped every 1 ms (0) or
// waiting for activity inside the pass (1).
BENCHMARK(getsOneClient)
    ->ArgNames({"in_flight", "wait_in_pass"})
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->UseRealTime();

}  // namespace
