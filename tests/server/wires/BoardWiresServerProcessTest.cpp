// The real ostroserver under the "vantor" engine with a QD9, L6, Y2, P66
// and R14 behind the fake K22 on 127.0.0.1, served over Channel Access on
// a free port and driven by a real pyepics client: writes reach the fake as
// board commands, a setting's read-back reaches a monitor, fast-update
// records show on the channels, and the QD9's serial number is read when
// its first output record comes as a fast update.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "FakeK22.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "QBoardRig.h"
#include "ServerProcess.h"

namespace boardwiresserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using fakek22::Bytes;
using qboards::pack;
using testsupport::eventually;

constexpr uint8_t kLoop = 2;
enum address : uint8_t { kY2 = 3, kP66 = 6, kQD9 = 8, kR14 = 9, kL6 = 10 };

// The engine drops every line that mentions a channel from the library's
// copy, so each channel element has a line of its own.
std::string config(uint16_t k22Port) {
  return R"(<system type="vantor">
  <loopcontrollers>
    <loopcontroller type="K22" name="ctl" ip="127.0.0.1" port=")" +
         std::to_string(k22Port) + R"(" timeout="2000" retry="0" updateRate="1" updatePort=")" +
         std::to_string(fakek22::FreeUdpPort()) + R"(">
      <loops>
        <loop number="2" name="loopB">
          <boards>
            <board type="Y2" name="y2" address="3">
              <channels>
<channel name="y2_in1" wire="analog_in_1"/>
<channel name="y2_din2" wire="digital_in_2"/>
              </channels>
            </board>
            <board type="P66" name="p66" address="6">
              <channels>
<channel name="p66_relay12" wire="digital_out_switch_relay_12"/>
              </channels>
            </board>
            <board type="QD9" name="qd9" address="8">
              <channels>
<channel name="qd9_period" wire="analog_out_integration_period"/>
<channel name="qd9_range" wire="analog_out_range"/>
<channel name="qd9_serial" wire="string_in_serial_num"/>
<channel name="qd9_current" wire="analog_in_current"/>
              </channels>
            </board>
            <board type="R14" name="r14" address="9">
              <channels>
<channel name="r14_range" wire="int_out_range"/>
<channel name="r14_current" wire="analog_in_1"/>
              </channels>
            </board>
            <board type="L6" name="l6" address="10">
              <channels>
<channel name="l6_field2" wire="analog_in_probe_field_2"/>
<channel name="l6_outmax1" wire="analog_out_outmax_1"/>
              </channels>
            </board>
          </boards>
        </loop>
      </loops>
    </loopcontroller>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
    </devices>
  </interpreter>
</system>
)";
}

// Board answers by address and command code; the rest get the fake's
// empty acknowledgement.
class answers {
 public:
  void set(uint8_t address, uint8_t code, const Bytes& payload) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_table[{address, code}] = payload;
  }
  bool answer(const loopwire::Command& c, std::vector<Bytes>& out) {
    if (c.loop != kLoop) return false;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_table.find({c.address, c.command});
    if (it == m_table.end()) return false;
    out.push_back(loopwire::reply(c, it->second));
    return true;
  }

 private:
  std::mutex m_mutex;
  std::map<std::pair<uint8_t, uint8_t>, Bytes> m_table;
};

