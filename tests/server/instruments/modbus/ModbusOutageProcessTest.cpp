// The real ostroserver with a Modbus TCP I/O station and a servo drive,
// watched and written over Channel Access by pyepics as an operator would,
// against libmodbus peers of the test that are killed, frozen and refuse:
// per episode, the lines the server logs, the events a value-and-alarm
// subscriber gets, the refusals the writer hears and what the peers receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEnv.h"
#include "ModbusPeer.h"
#include "PrivateLoopback.h"
#include "PyCaClient.h"
#include "ReportLines.h"
#include "ServerProcess.h"
#include "WatchEvents.h"

namespace modbusoutageprocesstest_cpp {

namespace {

using testsupport::eventually;
using testsupport::ModbusPeer;

std::string outageSystem(const std::string& station, const std::string& drive) {
  return std::string(R"(<system type="vantor"><loopcontrollers/><interpreter><devices>
  <epicscas name="cas"/>
  <ilbeth24 name="io" type="ilbeth24" ip=")") +
         station + R"(" pollingPeriod="50"><channels>
    <channel name="io_din" wire="int_in_digital_inputs"/>
    <channel name="io_dout" wire="int_out_digital_outputs"/>
    <channel name="io_status" wire="string_in_modbus_status"/>
  </channels></ilbeth24>
  <kollmorgen name="sv" type="kollmorgen" ip=")" +
         drive + R"(" pollingPeriod="50"><channels>
    <channel name="sv_dio" wire="int_in_MODBUS_DIO"/>
    <channel name="sv_mtnum" wire="int_out_MT_NUM"/>
    <channel name="sv_plfb" wire="analog_in_PL_FB"/>
    <channel name="sv_stop" wire="digital_out_DRV_STOP"/>
    <channel name="sv_status" wire="string_in_modbus_status"/>
  </channels></kollmorgen>
</devices></interpreter></system>)";
}

// One event of a watch: the value as pyepics gives it and the severity.
using event = testsupport::WatchEvent;

// Every event a watch collected, in order.
std::vector<event> eventsOf(testsupport::PyCaClient& ca, const std::string& key) {
  return testsupport::watchEvents(ca.call("events " + key + " 0"));
}

std::string shown(const std::vector<event>& events, size_t from) {
  return testsupport::shownEvents(events, from);
}

// What an outage that began at event `from` showed: the old value in alarm,
// then the return as one event with a value the peer gave, never a value
// without its alarm state (the new one in alarm, the old one out of it),
// and no flapping.
void expectOneReturn(const std::vector<event>& events, size_t from, const std::string& old,
                     const std::string& fresh) {
  SCOPED_TRACE(shown(events, from));
  // Events of the time before the outage may reach the client after it began.
  while (from < events.size() && events[from].severity == 0 && events[from].value == old) ++from;
  bool returned = false, alarmed = false;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].severity != 0) {
      EXPECT_FALSE(returned) << "in alarm again after the return";
      EXPECT_EQ(events[i].value, old) << "a value shown in alarm";
      alarmed = true;
    } else {
      EXPECT_TRUE(alarmed) << "a value before the alarm";
      EXPECT_NE(events[i].value, old) << "the old value shown without alarm";
      returned = true;
    }
  }
  EXPECT_TRUE(alarmed);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value, fresh);
  EXPECT_EQ(events.back().severity, 0);
}

// The status text's events after `from`: in alarm (the loss's alarm may
// come on the text before it, as a value's does) with the loss's texts, then
// "connected" out of the alarm in one event.
void expectStatusReturn(const std::vector<event>& events, size_t from) {
  SCOPED_TRACE(shown(events, from));
  while (from < events.size() && events[from].severity == 0) ++from;
  if (from < events.size() && events[from].value == "connected") ++from;
  for (size_t i = from; i < events.size(); ++i)
    EXPECT_EQ(events[i].value == "connected", events[i].severity == 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value, "connected");
}

bool hasWrite(ModbusPeer& peer, const ModbusPeer::write& w) {
  for (const ModbusPeer::write& got : peer.writes())
    if (got == w) return true;
  return false;
}

class ModbusOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test its own addresses: the tests run side by side.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const struct {
      const char* prefix;
      const char* addresses;
    } subnets[] = {{"Each", "127.0.47."},
                   {"AWrite", "127.0.46."},
                   {"ARefusal", "127.0.45."},
                   {"AStationThatStores", "127.0.44."},
                   {"ThePeriodic", "127.0.43."},
                   {"AnAnswer", "127.0.42."},
                   {"Inputs", "127.0.41."},
                   {"AWrittenOutput", "127.0.39."},
                   {"EquipmentThatApplies", "127.0.38."}};
    for (const auto& s : subnets)
      if (name.rfind(s.prefix, 0) == 0) m_addresses = s.addresses;
    ASSERT_FALSE(m_addresses.empty()) << name << " has no addresses of its own";
    m_s = m_addresses + "1";
    m_d = m_addresses + "2";
    m_station = std::make_unique<ModbusPeer>(m_s);
    m_drive = std::make_unique<ModbusPeer>(m_d);
    if (!m_station->listening() || !m_drive->listening())
      GTEST_SKIP() << "no Modbus peer: " << m_station->why() << " " << m_drive->why();
    image(3, 7);
    m_dir = testsupport::makeTempDir();
    std::ofstream(m_dir / "system.xml") << outageSystem(m_s, m_d);
    m_server.reset(new enginetest::ServerProcess(m_dir, {(m_dir / "system.xml").string()}));
    ASSERT_TRUE(m_server->waitForLine("system successfully started")) << m_server->tail();
    m_ca.reset(new testsupport::PyCaClient(m_env.port(), m_env.repeater()));
    for (const char* name :
         {"io_din", "io_dout", "io_status", "sv_dio", "sv_mtnum", "sv_plfb", "sv_status"})
      ASSERT_EQ(m_ca->call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;
    ASSERT_TRUE(eventually([&] { return value("io_din") == "severity=0 value=3"; }, 60));
    ASSERT_TRUE(eventually([&] { return value("sv_dio") == "severity=0 value=7"; }, 60))
        << value("sv_dio") << "\n" << m_server->tail();
    ASSERT_TRUE(eventually([&] { return value("sv_plfb") == "severity=0 value=1"; }, 60));
  }
  void TearDown() override {
    // The server's lines about the equipment and the refused writes.
    if (m_server) testsupport::recordLines(m_server->texts(), {m_addresses}, {"Write refused"});
    m_ca.reset();
    m_server.reset();
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // The values the peers hold: the station's inputs and the drive's I/O as
  // given, unit scaling 1/1 and a position of one unit.
  void image(uint16_t inputs, uint16_t io) {
    m_station->set(1, {inputs});
    m_drive->set(940, {0, io});
    m_drive->set(780, {0, 1});
    m_drive->set(784, {0, 1});
    m_drive->set(588, {0, 0, 16, 0});
  }

  // Severity and value as the operator reads them.
  std::string value(const std::string& name) {
    const std::string ack = m_ca->call("getack " + name);
    const size_t severity = ack.find("severity=");
    const size_t value = ack.find("value=");
    if (severity == std::string::npos || value == std::string::npos) return ack;
    return ack.substr(severity, ack.find(' ', severity) - severity) + " " + ack.substr(value);
  }
  int severity(const std::string& name) {
    const std::string v = value(name);
    return v.rfind("severity=", 0) == 0 ? std::stoi(v.substr(9)) : -1;
  }

  // First: the server, the peers and the clients share it.
  testsupport::PrivateLoopback m_ownLoopback;
  std::string m_addresses;  // "127.0.4N.": the station is at 1, the drive at 2
  std::string m_s, m_d;
  testsupport::LoopbackEnv m_env;
  std::unique_ptr<ModbusPeer> m_station;
  std::unique_ptr<ModbusPeer> m_drive;
  std::filesystem::path m_dir;
  std::unique_ptr<enginetest::ServerProcess> m_server;
  std::unique_ptr<testsupport::PyCaClient> m_ca;
};

