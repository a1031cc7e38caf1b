// The EPICS IDevice and its process variables inside this process, over an
// engine loaded from a small description: configuration, the sample pool and
// queue, back-pressure, the change filter, time stamps, and what real clients
// see of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RawCaClient.h"
#include "ServerProcess.h"
#include "EpicsTestSupport.h"
#include "communication/ca/casCircuit.h"
#include "communication/ca/epicsTime.h"
#include "core/engineX5.h"
#include "instruments/epics/epicscas.h"
#include "instruments/epics/epicspv.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "KELWriteVerdict.h"

namespace epicspvtest_cpp {

namespace {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using namespace epicstest;

const char* const kLongName = "a_channel_name_of_forty_five_characters_12345";

const char* const kConfig = R"(<system type="simulation"><interpreter><devices>
  <memblock name="mb" type="memblock" size="2"><channels>
    <channel name="a" wire="analog_out_1"/>
    <channel name="a5" wire="analog_out_2" aMax="5"/>
    <channel name="i" wire="int_out_1"/>
    <channel name="d" wire="digital_out_1"/>
    <channel name="s" wire="string_out_1"/>
    <channel name="v" wire="variant_out_1"/>
    <channel name="ostro_reset" wire="digital_out_2"/>
    <channel name="a_channel_name_of_forty_five_characters_12345" wire="int_out_2"/>
  </channels></memblock>
</devices></interpreter></system>)";

// Log lines, collected from the log's engine hook.
std::mutex s_logMutex;
std::vector<std::string> s_log;

void collect(const std::string& line) {
  std::lock_guard<std::mutex> guard(s_logMutex);
  s_log.push_back(line);
}

size_t logged(const std::string& text) {
  std::lock_guard<std::mutex> guard(s_logMutex);
  size_t n = 0;
  for (const std::string& line : s_log) n += line.find(text) != std::string::npos;
  return n;
}

class EpicsPvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = enginetest::makeTempDir();
    m_env = std::make_unique<LoopbackEnv>();
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    reset();
    const fs::path path = m_dir / "system.xml";
    std::ofstream(path) << kConfig;
    m_engine = engineX5::initialize(path, nullptr);
    ASSERT_TRUE(m_engine);
    // A variant of a fixed size, as some wires make them.
    auto v8 = std::make_shared<channels::channel>("v8", KEL_ChannelVariant, KEL_ChannelOut);
    v8->arraySize(8);
    m_engine->channelMap()["v8"] = v8;
    {
      std::lock_guard<std::mutex> guard(s_logMutex);
      s_log.clear();
    }
    setEngineLogHook(&collect);
  }

  void TearDown() override {
    // The server goes first, so the clients see their circuits close.
    if (m_cas) m_cas->stop();
    m_cas.reset();
    m_clients.clear();
    m_engine.reset();
    reset();
    m_env.reset();
    fs::remove_all(m_dir);
  }

  static void reset() { testsupport::resetEngineState(); }

  epicscas& serve(uint32_t aMax, uint32_t bMax, bool monitorOnlyChange, bool start = true) {
    m_cas = std::make_shared<epicscas>("cas", aMax, bMax, monitorOnlyChange);
    EXPECT_TRUE(m_cas->initialize());
    if (start) {
      EXPECT_TRUE(m_cas->start());
    }
    return *m_cas;
  }

  channels::channelPtr channel(const std::string& name) { return m_engine->channel(name); }
  epicspv& pv(const std::string& name) { return *m_cas->pv(name); }

  PyClient& client(size_t i = 0) {
    while (m_clients.size() <= i)
      m_clients.push_back(std::make_unique<PyClient>(m_env->port(), m_env->repeater()));
    return *m_clients[i];
  }

  std::vector<std::string> events(const std::string& name, size_t n, size_t i = 0) {
    return eventValues(client(i).call("events " + name + " " + std::to_string(n)));
  }

  // Waits until a read of "value" answers v.
  bool posted(const std::string& name, double v) {
    return eventually([&] {
      aitFloat64 got = 0;
      pv(name).currentValue().getElement(0, got);
      return got == v;
    });
  }

  fs::path m_dir;
  std::unique_ptr<LoopbackEnv> m_env;
  std::shared_ptr<engineX5> m_engine;
  std::shared_ptr<epicscas> m_cas;
  std::vector<std::unique_ptr<PyClient>> m_clients;
};

TEST_F(EpicsPvTest, EveryChannelGetsAPvShapedByItsType) {
  epicscas& cas = serve(0, 10, false);
  EXPECT_TRUE(logged("***EPICS ENVIRONMENT 2_6_7 ENABLED***"));
  for (const auto& entry : m_engine->channelMap()) EXPECT_TRUE(cas.pv(entry.first)) << entry.first;
  ASSERT_TRUE(cas.pv("enginelog"));

  struct Case {
    const char* name;
    aitEnum type;
    unsigned dimension;
    aitIndex bound;
    size_t pool;
  };
  const Case cases[] = {
      {"a", aitEnumFloat64, 0, 0, 11},  {"a5", aitEnumFloat64, 0, 0, 16},
      {"i", aitEnumInt32, 0, 0, 11},    {"d", aitEnumUint32, 0, 0, 11},
      {"s", aitEnumString, 0, 0, 11},   {"v", aitEnumFloat64, 1, 0, 11},
      {"v8", aitEnumFloat64, 1, 8, 11},
  };
  EXPECT_EQ(pv("a5").aMax(), 5u);
  EXPECT_EQ(pv("a").aMax(), 0u);
  // A variant of fixed size starts with every element at -30000.
  const gdd v8 = pv("v8").currentValue();
  ASSERT_EQ(v8.getDataSizeElements(), 8u);
  for (aitIndex i = 0; i < 8; ++i) {
    aitFloat64 e = 0;
    v8.getElement(i, e);
    EXPECT_EQ(e, -30000.0);
  }
  EXPECT_EQ(pv("v").currentValue().getDataSizeElements(), 0u);
  EXPECT_STREQ(pv(kLongName).getName(), std::string(kLongName).substr(0, 40).c_str());
  EXPECT_STREQ(pv("a").getName(), "a");

  std::lock_guard<SynchronizationLock> guard(cas.serverLock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    epicspv& p = pv(c.name);
    EXPECT_EQ(p.bestExternalType(), c.type);
    EXPECT_EQ(p.maxDimension(), c.dimension);
    EXPECT_EQ(p.maxBound(0), c.bound);
    EXPECT_EQ(p.maxBound(1), 0u);
    EXPECT_EQ(p.poolSize(), c.pool);
    EXPECT_EQ(p.poolAvailable(), c.pool);
  }
}

TEST_F(EpicsPvTest, SearchesAndAttachesAnswerFromTheTableByExactName) {
  epicscas& cas = serve(0, 10, false, false);
  casCtx ctx;
  EXPECT_EQ(cas.pvExistTest(ctx, "a").getStatus(), pverExistsHere);
  EXPECT_EQ(cas.pvExistTest(ctx, caNetAddr(0x7f000001, 1), "a").getStatus(), pverExistsHere);
  EXPECT_EQ(cas.pvExistTest(ctx, kLongName).getStatus(), pverExistsHere);
  for (const char* name : {"A", "a ", "nope", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cas.pvExistTest(ctx, name).getStatus(), pverDoesNotExistHere);
    EXPECT_EQ(cas.pvAttach(ctx, name).getStatus(), S_casApp_pvNotFound);
  }
  EXPECT_EQ(cas.pvAttach(ctx, "a").getPV(), cas.pvAttach(ctx, "a").getPV());
  EXPECT_EQ(cas.pvAttach(ctx, "a").getPV(), static_cast<casPV*>(&pv("a")));
}

// One server at a time, not one per process: a system loaded after the
// last one's server has gone (or after a creation that failed) gets its own.
TEST_F(EpicsPvTest, TheFactoryRefusesASecondServerOnlyWhileTheFirstLives) {
  const XMLNode node = XMLNode::parseString("<epicscas name=\"cas\"/>");
  ideviceptr first = epicscas::createepicscas("cas", node);
  ASSERT_TRUE(first);
  EXPECT_THROW(epicscas::createepicscas("cas2", node), std::string);
  first.reset();
  EXPECT_THROW(
      epicscas::createepicscas("cas", XMLNode::parseString("<epicscas name=\"cas\" aMax=\"x\"/>")),
      std::string);
  EXPECT_TRUE(epicscas::createepicscas("cas", node));
}

TEST_F(EpicsPvTest, BMaxZeroIsRaisedToOne) {
  epicscas& cas = serve(0, 0, false);
  EXPECT_EQ(cas.bMax(), 1u);
  EXPECT_EQ(pv("a").poolSize(), 2u);
}

TEST_F(EpicsPvTest, OnlyTheNewestSampleWaitsWhenAMaxIsZero) {
  epicscas& cas = serve(0, 10, false);
  {
    // Posts wait for the pump's lock, so the burst piles up.
    std::lock_guard<SynchronizationLock> guard(cas.serverLock());
    for (int n = 1; n <= 100; ++n) channel("a")->update(static_cast<float>(n));
    EXPECT_LE(pv("a").queuedSamples(), 1u);
    EXPECT_EQ(pv("a").poolAvailable(), pv("a").poolSize());
  }
  EXPECT_TRUE(posted("a", 100.0));
  EXPECT_EQ(logged("dropped"), 0u);
}

