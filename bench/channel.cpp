// Channel throughput: updates through `update` to 1, 4 and 16 client handlers,
// updates and client writes from 1 to 8 threads, and copies of the largest
// sequence kinds of PropertyValue.
#include "core/PropertyChannel.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

using VantorDDS::PropertyValue;
typedef KELChannelX5<PropertyValue> Channel;

namespace {

// Does next to nothing per call, so the time measured is the channel's own dispatch.
struct CountingClient : KELClientHandler<Channel> {
  long seen = 0;
  void clientUpdate(Channel& c) override { ++seen; }
};

struct CountingService : KELServiceHandler<Channel> {
  long seen = 0;
  void serviceSet(Channel& c) override { ++seen; }
};

void BM_UpdateToHandlers(benchmark::State& state) {
  Channel ch("bench", KEL_ChannelAnalog, KEL_ChannelIn);
  // Sized once, before registration: the channel is given the elements' addresses, and a vector
  // that grew later would move them.
  std::vector<CountingClient> clients(static_cast<size_t>(state.range(0)));
  for (auto& c : clients) ch.addClientHandler(&c);
  PropertyValue v;
  v.floatValue(1.5f);
  for (auto _ : state) ch.update(v);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateToHandlers)->Arg(1)->Arg(4)->Arg(16);

// One channel shared by all benchmark threads, with 4 client handlers and one
// service handler.
struct Shared {
  // The body runs after all members are built, so the handlers exist when registered although they
  // are declared after ch.
  Shared() : ch("shared", KEL_ChannelAnalog, KEL_ChannelOut) {
    for (auto& c : clients) ch.addClientHandler(&c);
    ch.addServiceHandler(&service);
  }
  Channel ch;
  CountingClient clients[4];
  CountingService service;
};
// The benchmark threads may arrive here together; a local static is built by one of them while the
// others wait. Both threaded benchmarks use the same object.
Shared& shared() {
  static Shared s;
  return s;
}

// Each thread sends its own index, so with four threads the channel is given 0, 1, 2 and 3 in
// mixed order.
void BM_UpdateFromThreads(benchmark::State& state) {
  Channel& ch = shared().ch;
  PropertyValue v;
  v.floatValue(static_cast<float>(state.thread_index()));
  for (auto _ : state) ch.update(v);
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4 and 8 threads. Wall time is used so that waiting for one another counts
// against the rate.
BENCHMARK(BM_UpdateFromThreads)->ThreadRange(1, 8)->UseRealTime();

void BM_ClientWriteFromThreads(benchmark::State& state) {
  Channel& ch = shared().ch;
  float x = static_cast<float>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(ch.setFloatValue(x));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientWriteFromThreads)->ThreadRange(1, 8)->UseRealTime();

// Fills the source once, untimed; each pass then times one copy construction and the destruction
// at the end of the scope. An item is a whole value, not an element.
template <typename Fill>
void copies(benchmark::State& state, Fill fill) {
  PropertyValue source;
  fill(source);
  for (auto _ : state) {
    PropertyValue copy(source);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CopyFloatSeq4096(benchmark::State& state) {
  copies(state, [](PropertyValue& v) {
    v.floatValueSeq(VantorDDS::FloatSeq(std::vector<float>(4096, 1.f)));
  });
}
void BM_CopyDoubleSeq1024(benchmark::State& state) {
  copies(state, [](PropertyValue& v) {
    v.doubleValueSeq(VantorDDS::DoubleSeq(std::vector<double>(1024, 1.0)));
  });
}
void BM_CopyLongSeq1024(benchmark::State& state) {
  copies(state, [](PropertyValue& v) {
    v.longValueSeq(VantorDDS::LongSeq(std::vector<int32_t>(1024, 1)));
  });
}
void BM_CopyStringSeq1024(benchmark::State& state) {
  copies(state, [](PropertyValue& v) {
    // At 20 characters the text exceeds what libstdc++ stores inside a std::string, so copying
    // such a string also allocates.
    v.stringValueSeq(VantorDDS::StringSeq(std::vector<std::string>(1024, "a channel value text")));
  });
}
// The elements are PropertyValues themselves, so the copy nests one level deep.
void BM_CopyPropValueSeq1024(benchmark::State& state) {
  copies(state, [](PropertyValue& v) {
    PropertyValue f;
    f.floatValue(1.f);
    v.propValueSeq(VantorDDS::PropertyValueSeq(std::vector<PropertyValue>(1024, f)));
  });
}
BENCHMARK(BM_CopyFloatSeq4096);
BENCHMARK(BM_CopyDoubleSeq1024);
BENCHMARK(BM_CopyLongSeq1024);
BENCHMARK(BM_CopyStringSeq1024);
BENCHMARK(BM_CopyPropValueSeq1024);

}  // namespace