// A station and a drive killed (then refusing connections until started
// again) and frozen (connected, every request timing out): each episode is
// one line when lost and one when back, whatever the retries meanwhile; a
// write while lost is refused unsent ("not written") and the peer never
// gets it; each value, and the status text, return in one event with their
// alarm state.
TEST_F(ModbusOutage, EachOutageIsOneLineEachWayAndEachReturnOneEvent) {
  const struct {
    const char* name;
    bool frozen;
  } cases[] = {{"killed", false}, {"frozen", true}};
  const struct {
    std::string prefix;
    const char* input;
    const char* status;
    const char* output;
    int written;  // plus the episode's number
  } devices[] = {
      {"[ILBETH24] " + m_s + " ", "io_din", "io_status", "io_dout", 8},
      {"[KOLLMORGEN] " + m_d + " ", "sv_dio", "sv_status", "sv_mtnum", 100},
  };
  for (const auto& d : devices) {
    ASSERT_EQ(m_ca->call(std::string("watch in_") + d.input + " " + d.input + " 5"), "ok");
    ASSERT_EQ(m_ca->call(std::string("watch st_") + d.status + " " + d.status + " 5 14"), "ok");
  }
  int loss = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++loss;
    const std::string old[] = {std::to_string(2 + loss), std::to_string(6 + loss)};
    const std::string fresh[] = {std::to_string(3 + loss), std::to_string(7 + loss)};
    std::vector<size_t> from;
    for (const auto& d : devices) {
      from.push_back(eventsOf(*m_ca, std::string("in_") + d.input).size());
      from.push_back(eventsOf(*m_ca, std::string("st_") + d.status).size());
    }
    if (c.frozen) {
      m_station->freeze(true);
      m_drive->freeze(true);
    } else {
      m_station.reset();
      m_drive.reset();
    }
    for (const auto& d : devices)
      ASSERT_TRUE(eventually([&] { return severity(d.input) == 3; }, 60)) << d.input;
    for (const auto& d : devices) {
      SCOPED_TRACE(d.output);
      const std::string written = std::to_string(d.written + loss);
      EXPECT_NE(m_ca->call(std::string("putw ") + d.output + " 5 " + written), "status=1");
      const std::string line = std::string("channel: ") + d.output + " - value: " + written + " - ";
      EXPECT_TRUE(m_server->waitForLine(line + "link lost ("));
      EXPECT_EQ(m_server->countLines(line), 1u);
      EXPECT_EQ(m_server->countLines(line + "link lost ("), 1u);
    }
    if (c.frozen) {
      m_station->set(1, {static_cast<uint16_t>(3 + loss)});
      m_drive->set(940, {0, static_cast<uint16_t>(7 + loss)});
      m_station->freeze(false);
      m_drive->freeze(false);
    } else {
      m_station = std::make_unique<ModbusPeer>(m_s);
      m_drive = std::make_unique<ModbusPeer>(m_d);
      ASSERT_TRUE(m_station->listening() && m_drive->listening());
      image(static_cast<uint16_t>(3 + loss), static_cast<uint16_t>(7 + loss));
    }
    for (size_t i = 0; i < 2; ++i) {
      const auto& d = devices[i];
      SCOPED_TRACE(d.input);
      ASSERT_TRUE(eventually([&] { return value(d.input) == "severity=0 value=" + fresh[i]; }, 60));
      ASSERT_TRUE(eventually([&] { return value(d.status) == "severity=0 value=connected"; }));
      // A get reads the PV's value; its event comes from the notify worker
      // and may reach the client after the get's answer.
      std::vector<event> in, st;
      EXPECT_TRUE(eventually([&] {
        in = eventsOf(*m_ca, std::string("in_") + d.input);
        st = eventsOf(*m_ca, std::string("st_") + d.status);
        return !in.empty() && in.back().value == fresh[i] && !st.empty() &&
               st.back().value == "connected";
      }));
      RecordProperty(std::string(c.name) + "_" + d.input, shown(in, from[2 * i]));
      RecordProperty(std::string(c.name) + "_" + d.status, shown(st, from[2 * i + 1]));
      expectOneReturn(in, from[2 * i], old[i], fresh[i]);
      expectStatusReturn(st, from[2 * i + 1]);
      const std::string lossText = "(loss " + std::to_string(loss) + ")";
      // The lines come before the values; the pipe from the server may lag.
      EXPECT_TRUE(m_server->waitForLine(std::string(d.prefix) + "Reconnected: answering again " +
                                        lossText));
      EXPECT_EQ(m_server->countLines(std::string(d.prefix) + "lost " + lossText), 1u)
          << m_server->tail();
      EXPECT_EQ(m_server->countLines(std::string(d.prefix) + "lost (loss "),
                static_cast<size_t>(loss));
      EXPECT_EQ(m_server->countLines(std::string(d.prefix) + "Reconnected: answering again " +
                                     lossText),
                1u);
      EXPECT_EQ(m_server->countLines("still lost"), 0u);
      // The refused write never reached the peer, not even the frozen one
      // that served what waited when it thawed.
      const uint16_t written = static_cast<uint16_t>(d.written + loss);
      EXPECT_FALSE(i == 0 ? hasWrite(*m_station, {2, {written}})
                          : hasWrite(*m_drive, {548, {0, written}}));
    }
    // What a write found lost does not come back with the link: the station
    // keeps its outputs.
    EXPECT_EQ(m_station->get(2, 1)[0], 0);
  }
}