TEST_F(EpicsPvTest, VariantUpdatesOfAnotherKindAreNotPublished) {
  epicscas& cas = serve(0, 10, false);
  VantorDDS::PropertyValue seq;
  seq.floatValueSeq(VantorDDS::FloatSeq{1.5f, 2.5f, 3.5f});
  channel("v")->update(seq);
  ASSERT_TRUE(posted("v", 1.5));
  VantorDDS::PropertyValue other;
  other.intValue(7);
  channel("v")->update(other);
  seq.floatValueSeq(VantorDDS::FloatSeq{4.0f});
  channel("v")->update(seq);
  ASSERT_TRUE(posted("v", 4.0));
  EXPECT_EQ(pv("v").poolAvailable(), pv("v").poolSize());
  std::lock_guard<SynchronizationLock> guard(cas.serverLock());
  EXPECT_EQ(pv("v").maxBound(0), 1u);
}

TEST_F(EpicsPvTest, SamplesOfOneSourceTimeStampShareTheirEpicsTimeStamp) {
  serve(0, 10, false);
  auto stampOf = [&](double v) {
    EXPECT_TRUE(posted("i", v));
    aitTimeStamp ts;
    pv("i").currentValue().getTimeStamp(&ts);
    return ts;
  };
  channel("i")->update(timespec{100, 5});
  channel("i")->update(7);
  const aitTimeStamp first = stampOf(7);
  channel("i")->update(8);
  EXPECT_EQ(stampOf(8), first);
  channel("i")->update(timespec{101, 0});
  channel("i")->update(9);
  EXPECT_NE(stampOf(9), first);
  EXPECT_NE(first, aitTimeStamp());
}

TEST_F(EpicsPvTest, MonitorOnlyChangePostsChangedValuesOnly) {
  // Every sample queues, so each is compared.
  serve(10, 10, true);
  ASSERT_EQ(client().call("monitor a 6"), "ok");
  ASSERT_EQ(client().call("monitor i 5"), "ok");
  ASSERT_EQ(events("a", 1), std::vector<std::string>{"0"});
  ASSERT_EQ(events("i", 1), std::vector<std::string>{"0"});
  for (float v : {1.0f, 1.0f, 2.0f, 2.0f, 1.0f}) channel("a")->update(v);
  for (int v : {0, 0, 3, 3}) channel("i")->update(v);
  EXPECT_EQ(events("a", 4), (std::vector<std::string>{"0", "1", "2", "1"}));
  // The first sample is always posted, even when it equals the initial read.
  EXPECT_EQ(events("i", 3), (std::vector<std::string>{"0", "0", "3"}));
}

TEST_F(EpicsPvTest, AValueWithoutASubscriberIsKeptAtOnceForGetsAndLaterSubscribers) {
  // The change filter on: what is kept must also be what it compares with.
  epicscas& cas = serve(0, 10, true);
  {
    // Nothing waits for the pump or a worker: kept while both are held up.
    std::lock_guard<SynchronizationLock> guard(cas.serverLock());
    channel("a")->update(1.0f);
    aitFloat64 got = 0;
    pv("a").currentValue().getElement(0, got);
    EXPECT_EQ(got, 1.0);
    EXPECT_EQ(pv("a").queuedSamples(), 0u);
  }
  EXPECT_EQ(client().call("get a 6"), "value=1");
  ASSERT_EQ(client().call("monitor a 6"), "ok");
  ASSERT_EQ(events("a", 1), std::vector<std::string>{"1"});
  channel("a")->update(2.0f);
  ASSERT_EQ(events("a", 2), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(client().call("unmonitor a"), "ok");
  // Answered after the cancel on the same circuit: nobody subscribes now.
  ASSERT_EQ(client().call("get a 6"), "value=2");
  channel("a")->update(3.0f);
  EXPECT_EQ(client().call("get a 6"), "value=3");
  ASSERT_EQ(client().call("monitor a 6"), "ok");
  ASSERT_EQ(events("a", 1), std::vector<std::string>{"3"});
  // 2 was the last value posted, but 3 the last one kept: 2 is a change.
  channel("a")->update(2.0f);
  EXPECT_EQ(events("a", 2), (std::vector<std::string>{"3", "2"}));
}

// A number kept without a subscriber becomes a record only when read: it
// reads in the channel's type, stamped when the update came, not when read.
TEST_F(EpicsPvTest, AKeptNumberReadsInItsTypeStampedAtItsUpdate) {
  serve(0, 10, false);
  struct Case {
    const char* name;
    std::function<void(channels::channel&)> update;
    aitEnum type;
    double value;
  };
  const Case cases[] = {
      {"d", [](channels::channel& c) { c.update(true); }, aitEnumUint32, 1},
      {"i", [](channels::channel& c) { c.update(-7); }, aitEnumInt32, -7},
      {"a", [](channels::channel& c) { c.update(2.5f); }, aitEnumFloat64, 2.5},
  };
  auto ns = [](const aitTimeStamp& t) { return uint64_t(t.tv_sec) * 1000000000u + t.tv_nsec; };
  auto now = [&] { return ns(epicsTime::getCurrent()); };
  // Waits until the clock has moved past t.
  auto past = [&](uint64_t t) { return eventually([&] { return now() > t; }); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = now();
    ASSERT_TRUE(past(before));
    c.update(*channel(c.name));
    const uint64_t after = now();
    ASSERT_TRUE(past(after));
    const gdd read = pv(c.name).currentValue();
    EXPECT_EQ(read.primitiveType(), c.type);
    aitFloat64 got = 0;
    read.getElement(0, got);
    EXPECT_EQ(got, c.value);
    aitTimeStamp stamp;
    read.getTimeStamp(&stamp);
    EXPECT_GT(ns(stamp), before);
    EXPECT_LE(ns(stamp), after);
    // Read again: the same record, the same stamp.
    aitTimeStamp again;
    pv(c.name).currentValue().getTimeStamp(&again);
    EXPECT_EQ(again, stamp);
  }
}

TEST_F(EpicsPvTest, ASubscriberAddedWhileValuesComeSeesTheNewest) {
  serve(0, 10, false);
  struct Updater {
    explicit Updater(channels::channelPtr c) : channel(std::move(c)) {}
    ~Updater() { stop(); }
    void stop() {
      run = false;
      if (thread.joinable()) thread.join();
    }
    channels::channelPtr channel;
    std::atomic<bool> run{true};
    std::atomic<int> last{0};
    std::thread thread{[this] {
      for (int n = 1; run.load(); ++n) {
        channel->update(n);
        last.store(n);
      }
    }};
  } updater(channel("i"));
  // A bare client: it subscribes and cancels while the values stream.
  testkit::RawCaClient raw(m_env->port());
  raw.handshake();
  const uint32_t sid = raw.create("i", 1);
  ASSERT_NE(sid, 0u);
  std::vector<uint8_t> mask(16, 0);
  ca::put16(&mask[12], 1);  // DBE_VALUE
  // The next event of a subscription, skipping the others; its value, or
  // -1 for the cancel's confirmation.
  auto nextOf = [&](uint32_t subId, int& value) {
    testkit::CaMessage m;
    while (raw.next(m)) {
      if (m.h.command != ca::cmdEventAdd || m.h.p2 != subId) continue;
      value = m.payload.empty() ? -1 : static_cast<int>(ca::get32(m.payload.data()));
      return true;
    }
    return false;
  };
  int value = 0;
  // Each first subscription turns updates from kept to posted, each cancel
  // back.
  for (uint32_t subId = 1; subId <= 5; ++subId) {
    raw.send(testkit::message(ca::cmdEventAdd, 5 /* LONG */, 1, sid, subId, mask));
    ASSERT_TRUE(nextOf(subId, value));
    raw.send(testkit::header(ca::cmdEventCancel, 0, 5, 1, sid, subId));
    do {
      ASSERT_TRUE(nextOf(subId, value));
    } while (value != -1);
  }
  raw.send(testkit::message(ca::cmdEventAdd, 5, 1, sid, 9, mask));
  ASSERT_TRUE(nextOf(9, value));
  updater.stop();
  const int newest = updater.last.load();
  while (value != newest)
    ASSERT_TRUE(nextOf(9, value)) << "last seen " << value << " of " << newest;
  EXPECT_EQ(client().call("get i 5"), "value=" + std::to_string(newest));
}

TEST_F(EpicsPvTest, TheEngineLogIsReadableButNeverPublished) {
  epicscas& cas = serve(0, 10, false);
  // An input channel: offered for reading only.
  EXPECT_EQ(client().call("connect enginelog"), "native=0 count=1 access=r-");
  EXPECT_EQ(client().call("get enginelog 0"), "value=");
  ASSERT_EQ(client().call("monitor enginelog 0"), "ok");
  ASSERT_EQ(client().call("monitor a 6"), "ok");
  ASSERT_EQ(events("a", 1).size(), 1u);
  const unsigned before = cas.subscriptionEventsPosted();
  m_engine->channel("enginelog")->update(std::string("a log line"));
  channel("a")->update(5.0f);
  EXPECT_EQ(events("a", 2), (std::vector<std::string>{"0", "5"}));
  // Only a's event was posted; the log line never reached the library.
  EXPECT_EQ(cas.subscriptionEventsPosted(), before + 1);
}

// A full queue (aMax 3) lets its oldest sample go, as a subscriber's queue
// in the library does: the newest value is the one subscribers end with.
TEST_F(EpicsPvTest, ASaturatedLibraryHoldsSamplesBackDropsPastAMaxAndRaisesTheResetChannel) {
  epicscas& cas = serve(3, 1, false);
  ASSERT_EQ(client().call("monitor a 6"), "ok");
  ASSERT_EQ(events("a", 1), std::vector<std::string>{"0"});
  {
    // The pump waits for its lock while an event is outstanding: saturated.
    std::lock_guard<SynchronizationLock> guard(cas.serverLock());
    gdd outstanding(gddAppType_value, aitEnumFloat64);
    outstanding.put(aitFloat64(-1));
    pv("a").postEvent(cas.valueEventMask(), outstanding);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) channel("a")->update(v);
    EXPECT_EQ(pv("a").queuedSamples(), 3u);
    EXPECT_EQ(logged("WARNING: EPICS sample dropped in channel : a"), 1u);
    EXPECT_TRUE(eventually([&] { return logged("RESETTING in epicspv") > 0; }, 60));
    EXPECT_TRUE(eventually([&] {
      try {
        return channel("ostro_reset")->booleanValue();
      } catch (const std::string&) {
        return false;
      }
    }));
  }
  // Served again, the held samples go out in order (after the pause that
  // followed the reset request).
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] { return (seen = events("a", 5)).size() >= 5; }, 60));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "-1", "2", "3", "4"}));
}

