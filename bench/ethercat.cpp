// The EtherCAT master's 1 ms process-data cycle over a veth pair, against
// the tests' fake slave in a network namespace of its own: the achieved
// period, its jitter and the frame round trip, beside a raw libpcap send
// and receive of the same logical read/write frame on the same pair.
// Needs network namespaces (root); skipped otherwise.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeEtherCatSlave.h"
#include "NetNamespace.h"
#include "core/active_object.h"
#include "instruments/ethercat/ecframe.h"
#include "instruments/ethercat/ecmaster.h"

using namespace interpreter_X5;
typedef std::chrono::steady_clock steady;

namespace {

// The pair and the slave, made once.
struct Pair {
  VethPair veth{"10.49.1."};
  std::unique_ptr<testsupport::FakeEtherCatSlave> slave;
  bool ok = false;
  Pair() {
    if (!veth.ok) return;
    slave = std::make_unique<testsupport::FakeEtherCatSlave>(
        veth.right, "vr", testsupport::FakeEtherCatSlave::Options{});
    ok = slave->ok();
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

// The master with the slave in OPERATIONAL, opened on first use.
struct Master {
  uint8_t ioMap[ecat::IOMAP_SIZE] = {};
  bool ok = false;
  int expected = 0;
  Master() {
    if (!pair().ok) return;
    pair().veth.left.within([&] { ok = ecat::ec_init("vl") > 0; });
    if (!ok || ecat::ec_config_init(false) < 1) {
      ok = false;
      return;
    }
    ecat::ec_config_map(ioMap);
    ecat::ec_statecheck(0, ecat::STATE_SAFE_OP, 2000000);
    expected = 2 * ecat::ec_group[0].outputsWkc + ecat::ec_group[0].inputsWkc;
    ecat::ec_slave[0].state = ecat::STATE_OPERATIONAL;
    ecat::ec_writestate(0);
    ok = ecat::ec_statecheck(0, ecat::STATE_OPERATIONAL, 2000000) == ecat::STATE_OPERATIONAL;
  }
  ~Master() {
    ecat::ec_slave[0].state = ecat::STATE_INIT;
    ecat::ec_writestate(0);
    ecat::ec_close();
  }
};

Master& master() {
  static Master m;
  return m;
}

// A second, plain libpcap handle on the master's end.
struct RawLink {
  pcap_t* p = nullptr;
  std::vector<uint8_t> frame;
  RawLink() {
    pair().veth.left.within([&] {
      char error[PCAP_ERRBUF_SIZE];
      p = pcap_create("vl", error);
      if (p == nullptr) return;
      bpf_program filter;
      if (pcap_set_immediate_mode(p, 1) != 0 || pcap_activate(p) != 0 ||
          pcap_setdirection(p, PCAP_D_IN) != 0 ||
          pcap_compile(p, &filter, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) != 0) {
        pcap_close(p);
        p = nullptr;
        return;
      }
      pcap_setfilter(p, &filter);
      pcap_freecode(&filter);
      pcap_setnonblock(p, 1, error);
    });
    // What the master sends each cycle: one logical read/write of the image.
    ecat::frameBuilder b;
    const uint8_t image[3] = {0xFF, 0, 0};
    b.add(ecat::LRW, 0xEE, 0, image, 3);
    frame = b.finish();
  }
  ~RawLink() {
    if (p) pcap_close(p);
  }
  // Sends the frame and waits for one back: false after timeoutMs.
  bool exchange(int timeoutMs) {
    if (pcap_sendpacket(p, frame.data(), static_cast<int>(frame.size())) != 0) return false;
    const auto end = steady::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fd{pcap_get_selectable_fd(p), POLLIN, 0};
    for (;;) {
      pcap_pkthdr* h;
      const u_char* bytes;
      if (pcap_next_ex(p, &h, &bytes) == 1) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
      if (left.count() <= 0) return false;
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }
};

bool masterExchange() {
  ecat::ec_send_processdata();
  return ecat::ec_receive_processdata(2000) == master().expected;
}

// Runs exchange every 1 ms (counted from the end of the previous run, as
// the bus test schedules it) on a one-thread worker, for cycles runs.
void cycle(benchmark::State& state, const std::function<bool()>& exchange) {
  const int cycles = 1000;
  for (auto _ : state) {
    std::mutex m;
    std::vector<double> starts, trips;
    int missed = 0;
    std::atomic<bool> done{false};
    {
      vantor::active_object worker(1);
      worker.schedule(
          [&] {
            std::lock_guard<std::mutex> guard(m);
            if (done) return;
            const auto t0 = steady::now();
            const bool ok = exchange();
            const auto t1 = steady::now();
            starts.push_back(
                std::chrono::duration<double, std::micro>(t0.time_since_epoch()).count());
            trips.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            if (!ok) ++missed;
            if (static_cast<int>(starts.size()) >= cycles) done = true;
          },
          std::chrono::milliseconds(1));
      worker.start();
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      worker.stop();
    }
    std::vector<double> periods;
    for (size_t i = 1; i < starts.size(); ++i) periods.push_back(starts[i] - starts[i - 1]);
    double mean = 0, sd = 0, worst = 0;
    for (double p : periods) mean += p;
    mean /= periods.size();
    for (double p : periods) {
      sd += (p - mean) * (p - mean);
      worst = std::max(worst, p);
    }
    sd = std::sqrt(sd / periods.size());
    std::sort(trips.begin(), trips.end());
    double tripMean = 0;
    for (double t : trips) tripMean += t;
    tripMean /= trips.size();
    state.counters["period_us"] = mean;
    state.counters["jitter_sd_us"] = sd;
    state.counters["period_max_us"] = worst;
    state.counters["rtt_mean_us"] = tripMean;
    state.counters["rtt_p99_us"] = trips[trips.size() * 99 / 100];
    state.counters["missed"] = missed;
  }
}

// Registered first: its replies reach the master's handle too, which
// drops them unread before its own first exchange.
void BM_RawPcapRoundTrip(benchmark::State& state) {
  if (!pair().ok) return state.SkipWithError(NetNamespace::unavailable().c_str());
  RawLink raw;
  if (raw.p == nullptr) return state.SkipWithError("libpcap could not open the veth end");
  int missed = 0;
  for (auto _ : state)
    if (!raw.exchange(20)) ++missed;
  state.counters["missed"] = missed;
}
BENCHMARK(BM_RawPcapRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawPcapCycle1ms(benchmark::State& state) {
  if (!pair().ok) return state.SkipWithError(NetNamespace::unavailable().c_str());
  RawLink raw;
  if (raw.p == nullptr) return state.SkipWithError("libpcap could not open the veth end");
  cycle(state, [&] { return raw.exchange(2); });
}
BENCHMARK(BM_RawPcapCycle1ms)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MasterRoundTrip(benchmark::State& state) {
  if (!master().ok) return state.SkipWithError("no bus: namespaces unavailable or no slave");
  int missed = 0;
  for (auto _ : state)
    if (!masterExchange()) ++missed;
  state.counters["missed"] = missed;
}
BENCHMARK(BM_MasterRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MasterCycle1ms(benchmark::State& state) {
  if (!master().ok) return state.SkipWithError("no bus: namespaces unavailable or no slave");
  cycle(state, masterExchange);
}
BENCHMARK(BM_MasterCycle1ms)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