TEST(BoardWiresServerProcess, PyepicsReadsMonitorsAndWritesQD9L6Y2P66AndR14) {
  answers table;  // outlives the fake, whose command thread reads it
  fakek22::FakeK22 fake;
  fake.setWord(13, (1 << kY2) | (1 << kP66) | (1 << kQD9) | (1 << kR14) | (1 << kL6));
  fake.setHook([&table](const loopwire::Command& c, std::vector<Bytes>& out) {
    return table.answer(c, out);
  });
  const std::vector<Bytes> records = pack({
      // QD9 output: capacitor 0, period 0.5, range 2.0; and the read-back
      // of a setting: period 0.25, range 7.5.
      "'<BBff4xIxBh4x2H2HH4xBBBfB7x', 0, 0, 0.5, 2.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0, 0",
      "'<BBff4xIxBh4x2H2HH4xBBBfB7x', 0, 0, 0.25, 7.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0, 0",
      "'<10s57x', b'QD9SN01'",
      "'<IIIIBBBBff', 1, 2, 3, 4, 0, 0x02, 0, 0, 0.75, -3.5",         // Y2 data
      "'<IIIIB3x10f', 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10",  // L6 data
      "'<IIIIBBBf', 1, 2, 3, 4, 0, 4, 0, 6.25",                       // R14 data
      "'<IIIIBxf', 1, 2, 3, 9, 0, 1.5",                               // QD9 data
  });
  ASSERT_EQ(records.size(), 7u);
  table.set(kQD9, 249, records[1]);
  table.set(kQD9, 247, records[2]);
  auto push = [&](uint8_t address, uint32_t kind, const Bytes& record) {
    fake.queueDatagram(
        fakek22::Datagram(kind, fake.currentBlock(), fakek22::Entries({{kLoop, address, record}})));
  };

  const fs::path dir = testsupport::makeTempDir();
  const fs::path path = dir / "system.xml";
  std::ofstream(path) << config(fake.port());
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {path.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    auto reads = [&](const std::string& get, const std::string& value) {
      std::string last;
      const bool ok = eventually(
          [&] {
            last = client.call(get);
            return last.rfind("value=" + value, 0) == 0;
          },
          60);
      EXPECT_TRUE(ok) << get << " read " << last;
      return ok;
    };
    auto sentTo = [&](uint8_t board, uint8_t code) {
      std::vector<loopwire::Command> out;
      for (const loopwire::Command& c : fake.commands())
        if (c.loop == kLoop && c.address == board && c.command == code) out.push_back(c);
      return out;
    };
    ASSERT_EQ(client.call("connect p66_relay12 30").rfind("native=", 0), 0u);

    // The QD9's first output record as a fast update: its read-backs, and
    // the serial number read off the board's thread.
    push(kQD9, 8, records[0]);
    EXPECT_TRUE(reads("get qd9_range 6", "2"));
    EXPECT_TRUE(reads("get qd9_serial 0", "QD9SN01"));
    EXPECT_EQ(sentTo(kQD9, 247).size(), 1u);

    // A relay write is a SWITCHRELAY at the fake.
    EXPECT_EQ(client.call("putw p66_relay12 5 1"), "status=1");
    EXPECT_TRUE(eventually(
        [&] {
          for (const loopwire::Command& c : sentTo(kP66, 1))
            if (c.payload == Bytes({11, 1})) return true;
          return false;
        },
        60))
        << "SWITCHRELAY 11 on";

    // A QD9 setting: its command, GETOUTPUT, and the read-back on a monitor.
    EXPECT_EQ(client.call("monitor qd9_range 6"), "ok");
    EXPECT_EQ(client.call("putw qd9_period 6 0.25"), "status=1");
    EXPECT_TRUE(eventually([&] { return sentTo(kQD9, 8).size() == 1; }, 60));
    EXPECT_TRUE(eventually([&] { return !sentTo(kQD9, 249).empty(); }, 60));
    const std::string events = client.call("events qd9_range 2");
    EXPECT_NE(events.find("7.5"), std::string::npos) << events;

    // Fast updates of the Y2, L6, R14 and QD9 data.
    push(kY2, 6, records[3]);
    push(kL6, 6, records[4]);
    push(kR14, 6, records[5]);
    push(kQD9, 6, records[6]);
    EXPECT_TRUE(reads("get y2_in1 6", "0.75"));
    EXPECT_TRUE(reads("get y2_din2 5", "1"));
    EXPECT_TRUE(reads("get l6_field2 6", "8"));
    EXPECT_TRUE(reads("get r14_range 5", "5"));
    EXPECT_TRUE(reads("get r14_current 6", "6.25"));
    EXPECT_TRUE(reads("get qd9_current 6", "6"));  // 1.5 over the read-back's period 0.25

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace boardwiresserverprocesstest_cpp
