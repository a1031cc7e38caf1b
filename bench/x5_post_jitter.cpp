// Post jitter of the device-resident server: a device runs as this device
// with its fake real-time process, one libtirpc host (decoding only) is on
// its update list with one record subscribed at the period under test, and
// the record's collection is stamped each time a post takes it. Each
// iteration is one post interval (manual time); the counters give how far
// the intervals stray from the subscribed period:
//   jitter_p50_ms, jitter_p99_ms, jitter_max_ms  |interval - period|
//   late_ms                                      mean (interval - period)
// The anchor: posts every period, with at most 1 ms of jitter.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "TirpcHosts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr KEL_DataTypes kStamped = KEL_DataULong;

// This device, without its network service; every collection of the
// stamped record is timed.
class StampingDevice : public KELDeviceX5 {
 public:
  StampingDevice() : KELDeviceX5("127.0.0.1", "jitter", KEL_K71, 2, nullptr, nullptr) {
    setThisDevice(true);
  }
  ~StampingDevice() override { Shutdown(); }
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }

  KEL_Error dataByType(DeviceData* data, unsigned* size) override {
    if (data->type != kStamped) return KELDeviceX5::dataByType(data, size);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_stamps.push_back(Clock::now());
    }
    m_cond.notify_all();
    data->value.ulong = 1;
    *size = 4;
    return None;
  }
  KEL_Error returnDataByType(DeviceData* data) override {
    return data->type == kStamped ? None : KELDeviceX5::returnDataByType(data);
  }

  // Waits for stamp number n (from 0); false after a generous bound.
  bool WaitFor(size_t n, Clock::time_point* stamp) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_stamps.size() > n; }))
      return false;
    *stamp = m_stamps[n];
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Clock::time_point> m_stamps;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void BM_PostJitter(benchmark::State& state) {
  const int32_t period = static_cast<int32_t>(state.range(0));
  uint16_t port = 0;
  if (!hosts_start(1, &port)) {
    state.SkipWithError("the libtirpc host did not start");
    return;
  }
  hosts_set_decode_only(1);
  {
    StampingDevice device;
    if (!device.StartUp()) state.SkipWithError("the device did not start");
    IPConfiguration host;
    host.address = htonl(INADDR_LOOPBACK);
    host.netmask = htonl(0xFFFFFF00u);
    host.port = htons(port) | (5000u << 16);
    std::snprintf(host.name, sizeof host.name, "bench");
    DataUpdateSubscription wanted{kStamped, static_cast<UpdateRates>(period)};
    DeviceSubscription entry;
    entry.id = device.deviceID();
    entry.subscriptionCount = 1;
    entry.subscriptions = &wanted;
    UpdateSubscriptionList list;
    list.count = 1;
    list.devices = &entry;
    KEL_Return result;
    if (!device.AddHostToUpdateList(host, list, &result))
      state.SkipWithError("the host could not be added");

    std::vector<double> deviations;
    size_t n = 0;
    Clock::time_point previous;
    // The first post (a host was added) starts the clock.
    if (!device.WaitFor(n++, &previous)) state.SkipWithError("no post");
    for (auto _ : state) {
      Clock::time_point stamp;
      if (!device.WaitFor(n++, &stamp)) {
        state.SkipWithError("the posts stopped");
        break;
      }
      const double interval = std::chrono::duration<double>(stamp - previous).count();
      previous = stamp;
      state.SetIterationTime(interval);
      deviations.push_back(interval * 1000 - period);
    }
    std::vector<double> absolute;
    double sum = 0;
    for (double d : deviations) {
      absolute.push_back(std::fabs(d));
      sum += d;
    }
    state.counters["jitter_p50_ms"] = Percentile(absolute, 0.5);
    state.counters["jitter_p99_ms"] = Percentile(absolute, 0.99);
    state.counters["jitter_max_ms"] = Percentile(absolute, 1.0);
    state.counters["late_ms"] = deviations.empty() ? 0 : sum / deviations.size();
    device.RemoveHostFromUpdateList(host, &result);
  }
  hosts_set_decode_only(0);
  hosts_stop();
}
BENCHMARK(BM_PostJitter)->Arg(1)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostJitter)->Arg(10)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostJitter)->Arg(100)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