// A station frozen with a write of its outputs pending: the write is either
// sent before the poll finds the station lost, and then refused as one it
// may still apply, or never sent at all and refused as not written; never
// sent after the loss was logged, never refused in other words. The poll
// goes on rewriting the word the station holds: the one it may have applied
// on thawing, else the one before.
TEST_F(ModbusOutage, AWritePendingOnAFrozenStationIsNeverSentAfterTheLoss) {
  size_t mayApply = 0, unsent = 0;
  uint16_t held = 0;  // what the station holds: 0 from the server's start
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const uint16_t word = static_cast<uint16_t>(500 + round);
    m_station->clearWrites();
    m_station->freeze(true);
    EXPECT_NE(m_ca->call("putw io_dout 5 " + std::to_string(word)), "status=1");
    const std::string line = "channel: io_dout - value: " + std::to_string(word) + " - ";
    ASSERT_TRUE(m_server->waitForLine(line));
    const bool sent = m_server->countLines(line + "[ILBETH24] error-" + m_s +
                                           "-int_out_digital_outputs-no answer within 500 ms; the "
                                           "device may still apply it") == 1;
    // The poll finds the loss by a read or by its periodic write of the
    // word the station already holds; either way the client's word stayed.
    const bool notSent = m_server->countLines(line + "link lost (Unable to ") == 1;
    EXPECT_EQ(m_server->countLines(line), 1u);
    EXPECT_TRUE(sent != notSent) << m_server->tail();
    m_station->freeze(false);
    ASSERT_TRUE(eventually([&] { return severity("io_din") == 0; }, 60));
    RecordProperty("round" + std::to_string(round), sent ? "sent, may still apply" : "not sent");
    if (notSent) {
      ++unsent;
      EXPECT_FALSE(hasWrite(*m_station, {2, {word}}));
    } else {
      ++mayApply;
      // The station applied it on thawing: the poll keeps what it holds,
      // with one line, and never writes the word before it back.
      held = word;
      EXPECT_TRUE(m_server->waitForLine("[ILBETH24] " + m_s +
                                        " register 2 "
                                        "(int_out_digital_outputs) holds " +
                                        std::to_string(word) +
                                        " after a write that may have applied: kept"));
    }
    const size_t writes = m_station->writes().size();
    ASSERT_TRUE(eventually([&] { return m_station->writes().size() >= writes + 3; }));
    EXPECT_EQ(m_station->get(2, 1)[0], held);
  }
  EXPECT_EQ(mayApply + unsent, 4u);
  // One loss line per freeze, none for the write that found it lost.
  EXPECT_TRUE(m_server->waitForLine("[ILBETH24] " + m_s + " Reconnected: answering again (loss 4)"));
  EXPECT_EQ(m_server->countLines("[ILBETH24] " + m_s + " lost (loss "), 4u);
  EXPECT_EQ(m_server->countLines("still lost"), 0u);
}

// Equipment that answers with a refusal keeps its link: a write the station
// or drive refuses says what it answered, the peer got that request alone
// and never again; a scale register the drive refuses puts the values
// scaled with it alone in alarm, and they return with their new value in
// one event once the scale is read again.
TEST_F(ModbusOutage, ARefusalIsWhatTheEquipmentAnsweredAndCostsOnlyItself) {
  m_station->refuseWritesWith(4);
  m_drive->refuseWritesWith(4);
  EXPECT_NE(m_ca->call("putw io_dout 5 11"), "status=1");
  EXPECT_NE(m_ca->call("putw sv_mtnum 5 12"), "status=1");
  EXPECT_TRUE(m_server->waitForLine(
      "channel: io_dout - value: 11 - [ILBETH24] error-" + m_s + "-int_out_digital_outputs-"
      "Modbus exception 4 (Slave device or server failure)"));
  EXPECT_TRUE(m_server->waitForLine(
      "channel: sv_mtnum - value: 12 - [KOLLMORGEN] error-" + m_d + "-int_out_MT_NUM-Modbus "
      "exception 4 (Slave device or server failure)"));
  EXPECT_EQ(value("io_status"), "severity=0 value=Slave device or server failure");
  m_station->refuseWritesWith(0);
  m_drive->refuseWritesWith(0);
  EXPECT_EQ(m_ca->call("putw io_dout 5 13"), "status=1");
  const auto count = [](ModbusPeer& peer, const ModbusPeer::write& w) {
    size_t n = 0;
    for (const ModbusPeer::write& got : peer.writes()) n += got == w ? 1 : 0;
    return n;
  };
  const size_t rewritten = count(*m_station, {2, {13}});
  ASSERT_TRUE(eventually([&] { return count(*m_station, {2, {13}}) >= rewritten + 3; }));
  EXPECT_EQ(count(*m_station, {2, {11}}), 1u);
  EXPECT_EQ(count(*m_drive, {548, {0, 12}}), 1u);
  EXPECT_EQ(m_station->get(2, 1)[0], 13);

  ASSERT_EQ(m_ca->call("watch pos sv_plfb 5"), "ok");
  const size_t from = eventsOf(*m_ca, "pos").size();
  m_drive->answerRegisterWith(780, 2);
  ASSERT_TRUE(eventually([&] { return severity("sv_plfb") == 3; }, 60));
  EXPECT_EQ(severity("sv_dio"), 0);
  EXPECT_EQ(severity("sv_status"), 0);
  m_drive->set(588, {0, 0, 32, 0});
  m_drive->answerRegisterWith(780, 0);
  ASSERT_TRUE(eventually([&] { return value("sv_plfb") == "severity=0 value=2"; }, 60));
  expectOneReturn(eventsOf(*m_ca, "pos"), from, "1", "2");
  EXPECT_TRUE(m_server->waitForLine("[KOLLMORGEN] " + m_d + " register 588 (analog_in_PL_FB) "
                                    "answering again"));
  EXPECT_EQ(m_server->countLines("[KOLLMORGEN] " + m_d + " register 588 (analog_in_PL_FB) in "
                                 "fault: scale unknown: UNIT.PIN and UNIT.POUT not read, or 0"),
            1u);
  EXPECT_EQ(m_server->countLines("[KOLLMORGEN] " + m_d + " register 588 (analog_in_PL_FB) "
                                 "answering again"),
            1u);
  EXPECT_EQ(m_server->countLines(" lost "), 0u);
}

