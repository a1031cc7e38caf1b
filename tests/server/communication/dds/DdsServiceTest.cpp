// The "dds" engine in process: samples applied to channels, the watchdog,
// the set-up choices (domain, partitions, outside framework) and client
// writes without an application.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "CycloneEnv.h"
#include "EngineTestSupport.h"
#include "Eventually.h"
#include "LogLines.h"
#include "communication/dds/ddsservice.h"
#include "core/interpreterlog.h"

namespace ddsservicetest_cpp {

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
    <channel name="n" wire="int_in_1"/>
    <channel name="s" wire="string_in_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

// Remembers, in order, which channel told it what, and counts the changes of
// each channel's error flag.
class Clients : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({c.name(), c.value()});
    if (c.type() != KEL_ChannelAnalog) return;
    std::ostringstream told;
    told << c.name() << " value " << c.value().floatValue() << (c.error() ? " alarm" : " ok");
    m_trace.push_back(told.str());
  }
  void clientErrorChange(channels::channel& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_errorChanges[c.name()];
    m_trace.push_back(c.name() + (c.error() ? " into alarm" : " out of alarm"));
  }
  // What each channel told, in order, with the flag as the client read it.
  std::vector<std::string> trace() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trace;
  }
  int errorChanges(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_errorChanges.find(name);
    return found == m_errorChanges.end() ? 0 : found->second;
  }
  size_t countOf(const std::string& name) const {
    size_t n = 0;
    for (const auto& call : calls()) n += call.first == name;
    return n;
  }
  std::vector<std::pair<std::string, VantorDDS::PropertyValue>> calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  size_t count() const { return calls().size(); }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, VantorDDS::PropertyValue>> m_calls;
  std::map<std::string, int> m_errorChanges;
  std::vector<std::string> m_trace;
};

// The lines the engine logged that start with prefix.
std::vector<std::string> linesStarting(const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : testsupport::LogLines::all())
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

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
    setEngineLogHook(nullptr);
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
    // From here on lines go only to the test.
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    testsupport::LogLines::clear();
    setEngineLogHook(&testsupport::LogLines::hook);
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

  // A bad status: the error text, if any, and the value when the channel can
  // show it (an error text is no value of an analog channel).
  struct Case {
    const char* what;
    VantorDDS::PropertyValue value;
    const char* text;
    float shown;
  };
  VantorDDS::PropertyValue text, number;
  text.stringValue("probe out of range");
  number.intValue(3);
  for (const Case& kase : {Case{"a text", text, "probe out of range", 2.5f},
                           Case{"no text", number, "", 3.0f}}) {
    SCOPED_TRACE(kase.what);
    VantorDDS::Channel bad = sample("a", 0);
    bad.dataStatus = VantorDDS::DataOutOfRange;
    bad.timestamp = VantorDDS::TimeSpec{5, 5};
    bad.data.name = "other";
    bad.data.value = kase.value;
    engine.update(&bad);
    EXPECT_TRUE(a->error());
    EXPECT_EQ(a->errorDescription(), kase.text);
    EXPECT_EQ(a->value().floatValue(), kase.shown);
    EXPECT_EQ(a->timestamp().tv_sec, -100);
    EXPECT_EQ(a->unitString(), "mV");
  }

  VantorDDS::Channel stranger = sample("nosuchchannel", 1);
  engine.update(&stranger);
  EXPECT_EQ(m_clients.count(), 2u);

  ASSERT_TRUE(engine.stop());
  VantorDDS::Channel late = sample("a", 9);
  engine.update(&late);  // after stop: dropped
  EXPECT_EQ(m_clients.count(), 2u);
}

// A client that reads the flag with each value (as the Channel Access
// adapter marks each event's alarm) sees the new value with the new alarm
// state, and the change after it; never the old value with the new state.
TEST_F(DdsServiceTest, AValueThatStartsOrEndsAnAlarmIsToldWithItBeforeTheChange) {
  ddsservice& engine = load();
  ASSERT_TRUE(engine.start());
  VantorDDS::Channel first = sample("a", 1);
  engine.update(&first);
  VantorDDS::Channel bad = sample("a", 2, VantorDDS::DataOutOfRange);
  engine.update(&bad);
  VantorDDS::Channel stillBad = sample("a", 3, VantorDDS::DataOutOfRange);
  engine.update(&stillBad);
  VantorDDS::Channel good = sample("a", 4);
  engine.update(&good);
  // A text an analog channel cannot show: the alarm alone, the value kept.
  VantorDDS::Channel text = sample("a", 0, VantorDDS::DataOutOfRange);
  text.data.value.stringValue("probe lost");
  engine.update(&text);
  VantorDDS::Channel back = sample("a", 5);
  engine.update(&back);
  EXPECT_EQ(m_clients.trace(),
            (std::vector<std::string>{"a value 1 ok", "a value 2 alarm", "a into alarm",
                                      "a value 3 alarm", "a value 4 ok", "a out of alarm",
                                      "a into alarm", "a value 5 ok", "a out of alarm"}));
}

