// The "dds" engine in process: samples applied to channels, the watchdog,
// the set-up choices (domain, partitions, outside framework) and client
// writes without an application.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "CycloneEnv.h"
#include "EngineTestSupport.h"
#include "Eventually.h"
#include "communication/dds/ddsservice.h"
#include "core/interpreterlog.h"

namespace {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using testsupport::eventually;

const char* const kConfig = R"(<system type="dds"><interpreter><devices>
  <memblock name="mb" type="memblock" size="3"><channels>
    <channel name="a" wire="analog_in_1"/>
    <channel name="b" wire="analog_in_2"/>
    <channel name="c" wire="analog_in_3"/>
    <channel name="out" wire="analog_out_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

// Remembers, in order, which channel told it what.
class Clients : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({c.name(), c.value()});
  }
  std::vector<std::pair<std::string, VantorDDS::PropertyValue>> calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  size_t count() const { return calls().size(); }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, VantorDDS::PropertyValue>> m_calls;
};

class DdsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetEngineState();
    m_dir = testsupport::makeTempDir();
    m_previousDir = fs::current_path();
    fs::current_path(m_dir);  // the engine's log file goes here
  }
  void TearDown() override {
    if (m_engine) m_engine->stop();
    for (auto& entry : m_watched) entry->removeClientHandler(&m_clients);
    m_engine.reset();
    testsupport::resetEngineState();
    engineX5::channelTimeout(0);
    fs::current_path(m_previousDir);
    fs::remove_all(m_dir);
  }

  // rootAttributes: more attributes of the description's root.
  ddsservice& load(unsigned long timeout = 0, const std::string& rootAttributes = "") {
    engineX5::channelTimeout(timeout);
    std::string text = kConfig;
    text.insert(text.find('>'), rootAttributes.empty() ? "" : " " + rootAttributes);
    std::ofstream(m_dir / "system.xml") << text;
    m_engine = engineX5::initialize(m_dir / "system.xml", nullptr);
    INTERPRETER_LOG_CONFIG(0, "interpreter.log");  // quiet from here on
    for (const char* name : {"a", "b", "c"}) watch(name);
    return static_cast<ddsservice&>(*m_engine);
  }
  void watch(const std::string& name) {
    auto c = m_engine->channel(name);
    c->addClientHandler(&m_clients);
    m_watched.push_back(c);
  }
  channels::channelPtr channel(const std::string& name) { return m_engine->channel(name); }

  static VantorDDS::Channel sample(const std::string& name, float value,
                                   VantorDDS::DataError status = VantorDDS::DataValid) {
    VantorDDS::Channel s;
    s.name = name;
    s.timestamp = VantorDDS::TimeSpec{-100, 250};
    s.dataStatus = status;
    s.data.value.floatValue(value);
    s.data.unit = VantorDDS::U_VOLTS;
    s.data.name = "mV";
    return s;
  }

  testsupport::CycloneEnv m_dds;
  fs::path m_dir, m_previousDir;
  std::shared_ptr<engineX5> m_engine;
  Clients m_clients;
  std::vector<channels::channelPtr> m_watched;
};

TEST_F(DdsServiceTest, ASampleSetsValueStampUnitAndErrorAndTellsTheClientsOnce) {
  ddsservice& engine = load();
  VantorDDS::Channel early = sample("a", 1.0f);
  engine.update(&early);  // before start: dropped
  EXPECT_EQ(m_clients.count(), 0u);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.state(), 1);

  channel("a")->error(true);
  VantorDDS::Channel valid = sample("a", 2.5f);
  engine.update(&valid);
  ASSERT_EQ(m_clients.count(), 1u);
  auto a = channel("a");
  EXPECT_EQ(a->value().floatValue(), 2.5f);
  EXPECT_TRUE(a->usingTimestamp());
  EXPECT_EQ(a->timestamp().tv_sec, -100);  // widened with its sign
  EXPECT_EQ(a->timestamp().tv_nsec, 250);
  EXPECT_EQ(a->unitString(), "mV");
  EXPECT_FALSE(a->error());

  struct Case {
    const char* what;
    VantorDDS::PropertyValue value;
    const char* text;
  };
  VantorDDS::PropertyValue text, number;
  text.stringValue("probe out of range");
  number.intValue(3);
  for (const Case& kase :
       {Case{"a text", text, "probe out of range"}, Case{"no text", number, ""}}) {
    SCOPED_TRACE(kase.what);
    VantorDDS::Channel bad = sample("a", 0);
    bad.dataStatus = VantorDDS::DataOutOfRange;
    bad.timestamp = VantorDDS::TimeSpec{5, 5};
    bad.data.name = "other";
    bad.data.value = kase.value;
    engine.update(&bad);
    EXPECT_TRUE(a->error());
    EXPECT_EQ(a->errorDescription(), kase.text);
    EXPECT_TRUE(a->value() == kase.value);  // stored all the same
    EXPECT_EQ(a->timestamp().tv_sec, -100);
    EXPECT_EQ(a->unitString(), "mV");
  }

  VantorDDS::Channel stranger = sample("nosuchchannel", 1);
  engine.update(&stranger);
  EXPECT_EQ(m_clients.count(), 3u);

  ASSERT_TRUE(engine.stop());
  VantorDDS::Channel late = sample("a", 9);
  engine.update(&late);  // after stop: dropped
  EXPECT_EQ(m_clients.count(), 3u);
}