TEST_F(EpicsPvTest, UpdatesThatOutrunTheLibraryQueueAtMostOneNotifyJobPerPv) {
  epicscas& cas = serve(0, 1, false);
  ASSERT_EQ(client().call("monitor i 5"), "ok");
  ASSERT_EQ(events("i", 1).size(), 1u);
  {
    std::lock_guard<SynchronizationLock> guard(cas.serverLock());
    gdd outstanding(gddAppType_value, aitEnumInt32);
    outstanding.put(aitInt32(-1));
    pv("i").postEvent(cas.valueEventMask(), outstanding);
    for (int n = 1; n <= 1000; ++n) {
      channel("i")->update(n);
      channel("a")->update(static_cast<float>(n));
      channel("d")->update(n % 2 == 0);
    }
    // One job may already be running (waiting); behind it at most one per PV.
    EXPECT_LE(epicspv::notifyJobsPending(), 3);
  }
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> seen = events("i", 3);
    return !seen.empty() && seen.back() == "1000";
  }));
  EXPECT_TRUE(posted("a", 1000.0));
  EXPECT_TRUE(posted("d", 1.0));
}

TEST_F(EpicsPvTest, StopEndsANotifyJobThatWaitsForTheLibrary) {
  epicscas& cas = serve(0, 1, false);
  ASSERT_EQ(client().call("monitor a 6"), "ok");
  ASSERT_EQ(events("a", 1).size(), 1u);
  std::unique_lock<SynchronizationLock> guard(cas.serverLock());
  gdd outstanding(gddAppType_value, aitEnumFloat64);
  outstanding.put(aitFloat64(-1));
  pv("a").postEvent(cas.valueEventMask(), outstanding);
  channel("a")->update(1.0f);
  auto stopped = std::async(std::launch::async, [&] { return cas.stop(); });
  // Bound only against a hang: the wait ends as soon as the server stops.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  guard.unlock();
  // Updates after the stop reach no worker and harm nothing.
  channel("a")->update(2.0f);
  EXPECT_EQ(pv("a").poolAvailable(), pv("a").poolSize());
}

TEST_F(EpicsPvTest, WritesAreCutToWhatTheChannelHolds) {
  serve(0, 10, false);
  casCtx ctx;
  // Longer than a channel value's 4096 floats: the rest is cut off.
  gdd longArray(gddAppType_value, aitEnumFloat64, 1);
  longArray.setBound(0, 0, 5000);
  for (aitIndex i = 0; i < 5000; ++i) longArray.putElement(i, i + 0.5);
  EXPECT_EQ(pv("v").write(ctx, longArray), S_casApp_success);
  ASSERT_TRUE(eventually([&] { return channel("v")->value()._d() == VantorDDS::kind::FloatSeq; }));
  const VantorDDS::FloatSeq written = channel("v")->value().floatValueSeq();
  ASSERT_EQ(written.length(), 4096u);
  EXPECT_EQ(written[0], 0.5f);
  EXPECT_EQ(written[4095], 4095.5f);

  // Longer than the 500-byte write buffer: cut to 499 characters.
  gdd text(gddAppType_value, aitEnumString);
  text.put(std::string(600, 'x').c_str());
  EXPECT_EQ(pv("s").write(ctx, text), S_casApp_success);
  ASSERT_TRUE(eventually([&] { return channel("s")->value()._d() == VantorDDS::kind::String; }));
  EXPECT_EQ(channel("s")->stringValue(), std::string(499, 'x'));

  // A variant written with anything but doubles is refused, and the client
  // told so (as an IOC answers a put it cannot convert).
  gdd ints(gddAppType_value, aitEnumInt32, 1);
  ints.setBound(0, 0, 2);
  EXPECT_EQ(pv("v").write(ctx, ints), S_casApp_writeRefused);
  EXPECT_TRUE(eventually([&] { return logged("EPICS write unsupported type") == 1; }));
  EXPECT_EQ(channel("v")->value().floatValueSeq().length(), 4096u);
}

TEST_F(EpicsPvTest, TheNewestValueOfEveryChannelArrivesWhileThreadsUpdateAndClientsWrite) {
  serve(0, 10, false);
  for (const char* name : {"a", "i", "s", "v"}) {
    ASSERT_EQ(client(0).call(std::string("monitor ") + name + (name[0] == 's' ? " 0" : " 6")),
              "ok");
  }
  const int kUpdates = 2000;
  std::vector<std::thread> updaters;
  updaters.emplace_back([&] {
    for (int n = 1; n <= kUpdates; ++n) channel("a")->update(static_cast<float>(n));
  });
  updaters.emplace_back([&] {
    for (int n = 1; n <= kUpdates; ++n) channel("i")->update(n);
  });
  updaters.emplace_back([&] {
    for (int n = 1; n <= kUpdates; ++n) channel("s")->update("text " + std::to_string(n));
  });
  updaters.emplace_back([&] {
    for (int n = 1; n <= kUpdates; ++n) {
      VantorDDS::PropertyValue value;
      value.floatValueSeq(VantorDDS::FloatSeq{static_cast<float>(n), static_cast<float>(-n)});
      channel("v")->update(value);
    }
  });
  // Meanwhile a second client writes and reads.
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(client(1).call("putw d 5 " + std::to_string(n % 2)), "status=1");
    EXPECT_NE(client(1).call("get a 6").rfind("value=", 0), std::string::npos);
  }
  for (auto& t : updaters) t.join();
  const std::string last = std::to_string(kUpdates);
  const std::pair<const char*, std::string> finals[] = {
      {"a", last}, {"i", last}, {"s", "text " + last}, {"v", "[" + last + ",-" + last + "]"}};
  for (const auto& [name, value] : finals) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(eventually([&, name = name, value = value] {
      const std::vector<std::string> seen = events(name, 1);
      return !seen.empty() && seen.back() == value;
    }));
  }
  EXPECT_EQ(logged("dropped"), 0u);
}

// Holds a channel write, on the write worker, until released.
class gatehandler : public channels::channel::ServiceHandler {
 public:
  void serviceSet(KELChannelX5<VantorDDS::PropertyValue>&) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_entered = true;
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_entered = false;
  bool m_open = false;
};

TEST_F(EpicsPvTest, AStopAnswersTheWritesItFindsBeingApplied) {
  epicscas& cas = serve(0, 10, false);
  gatehandler gate;
  channel("a")->addServiceHandler(&gate);
  auto put = std::async(std::launch::async, [&] { return client().call("putw a 6 2.5"); });
  ASSERT_TRUE(gate.waitEntered());
  auto stopped = std::async(std::launch::async, [&] { return cas.stop(); });
  ASSERT_TRUE(eventually([&] { return cas.stopped(); }));
  // The write ends after the stop began; its client still hears of it.
  gate.release();
  EXPECT_EQ(put.get(), "status=1");
  EXPECT_TRUE(stopped.get());
  channel("a")->removeServiceHandlers();
}

// A device behind channels: its writes share its lane; each is recorded and
// held until the device is released (never, for one that does not answer),
// then taken or refused.
class devicehandler : public channels::channel::ServiceHandler {
 public:
  // Without a lane it stands for a channel with no device behind it.
  explicit devicehandler(bool device = true) : m_device(device) {}
  void serviceSet(KELChannelX5<VantorDDS::PropertyValue>& c) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_seen.push_back(c.name() + "=" + describeWritten(c.setPoint()));
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_open; });
    if (m_refuses) KELWriteVerdict::refuse("the device is gone");
  }
  const void* writeLane(const KELChannelX5<VantorDDS::PropertyValue>&) const override {
    return m_device ? this : nullptr;
  }
  // Until a write has come in.
  bool waitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_seen.size() >= n; });
  }
  void release(bool refuses = false) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_refuses = refuses;
    m_cond.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_seen;
  const bool m_device;
  bool m_open = false;
  bool m_refuses = false;
};

// Runs at the end of a test however it ends: a device released and the
// server stopped while the handlers still live.
struct atexit {
  std::function<void()> run;
  ~atexit() { run(); }
};

// Writes to two channels of a device that does not answer wait, in order;
// another device's channel and a channel with no device behind it are
// written at once, completion puts of other clients answered meanwhile.
TEST_F(EpicsPvTest, AWriteWaitingOnADeviceHoldsUpThatDevicesWritesAlone) {
  epicscas& cas = serve(0, 10, false);
  devicehandler hung, other, plain(false);
  channel("a")->addServiceHandler(&hung);
  channel("i")->addServiceHandler(&hung);
  channel("a5")->addServiceHandler(&other);
  channel("d")->addServiceHandler(&plain);
  atexit end{[&] {
    hung.release();
    cas.stop();
  }};
  other.release();
  plain.release();
  ASSERT_EQ(client(0).call("put a 6 1.5"), "ok");
  ASSERT_TRUE(hung.waitSeen(1));
  ASSERT_EQ(client(0).call("put i 5 7"), "ok");
  // Hang guards only: each is answered as soon as the server reads it.
  EXPECT_EQ(client(1).call("putw d 5 1", 20), "status=1");
  EXPECT_EQ(client(1).call("putw a5 6 2.5", 20), "status=1");
  EXPECT_EQ(plain.seen(), std::vector<std::string>{"d=1"});
  EXPECT_EQ(other.seen(), std::vector<std::string>{"a5=2.5"});
  EXPECT_EQ(hung.seen(), std::vector<std::string>{"a=1.5"}) << "i waits behind a";
  hung.release();
  ASSERT_TRUE(hung.waitSeen(2));
  EXPECT_EQ(hung.seen(), (std::vector<std::string>{"a=1.5", "i=7"}));
  EXPECT_TRUE(cas.stop());
  for (const char* name : {"a", "i", "a5", "d"}) channel(name)->removeServiceHandlers();
}