// A station that applies a write of its outputs and answers it after the
// time-out: the write is refused as one it may still apply, and the poll
// that finds the station again reads what it holds and keeps it, with one
// line, where it wrote the word before back 0.65 s later. A station that
// refuses to be read says, in the line, that the word before is written
// back, and it is. A station that serves the poll's first read on the new
// connection before the write it took on the old one (Modbus/TCP orders
// nothing across connections) keeps the word it applied, not the one read
// before it.
TEST_F(ModbusOutage, AStationThatStoresAWriteAndAnswersItLateKeepsIt) {
  const struct {
    const char* name;
    bool readable;
    bool readFirst;  // the new connection's read served before the write
    uint16_t word;
    uint16_t kept;
    const char* line;
  } cases[] = {
      {"readable", true, false, 21, 21, " holds 21 after a write that may have applied: kept"},
      {"unreadable", false, false, 22, 21,
       " cannot be read after a write that may have applied: the previous word 21 is written "
       "back"},
      {"read first", true, true, 23, 23, " holds 23 after a write that may have applied: kept"},
  };
  size_t episode = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++episode;
    if (!c.readable) m_station->answerReadsWith(2);
    if (c.readFirst)
      m_station->applyWriteAfterReads(2, c.word, 1);
    else
      m_station->answerWriteLate(2, c.word, 800);
    EXPECT_NE(m_ca->call("putw io_dout 5 " + std::to_string(c.word)), "status=1");
    EXPECT_TRUE(m_server->waitForLine("channel: io_dout - value: " + std::to_string(c.word) +
                                      " - [ILBETH24] error-" + m_s +
                                      "-int_out_digital_outputs-no answer within 500 ms; the "
                                      "device may still apply it"));
    const std::string what = "[ILBETH24] " + m_s + " register 2 (int_out_digital_outputs)";
    ASSERT_TRUE(m_server->waitForLine(what + c.line)) << m_server->tail();
    m_station->clearWrites();
    ASSERT_TRUE(eventually([&] { return m_station->writes().size() >= 5; }));
    for (const ModbusPeer::write& w : m_station->writes())
      EXPECT_EQ(w, (ModbusPeer::write{2, {c.kept}}));
    EXPECT_EQ(m_station->get(2, 1)[0], c.kept);
    EXPECT_EQ(m_server->countLines(what + " holds ") +
                  m_server->countLines(what + " cannot be read after "),
              episode);
    EXPECT_EQ(m_server->countLines("[ILBETH24] " + m_s + " lost (loss "), episode);
    m_station->answerReadsWith(0);
    ASSERT_TRUE(eventually(
        [&] { return value("io_dout") == "severity=0 value=" + std::to_string(c.kept); }, 60));
  }
}

