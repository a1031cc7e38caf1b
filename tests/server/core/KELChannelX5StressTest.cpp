// Concurrent updates, client writes, reads and handler registration on one
// channel; meant to run under ThreadSanitizer as well.
#include "core/PropertyChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace kelchannelx5stresstest_cpp {

using VantorDDS::PropertyValue;
typedef KELChannelX5<PropertyValue> Channel;

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 1000;

int tag(int thread, int seq) { return thread * 1000000 + seq; }

// Notifications of one list never overlap, so these handlers need no lock of
// their own; the test reads them after joining.
struct OrderChecker {
  long count = 0;
  long outOfOrder = 0;
  std::map<int, int> last;
  void see(int value) {
    ++count;
    int thread = value / 1000000, seq = value % 1000000;
    auto it = last.find(thread);
    if (it != last.end() && seq <= it->second) ++outOfOrder;
    last[thread] = seq;
  }
};

struct Client : KELClientHandler<Channel>, OrderChecker {
  void clientUpdate(Channel& c) override { see(c.value().intValue()); }
};

struct Service : KELServiceHandler<Channel>, OrderChecker {
  void serviceSet(Channel& c) override { see(c.setPoint().intValue()); }
};

}  // namespace

TEST(KELChannelX5Stress, EveryUpdateAndWriteIsToldOnceAndInOrder) {
  Channel ch("stress", KEL_ChannelVariant, KEL_ChannelOut);
  Client c1, c2;
  Service s;
  ch.addClientHandler(&c1);
  ch.addClientHandler(&c2);
  ch.addServiceHandler(&s);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PropertyValue v;
        v.intValue(tag(t, i));
        ch.update(v);
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PropertyValue v;
        v.intValue(tag(t, i));
        ch.setValue(v);
      }
    });
  }
  // The source's side fields change while clients read them.
  std::thread side([&] {
    for (int i = 0; !done; ++i) {
      ch.error(i % 2 == 0);
      ch.errorDescription(i % 2 == 0 ? "Error: HARDWARE" : "");
      ch.unitString(i % 3 == 0 ? "nA" : "uA");
      ch.attributeMap({{"n", std::to_string(i)}});
      timespec t{};
      t.tv_sec = i;
      ch.update(t);
      ch.processSimulatedError();
    }
  });
  std::thread reader([&] {
    long reads = 0;
    while (!done) {
      PropertyValue v = ch.value();
      PropertyValue sp = ch.setPoint();
      std::string text = ch.errorDescription() + ch.unitString();
      std::string a;
      ch.attribute("n", a);
      (void)ch.timestamp();
      (void)ch.error();
      reads += v._d() + sp._d() + static_cast<long>(text.size());
    }
    EXPECT_GE(reads, 0);
  });
  std::thread registrar([&] {
    Client extra;
    while (!done) {
      ch.addClientHandler(&extra);
      ch.removeClientHandler(&extra);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  side.join();
  reader.join();
  registrar.join();

  for (const OrderChecker* h : {static_cast<OrderChecker*>(&c1), static_cast<OrderChecker*>(&c2),
                                static_cast<OrderChecker*>(&s)}) {
    EXPECT_EQ(h->count, kThreads * kPerThread);
    EXPECT_EQ(h->outOfOrder, 0);
  }
}

// Every write is echoed as an update by its service handler, and a client
// handler writes back now and then: both lists are entered in both orders by
// several threads. Nothing may hang and no client notification may be lost.
TEST(KELChannelX5Stress, EchoesAndClientWritesNeitherHangNorLoseUpdates) {
  Channel ch("echo", KEL_ChannelVariant, KEL_ChannelOut);
  struct Echo : KELServiceHandler<Channel> {
    long sets = 0;
    void serviceSet(Channel& c) override {
      ++sets;
      c.update(c.setPoint());
    }
  } echo;
  struct WritingClient : KELClientHandler<Channel> {
    long updates = 0;
    void clientUpdate(Channel& c) override {
      if (++updates % 8 == 0) {
        PropertyValue v;
        v.intValue(-1);
        c.setValue(v);
      }
    }
  } client;
  ch.addServiceHandler(&echo);
  ch.addClientHandler(&client);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PropertyValue v;
        v.intValue(tag(t, i));
        ch.update(v);
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PropertyValue v;
        v.intValue(tag(t, i));
        ch.setValue(v);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(echo.sets, kThreads * kPerThread);
  EXPECT_EQ(client.updates, kThreads * kPerThread + echo.sets);
}

}  // namespace kelchannelx5stresstest_cpp