// A flood of plain puts to a channel whose device hangs keeps one value
// waiting, the latest: once the device is back it gets that value alone
// (here refusing it, in one line), and nothing is replayed.
TEST_F(EpicsPvTest, PlainPutsToAHungDeviceCollapseIntoTheLatestWithoutReplay) {
  epicscas& cas = serve(0, 10, false);
  devicehandler hung;
  channel("a")->addServiceHandler(&hung);
  atexit end{[&] {
    hung.release(true);
    cas.stop();
  }};
  ASSERT_EQ(client().call("put a 6 -1"), "ok");
  ASSERT_TRUE(hung.waitSeen(1));
  const int kPuts = 20000;
  ASSERT_EQ(client().call("putseries a 6 " + std::to_string(kPuts) + " 1 1"), "ok");
  // Answered behind every put: the server has read them all.
  EXPECT_NE(client().call("get a 6").find("value="), std::string::npos);
  hung.release(true);
  ASSERT_TRUE(hung.waitSeen(2));
  // The clients' last value, and no other, reaches the device.
  EXPECT_TRUE(eventually([&] { return logged("Write refused - channel: a ") == 2; }));
  EXPECT_EQ(hung.seen(), (std::vector<std::string>{"a=-1", "a=20000"}));
  EXPECT_EQ(logged("Write refused - channel: a - value: 20000 - the device is gone"), 1u);
  EXPECT_TRUE(cas.stop());
  EXPECT_EQ(hung.seen().size(), 2u);
  channel("a")->removeServiceHandlers();
}

// A handler that takes every write: a device (with a lane) that reports its
// value later, or one that answers at once with its own value, or one whose
// post of the value it had (made before it applied the write) comes from its
// own thread while the write runs, or whose post of the value it took
// (clamped to takenLimit) does so, or no device at all, which echoes what
// was written; or a device that refuses it.
class takinghandler : public channels::channel::ServiceHandler {
 public:
  enum kind {
    reportsLater,
    answersOwnValue,
    postsOldMeanwhile,
    postsTakenMeanwhile,
    echoes,
    refuses
  };
  static constexpr float ownValue = 2.0f;
  static constexpr float takenLimit = 1.25f;
  explicit takinghandler(kind k) : m_kind(k) {}
  void serviceSet(KELChannelX5<VantorDDS::PropertyValue>& c) override {
    switch (m_kind) {
      case answersOwnValue:
        c.update(ownValue);
        break;
      case postsOldMeanwhile: {
        const float old = c.floatValue();
        std::thread([&c, old] { c.update(old); }).join();
        break;
      }
      case postsTakenMeanwhile: {
        const float taken = std::min(c.setPoint().floatValue(), takenLimit);
        std::thread([&c, taken] { c.update(taken); }).join();
        break;
      }
      case echoes:
        c.update(c.setPoint());
        break;
      case refuses:
        KELWriteVerdict::refuse("the device refused");
        break;
      default:
        break;
    }
  }
  const void* writeLane(const KELChannelX5<VantorDDS::PropertyValue>&) const override {
    return m_kind == echoes ? nullptr : this;
  }

 private:
  const kind m_kind;
};

// A read that follows a put's completion, as caput -c makes it, shows the
// value written, or what the device answered with meanwhile; a refused one
// leaves the value as it was. With and without a subscriber, whose events
// bring the written value too.
TEST_F(EpicsPvTest, AReadAfterAWritesCompletionShowsWhatTheWriteLeft) {
  serve(0, 10, false);
  const struct {
    const char* what;
    takinghandler::kind kind;
  } rows[] = {
      {"a device that reports later", takinghandler::reportsLater},
      {"a device that answers its own value", takinghandler::answersOwnValue},
      {"a device whose older post comes while the write runs", takinghandler::postsOldMeanwhile},
      {"no device, the value echoed", takinghandler::echoes},
      {"a device that refuses", takinghandler::refuses},
  };
  for (const auto& r : rows) {
    for (const bool subscribed : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (subscribed ? ", subscribed" : ""));
      takinghandler h(r.kind);
      channel("a")->removeServiceHandlers();
      channel("a")->addServiceHandler(&h);
      channel("a")->update(-7.0f);
      // Shown once the last row's write is no longer held against it.
      ASSERT_TRUE(posted("a", -7.0));
      if (subscribed) {
        ASSERT_EQ(client(1).call("monitor a 6"), "ok");
      }
      float written = 0;
      for (int round = 1; round <= 40; ++round) {
        written = static_cast<float>(round) + 0.5f;
        const std::string answer = client().call("putwget a 6 " + std::to_string(written));
        const float shown = r.kind == takinghandler::refuses           ? -7.0f
                            : r.kind == takinghandler::answersOwnValue ? takinghandler::ownValue
                                                                       : written;
        const std::string status = r.kind == takinghandler::refuses ? "status=160" : "status=1";
        ASSERT_EQ(answer.rfind(status + " value=", 0), 0u) << answer;
        ASSERT_EQ(std::stof(answer.substr(answer.find("value=") + 6)), shown)
            << "round " << round << ": " << answer;
      }
      if (subscribed && r.kind == takinghandler::reportsLater) {
        EXPECT_TRUE(eventually([&] {
          const std::vector<std::string> seen = events("a", 2, 1);
          return !seen.empty() && std::stof(seen.back()) == written;
        }));
      }
      if (subscribed) {
        ASSERT_EQ(client(1).call("unmonitor a"), "ok");
      }
      channel("a")->removeServiceHandlers();
    }
  }
}

// The device answers a write on one connection and posts its values on
// others: a post it made before it applied the write may come after the
// write was answered done, even after its post of the new value. For a
// while after the answer a read and the subscribers keep the value written;
// a value of its own that the device keeps instead shows when that time is
// up, and from then on its posts show at once.
//
// The hold lasts from the write's sending until holdLimit after its answer,
// so at least holdLimit from a time taken before the write is sent. Each
// read is timed: one answered within holdLimit of that time was served
// inside the hold and shows the value written; one sent holdLimit or more
// after the write's answer came was served after the hold and may show the
// device's newer post; a read between the two proves nothing, and its round
// (a loaded machine's) is made again. At least one round must prove it.
TEST_F(EpicsPvTest, APostOlderThanAWriteAnsweredDoneNeverReplacesIt) {
  serve(0, 10, false);
  takinghandler h(takinghandler::reportsLater);
  channel("a")->removeServiceHandlers();
  channel("a")->addServiceHandler(&h);
  // Posts come from the device's own thread.
  const auto post = [&](float v) { std::thread([&] { channel("a")->update(v); }).join(); };
  using clock = std::chrono::steady_clock;
  struct write {
    clock::time_point sent, answered;
  };
  // A timed write: its time before sending and when its answer came.
  const auto putw = [&](const std::string& value, write& w) {
    w.sent = clock::now();
    const std::string answer = client().call("putw a 6 " + value);
    w.answered = clock::now();
    return answer;
  };
  enum span { inside, after, unknown };
  // A timed read, and where it was served against the write's hold.
  const auto read = [&](const write& w, span& at) {
    const auto sent = clock::now();
    const std::string value = client().call("get a 6");
    const auto answered = clock::now();
    at = answered - w.sent < epicspv::holdLimit    ? inside
         : sent - w.answered >= epicspv::holdLimit ? after
                                                   : unknown;
    return value;
  };
  for (const bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed ? "subscribed" : "no subscriber");
    bool proven = false;
    for (int round = 1; round <= 10 && !proven && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      post(-7.0f);
      if (subscribed) {
        ASSERT_EQ(client(1).call("monitor a 6"), "ok");
      }
      bool held = true;  // every read inside its hold, the second write inside the first's
      write first, second;
      ASSERT_EQ(putw("1.5", first), "status=1");
      for (const float v : {0.5f, 1.5f, 0.5f}) {  // older, its answer, older again
        post(v);
        span at;
        const std::string shown = read(first, at);
        held &= at == inside;
        if (at == inside)
          EXPECT_EQ(shown, "value=1.5") << "inside the hold, after a post of " << v;
        else
          EXPECT_TRUE(shown == "value=1.5" || (at == after && shown == "value=0.5")) << shown;
      }
      ASSERT_EQ(putw("3.5", second), "status=1");
      held &= second.answered - first.sent < epicspv::holdLimit;
      post(1.5f);
      post(3.25f);  // it keeps another value than the one written
      span at;
      const std::string shown = read(second, at);
      held &= at == inside;
      if (at == inside)
        EXPECT_EQ(shown, "value=3.5") << "inside the hold";
      else
        EXPECT_TRUE(shown == "value=3.5" || (at == after && shown == "value=3.25")) << shown;
      const auto reads = [&] { return client().call("get a 6"); };
      EXPECT_TRUE(eventually([&] { return reads() == "value=3.25"; }));
      if (subscribed) {
        // Seen before the next post, which would otherwise take its place.
        EXPECT_TRUE(eventually([&] {
          const std::vector<std::string> seen = events("a", 1, 1);
          return !seen.empty() && seen.back() == "3.25";
        }));
      }
      post(4.0f);
      EXPECT_TRUE(eventually([&] { return reads() == "value=4"; }));
      if (subscribed) {
        std::vector<std::string> seen;
        EXPECT_TRUE(eventually([&] {
          seen = events("a", 1, 1);
          return !seen.empty() && seen.back() == "4";
        }));
        // Never a value older than a write answered done while its hold
        // lasts: where every step was inside, the events are these alone, in
        // this order. A client that lags may have some of them replaced by
        // the next (Channel Access keeps a monitor's newest), none added.
        const std::vector<std::string> expected{"-7", "1.5", "3.5", "3.25", "4"};
        std::vector<std::string> distinct;
        for (const std::string& v : seen)
          if (distinct.empty() || distinct.back() != v) distinct.push_back(v);
        if (held) {
          size_t at = 0;
          for (const std::string& v : distinct)
            while (at < expected.size() && expected[at] != v) ++at;
          EXPECT_TRUE(at < expected.size() && !distinct.empty() && distinct.back() == "4")
              << ::testing::PrintToString(distinct);
        }
        ASSERT_EQ(client(1).call("unmonitor a"), "ok");
      }
      proven = held;
      if (!held) std::cout << "[ figures  ] a step outlasted the hold: round made again\n";
    }
    EXPECT_TRUE(proven) << "no round's steps fit in the hold";
  }
  channel("a")->removeServiceHandlers();
}

