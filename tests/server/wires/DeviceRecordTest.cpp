// A device wire's entries in the operator's record: only a write refused "the
// device may still apply it" in its own reason becomes a write in flight, with
// its value; a write taken ends the channel's write in flight on disk too; the
// changes carry the order of their writes, so one that reaches the record
// late never brings back what a later write ended; a restore compares what
// the device shows with the newest entry only; a set point today's limits
// refuse is never written again; a write taken ends its alarm with its
// value in one notice, unless a loss comes as it does; and a run a restore
// could not start again stays the operator's, in alarm.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KEL_Return.h"
#include "StubNode.h"
#include "TempDir.h"
#include "WireSupport.h"
#include "core/PropertyChannel.h"
#include "core/operatorrecord.h"

namespace devicerecordtest_cpp {

namespace {

using namespace wiretest;
namespace fs = std::filesystem;
typedef operatorrecord::kind kind;

// How a write of the scripted sub-wire ends.
enum class outcome {
  taken,
  // Its own command went out and was not answered.
  unanswered,
  // Refused with a text it did not make: another write's unanswered command.
  foreign,
};

class scripted : public kelsettablewire<KELHardware, kelwire> {
 public:
  scripted(KELHardware* node, journal* seen, KELChannelDataType type = KEL_ChannelAnalog)
      : kelsettablewire(type, KEL_ChannelOut, node), m_seen(seen) {}
  void serviceSetConst(const channel& c) override {
    m_seen->add(c.name() + " " + describeWritten(c.setPoint()));
    switch (next.load()) {
      case outcome::taken:
        // The wire's own answer, as a wire that shows what it sent.
        if (echo.load()) updateChannels(c.setPoint());
        return;
      case outcome::unanswered: {
        KEL_Return result;
        result.Status = KEL_Timeout;
        result.Message = KELUnansweredAtStop;
        commandTaken("Error setting " + c.name(), true, result);
        return;
      }
      case outcome::foreign:
        refuseWrite(std::string("Error setting another: no answer; ") + kMayStillApply);
        return;
    }
  }
  std::atomic<outcome> next{outcome::taken};
  std::atomic<bool> echo{false};

 private:
  journal* const m_seen;
};

class recordwire : public kelwire {
 public:
  recordwire(KELHardware* node, journal* seen) : kelwire(node) {
    m_wireMap["analog_out_1"] = sub = std::make_shared<scripted>(node, seen);
    m_wireMap["digital_out_initiate"] = initiate =
        std::make_shared<scripted>(node, seen, KEL_ChannelDigital);
  }
  std::vector<DataUpdateSubscription> subscriptions() override { return {}; }
  KEL_Error configure() override { return None; }
  std::shared_ptr<scripted> sub;
  std::shared_ptr<scripted> initiate;
};

VantorDDS::PropertyValue real(float x) {
  VantorDDS::PropertyValue v;
  v.floatValue(x);
  return v;
}

class DeviceRecord : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_dir.path() / "logs"); }
  void TearDown() override { operatorrecord::activate(nullptr); }

  fs::path file() const { return m_dir.path() / "logs" / "plant.record"; }
  fs::path description() const { return m_dir.path() / "plant.xml"; }
  // The record as a server left it: `lines` between its head and end.
  void leave(const std::vector<std::string>& lines) {
    std::ofstream out(file());
    out << "ostroserver operator record 1\ndescription " << description().string() << "\n";
    for (const std::string& line : lines) out << line << "\n";
    out << "end\n";
  }
  // The server's record, read from the file, and its entries given to the wire.
  void open() {
    m_record = std::make_unique<operatorrecord>(
        file(), description(),
        operatorrecord::channeltypes{{"sp1", KEL_ChannelAnalog}, {"init1", KEL_ChannelDigital}});
    operatorrecord::activate(m_record.get());
    for (const operatorrecord::entry& e : m_record->atStart())
      wire.fromDisk(e.channel, e.k, e.value, e.order);
  }
  // The record's entries: "v sp1 1.5".
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const operatorrecord::entry& e : m_record->entries())
      out.push_back(std::string(1, static_cast<char>(e.k)) + " " + e.channel + " " +
                    describeWritten(e.value));
    return out;
  }

  loglines log;
  testsupport::TempDir m_dir{"ostro-device-record"};
  StubNode node{"dev", KEL_K93};
  journal seen;
  recordwire wire{&node, &seen};
  std::shared_ptr<channel> sp1 = std::make_shared<channel>("sp1", "analog_out_1", "dev", "K93", "",
                                                           KEL_ChannelAnalog, KEL_ChannelOut);
  std::shared_ptr<channel> init1 = std::make_shared<channel>(
      "init1", "digital_out_initiate", "dev", "K93", "", KEL_ChannelDigital, KEL_ChannelOut);
  std::unique_ptr<operatorrecord> m_record;
};