// Equipment that applies a write and ends the exchange without answering
// it (closes or resets the connection, or answers after the time-out): the
// write is refused as one it may still apply, and the station's outputs are
// never written with the word before it again, the word it holds being
// kept; each loss is one event of each channel, in alarm, however the poll
// under way stood (its reads on the connection the write lost are not made).
TEST_F(ModbusOutage, EquipmentThatAppliesAWriteWithoutAnsweringItKeepsIt) {
  enum class ending { close, reset, late };
  const struct {
    const char* name;
    ending how;
  } cases[] = {{"closed", ending::close},
               {"reset", ending::reset},
               {"answered late", ending::late},
               {"closed again", ending::close}};
  for (const char* name : {"io_din", "sv_dio"})
    ASSERT_EQ(m_ca->call(std::string("watch ") + name + " " + name + " 5"), "ok");
  uint16_t before = 0;  // the word the station holds: 0 from the server's start
  size_t losses = 0;
  const std::string prefixes[] = {"[ILBETH24] " + m_s, "[KOLLMORGEN] " + m_d};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++losses;
    const uint16_t word = static_cast<uint16_t>(30 + losses);
    const uint16_t number = static_cast<uint16_t>(100 + losses);
    const size_t from[] = {eventsOf(*m_ca, "io_din").size(), eventsOf(*m_ca, "sv_dio").size()};
    // A peer slow to answer on a loaded machine (the server's start) is a
    // loss of its own: each case counts its one.
    size_t lostBefore[2];
    for (size_t i = 0; i < 2; ++i)
      lostBefore[i] = m_server->countLines(prefixes[i] + " lost (loss ");
    m_station->clearWrites();
    if (c.how == ending::late) {
      m_station->answerWriteLate(2, word, 800);
      m_drive->answerWriteLate(548, number, 800);
    } else {
      m_station->applyWriteAndClose(2, word, c.how == ending::reset);
      m_drive->applyWriteAndClose(548, number, c.how == ending::reset);
    }
    EXPECT_NE(m_ca->call("putw io_dout 5 " + std::to_string(word)), "status=1");
    EXPECT_NE(m_ca->call("putw sv_mtnum 5 " + std::to_string(number)), "status=1");
    // One refusal each, as one the equipment may still apply.
    const std::string refusals[] = {"channel: io_dout - value: " + std::to_string(word) +
                                        " - [ILBETH24] error-" + m_s + "-int_out_digital_outputs-",
                                    "channel: sv_mtnum - value: " + std::to_string(number) +
                                        " - [KOLLMORGEN] error-" + m_d + "-int_out_MT_NUM-"};
    for (const std::string& refusal : refusals) {
      ASSERT_TRUE(m_server->waitForLine(refusal)) << m_server->tail();
      EXPECT_EQ(m_server->countLines(refusal), 1u);
      for (const std::string& line : m_server->texts())
        if (line.find(refusal) != std::string::npos)
          EXPECT_NE(line.find("; the device may still apply it"), std::string::npos) << line;
    }
    const std::string what = "[ILBETH24] " + m_s + " register 2 (int_out_digital_outputs)";
    ASSERT_TRUE(m_server->waitForLine(what + " holds " + std::to_string(word) +
                                      " after a write that may have applied: kept"))
        << m_server->tail();
    ASSERT_TRUE(eventually([&] { return severity("io_din") == 0 && severity("sv_dio") == 0; }, 60));
    const size_t writes = m_station->writes().size();
    ASSERT_TRUE(eventually([&] { return m_station->writes().size() >= writes + 3; }));
    // After the client's write, the word before is never written back, not
    // even once (the poll may have written it just before).
    const std::vector<ModbusPeer::write> sent = m_station->writes();
    const auto own = std::find(sent.begin(), sent.end(), ModbusPeer::write{2, {word}});
    ASSERT_NE(own, sent.end());
    EXPECT_EQ(std::find(own, sent.end(), ModbusPeer::write{2, {before}}), sent.end()) << before;
    EXPECT_EQ(m_station->get(2, 1)[0], word);
    before = word;
    const char* inputs[] = {"io_din", "sv_dio"};
    for (size_t i = 0; i < 2; ++i) {
      const std::vector<event> events = eventsOf(*m_ca, inputs[i]);
      SCOPED_TRACE(std::string(inputs[i]) + ": " + shown(events, from[i]));
      size_t alarmed = 0;
      for (size_t e = from[i]; e < events.size(); ++e) alarmed += events[e].severity != 0;
      EXPECT_EQ(alarmed, 1u);
    }
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(m_server->countLines(prefixes[i] + " lost (loss "), lostBefore[i] + 1)
          << m_server->tail();
  }
  EXPECT_EQ(m_server->countLines("may have applied: the previous word"), 0u);
}

// A station that refuses the periodic write of its outputs (a Modbus
// exception) keeps its link: each episode is one line when it begins and
// one when the station takes the write again, whatever the cycles between.
TEST_F(ModbusOutage, ThePeriodicWriteTheStationRefusesIsToldOncePerEpisode) {
  EXPECT_EQ(m_ca->call("putw io_dout 5 9"), "status=1");
  const std::string what = "[ILBETH24] " + m_s + " register 2 (int_out_digital_outputs) ";
  for (size_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    m_station->refuseWritesWith(4);
    m_station->clearWrites();
    ASSERT_TRUE(eventually([&] { return m_station->writes().size() >= 10; }));
    m_station->refuseWritesWith(0);
    ASSERT_TRUE(eventually(
        [&] { return m_server->countLines(what + "takes the periodic write again") == episode; }));
    EXPECT_EQ(m_server->countLines(what + "refuses the periodic write of 9: Modbus exception 4 "
                                          "(Slave device or server failure)"),
              episode);
  }
  EXPECT_EQ(m_station->get(2, 1)[0], 9);
  // No loss from the refusals; one to a station that answered later than
  // its time-out (this process's own peer, slowed by a sanitizer on a busy
  // machine) is allowed.
  size_t slow = 0;
  for (const std::string& line : m_server->texts())
    slow += line.find(" lost ") != std::string::npos && line.find(": no answer") != std::string::npos;
  EXPECT_EQ(m_server->countLines(" lost "), slow) << m_server->tail();
  EXPECT_TRUE(eventually([&] { return severity("io_din") == 0; }, 60));
}