// A device takes a write and posts the value it took from another thread
// (as a wire's worker shows what it was sent) while the notify worker waits
// for the library with the device's post of the value sent: with a queue of
// one (aMax 0) a sample could take the place of the write's own. The write's
// value goes to the library from the worker that applied it: whichever
// comes first, on the writer's circuit an event of the value written comes
// before the completion, and the other circuit sees it too. Forced step by
// step: the server lock keeps the notify worker and the write waiting, and
// another subscribed channel's sample fills the library's window (bMax 1).
TEST_F(EpicsPvTest, AWritesCompletionComesAfterTheEventOfItsValue) {
  // With no wire behind it, nothing but the device below updates it.
  m_engine->channelMap()["x"] =
      std::make_shared<channels::channel>("x", KEL_ChannelAnalog, KEL_ChannelOut);
  epicscas& cas = serve(0, 1, false);
  devicehandler device;
  channel("x")->addServiceHandler(&device);
  atexit end{[&] {
    device.release();
    cas.stop();
  }};
  // Posts come from the device's own thread.
  const auto post = [&](float v) { std::thread([&] { channel("x")->update(v); }).join(); };
  post(-7.0f);
  ASSERT_TRUE(posted("x", -7.0));
  std::vector<uint8_t> mask(16, 0);
  ca::put16(&mask[12], 5);  // DBE_VALUE | DBE_ALARM
  testkit::RawCaClient writer(m_env->port()), other(m_env->port());
  writer.handshake();
  other.handshake();
  const uint32_t sid = writer.create("x", 1);
  const uint32_t otherSid = other.create("x", 1);
  const uint32_t iSid = other.create("i", 2);
  ASSERT_NE(sid, 0u);
  ASSERT_NE(otherSid, 0u);
  ASSERT_NE(iSid, 0u);
  writer.send(testkit::message(ca::cmdEventAdd, 6 /* DOUBLE */, 1, sid, 1, mask));
  other.send(testkit::message(ca::cmdEventAdd, 6, 1, otherSid, 1, mask));
  other.send(testkit::message(ca::cmdEventAdd, 5 /* LONG */, 1, iSid, 2, mask));
  // Each circuit's messages in order, the events' values as they came.
  const auto next = [](testkit::RawCaClient& raw, std::vector<std::string>& seen) {
    testkit::CaMessage m;
    if (!raw.next(m)) return false;
    if (m.h.command == ca::cmdWriteNotify) {
      seen.push_back("done=" + std::to_string(m.h.p1));
    } else if (m.h.command == ca::cmdEventAdd && m.h.p2 == 1 && m.payload.size() >= 8) {
      const uint64_t bits = ca::get64(m.payload.data());
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      std::ostringstream text;
      text << v;
      seen.push_back(text.str());
    }
    return true;
  };
  std::vector<std::string> mine, theirs;
  while (mine.empty()) ASSERT_TRUE(next(writer, mine));
  while (theirs.empty()) ASSERT_TRUE(next(other, theirs));
  ASSERT_EQ(mine, std::vector<std::string>{"-7"});
  writer.send(testkit::message(ca::cmdWriteNotify, 6, 1, sid, 42, testkit::doubleValue(1.5)));
  ASSERT_TRUE(device.waitSeen(1));
  {
    std::lock_guard<SynchronizationLock> pump(cas.serverLock());
    // Sent, not yet answered: the device's post of the value sent passes the
    // hold, and the notify worker takes it and waits for the lock.
    post(1.5f);
    ASSERT_TRUE(eventually([&] { return pv("x").queuedSamples() == 0; }));
    channel("i")->update(7);
    // The write, taken, waits for the lock to post its value.
    device.release();
    // The wire's post of what the device took.
    post(1.5f);
  }
  while (std::find(mine.begin(), mine.end(), "done=1") == mine.end())
    ASSERT_TRUE(next(writer, mine));
  // The device's posts may come before the write's own event, or be
  // replaced by it: the value written, at least once, before the completion.
  ASSERT_GE(mine.size(), 3u);
  EXPECT_EQ(mine.front(), "-7");
  EXPECT_TRUE(std::all_of(mine.begin() + 1, mine.end() - 1, [](const std::string& e) {
    return e == "1.5";
  })) << ::testing::PrintToString(mine);
  while (std::find(theirs.begin(), theirs.end(), "1.5") == theirs.end())
    ASSERT_TRUE(next(other, theirs));
  EXPECT_EQ(theirs[0], "-7");
  device.release();
  EXPECT_TRUE(cas.stop());
  channel("x")->removeServiceHandlers();
}

struct AlarmEvent {
  std::string value;
  int severity = -1;
  int status = -1;
  double time = 0;
};

AlarmEvent alarmEvent(const std::string& text) {
  AlarmEvent e;
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find('/', from)) != std::string::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  if (parts.size() != 4) return e;
  e.value = parts[0];
  e.severity = std::stoi(parts[1]);
  e.status = std::stoi(parts[2]);
  e.time = std::stod(parts[3]);
  return e;
}

// Seconds since the POSIX epoch, as a client reads a time stamp.
double posixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A post the device made before it applied a write, come while the write
// waited for its answer, is older than the value written: once the write is
// answered done it is never shown, neither while the hold lasts nor when it
// ends. The device's next post is.
TEST_F(EpicsPvTest, APostThatCameBeforeTheWritesAnswerIsNeverShownAfterIt) {
  serve(0, 10, false);
  for (const bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed ? "subscribed" : "no subscriber");
    takinghandler h(takinghandler::postsOldMeanwhile);
    channel("a")->removeServiceHandlers();
    channel("a")->addServiceHandler(&h);
    channel("a")->update(-7.0f);
    ASSERT_TRUE(posted("a", -7.0));
    if (subscribed) {
      ASSERT_EQ(client(1).call("watch w a 5"), "ok");
      // The subscription's first event is sent once the server has it; a
      // put on another circuit made before then may be the value it carries.
      ASSERT_EQ(events("w", 1, 1).size(), 1u);
    }
    ASSERT_EQ(client().call("putw a 6 1.5"), "status=1");
    // The hold ends within holdLimit and a tick of the answer: reads are
    // made well past it.
    const auto until = std::chrono::steady_clock::now() + 3 * epicspv::holdLimit;
    while (std::chrono::steady_clock::now() < until)
      ASSERT_EQ(client().call("get a 6"), "value=1.5");
    channel("a")->removeServiceHandlers();
    std::thread([&] { channel("a")->update(4.0f); }).join();
    EXPECT_TRUE(eventually([&] { return client().call("get a 6") == "value=4"; }));
    if (subscribed) {
      std::vector<std::string> seen;
      EXPECT_TRUE(eventually([&] {
        seen = events("w", 1, 1);
        return !seen.empty() && alarmEvent(seen.back()).value == "4";
      }));
      std::vector<std::string> values;
      for (const std::string& e : seen) values.push_back(alarmEvent(e).value);
      EXPECT_EQ(values, (std::vector<std::string>{"-7", "1.5", "4"}));
      ASSERT_EQ(client(1).call("unmonitor w"), "ok");
    }
  }
}

// A device that posts the value it took (clamped) before its answer comes:
// that post came after the write was sent, so it is not older than the
// write, and the channel ends at what the device holds, once the hold is
// up, with no newer post to bring it.
TEST_F(EpicsPvTest, ADevicesPostOfWhatItTookBeforeItsAnswerIsWhereTheChannelEnds) {
  serve(0, 10, false);
  for (const bool subscribed : {false, true}) {
    SCOPED_TRACE(subscribed ? "subscribed" : "no subscriber");
    takinghandler h(takinghandler::postsTakenMeanwhile);
    channel("a")->removeServiceHandlers();
    channel("a")->addServiceHandler(&h);
    channel("a")->update(-7.0f);
    ASSERT_TRUE(posted("a", -7.0));
    if (subscribed) {
      ASSERT_EQ(client(1).call("watch w a 5"), "ok");
      // The subscription's first event is sent once the server has it; a
      // put on another circuit made before then may be the value it carries.
      ASSERT_EQ(events("w", 1, 1).size(), 1u);
    }
    ASSERT_EQ(client().call("putw a 6 1.5"), "status=1");
    EXPECT_TRUE(eventually([&] { return client().call("get a 6") == "value=1.25"; }));
    if (subscribed) {
      std::vector<std::string> seen;
      EXPECT_TRUE(eventually([&] {
        seen = events("w", 1, 1);
        return !seen.empty() && alarmEvent(seen.back()).value == "1.25";
      }));
      std::vector<std::string> values;
      for (const std::string& e : seen) values.push_back(alarmEvent(e).value);
      EXPECT_EQ(values, (std::vector<std::string>{"-7", "1.5", "1.25"}));
      ASSERT_EQ(client(1).call("unmonitor w"), "ok");
    }
    channel("a")->removeServiceHandlers();
  }
}