TEST_F(DeviceRecord, OnlyAWriteRefusedUnansweredInItsOwnReasonBecomesAWriteInFlight) {
  const struct {
    const char* name;
    outcome how;
    bool writtenAgain;  // by a restore, not a client
    std::vector<std::string> entries;
  } cases[] = {
      {"taken", outcome::taken, false, {"v sp1 1.5"}},
      {"its own command unanswered", outcome::unanswered, false, {"f sp1 1.5"}},
      {"another write's refusal in its verdict", outcome::foreign, false, {}},
      {"a restore's write, unanswered", outcome::unanswered, true, {}},
  };
  wire.addChannel(sp1.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    open();
    wire.sub->next = c.how;
    if (c.writtenAgain)
      wire.writeAgain({sp1.get(), real(1.5f), 1});
    else
      sp1->setFloatValue(1.5f);
    EXPECT_EQ(entries(), c.entries);
    operatorrecord::activate(nullptr);
    m_record.reset();
  }
}

// The device shows the value of a write it may still apply, in service: the
// operator's from then on, and no longer in flight, on disk too.
TEST_F(DeviceRecord, AWriteInFlightEndsWhenTheDeviceShowsItsValue) {
  wire.addChannel(sp1.get());
  open();
  wire.sub->next = outcome::unanswered;
  sp1->setFloatValue(1.5f);
  ASSERT_EQ(entries(), std::vector<std::string>{"f sp1 1.5"});
  // Its post of the value, then its status.
  wire.sub->updateChannels(real(1.5f));
  ASSERT_TRUE(wire.kelapplication()->ProcessStatus(DeviceStatus{}));
  EXPECT_EQ(entries(), std::vector<std::string>{"v sp1 1.5"});
}