TEST_F(DdsServiceTest, OtherKindsAreShownInTheChannelsTypeOrPutItInAlarmWithOneLine) {
  ddsservice& engine = load();
  watch("n");
  watch("s");
  ASSERT_TRUE(engine.start());
  auto a = channel("a");
  auto n = channel("n");
  auto s = channel("s");
  VantorDDS::Channel d = sample("a", 0);
  d.data.value.doubleValue(-1234.5678);
  engine.update(&d);
  EXPECT_EQ(a->value().floatValue(), -1234.5678f);
  EXPECT_FALSE(a->error());
  d.data.value.intValue(-7);
  engine.update(&d);
  EXPECT_EQ(a->value().floatValue(), -7.0f);
  VantorDDS::Channel whole = sample("n", 0);
  whole.data.value.doubleValue(42.0);
  engine.update(&whole);
  EXPECT_EQ(n->value().intValue(), 42);

  // Never a valid 0 in place of what cannot be shown: never given a value,
  // it stays without one; given one, it keeps it; either way in alarm.
  VantorDDS::Channel number = sample("s", 0);
  number.data.value.doubleValue(1.5);
  VantorDDS::Channel fraction = sample("n", 0);
  fraction.data.value.floatValue(2.5f);
  const size_t told = m_clients.count();
  for (int repeat = 0; repeat < 3; ++repeat) {
    engine.update(&number);
    engine.update(&fraction);
  }
  EXPECT_FALSE(s->hasValue());
  EXPECT_TRUE(s->error());
  EXPECT_EQ(n->value().intValue(), 42);
  EXPECT_TRUE(n->error());
  EXPECT_EQ(n->errorDescription(),
            "DDS: a sample of kind float (2.5 is not a whole number) cannot be shown as integer");
  EXPECT_EQ(m_clients.count(), told);
  EXPECT_EQ(m_clients.errorChanges("n"), 1);
  // One line each, however many samples.
  EXPECT_EQ(linesStarting("DDS: channel "),
            (std::vector<std::string>{
                "DDS: channel s (string) cannot show a sample of kind double: in alarm until a "
                "sample it can show",
                "DDS: channel n (integer) cannot show a sample of kind float (2.5 is not a whole "
                "number): in alarm until a sample it can show"}));

  // One it can show clears the alarm; a later misfit is told again.
  VantorDDS::Channel fine = sample("n", 0);
  fine.data.value.intValue(5);
  engine.update(&fine);
  EXPECT_FALSE(n->error());
  EXPECT_EQ(n->value().intValue(), 5);
  engine.update(&fraction);
  EXPECT_EQ(linesStarting("DDS: channel n").size(), 2u);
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

TEST_F(DdsServiceTest, TheWatchdogFlagsASilentChannelOnceAndTheNextSampleClearsIt) {
  ddsservice& engine = load(1000);
  ASSERT_TRUE(engine.start());
  // Taken before a's sample, so that the silence measured is never shorter
  // than the one the watchdog saw.
  const auto start = std::chrono::steady_clock::now();
  VantorDDS::Channel first = sample("a", 1);
  engine.update(&first);
  channel("b")->errorDescription("own text");
  channel("b")->error(true);
  VantorDDS::Channel bsample = sample("b", 2);
  bsample.dataStatus = VantorDDS::DataInValid;
  bsample.data.value.stringValue("own text");
  engine.update(&bsample);
  auto a = channel("a");
  ASSERT_TRUE(eventually([&] { return a->error(); }, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(a->errorDescription(), "DDS channel update timeout");
  EXPECT_EQ(channel("b")->errorDescription(), "own text");  // a text of its own stays
  // The tick that flagged a has looked at every channel once its line is out.
  ASSERT_TRUE(
      eventually([&] { return !linesStarting("DDS: 1 channel silent past 1000 ms").empty(); }, 30));

  // c speaks once a is silent, and falls silent a second later: ten ticks
  // at least, in which a was told nothing more than the change.
  VantorDDS::Channel csample = sample("c", 3);
  engine.update(&csample);
  ASSERT_TRUE(eventually([&] { return channel("c")->error(); }, 30));
  // The tick's line follows the flags it set.
  ASSERT_TRUE(eventually(
      [&] { return linesStarting("DDS: 1 channel silent past 1000 ms").size() >= 2; }, 30));
  // Its one sample, and its value again with the alarm, in one update
  // queued as a sample is (so that no sample after it overtakes it).
  EXPECT_EQ(m_clients.countOf("a"), 2u);
  EXPECT_EQ(m_clients.errorChanges("a"), 1);

  // Lines: a and c fell silent; the others never had a value (b's one
  // sample carried none it could show; c's came after the first look), said
  // once and not as silent.
  EXPECT_EQ(linesStarting("DDS: 1 channel silent past 1000 ms"),
            (std::vector<std::string>{
                "DDS: 1 channel silent past 1000 ms (DDS channel update timeout): a",
                "DDS: 1 channel silent past 1000 ms (DDS channel update timeout): c"}));
  std::vector<std::string> unheard;
  const std::string said = " had no value 1000 ms after the start:";
  for (const std::string& line : linesStarting("DDS: ")) {
    const size_t at = line.find(said);
    if (at == std::string::npos) continue;
    std::istringstream names(line.substr(at + said.size()));
    for (std::string name; names >> name;) unheard.push_back(name);
  }
  std::sort(unheard.begin(), unheard.end());
  EXPECT_EQ(unheard, (std::vector<std::string>{"b", "c", "n", "out", "s"}));

  VantorDDS::Channel again = sample("a", 4);
  engine.update(&again);
  EXPECT_FALSE(a->error());
  EXPECT_EQ(m_clients.errorChanges("a"), 2);
  EXPECT_TRUE(eventually(
      [&] { return testsupport::LogLines::has("DDS: 1 channel updating again: a"); }, 30));
}

// The watchdog's line, held up on its way out: the tick that wrote it runs
// no further until the test lets it.
struct HeldTick {
  static void hook(const std::string& line) {
    testsupport::LogLines::hook(line);
    if (line.find("channel silent past") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (!holding) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [] { return !holding; });
  }
  static void release() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = false;
    changed.notify_all();
  }
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool holding = false, held = false;
};

// A silent channel's sample comes, and its next silence begins, while the
// watchdog's tick is held up (a loaded machine): that silence is flagged
// all the same, and the return was said.
TEST_F(DdsServiceTest, ASilenceNoTickSawEndIsFlaggedAgain) {
  ddsservice& engine = load(300);
  HeldTick::holding = true;
  HeldTick::held = false;
  setEngineLogHook(&HeldTick::hook);
  struct Release {
    ~Release() { HeldTick::release(); }
  } release;
  ASSERT_TRUE(engine.start());
  VantorDDS::Channel first = sample("a", 1);
  engine.update(&first);
  auto a = channel("a");
  {
    std::unique_lock<std::mutex> lock(HeldTick::mutex);
    ASSERT_TRUE(HeldTick::changed.wait_for(lock, std::chrono::seconds(30),
                                           [] { return HeldTick::held; }));
  }
  ASSERT_TRUE(a->error());
  const int flagged = m_clients.errorChanges("a");
  VantorDDS::Channel back = sample("a", 2);
  engine.update(&back);
  EXPECT_FALSE(a->error());
  // Silent again for twice the timeout with the tick still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  HeldTick::release();
  EXPECT_TRUE(eventually([&] { return a->error(); }, 30));
  // Said as it came: silent, back, silent again.
  const std::vector<std::string> said = {
      "DDS: 1 channel silent past 300 ms (DDS channel update timeout): a",
      "DDS: 1 channel updating again: a",
      "DDS: 1 channel silent past 300 ms (DDS channel update timeout): a"};
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually(
      [&] {
        lines.clear();
        for (const std::string& line : linesStarting("DDS: 1 channel "))
          if (line.find(": a") != std::string::npos) lines.push_back(line);
        return lines.size() >= said.size();
      },
      30));
  EXPECT_EQ(lines, said);
  // The flag is set before subscribers are told of it; the tick's line
  // follows the telling.
  EXPECT_EQ(m_clients.errorChanges("a"), flagged + 2);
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
  // A refused write gives the channel no value: it reads undefined still.
  EXPECT_FALSE(out->hasValue());
  EXPECT_EQ(engine.app()->deliver(VantorDDS::Command()), "no DDS node takes commands");
}

}  // namespace

}  // namespace ddsservicetest_cpp