// A channel in alarm until written (its device's record held it so): the
// write that ends the alarm shows its value and the alarm's end in one
// event, stamped when the alarm ended, as the device wire makes it (the
// value taken, then the flag cleared, on the writer's thread). A write
// refused leaves the alarm as it was, and tells nothing.
TEST_F(EpicsPvTest, AWriteThatEndsItsChannelsAlarmShowsItsValueAndTheEndInOneEvent) {
  serve(0, 10, false);
  struct clearinghandler : channels::channel::ServiceHandler {
    clearinghandler(bool device, epicspv& pv) : m_device(device), m_pv(pv) {}
    void serviceSet(KELChannelX5<VantorDDS::PropertyValue>& c) override {
      if (c.setPoint().floatValue() < 0) {
        KELWriteVerdict::refuse("the device refused");
        return;
      }
      c.update(c.setPoint());
      c.errorDescription("");
      c.error(false);
      // The time a loaded machine gives the notify worker before the write
      // goes on: an end of the alarm told on its own would be out by then.
      eventually([&] { return m_pv.currentValue().getSevr() == 0; }, 0.5);
    }
    const void* writeLane(const KELChannelX5<VantorDDS::PropertyValue>&) const override {
      return m_device ? this : nullptr;
    }
    const bool m_device;
    epicspv& m_pv;
  };
  for (const bool device : {true, false}) {
    SCOPED_TRACE(device ? "a device's channel" : "no device behind it");
    clearinghandler h(device, pv("a"));
    channel("a")->removeServiceHandlers();
    channel("a")->addServiceHandler(&h);
    // Watched first: the posts of what is set here, and of the case before,
    // go to the monitor in order after its first value, the alarm last.
    ASSERT_EQ(client(1).call("watch w a 5"), "ok");
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually([&] { return !(seen = events("w", 1, 1)).empty(); }));
    channel("a")->update(0.0f);
    channel("a")->errorDescription("in alarm until written");
    channel("a")->error(true);
    ASSERT_TRUE(eventually([&] {
      seen = events("w", 1, 1);
      return alarmEvent(seen.back()).severity == 3 && alarmEvent(seen.back()).value == "0";
    }));
    const size_t set = seen.size();
    EXPECT_EQ(client().call("putw a 6 -1"), "status=160");
    const double before = posixNow();
    ASSERT_EQ(client().call("putw a 6 6.25"), "status=1");
    const double after = posixNow();
    EXPECT_TRUE(eventually([&] {
      seen = events("w", set + 1, 1);
      return seen.size() >= set + 1;
    }));
    // Nothing more comes: a later post would follow the write's event.
    std::thread([&] { channel("a")->update(7.5f); }).join();
    EXPECT_TRUE(eventually([&] {
      seen = events("w", set + 2, 1);
      return seen.size() >= set + 2;
    }));
    ASSERT_EQ(seen.size(), set + 2) << seen.back();
    const AlarmEvent ended = alarmEvent(seen[set]);
    EXPECT_EQ(ended.value, "6.25");
    EXPECT_EQ(ended.severity, 0);
    EXPECT_GE(ended.time, before - 1e-6);
    EXPECT_LE(ended.time, after + 1e-6);
    EXPECT_EQ(alarmEvent(seen[set + 1]).value, "7.5");
    EXPECT_NE(client().call("get a 20").find("severity=0"), std::string::npos);
    ASSERT_EQ(client(1).call("unmonitor w"), "ok");
    channel("a")->removeServiceHandlers();
  }
}

// A device's post stamped before a write was shown (here: its source stamp
// seen before, so that it takes the time of that first sighting; on a
// loaded machine, a post that took its time, then waited for the write)
// never takes a monitor's time back: one of the value written shows
// nothing new and is not shown; another is held as the write's hold holds
// it, and shown no earlier than the write.
TEST_F(EpicsPvTest, ADevicesPostStampedBeforeAWriteWasShownNeverTakesAMonitorsTimeBack) {
  serve(0, 10, false);
  takinghandler h(takinghandler::reportsLater);
  channel("a")->removeServiceHandlers();
  channel("a")->addServiceHandler(&h);
  const timespec first{1000, 0}, later{1001, 0};
  const auto post = [&](float v, const timespec& stamp) {
    std::thread([&] {
      channel("a")->update(stamp);
      channel("a")->update(v);
    }).join();
  };
  struct Case {
    const char* name;
    float posted;       // stamped as the post before the write
    const char* shown;  // the events after the write's
  };
  const Case cases[] = {{"the value written", 2.5f, "3"}, {"another value", 2.0f, "2|3"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(client(1).call("watch w a 5"), "ok");
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually([&] { return !(seen = events("w", 1, 1)).empty(); }));
    post(1.0f, first);
    ASSERT_TRUE(
        eventually([&] { return alarmEvent((seen = events("w", 1, 1)).back()).value == "1"; }));
    ASSERT_EQ(client().call("putw a 6 2.5"), "status=1");
    ASSERT_TRUE(
        eventually([&] { return alarmEvent((seen = events("w", 1, 1)).back()).value == "2.5"; }));
    const size_t written = seen.size();
    post(k.posted, first);
    // Past the write's hold: what it held is shown by then.
    std::this_thread::sleep_for(epicspv::holdLimit + std::chrono::milliseconds(200));
    post(3.0f, later);
    ASSERT_TRUE(
        eventually([&] { return alarmEvent((seen = events("w", 1, 1)).back()).value == "3"; }));
    std::string after;
    for (size_t i = written; i < seen.size(); ++i)
      after += (after.empty() ? "" : "|") + alarmEvent(seen[i]).value;
    EXPECT_EQ(after, k.shown);
    for (size_t i = 1; i < seen.size(); ++i)
      EXPECT_GE(alarmEvent(seen[i]).time, alarmEvent(seen[i - 1]).time) << seen[i];
    ASSERT_EQ(client(1).call("unmonitor w"), "ok");
  }
  channel("a")->removeServiceHandlers();
}

// A text post held back after a write is shown, when the hold ends, with
// the alarm the channel has then, as a number is: after a loss the device's
// text must not read as valid.
TEST_F(EpicsPvTest, AHeldTextPostIsShownWithTheChannelsAlarmAtItsRelease) {
  serve(0, 10, false);
  takinghandler h(takinghandler::reportsLater);
  channel("s")->removeServiceHandlers();
  channel("s")->addServiceHandler(&h);
  ASSERT_EQ(client(1).call("watch w s 5 14"), "ok");  // value and alarm, DBR_TIME_STRING
  ASSERT_EQ(client().call("putw s 0 new"), "status=1");
  // The device's post of another text, made before it took the write.
  std::thread([&] { channel("s")->update(std::string("old")); }).join();
  EXPECT_EQ(client().call("get s 0"), "value=new");
  channel("s")->error(true);
  EXPECT_TRUE(eventually([&] { return client().call("get s 0") == "value=old"; }));
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    seen = eventValues(client(1).call("events w 1"));
    return !seen.empty() && alarmEvent(seen.back()).value == "old";
  }));
  ASSERT_FALSE(seen.empty());
  const AlarmEvent last = alarmEvent(seen.back());
  EXPECT_EQ(last.severity, 3) << seen.back();  // INVALID
  EXPECT_EQ(last.status, 9) << seen.back();    // COMM
  EXPECT_NE(client().call("get s 14").find("severity=3 status=9"), std::string::npos);
  channel("s")->removeServiceHandlers();
}

// A client with its share of completion puts waiting for a device that does
// not answer is read no further: the writes it sent beyond its share wait in
// its own connection, not ahead of another client's, whose write to the same
// channel is taken (it waits behind the share alone) and whose write to a
// channel without a device is answered at once. None is refused.
TEST_F(EpicsPvTest, AClientWithItsShareOfWritesWaitingHoldsUpItselfAlone) {
  epicscas& cas = serve(0, 10, false);
  devicehandler hung, plain(false);
  channel("a")->addServiceHandler(&hung);
  channel("d")->addServiceHandler(&plain);
  atexit end{[&] {
    hung.release();
    cas.stop();
  }};
  plain.release();
  const size_t share = casCircuit::writeShare;
  testkit::RawCaClient flood(m_env->port());
  flood.handshake();
  const uint32_t floodA = flood.create("a", 1);
  ASSERT_NE(floodA, 0u);
  std::vector<uint8_t> burst;
  for (size_t n = 1; n <= 2 * share; ++n) {
    const std::vector<uint8_t> m = testkit::message(
        ca::cmdWriteNotify, 6, 1, floodA, static_cast<uint32_t>(n), testkit::doubleValue(n));
    burst.insert(burst.end(), m.begin(), m.end());
  }
  flood.send(burst);
  ASSERT_TRUE(hung.waitSeen(1));

  EXPECT_EQ(client(0).call("putw d 5 1", 20), "status=1");
  // The other client's write to the hung channel, and a read behind it
  // whose answer says the server has taken the write.
  testkit::RawCaClient other(m_env->port());
  other.handshake();
  const uint32_t otherA = other.create("a", 1);
  const uint32_t otherD = other.create("d", 2);
  ASSERT_NE(otherA, 0u);
  ASSERT_NE(otherD, 0u);
  other.send(testkit::message(ca::cmdWriteNotify, 6, 1, otherA, 900, testkit::doubleValue(-3)));
  other.send(testkit::message(ca::cmdReadNotify, 6, 1, otherD, 901, {}));
  testkit::CaMessage m;
  do {
    ASSERT_TRUE(other.next(m));
  } while (m.h.command != ca::cmdReadNotify);

  hung.release();
  do {
    ASSERT_TRUE(other.next(m));
  } while (m.h.command != ca::cmdWriteNotify);
  EXPECT_EQ(m.h.p2, 900u);
  EXPECT_EQ(m.h.p1, ca::ECA_NORMAL);
  size_t answered = 0;
  while (answered < 2 * share && flood.next(m)) {
    if (m.h.command != ca::cmdWriteNotify) continue;
    EXPECT_EQ(m.h.p1, ca::ECA_NORMAL) << "ioid " << m.h.p2;
    ++answered;
  }
  EXPECT_EQ(answered, 2 * share);
  const std::vector<std::string> seen = hung.seen();
  const auto at = std::find(seen.begin(), seen.end(), "a=-3");
  ASSERT_NE(at, seen.end());
  EXPECT_LE(static_cast<size_t>(at - seen.begin()), share) << "behind the flood's share alone";
  EXPECT_EQ(seen.size(), 2 * share + 1);
  EXPECT_EQ(logged("Write refused"), 0u);
  EXPECT_TRUE(cas.stop());
  channel("a")->removeServiceHandlers();
  channel("d")->removeServiceHandlers();
}

