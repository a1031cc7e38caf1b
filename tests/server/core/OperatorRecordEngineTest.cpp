// The engine and its operator's record: which client writes are kept, that a
// write's answer comes only once the file holds it, and what the next start
// gives back before anything runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "Eventually.h"
#include "core/keptwrites.h"
#include "core/operatorrecord.h"

namespace operatorrecordenginetest_cpp {

namespace {

using namespace enginetest;
using testsupport::eventually;

// pv is a memory cell no one writes: the loop's output is Kp times its set
// point, a new value at every change of either.
const char* const kPlant = R"(<system type="simulation"><interpreter><devices>
  <memblock name="mb" type="memblock" size="3"><channels>
    <channel name="free1" wire="analog_out_1"/>
    <channel name="pv" wire="analog_out_2"/>
    <channel name="pid_out" wire="analog_out_3"/>
  </channels></memblock>
  <pidcontrol name="pid" type="pidcontrol" pvChannel="pv" outputChannel="pid_out"
              period="20" Kp="1" Ki="0" Kd="0" outputMin="-100" outputMax="100"><channels>
    <channel name="pid_sp" wire="analog_out_setpoint"/>
    <channel name="pid_kp" wire="analog_out_kp"/>
  </channels></pidcontrol>
</devices></interpreter></system>)";

class OperatorRecordEngine : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    fs::create_directories(m_dir / "logs");
    m_config = writeConfig(kPlant, "plant.xml");
  }
  std::shared_ptr<engineX5> start() { return engineX5::initialize(m_config, nullptr); }
  // What the next start would read from the record's files now.
  std::string record() const {
    const operatorrecord* open = operatorrecord::active();
    return open ? open->onDiskText() : std::string();
  }
  bool holds(const std::string& line) const {
    return record().find("\n" + line + "\n") != std::string::npos;
  }
  // A client's write answered as a completion put is; true when taken.
  // Its answer comes once the file holds what it changed, or says it is not
  // kept when a replacement outlasted the record's stall bound, as one may on
  // a loaded disk: then the file holds it once that replacement ends.
  ::testing::AssertionResult answeredAndHeld(engineX5& engine, const char* name, float value,
                                             const std::string& line) const {
    keptwrites kept;
    if (engine.channel(name)->setFloatValue(value).Status != None)
      return ::testing::AssertionFailure() << name << " refused";
    if (kept.await() ? holds(line) : eventually([&] { return holds(line); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << line << "\" in\n" << record();
  }
  fs::path m_config;
};

TEST_F(OperatorRecordEngine, ClientWritesOfMemoryChannelsAndSetPointsAreInTheFileOnceTaken) {
  auto engine = start();
  EXPECT_TRUE(answeredAndHeld(*engine, "free1", 2.5f, "v 1 free1 analog 6 2.5"));
  EXPECT_TRUE(answeredAndHeld(*engine, "pid_sp", 3, "v 2 pid_sp analog 6 3"));
  // A gain is kept in the description, not here: its answer waits for nothing.
  {
    keptwrites kept;
    ASSERT_EQ(engine->channel("pid_kp")->setFloatValue(2).Status, None);
    EXPECT_EQ(kept.ticket(), 0u);
  }
  EXPECT_EQ(record().find("pid_kp"), std::string::npos) << record();

  // The loop's own output is no client's write.
  ASSERT_TRUE(engine->start());
  ASSERT_TRUE(eventually([&] {
    const auto value = engine->channel("pid_out")->value();
    return value._d() == VantorDDS::kind::Float && value.floatValue() == 6.0f;
  }));
  EXPECT_EQ(record().find("pid_out"), std::string::npos) << record();
  engine->stop();
  EXPECT_TRUE(answeredAndHeld(*engine, "pid_out", -1, "v 3 pid_out analog 6 -1"));
}

TEST_F(OperatorRecordEngine, TheNextStartGivesBackWhatClientsLeftBeforeAnythingRuns) {
  {
    auto engine = start();
    engine->channel("pid_sp")->setFloatValue(4);
    engine->channel("free1")->setFloatValue(2.5f);
    engine->channel("free1")->setFloatValue(1.25f);
    resetEngineState();
  }
  auto engine = engineX5::initialize(m_config, nullptr);
  EXPECT_TRUE(engine->record()->existed());
  // Nothing started yet.
  EXPECT_EQ(engine->channel("free1")->value().floatValue(), 1.25f);
  EXPECT_EQ(engine->channel("pid_sp")->value().floatValue(), 4.0f);
  // The loop took it as its set point.
  ASSERT_TRUE(engine->start());
  EXPECT_TRUE(eventually([&] {
    const auto value = engine->channel("pid_out")->value();
    return value._d() == VantorDDS::kind::Float && value.floatValue() == 4.0f;
  }));
}

TEST_F(OperatorRecordEngine, EachWriteIsAnsweredOnlyOnceTheFileOnDiskHoldsIt) {
  auto engine = start();
  std::atomic<int> kept{0}, early{0}, writersKept{0};
  std::vector<std::thread> writers;
  // A channel each, written in turn: the file holds no newer value of it.
  // An answer not kept (a replacement outlasted the record's stall bound, as
  // one may on a loaded disk) says nothing of the file: each writer goes on
  // past its 25 writes until one of its answers said kept.
  for (const char* name : {"free1", "pv", "pid_out", "pid_sp"})
    writers.emplace_back([&, name] {
      const auto end = std::chrono::steady_clock::now() + kWaitBound;
      bool keptOnce = false;
      for (int i = 1; i <= 25 || (!keptOnce && std::chrono::steady_clock::now() < end); ++i) {
        keptwrites answer;
        ASSERT_EQ(engine->channel(name)->setFloatValue(static_cast<float>(i)).Status, None);
        const std::string entry = std::string(" ") + name + " analog 6 " + std::to_string(i) + "\n";
        std::promise<bool> told;
        answer.whenKept([&](bool onDisk) {
          if (onDisk) ++(record().find(entry) != std::string::npos ? kept : early);
          told.set_value(onDisk);
        });
        keptOnce = told.get_future().get() || keptOnce;
      }
      writersKept += keptOnce ? 1 : 0;
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(early.load(), 0) << "answered before the file held the write";
  EXPECT_EQ(writersKept.load(), 4) << "a writer had no answer kept";
}

}  // namespace

}  // namespace operatorrecordenginetest_cpp