TEST_F(DeviceRecord, AWriteTakenEndsTheWriteInFlightAndNoLateChangeBringsItBack) {
  // A write in flight on disk that this wire no longer holds.
  leave({"f 5 sp1 analog 6 0"});
  m_record = std::make_unique<operatorrecord>(
      file(), description(), operatorrecord::channeltypes{{"sp1", KEL_ChannelAnalog}});
  operatorrecord::activate(m_record.get());
  wire.addChannel(sp1.get());
  ASSERT_EQ(sp1->setFloatValue(1).Status, None);
  EXPECT_EQ(entries(), std::vector<std::string>{"v sp1 1"});
  const uint64_t taken = m_record->entries().front().order;

  // Changes made before the write and reaching the record after it: the
  // write in flight put again, the value erased; neither takes effect.
  recordchanges late;
  late.set(*sp1, kind::inflight, real(0), taken - 1);
  keepOnDisk(late);
  recordchanges lateErase;
  lateErase.erase(*sp1, kind::value, taken - 1);
  keepOnDisk(lateErase);
  EXPECT_EQ(entries(), std::vector<std::string>{"v sp1 1"});
  // A newer one does.
  recordchanges newer;
  newer.erase(*sp1, kind::value, taken + 1);
  keepOnDisk(newer);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(DeviceRecord, ARestoreComparesWhatTheDeviceShowsWithTheNewestEntryOnly) {
  const struct {
    const char* name;
    std::vector<std::string> left;
    std::vector<std::string> writtenAgain;
    std::vector<std::string> after;
  } cases[] = {
      // The device shows 0, the value of a write in flight older than the
      // one taken since: stale, the newer set point is written again.
      {"in flight before the write taken",
       {"f 5 sp1 analog 6 0", "v 9 sp1 analog 6 1"},
       {"sp1 1"},
       {"v sp1 1"}},
      // Newer than the one taken: the device applied it, the operator's now.
      {"in flight after the write taken",
       {"v 5 sp1 analog 6 1", "f 9 sp1 analog 6 0"},
       {},
       {"v sp1 0"}},
  };
  wire.addChannel(sp1.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leave(c.left);
    open();
    const kelwire::shownmarks marks = wire.shownMarks();
    sp1->update(real(0));  // what a fresh program shows
    kelwire::giveback back;
    wire.compareSetPoints(marks, wire.samples(), kelwire::setpointsfrom::restore, false, back);
    std::vector<std::string> written;
    for (const auto& [w, s] : back.write)
      written.push_back(s.c->name() + " " + describeWritten(s.value));
    EXPECT_EQ(written, c.writtenAgain);
    keepOnDisk(back.changes);
    for (const auto& [w, s] : back.write) EXPECT_EQ(w->writeAgain(s), "");
    EXPECT_EQ(entries(), c.after);
    operatorrecord::activate(nullptr);
    m_record.reset();
  }
}

TEST_F(DeviceRecord, ASetPointTodaysLimitsRefuseIsNotWrittenAgainAndInAlarmUntilWritten) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float value;
    const char* why;  // empty: written again
  } cases[] = {
      {"within", 150, ""},
      {"beyond the high limit", 250, "Data outside of soft limits (limitLow: 0 limitHigh: 200)"},
      {"NaN", std::nanf(""), "Data outside of soft limits (limitLow: 0 limitHigh: 200)"},
      {"infinite", -inf, "Data outside of soft limits (limitLow: 0 limitHigh: 200)"},
  };
  sp1->limitLow(0);
  sp1->limitHigh(200);
  wire.addChannel(sp1.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const std::string why = wire.writeAgain({sp1.get(), real(c.value), 1});
    EXPECT_EQ(why, c.why);
    if (why.empty()) {
      EXPECT_EQ(seen.lines(), std::vector<std::string>{"sp1 150"});
      EXPECT_FALSE(sp1->error());
      continue;
    }
    EXPECT_TRUE(seen.lines().empty()) << "never sent to the device";
    EXPECT_TRUE(sp1->error());
    EXPECT_EQ(sp1->errorDescription(),
              "Set point " + describeWritten(real(c.value)) + " not restored: " + c.why);
    // A client's write taken ends the alarm.
    ASSERT_EQ(sp1->setFloatValue(100).Status, None);
    EXPECT_FALSE(sp1->error());
  }
}

// Held in alarm until written: the write taken shows its clients the value
// it leaves (the wire's answer, or where it gave none the value written)
// with the alarm's end, in one notice; never the value of before without
// alarm. A loss that comes between the device's answer and that notice
// wins: the channel stays in alarm, and no client reads it without.
TEST_F(DeviceRecord, AWriteTakenEndsItsAlarmWithItsValueInOneNoticeUnlessALossComesAsItDoes) {
  const struct {
    const char* name;
    bool echo;
    bool lossAsTaken;
    std::vector<std::string> told;
  } cases[] = {
      {"the wire answers with the value", true, false, {"update 100 ok", "error cleared"}},
      {"the wire gives no answer", false, false, {"update 100 ok", "error cleared"}},
      {"a loss as the device took it", true, true, {"error set", "update 100 error", "error set"}},
  };
  struct Client : KELClientHandler<channel> {
    explicit Client(journal& told) : told(told) {}
    void clientUpdate(channel& c) override {
      told.add("update " + describeWritten(c.value()) + (c.error() ? " error" : " ok"));
    }
    void clientErrorChange(channel& c) override {
      told.add(c.error() ? "error set" : "error cleared");
    }
    journal& told;
  };
  // After the wire's gate: the device took the write, its notice not told.
  struct Loss : KELServiceHandler<channel> {
    explicit Loss(kelwire& w) : w(w) {}
    void serviceSet(channel&) override {
      if (!when) return;
      std::thread([this] { w.linkErrors(true, "Controller NOT CONNECTED"); }).join();
    }
    kelwire& w;
    bool when = false;
  } loss(wire);
  sp1->limitLow(0);
  sp1->limitHigh(200);
  wire.addChannel(sp1.get());
  sp1->addServiceHandler(&loss);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire.linkErrors(false, "");
    sp1->update(real(0));
    ASSERT_NE(wire.writeAgain({sp1.get(), real(250), 1}), "");
    ASSERT_TRUE(sp1->error());
    journal told;
    Client client(told);
    sp1->addClientHandler(&client);
    wire.sub->echo = c.echo;
    loss.when = c.lossAsTaken;
    EXPECT_EQ(sp1->setFloatValue(100).Status, None);
    sp1->removeClientHandler(&client);
    EXPECT_EQ(told.lines(), c.told);
    EXPECT_EQ(sp1->error(), c.lossAsTaken);
  }
}