// A stop while a device hangs: the write it applies finishes (here when the
// device is released); the writes waiting are refused, each named, and
// their clients told (a completion put failing, the plain ones as
// exceptions); none reaches the device.
TEST_F(EpicsPvTest, AStopRefusesTheWaitingWritesAndFinishesOnlyTheOneUnderWay) {
  epicscas& cas = serve(0, 10, false);
  devicehandler hung;
  channel("a")->addServiceHandler(&hung);
  channel("i")->addServiceHandler(&hung);
  ASSERT_EQ(client(0).call("put a 6 1"), "ok");
  ASSERT_TRUE(hung.waitSeen(1));
  ASSERT_EQ(client(0).call("putseries a 6 100 2 1"), "ok");
  EXPECT_NE(client(0).call("get a 6").find("value="), std::string::npos);
  // A completion put waiting behind them, read by the server before the
  // answer to the read that follows it.
  testkit::RawCaClient raw(m_env->port());
  raw.handshake();
  const uint32_t sid = raw.create("i", 1);
  ASSERT_NE(sid, 0u);
  raw.send(testkit::message(ca::cmdWriteNotify, 6, 1, sid, 41, testkit::doubleValue(3)));
  raw.send(testkit::message(ca::cmdReadNotify, 6, 1, sid, 42, {}));
  testkit::CaMessage m;
  do {
    ASSERT_TRUE(raw.next(m));
  } while (m.h.command != ca::cmdReadNotify);
  auto stopped = std::async(std::launch::async, [&] { return cas.stop(); });
  // Released however the test ends, so that the stop can end.
  atexit end{[&] { hung.release(); }};
  ASSERT_TRUE(eventually([] { return !epicspv::acceptsWrites(); }));
  hung.release();
  EXPECT_TRUE(stopped.get());
  do {
    ASSERT_TRUE(raw.next(m));
  } while (m.h.command != ca::cmdWriteNotify);
  EXPECT_EQ(m.h.p2, 41u);
  EXPECT_EQ(m.h.p1, ca::ECA_PUTFAIL);
  EXPECT_EQ(hung.seen(), std::vector<std::string>{"a=1"});
  // Each client hears of its refused write: the plain puts, collapsed into
  // one value, named in one line with their number.
  EXPECT_EQ(logged("EPICS writes stopped: 101 client writes refused, 101 of them told to their "
                   "clients"),
            1u);
  EXPECT_EQ(logged("Write refused - channel: a - value: 101 - the server stopped (100 puts)"), 1u);
  EXPECT_EQ(logged("Write refused - channel: i - value: 3 - the server stopped"), 1u);
  channel("a")->removeServiceHandlers();
  channel("i")->removeServiceHandlers();
}

// Records, on the write worker, every value written to a channel.
class recordinghandler : public channels::channel::ServiceHandler {
 public:
  void serviceSet(KELChannelX5<VantorDDS::PropertyValue>& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.push_back(c.setPoint().floatValue());
  }
  std::vector<float> values() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
  }

 private:
  std::mutex m_mutex;
  std::vector<float> m_values;
};

// Plain writes still waiting collapse into the latest; what is applied keeps
// the clients' order, and the completion put behind them is applied too.
TEST_F(EpicsPvTest, ABurstOfWritesIsAppliedInOrderAndWholeUpToItsLastCompletion) {
  serve(0, 10, false);
  recordinghandler seen;
  channel("a")->addServiceHandler(&seen);
  testkit::RawCaClient raw(m_env->port());
  raw.handshake();
  const uint32_t sid = raw.create("a", 1);
  ASSERT_NE(sid, 0u);
  // Several passes' worth in one stream: the server takes them in batches,
  // handing some over while a pass still reads.
  const int kWrites = 3000;
  std::vector<uint8_t> burst;
  for (int n = 1; n <= kWrites; ++n) {
    const std::vector<uint8_t> m =
        testkit::message(ca::cmdWrite, 6 /* DOUBLE */, 1, sid, 0, testkit::doubleValue(n));
    burst.insert(burst.end(), m.begin(), m.end());
  }
  const std::vector<uint8_t> last =
      testkit::message(ca::cmdWriteNotify, 6, 1, sid, 77, testkit::doubleValue(kWrites + 1));
  burst.insert(burst.end(), last.begin(), last.end());
  raw.send(burst);
  testkit::CaMessage m;
  do {
    ASSERT_TRUE(raw.next(m));
  } while (m.h.command != ca::cmdWriteNotify);
  EXPECT_EQ(m.h.p1, ca::ECA_NORMAL);
  EXPECT_EQ(m.h.p2, 77u);
  const std::vector<float> applied = seen.values();
  ASSERT_GE(applied.size(), 2u);
  EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()));
  EXPECT_EQ(std::adjacent_find(applied.begin(), applied.end()), applied.end());
  EXPECT_EQ(applied[applied.size() - 2], float(kWrites)) << "the latest plain write";
  EXPECT_EQ(applied.back(), float(kWrites + 1));
  channel("a")->removeServiceHandlers();
}

// A stop refuses what still waits: the write a batch open across it holds is
// refused, and said so.
TEST_F(EpicsPvTest, AWriteABatchHeldAcrossAStopIsDropped) {
  serve(0, 10, false);
  recordinghandler seenA, seenI;
  channel("a")->addServiceHandler(&seenA);
  channel("i")->addServiceHandler(&seenI);
  casCtx ctx;
  {
    epicspv::writebatch batch;
    gdd a(gddAppType_value, aitEnumFloat64);
    a.put(aitFloat64(4.5));
    EXPECT_EQ(pv("a").write(ctx, a), S_casApp_success);
    // The workers go while the batch still holds the write.
    epicspv::stopWorkers();
    // Accepted no more.
    gdd i(gddAppType_value, aitEnumInt32);
    i.put(aitInt32(3));
    EXPECT_EQ(pv("i").write(ctx, i), S_casApp_success);
  }
  EXPECT_TRUE(seenA.values().empty());
  EXPECT_TRUE(seenI.values().empty());
  // One line for the stop, counting the write held and the one turned away.
  epicspv::reportStoppedWrites();
  EXPECT_EQ(logged("EPICS writes stopped"), 1u);
  EXPECT_EQ(logged("EPICS writes stopped: 2 client writes refused, 0 of them told to their "
                   "clients"),
            1u);
  EXPECT_EQ(logged("Write refused - channel: a - value: 4.5 - the server stopped"), 1u);
  EXPECT_EQ(logged("Write refused - channel: i - value: 3 - the server stopped"), 1u);
  channel("a")->removeServiceHandlers();
  channel("i")->removeServiceHandlers();
}

// An event of a "watch" subscription: value, severity, status, time.
// What one subscriber of each mask sees as a channel goes into error and
// leaves it, with values in between. An alarm change without a new value
// goes, as an IOC posts it, to the subscribers of alarm events (camonitor's
// default of value and alarm among them) and not to value-only or archive
// subscribers; a restated error state posts nothing.
void alarmsReachTheirSubscribers(PyClient& c, const std::function<channels::channelPtr()>& a) {
  a()->update(1.5f);
  ASSERT_EQ(c.call("watch valueAlarm a 5"), "ok");
  ASSERT_EQ(c.call("watch alarm a 4"), "ok");
  ASSERT_EQ(c.call("watch value a 1"), "ok");
  ASSERT_EQ(c.call("watch log a 2"), "ok");
  auto seen = [&](const char* key, size_t n) {
    return eventValues(c.call(std::string("events ") + key + " " + std::to_string(n)));
  };
  for (const char* key : {"valueAlarm", "alarm", "value", "log"})
    ASSERT_EQ(seen(key, 1).size(), 1u) << key;

  // Into error, told twice by its source.
  const double before = posixNow();
  a()->error(true);
  a()->error(true);
  const double after = posixNow();
  const std::vector<std::string> alarmed = seen("alarm", 2);
  ASSERT_EQ(alarmed.size(), 2u);
  const AlarmEvent into = alarmEvent(alarmed[1]);
  EXPECT_EQ(into.value, "1.5");
  EXPECT_EQ(into.severity, 3);  // INVALID
  EXPECT_EQ(into.status, 9);    // COMM
  EXPECT_GE(into.time, before - 1e-6);
  EXPECT_LE(into.time, after + 1e-6);
  // A new value in error: a value and archive event, no alarm event.
  a()->update(2.5f);
  ASSERT_EQ(seen("value", 2).size(), 2u);
  // Out of error, told twice.
  a()->error(false);
  a()->error(false);
  ASSERT_EQ(seen("alarm", 3).size(), 3u);
  a()->update(3.5f);

  const std::vector<std::string> values = seen("value", 3);
  const std::vector<std::string> logs = seen("log", 3);
  const std::vector<std::string> both = seen("valueAlarm", 5);
  const std::vector<std::string> alarms = seen("alarm", 3);
  auto shown = [](const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      const AlarmEvent ev = alarmEvent(e);
      out.push_back(ev.value + " " + std::to_string(ev.severity) + "/" + std::to_string(ev.status));
    }
    return out;
  };
  EXPECT_EQ(shown(alarms), (std::vector<std::string>{"1.5 0/0", "1.5 3/9", "2.5 0/0"}));
  EXPECT_EQ(shown(both),
            (std::vector<std::string>{"1.5 0/0", "1.5 3/9", "2.5 3/9", "2.5 0/0", "3.5 0/0"}));
  EXPECT_EQ(shown(values), (std::vector<std::string>{"1.5 0/0", "2.5 3/9", "3.5 0/0"}));
  EXPECT_EQ(shown(logs), shown(values));
  // The end of the alarm carries its own time, after the value before it.
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_GE(alarmEvent(alarms[2]).time, alarmEvent(values[1]).time);
  // A read shows the alarm as it is.
  a()->error(true);
  EXPECT_NE(c.call("get a 20").find("severity=3 status=9"), std::string::npos);
}

