// EPICS IDevice: monitor events per second to one and to four clients for
// 1000 channels updated at 100 Hz, with the server's CPU time (everything of
// the process but the clients' reader threads: channel updates, the notify
// worker and the pump), and gets per second from one client. Clients are bare
// sockets on loopback, so that the numbers are the server's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca/caProto.h"
#include "engineX5.h"
#include "epics/epicscas.h"
#include "epics/epicspv.h"
#include "interpreterdevice.h"
#include "interpreterlog.h"

using namespace ca;
using namespace interpreter_X5;

namespace {

constexpr int kChannels = 1000;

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

double cpuOf(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double processCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return cpuOf(t);
}

double threadCpu(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return cpuOf(ts);
}

// An engine of analog channels "ch0".. in memory blocks, not started (the
// benchmark updates the channels itself), and the EPICS server over them.
struct Served {
  explicit Served(int channels, uint32_t bMax = 10) {
    INTERPRETER_LOG_CONFIG(0, "bench.log");
    const std::string port = std::to_string(freePort());
    ::setenv("EPICS_CAS_SERVER_PORT", port.c_str(), 1);
    ::setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    ::setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    ::setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
    dir = std::filesystem::temp_directory_path() / ("ostro-bench-epics-" + port);
    std::filesystem::create_directories(dir);
    std::ofstream xml(dir / "system.xml");
    xml << "<system type=\"simulation\"><interpreter><devices>";
    const int perBlock = 500;
    for (int b = 0; b * perBlock < channels; ++b) {
      xml << "<memblock name=\"mb" << b << "\" type=\"memblock\" size=\"" << perBlock
          << "\"><channels>";
      for (int i = b * perBlock; i < std::min(channels, (b + 1) * perBlock); ++i)
        xml << "<channel name=\"ch" << i << "\" wire=\"analog_in_" << (i - b * perBlock + 1)
            << "\"/>";
      xml << "</channels></memblock>";
    }
    xml << "</devices></interpreter></system>";
    xml.close();
    interpreterdevice::ideviceActive(true);
    engine = engineX5::initialize(dir / "system.xml", nullptr);
    for (int i = 0; i < channels; ++i) updated.push_back(engine->channel("ch" + std::to_string(i)));
    cas = std::make_shared<epicscas>("cas", 0, bMax, false);
    cas->initialize();
    cas->start();
  }
  ~Served() {
    cas->stop();
    cas.reset();
    engine.reset();
    engineX5::release();
    interpreterdevice::ideviceMap(idevicemap());
    std::filesystem::remove_all(dir);
  }
  uint16_t port() const { return static_cast<uint16_t>(cas->tcpPort()); }

  std::filesystem::path dir;
  std::shared_ptr<engineX5> engine;
  std::shared_ptr<epicscas> cas;
  std::vector<channels::channelPtr> updated;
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
  // Calls f for each message (and with command 0xFFFF when idle) until f
  // returns false.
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
        if (!f(Header{0xFFFF}, nullptr)) return;
        continue;
      }
      uint8_t buf[262144];
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      m_buf.insert(m_buf.end(), buf, buf + n);
    }
  }
  std::vector<uint32_t> create(int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
      const std::string name = "ch" + std::to_string(i);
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
      if (h.command == cmdCreateChan && h.p1 < sids.size()) {
        sids[h.p1] = h.p2;
        ++got;
      }
      return got < n;
    });
    return sids;
  }
  void subscribe(const std::vector<uint32_t>& sids) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < sids.size(); ++i) {
      std::vector<uint8_t> m(32, 0);
      put16(&m[0], cmdEventAdd);
      put16(&m[2], 16);
      put16(&m[4], 20);  // TIME_DOUBLE
      put16(&m[6], 1);
      put32(&m[8], sids[i]);
      put32(&m[12], static_cast<uint32_t>(i));
      put16(&m[16 + 12], 1);
      out.insert(out.end(), m.begin(), m.end());
    }
    send(out);
    size_t first = 0;
    read([&](const Header& h, const uint8_t*) {
      if (h.command == cmdEventAdd) ++first;
      return first < sids.size();
    });
  }

 private:
  int m_fd = -1;
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;
};

void monitorEvents(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const uint32_t bMax = static_cast<uint32_t>(state.range(1));
  const double seconds = 3.0;
  for (auto _ : state) {
    Served s(kChannels, bMax);
    std::vector<std::unique_ptr<Client>> cs;
    for (int c = 0; c < clients; ++c) {
      cs.push_back(std::make_unique<Client>(s.port()));
      cs.back()->subscribe(cs.back()->create(kChannels));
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
    auto readersCpu = [&] {
      double sum = 0;
      for (auto& t : readers) sum += threadCpu(t);
      return sum;
    };
    const double cpu0 = processCpu() - readersCpu();
    const auto t0 = std::chrono::steady_clock::now();
    long updates = 0;
    float value = 0;
    auto next = t0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      value += 1;
      for (auto& c : s.updated) c->update(value);
      updates += kChannels;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpu() - readersCpu() - cpu0;
    state.counters["notify_jobs_queued"] = static_cast<double>(epicspv::notifyJobsPending());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in flight
    stop = true;
    for (auto& t : readers) t.join();
    state.counters["events_per_s"] = static_cast<double>(events.load()) / wall;
    state.counters["updates_per_s"] = static_cast<double>(updates) / wall;
    state.counters["delivered_ratio"] =
        static_cast<double>(events.load()) / static_cast<double>(updates * clients);
    state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
  }
}
// bMax 10 is the default: at most that many events outstanding per 1 ms pump
// pass, so the rest coalesce in the PVs' queues (aMax 0 keeps the newest).
BENCHMARK(monitorEvents)
    ->ArgNames({"clients", "bMax"})
    ->ArgsProduct({{1, 4}, {10, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void getsOneClient(benchmark::State& state) {
  Served s(1);
  Client c(s.port());
  const uint32_t sid = c.create(1)[0];
  s.updated[0]->update(1.5f);
  const int outstanding = static_cast<int>(state.range(0));
  std::vector<uint8_t> req;
  for (int i = 0; i < outstanding; ++i) {
    std::vector<uint8_t> m(16, 0);
    put16(&m[0], cmdReadNotify);
    put16(&m[4], 20);  // TIME_DOUBLE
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
// One get at a time (a round trip each, paced by the 1 ms pump) and 64 in flight.
BENCHMARK(getsOneClient)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