// A run a restore could not start again is still the operator's: kept in
// the record (a loss found in service does not take it for one the device
// ended), shown stopped in alarm saying why, and started by the next
// restore, or ended by a client's write or by the device showing it run.
TEST_F(DeviceRecord, ARunARestoreCouldNotStartAgainStaysTheOperatorsInAlarm) {
  enum class end { nextRestore, clientStops, deviceRuns };
  const struct {
    const char* name;
    end how;
    bool running;  // still in the record after
  } cases[] = {
      {"started by the next restore", end::nextRestore, true},
      {"stopped by a client", end::clientStops, false},
      {"shown running by the device", end::deviceRuns, true},
  };
  wire.addChannel(init1.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    open();
    wire.linkErrors(false, "");
    wire.initiate->next = outcome::taken;
    ASSERT_TRUE(init1->setBooleanValue(true));
    ASSERT_EQ(entries(), (std::vector<std::string>{"r init1 1", "v init1 1"}));

    // The restore's start unanswered.
    wire.initiate->next = outcome::unanswered;
    std::vector<std::string> started, refused;
    wire.restartAcquisitions(true, {}, started, refused);
    EXPECT_TRUE(started.empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("init1: ", 0), 0u) << refused[0];
    ASSERT_TRUE(init1->hasValue());
    EXPECT_FALSE(init1->booleanValue());
    EXPECT_TRUE(init1->error());
    EXPECT_EQ(init1->errorDescription().rfind("Acquisition not started again: ", 0), 0u)
        << init1->errorDescription();

    // Lost in service: the run is not one the device ended.
    recordchanges changes;
    wire.noteAcquisitions(changes);
    keepOnDisk(changes);
    EXPECT_TRUE(wire.startsAgain(true, {}));
    const std::vector<std::string> kept = entries();
    EXPECT_NE(std::find(kept.begin(), kept.end(), "r init1 1"), kept.end());
    // Back from the loss, the record keeps its alarm.
    wire.linkErrors(false, "");
    EXPECT_TRUE(init1->error());

    wire.initiate->next = outcome::taken;
    switch (c.how) {
      case end::nextRestore:
        started.clear();
        refused.clear();
        wire.restartAcquisitions(true, {}, started, refused);
        EXPECT_EQ(started, std::vector<std::string>{"init1"});
        EXPECT_TRUE(refused.empty());
        break;
      case end::clientStops:
        ASSERT_TRUE(init1->setBooleanValue(false));
        break;
      case end::deviceRuns:
        wire.initiate->updateChannels(true);
        ASSERT_TRUE(wire.kelapplication()->ProcessStatus(DeviceStatus{}));
        break;
    }
    EXPECT_FALSE(init1->error()) << init1->errorDescription();
    const std::vector<std::string> after = entries();
    EXPECT_EQ(std::find(after.begin(), after.end(), "r init1 1") != after.end(), c.running);
    operatorrecord::activate(nullptr);
    m_record.reset();
  }
}

}  // namespace

}  // namespace devicerecordtest_cpp