TEST_F(EpicsPvTest, AChannelsErrorAndItsEndReachAlarmSubscribersOnceEachWithTheTimeOfTheChange) {
  serve(10, 10, false);
  alarmsReachTheirSubscribers(client(), [&] { return channel("a"); });
  EXPECT_EQ(logged("dropped"), 0u);
}

// The change filter passes an alarm change whatever the value did.
TEST_F(EpicsPvTest, TheChangeFilterPassesAlarmChanges) {
  serve(10, 10, true);
  alarmsReachTheirSubscribers(client(), [&] { return channel("a"); });
}

// Held up at the library, samples queued before a change go out with the
// alarm they were taken with, and the change goes with the first sample
// taken after it, as one event. Changes that come faster than they can be
// posted are folded: subscribers see where the flag ended, once.
TEST_F(EpicsPvTest, AnAlarmChangeKeepsItsPlaceAmongTheQueuedSamples) {
  epicscas& cas = serve(10, 10, false);
  ASSERT_EQ(client().call("watch both a 5"), "ok");
  ASSERT_EQ(events("both", 1).size(), 1u);
  {
    std::lock_guard<SynchronizationLock> guard(cas.serverLock());
    channel("a")->update(1.0f);
    channel("a")->update(2.0f);
    channel("a")->error(true);
    channel("a")->update(3.0f);
    channel("a")->error(false);
    channel("a")->error(true);
  }
  // Ends the stream: nothing may come between.
  channel("a")->update(4.0f);
  const std::vector<std::string> seen = events("both", 5);
  std::vector<std::string> shown;
  for (const std::string& e : seen) {
    const AlarmEvent a = alarmEvent(e);
    shown.push_back(a.value + " " + std::to_string(a.severity));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"0 0", "1 0", "2 0", "3 3", "4 3"}));
}

// Refused by the channel's limits or by its handler: a client that awaits
// the write hears of the failure (ECA_PUTFAIL), and one line names the
// channel and why.
TEST_F(EpicsPvTest, ARefusedWriteFailsAndIsLoggedOnceWithItsChannelAndReason) {
  serve(0, 10, false);
  channel("a")->limitHigh(10.0f);
  struct refuser : channels::channel::ServiceHandler {
    void serviceSet(KELChannelX5<VantorDDS::PropertyValue>&) override {
      KELWriteVerdict::refuse("not now");
    }
  } refuse;
  channel("i")->addServiceHandler(&refuse);
  struct Case {
    const char* put;
    const char* line;
  };
  const Case cases[] = {
      {"putw a 6 12", "Write refused - channel: a - value: 12 - Data outside of soft limits"},
      {"putw i 5 3", "Write refused - channel: i - value: 3 - not now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    EXPECT_EQ(client().call(c.put), "status=160");
    EXPECT_TRUE(eventually([&] { return logged(c.line) == 1; }));
  }
  EXPECT_EQ(client().call("putw a 6 4"), "status=1");
  EXPECT_EQ(logged("Write refused"), 2u);
  channel("i")->removeServiceHandlers();
}

// Clients write and subscribe while the server stops: the stop's last pass
// is the last, made after any pass of the pump under way. Every write the
// server read is answered (taken and applied, or refused), and nothing a
// client sends after the stop is answered.
TEST_F(EpicsPvTest, AStopWhileClientsWriteAndSubscribeAnswersWhatItReadAndNothingAfter) {
  epicscas& cas = serve(0, 10, false);
  recordinghandler applied;
  channel("a")->addServiceHandler(&applied);
  std::atomic<bool> stopping{false};
  // Bounded, as the writes are: nothing the clients leave unread fills the
  // sockets so that a send would wait for a server that reads no more.
  std::thread updater([&] {
    for (int n = 0; n < 5000 && !stopping.load(); ++n) channel("i")->update(n);
  });
  const int kClients = 3;
  const uint32_t kWrites = 2000, kChunk = 50;
  constexpr uint32_t kAfterStop = 0xFFFFFF;
  std::vector<std::unique_ptr<testkit::RawCaClient>> raws;
  std::vector<uint32_t> sids;
  std::vector<std::atomic<uint32_t>> sent(kClients);
  for (int k = 0; k < kClients; ++k) {
    raws.push_back(std::make_unique<testkit::RawCaClient>(m_env->port()));
    raws[k]->handshake();
    sids.push_back(raws[k]->create("a", 1));
    const uint32_t si = raws[k]->create("i", 2);
    ASSERT_NE(sids[k], 0u);
    ASSERT_NE(si, 0u);
    std::vector<uint8_t> mask(16, 0);
    ca::put16(&mask[12], 5);  // DBE_VALUE | DBE_ALARM
    raws[k]->send(testkit::message(ca::cmdEventAdd, 6, 1, sids[k], 1, mask));
    raws[k]->send(testkit::message(ca::cmdEventAdd, 5, 1, si, 2, mask));
  }
  std::vector<std::thread> writers;
  for (int k = 0; k < kClients; ++k) {
    writers.emplace_back([&, k] {
      // Each write carries its client and number, so what was applied can
      // be told apart.
      for (uint32_t n = 1; n <= kWrites && !stopping.load();) {
        std::vector<uint8_t> chunk;
        for (uint32_t end = n + kChunk; n < end; ++n) {
          const std::vector<uint8_t> m = testkit::message(ca::cmdWriteNotify, 6, 1, sids[k], n,
                                                          testkit::doubleValue(k * 1e6 + n));
          chunk.insert(chunk.end(), m.begin(), m.end());
        }
        raws[k]->send(chunk);
        sent[k] = n - 1;
      }
    });
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : sent)
      if (n.load() < kWrites / 4) return false;
    return true;
  }));
  auto stopped = std::async(std::launch::async, [&] { return cas.stop(); });
  // Bound only against a hang.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  stopping = true;
  for (auto& t : writers) t.join();
  updater.join();
  for (int k = 0; k < kClients; ++k)
    raws[k]->send(
        testkit::message(ca::cmdWriteNotify, 6, 1, sids[k], kAfterStop, testkit::doubleValue(-1)));
  // The circuits close with the server.
  m_cas.reset();
  const std::vector<float> values = applied.values();
  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE(k);
    std::vector<uint32_t> answered;
    size_t events = 0;
    testkit::CaMessage m;
    while (raws[k]->next(m, 60)) {
      if (m.h.command == ca::cmdEventAdd) ++events;
      if (m.h.command != ca::cmdWriteNotify) continue;
      ASSERT_NE(m.h.p2, kAfterStop);
      answered.push_back(m.h.p2);
      if (m.h.p1 == ca::ECA_NORMAL) {
        EXPECT_NE(std::find(values.begin(), values.end(), float(k * 1e6 + m.h.p2)), values.end())
            << m.h.p2 << " answered as applied";
      } else {
        EXPECT_EQ(m.h.p1, ca::ECA_PUTFAIL) << m.h.p2;
      }
    }
    ASSERT_TRUE(raws[k]->closed());
    EXPECT_GT(events, 0u);
    // What the server read it answered: the first so many, each once.
    std::sort(answered.begin(), answered.end());
    for (size_t j = 0; j < answered.size(); ++j) ASSERT_EQ(answered[j], j + 1);
    EXPECT_FALSE(answered.empty());
  }
  channel("a")->removeServiceHandlers();
}

TEST_F(EpicsPvTest, ClientsAreServedOnlyBetweenStartAndStop) {
  epicscas& cas = serve(0, 10, false, false);
  EXPECT_EQ(client(0).call("connect a 1"), "exception=timeout");
  cas.start();
  EXPECT_EQ(client(1).call("connect a"), "native=6 count=1 access=rw");
  EXPECT_EQ(client(1).call("putw d 5 1"), "status=1");
  // The completion follows the write worker's write: the channel has it now.
  const auto value = channel("d")->value();
  EXPECT_EQ(value._d(), VantorDDS::kind::Boolean);
  EXPECT_TRUE(value.booleanValue());
  cas.stop();
  EXPECT_EQ(client(2).call("connect a 1"), "exception=timeout");
  client(1).kill();
}

}  // namespace

}  // namespace epicspvtest_cpp