// A station whose answers are not the requests' is lost with one line that
// says what they were: a wrong transaction id, or no answer at all (frozen),
// never the one taken for the other; it returns once it answers right.
TEST_F(ModbusOutage, AnAnswerNotTheRequestsIsNamedForWhatItIs) {
  const struct {
    const char* name;
    std::function<void(ModbusPeer&, bool)> misbehave;
    const char* reason;
  } cases[] = {
      {"wrong transaction id", [](ModbusPeer& p, bool on) { p.answerWithWrongTransaction(on); },
       "wrong transaction id "},
      {"frozen", [](ModbusPeer& p, bool on) { p.freeze(on); }, "no answer within 500 ms"},
  };
  size_t loss = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++loss;
    c.misbehave(*m_station, true);
    c.misbehave(*m_drive, true);
    ASSERT_TRUE(eventually([&] { return severity("io_din") == 3 && severity("sv_dio") == 3; }, 60));
    c.misbehave(*m_station, false);
    c.misbehave(*m_drive, false);
    ASSERT_TRUE(eventually([&] { return severity("io_din") == 0 && severity("sv_dio") == 0; }, 60));
    for (const std::string& prefix : {"[ILBETH24] " + m_s, "[KOLLMORGEN] " + m_d}) {
      const std::string lost = prefix + " lost (loss " + std::to_string(loss) + "): ";
      EXPECT_TRUE(m_server->waitForLine(prefix + " Reconnected: answering again (loss " +
                                        std::to_string(loss) + ")"));
      EXPECT_EQ(m_server->countLines(lost), 1u) << m_server->tail();
      // Found by whichever request went first: a read, or the station's
      // periodic write of its outputs.
      EXPECT_EQ(m_server->countLines(lost + "Unable to read parameter - ") +
                    m_server->countLines(lost + "Unable to write int_out_digital_outputs: "),
                1u)
          << m_server->tail();
      size_t named = 0;
      for (const std::string& line : m_server->texts())
        if (line.find(lost) != std::string::npos && line.find(c.reason) != std::string::npos)
          ++named;
      EXPECT_EQ(named, 1u) << m_server->tail();
    }
  }
  EXPECT_EQ(m_server->countLines("Connection timed out"), 0u);
  EXPECT_EQ(m_server->countLines("Invalid data"), 0u);
}

// Inputs that hold still are posted once, as an IOC posts on change: a
// value-and-alarm subscriber of the station's inputs and the drive's I/O,
// polled every 50 ms, hears the first value and nothing more in 5 s; a
// change is one event.
TEST_F(ModbusOutage, InputsHoldingStillArePostedOnce) {
  for (const char* name : {"io_din", "sv_dio", "sv_plfb"})
    ASSERT_EQ(m_ca->call(std::string("watch ") + name + " " + name + " 5"), "ok");
  const size_t polls = static_cast<size_t>(m_station->requests());
  const auto start = std::chrono::steady_clock::now();
  // Observed for 5 s: the time is what is measured, not waited on.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(static_cast<size_t>(m_station->requests()), polls + 50);  // it was polled
  for (const char* name : {"io_din", "sv_dio", "sv_plfb"}) {
    const std::vector<event> events = eventsOf(*m_ca, name);
    RecordProperty(std::string(name) + "_events_per_second",
                   std::to_string(static_cast<double>(events.size()) / seconds));
    EXPECT_LE(events.size(), 1u) << name << ": " << shown(events, 0);
  }
  m_station->set(1, {4});
  ASSERT_TRUE(eventually([&] { return eventsOf(*m_ca, "io_din").size() == 2; }));
  EXPECT_EQ(eventsOf(*m_ca, "io_din").back().value, "4");
  EXPECT_EQ(eventsOf(*m_ca, "io_din").back().severity, 0);
}