TEST_F(DdsServiceTest, AChannelSeqUpdatesTheChannelsItNamesInOrder) {
  ddsservice& engine = load();
  ASSERT_TRUE(engine.start());
  VantorDDS::Channel_seq seq;
  seq.channels = {sample("c", 3), sample("nochannel", 2), sample("a", 1)};
  engine.update(&seq);
  const auto calls = m_clients.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "c");
  EXPECT_EQ(calls[1].first, "a");
  VantorDDS::Channel_seq empty;
  engine.update(&empty);
  EXPECT_EQ(m_clients.count(), 2u);
}

TEST_F(DdsServiceTest, TheWatchdogFlagsASilentChannelAndTheNextSampleClearsIt) {
  ddsservice& engine = load(1000);
  ASSERT_TRUE(engine.start());
  VantorDDS::Channel first = sample("a", 1);
  engine.update(&first);
  channel("b")->errorDescription("own text");
  channel("b")->error(true);
  VantorDDS::Channel bsample = sample("b", 2);
  bsample.dataStatus = VantorDDS::DataInValid;
  bsample.data.value.stringValue("own text");
  engine.update(&bsample);
  const auto start = std::chrono::steady_clock::now();
  auto a = channel("a");
  ASSERT_TRUE(eventually([&] { return a->error(); }, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(a->errorDescription(), "DDS channel update timeout");
  EXPECT_EQ(channel("b")->errorDescription(), "own text");  // a text of its own stays
  // Told again at every tick while it stays silent.
  const size_t told = m_clients.count();
  ASSERT_TRUE(eventually([&] { return m_clients.count() >= told + 6; }, 30));
  for (const auto& call : m_clients.calls())
    if (call.first == "a") {
      EXPECT_TRUE(call.second == first.data.value);
    }

  VantorDDS::Channel again = sample("a", 4);
  engine.update(&again);
  EXPECT_FALSE(a->error());
}

TEST_F(DdsServiceTest, TheDescriptionNamesTheTimeoutOverAnySetOne) {
  const struct {
    const char* attributes;
    unsigned long expected;
  } cases[] = {
      {"", 1000},
      {"updateTimeout=\"250\"", 250},
      {"updateTimeout=\"0\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(load(1000, c.attributes).updateTimeout(), c.expected);
    for (auto& entry : m_watched) entry->removeClientHandler(&m_clients);
    m_watched.clear();
    m_engine.reset();
    testsupport::resetEngineState();
  }
}

TEST_F(DdsServiceTest, WithoutATimeoutNothingIsEverFlagged) {
  ddsservice& engine = load(0);
  ASSERT_TRUE(engine.start());
  VantorDDS::Channel s = sample("a", 1);
  engine.update(&s);
  // Several 100 ms ticks; a negative can only be seen over time.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(channel("a")->error());
  EXPECT_FALSE(channel("b")->error());
  EXPECT_EQ(m_clients.count(), 1u);
}

TEST_F(DdsServiceTest, DomainAndPartitionsShapeTheOwnParticipant) {
  ddsservice& engine = load();
  engine.setDomainId(7);
  engine.setPartitions({"roomA"});
  ASSERT_TRUE(engine.start());
  const auto& framework = engine.app()->m_dds_framework;
  dds_domainid_t id = 0;
  ASSERT_EQ(dds_get_domainid(framework.participant(), &id), 0);
  EXPECT_EQ(id, 7u);
  dds_qos_t* q = dds_create_qos();
  dds_get_qos(framework.publisher(), q);
  uint32_t n = 0;
  char** names = nullptr;
  ASSERT_TRUE(dds_qget_partition(q, &n, &names));
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(names[0], "roomA");
  dds_free(names[0]);
  dds_free(names);
  dds_delete_qos(q);
  EXPECT_STREQ(framework.name(), "interpreter_log");
}

TEST_F(DdsServiceTest, AnOutsideFrameworkIsUsedAsItIs) {
  ospl_dds::DDSFramework outside;
  ASSERT_EQ(outside.init(0, {}), 0);
  ddsservice& engine = load();
  engine.setDomainId(9);  // not used with an outside framework
  engine.setDDSFramework(&outside);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.app()->m_dds_framework.participant(), 0);
  EXPECT_EQ(dds_get_parent(dds_get_parent(engine.app()->m_command_producer.writer())),
            outside.participant());
  m_engine->stop();
  m_engine.reset();  // before the framework it uses
  testsupport::resetEngineState();
}

// Before start, and started with no other node that reads commands (its own
// reader does not count): nothing takes the write, so it is refused.
TEST_F(DdsServiceTest, AWriteNoNodeTakesIsRefusedAndKeepsTheSetPoint) {
  ddsservice& engine = load();
  auto out = channel("out");
  EXPECT_EQ(out->setFloatValue(5.0f).Status, KEL_NotHandled);
  EXPECT_EQ(out->setPoint().floatValue(), 5.0f);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.app()->commandNodes(), 0u);
  EXPECT_EQ(out->setFloatValue(6.0f).Status, KEL_NotHandled);
  EXPECT_EQ(engine.app()->deliver(VantorDDS::Command()), "no DDS node takes commands");
}

}  // namespace