// A written output's read-back is posted where it is not the value the write
// showed: over 100 writes, each followed by a poll, each write is one event
// and no event repeats the value shown before it; the drive's stop, which
// the drive holds as 1 whatever was written, shows 1 again after a write of
// 0. The peers are this process's own: on a busy machine one may answer
// after the server's time-out, and the loss that follows (a write refused,
// the outage's events) is none of the writes' doing. A series with such a
// loss is begun again, at most twice, and only where each loss's line says
// no answer came and the peer's own clock shows it answered late.
TEST_F(ModbusOutage, AWrittenOutputPostsItsReadBackWhereItIsNotTheValueWritten) {
  const auto polledPast = [&](ModbusPeer& peer, int requests) {
    const int asked = peer.requests();
    return eventually([&] { return peer.requests() >= asked + requests; }, 60);
  };
  const int timeoutMs = 500;
  const struct {
    const char* channel;
    ModbusPeer* peer;
    std::string device;  // how its lines begin
    int cycle;           // requests of one poll
  } outputs[] = {{"io_dout", m_station.get(), "[ILBETH24] " + m_s, 11},
                 {"sv_mtnum", m_drive.get(), "[KOLLMORGEN] " + m_d, 31}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.channel);
    const std::string name = o.channel;
    const std::string lost = o.device + " lost (loss ";
    for (int series = 1;; ++series) {
      SCOPED_TRACE(series);
      const std::string key = name + std::to_string(series);
      ASSERT_EQ(m_ca->call("watch " + key + " " + name + " 5"), "ok");
      ASSERT_TRUE(eventually([&] { return eventsOf(*m_ca, key).size() == 1; }, 60));
      // The first word written is not the one shown.
      const int first = eventsOf(*m_ca, key)[0].value == "10" ? 11 : 10;
      const size_t losses = m_server->countLines(lost);
      o.peer->takeSlowestAnswerMs();
      bool refused = false;
      for (int i = 0; i < 100 && !refused; ++i) {
        refused = m_ca->call("putw " + name + " 5 " + std::to_string(first + i)) != "status=1";
        if (!refused) ASSERT_TRUE(polledPast(*o.peer, o.cycle + 1));
      }
      const std::vector<event> events = eventsOf(*m_ca, key);
      SCOPED_TRACE(shown(events, 0));
      bool alarmed = false;
      for (const event& e : events) alarmed |= e.severity != 0;
      if (refused || alarmed || m_server->countLines(lost) > losses) {
        ASSERT_TRUE(m_server->waitForLine(lost + std::to_string(losses + 1) + "): "))
            << m_server->tail();
        // Back, the peer has sent the late answer: it serves one request at a time.
        ASSERT_TRUE(eventually(
            [&] {
              return m_server->countLines(o.device + " Reconnected: answering again (loss ") ==
                         m_server->countLines(lost) &&
                     severity(name) == 0;
            },
            60))
            << m_server->tail();
        const int slowestMs = o.peer->takeSlowestAnswerMs();
        std::string why;
        for (const std::string& line : m_server->texts()) {
          if (line.find(lost) == std::string::npos) continue;
          bool before = false;
          for (size_t n = 1; n <= losses; ++n)
            before |= line.find(lost + std::to_string(n) + "): ") != std::string::npos;
          if (before) continue;
          EXPECT_NE(line.find(": no answer within " + std::to_string(timeoutMs) + " ms"),
                    std::string::npos)
              << line;
          // The server's time-out begins once the request went: an answer
          // it missed took it all from the request's arrival at the peer.
          EXPECT_GE(slowestMs + 50, timeoutMs) << "the peer's slowest answer: " << line;
          why += line + "\n";
        }
        RecordProperty("late_answer_" + key,
                       why + "the peer's slowest answer: " + std::to_string(slowestMs) + " ms");
        ASSERT_FALSE(HasFailure()) << m_server->tail();
        ASSERT_LT(series, 3) << "late answers in every series";
        continue;
      }
      size_t repeated = 0;
      for (size_t i = 1; i < events.size(); ++i)
        repeated +=
            events[i].value == events[i - 1].value && events[i].severity == events[i - 1].severity;
      EXPECT_EQ(repeated, 0u);
      // Each write is one event, its own; nothing else is.
      EXPECT_EQ(events.size(), 1u + 100u);
      EXPECT_EQ(events.back().value, std::to_string(first + 99));
      break;
    }
  }

  ASSERT_EQ(m_ca->call("connect sv_stop").rfind("native=", 0), 0u);
  ASSERT_EQ(m_ca->call("putw sv_stop 5 1"), "status=1");
  ASSERT_TRUE(eventually([&] { return value("sv_stop") == "severity=0 value=1"; }, 60));
  ASSERT_TRUE(polledPast(*m_drive, 40));
  ASSERT_EQ(m_ca->call("watch stop sv_stop 5"), "ok");
  ASSERT_EQ(m_ca->call("putw sv_stop 5 0"), "status=1");
  EXPECT_TRUE(eventually([&] { return shown(eventsOf(*m_ca, "stop"), 0) == "1/0 0/0 1/0 "; }, 60))
      << shown(eventsOf(*m_ca, "stop"), 0);
}

}  // namespace

}  // namespace modbusoutageprocesstest_cpp
