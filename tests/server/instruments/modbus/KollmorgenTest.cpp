// The servo drive over Modbus TCP against a libmodbus peer of the tests that
// holds the drive's register image, on port 502 of a loopback address of each
// test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "InstrumentEngine.h"
#include "ModbusPeer.h"
#include "PrivateLoopback.h"
#include "Thrown.h"
#include "instruments/modbus/kollmorgen.h"
#include "instruments/modbus/kollmorgenerrors.h"
#include "instruments/modbus/kollmorgenparameters.h"

namespace kollmorgentest_cpp {

namespace {

using namespace interpreter_X5;
using testsupport::eventually;
using testsupport::ModbusPeer;
// A block of consecutive 16-bit holding registers. In the images below, a number wider than one
// register has its most significant register first, so {1, 2} is 1 * 65536 + 2 = 65538.
typedef std::vector<uint16_t> regs;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the test running without a peer. It expands to two statements and declares the peer
// in the caller's scope, so it cannot be the body of an unbraced if.
#define START_PEER(peer, address)                    \
  auto peer = std::make_unique<ModbusPeer>(address); \
  if (!peer->listening()) GTEST_SKIP() << "no Modbus peer: " << peer->why()

// Builds the configuration from the parameter table, one channel per parameter. Each channel is
// named exactly like its wire, which is why the tests can pass a wire name straight to channel().
std::string driveElement(const std::string& address) {
  std::string text = "<kollmorgen name=\"drive\" type=\"kollmorgen\" ip=\"" + address +
                     "\" pollingPeriod=\"20\"><channels>";
  for (const kollmorgenmap::parameter& p : kollmorgenmap::table())
    text += std::string("<channel name=\"") + p.wire + "\" wire=\"" + p.wire + "\"/>";
  return text + "</channels></kollmorgen>";
}

// An image with unit scaling 1/1 and feedback scaling 2/1.
void scaledImage(ModbusPeer& peer) {
  // Registers 780 and 784 are UNIT_PIN and UNIT_POUT, 1636 and 1642 are FB2_PIN and FB2_POUT. Each
  // is a 32-bit number in two registers, so {0, 2} is 2.
  peer.set(780, {0, 1});
  peer.set(784, {0, 1});
  peer.set(1636, {0, 2});
  peer.set(1642, {0, 1});
}

// Fixture for the tests that run the drive inside an engine. A test starts its peer and fills the
// image first, then loads the drive and waits for pollRan(), so that what it checks comes from
// registers already read.
class KollmorgenTest : public testsupport::InstrumentEngine {
 protected:
  // The value is a union whose discriminator is 0 until something is published, which tells "never
  // published" apart from a published zero.
  bool hasValue(const std::string& wire) { return channel(wire)->value()._d() != 0; }
  // True when the error flag of each channel equals the argument. With a mix of flags both
  // allInError(true) and allInError(false) are false, so one is not the negation of the other.
  bool allInError(bool error) {
    for (const kollmorgenmap::parameter& p : kollmorgenmap::table())
      if (channel(p.wire)->error() != error) return false;
    return true;
  }
  size_t linesStarting(const std::string& prefix) { return m_log.countStarting(prefix); }
  // The refusal of a write is one line that holds its reason.
  size_t linesHolding(const std::string& text) { return m_log.countHolding(text); }
  // Waits until a whole poll run went by after the call: a run asks at most
  // 40 requests. (A value that did not change is not posted again.)
  bool pollRan(ModbusPeer& peer) {
    // The call may come in the middle of a run. Of the 80 requests awaited, up to 40 can belong to
    // the rest of that run, and the next 40 then cover a complete one that began after the call.
    const int asked = peer.requests();
    return eventually([&] { return peer.requests() >= asked + 80; });
  }

  // Before the engine's threads: they and the peers share it.
  testsupport::PrivateLoopback m_ownLoopback;
};

// Checks the error table at its edges: codes 1 and 114 are found, 0 and 115 are not, and the loop
// at the end shows that there is no gap between them.
TEST(KollmorgenErrors, TheTableHoldsCodesOneTo114) {
  EXPECT_EQ(kollmorgenerrors::kCount, 114u);
  const struct {
    int code;
    const char* text;  // null: absent
  } cases[] = {
      {1, "Unknown Fault!"},
      {20, "Fault exists. Correct fault condition and then clear faults."},
      {22, "Reserved"},
      {66, "Command is password protected."},
      {93, "Command is password protected."},
      {104, "Command not supported on this motor type"},
      {114, "Invalid mapping address."},
      {0, nullptr},
      {115, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A marker that no table entry holds: a failed lookup must return false and also leave the
    // caller's string as it was.
    std::string text = "untouched";
    EXPECT_EQ(kollmorgenerrors::lookup(c.code, text), c.text != nullptr);
    EXPECT_EQ(text, c.text ? c.text : "untouched");
  }
  for (int code = 1; code <= 114; ++code) {
    std::string text;
    EXPECT_TRUE(kollmorgenerrors::lookup(code, text)) << code;
  }
}

// Covers creation without an engine: the two required attributes with the exact texts thrown when
// one is missing, then the wires a well-formed node yields.
TEST(KollmorgenFactory, AttributesAndSubWires) {
  // The thrown text is compared whole. The missing ip is reported by the drive's own message with
  // the device name, the missing pollingPeriod by the message for an absent XML attribute.
  EXPECT_EQ(testsupport::thrownText([] {
              kollmorgen::createkollmorgen("d", XMLNode::parseString("<k pollingPeriod=\"5\"/>"));
            }),
            "[EXCEPTION] Error creating KollMorgen : d : ip attribute not defined");
  EXPECT_EQ(testsupport::thrownText([] {
              kollmorgen::createkollmorgen("d", XMLNode::parseString("<k ip=\"127.0.0.1\"/>"));
            }),
            "[EXCEPTION] Could not find an attribute with the name 'pollingPeriod' in node <k>");
  auto made = kollmorgen::createkollmorgen(
      "d", XMLNode::parseString("<k ip=\"127.0.0.1\" pollingPeriod=\"5\"/>"));
  EXPECT_EQ(made->itype(), interpreterdevice::KOLLMORGEN);
  const mainwire::wireMap_t wires = made->getWireMap();
  // These totals are pinned, so a parameter added to the drive or to its poll must be counted here
  // too. There are fewer poll entries than wires: 30 against 45.
  EXPECT_EQ(wires.size(), 45u);
  EXPECT_EQ(wires.at("analog[10]_in_DRV_FAULTS")->arraySize(), 10);
  EXPECT_EQ(wires.at("analog[3]_in_DRV_WARNINGS")->arraySize(), 3);
  EXPECT_EQ(wires.at("int_out_DRV_OPMODE")->direction(), KEL_ChannelOut);
  EXPECT_EQ(kollmorgenmap::pollOrder().size(), 30u);
}

// Fills the peer before the drive is loaded, lets a whole poll run pass and compares each channel
// with the value worked out by hand from its registers.
TEST_F(KollmorgenTest, EveryPolledParameterIsDecodedFromTheImage) {
  START_PEER(peer, "127.0.48.1");
  scaledImage(*peer);
  // The expected value is a double for each type of channel; the loop below converts it to the
  // channel's own type before comparing.
  struct Case {
    const char* wire;
    int address;
    regs image;
    double expected;
  };
  // Small integers come from the low register, some from its low byte: 0x0103 gives 3 and 0x1280
  // gives 128. Unit-scaled values count 2^20 per unit over four registers: in {0, 0, 16, 0} the 16
  // weighs 65536, which makes 2^20, or 1.0. Negative numbers are two's complement: 65504 is -32,
  // times 65536 is -2^21, or -2.0. FB2_POFFSET is in degrees with 2^20 to the turn, so 4 * 65536 =
  // 2^18 gives 90; FB3_P has 2^32 to the turn, so 2^30 gives 90 as well.
  const Case cases[] = {
      {"analog_in_AIN_VALUE", 12, {0, 65535}, -0.001},
      {"int_out_DRV_CMDSOURCE", 226, {0, 0x0103}, 3},
      {"int_out_DRV_OPMODE", 270, {4660, 258}, 2},
      {"int_out_MT_CNTL", 532, {65535, 65534}, -2},
      {"int_out_MT_NUM", 548, {0, 0x1280}, 128},
      {"int_out_MT_TNUM", 558, {9, 7}, 7},
      {"digital_out_HOME_MOVE", 408, {0, 5}, 1},
      {"digital_out_DRV_STOP", 274, {1, 0}, 0},
      {"int_out_MOTOR_BRAKERLS", 484, {0, 2}, 2},
      {"int_out_MT_MOVE", 544, {0, 65535}, 65535},
      {"int_out_FB2_SOURCE", 988, {0, 40000}, 40000},
      {"int_out_MT_SET", 554, {0, 0x01FF}, 255},
      {"int_out_UNIT_PIN", 780, {0, 1}, 1},
      {"int_out_UNIT_POUT", 784, {0, 1}, 1},
      {"int_out_FB2_PIN", 1636, {0, 2}, 2},
      {"int_out_FB2_POUT", 1642, {0, 1}, 1},
      {"analog_out_MT_P", 550, {0, 0, 16, 0}, 1.0},                // 2^20 counts
      {"analog_out_MT_ACC", 526, {65535, 65535, 65504, 0}, -2.0},  // -2^21
      {"analog_out_MT_DEC", 536, {0, 0, 48, 0}, 3.0},
      {"analog_out_MT_V", 566, {80, 0, 65535, 65535}, 5.0},  // r2, r3 unused
      {"analog_in_PL_FB", 588, {0, 0, 8, 0}, 0.5},
      {"analog_in_FB2_P", 1632, {0, 1, 0, 0}, 2.0},  // 2^32 at 2/1
      {"analog_out_FB2_POFFSET", 1638, {0, 0, 4, 0}, 90.0},
      {"analog_in_FB3_P", 1646, {0, 0, 16384, 0}, 90.0},  // 2^30
      {"analog_in_CAP0_PLFB", 64, {0, 0, 16, 0}, 2.0},
      {"analog_in_VL_CMD", 850, {65520, 0}, -1.0},
      {"int_in_DRV_MOTIONSTAT", 268, {1, 2}, 65538},
      {"int_in_MODBUS_DIO", 940, {65535, 65535}, -1},
      {"int_in_MODBUS_DRVSTAT", 944, {0, 42}, 42},
  };
  for (const Case& c : cases) peer->set(c.address, c.image);
  // Each fault code takes two registers with the code in the second. The 9 after the zero is there
  // to show that the list ends at the first zero.
  peer->set(954, {0, 3, 0, 7, 0, 0, 0, 9});  // fault codes 3, 7, 0, 9
  load(driveElement("127.0.48.1"));
  ASSERT_TRUE(pollRan(*peer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // Must hold before the value is read: a channel without a value could otherwise match an
    // expected zero.
    ASSERT_TRUE(hasValue(c.wire));
    const auto ch = channel(c.wire);
    switch (ch->type()) {
      case KEL_ChannelAnalog:
        EXPECT_FLOAT_EQ(ch->floatValue(), static_cast<float>(c.expected));
        break;
      case KEL_ChannelInteger:
        EXPECT_EQ(ch->intValue(), static_cast<int>(c.expected));
        break;
      default:
        EXPECT_EQ(ch->booleanValue(), c.expected != 0);
    }
  }
  // The array keeps its ten elements whatever the number of faults. The codes before the first
  // zero are kept, the 9 behind it is dropped, and the rest is filled with zeros.
  const VantorDDS::FloatSeq faults = channel("analog[10]_in_DRV_FAULTS")->value().floatValueSeq();
  EXPECT_EQ(faults, (VantorDDS::FloatSeq{3, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The scale factors are not only published on their channels but also kept in the device, which
  // needs them to convert positions; the 2 is the one set in register 1636.
  EXPECT_EQ(std::dynamic_pointer_cast<kollmorgen>(m_engine->idevice("drive"))
                ->scaleParameters()
                .feedbackNumerator,
            2);
}

// Leaves registers 780 and 784 unset, so the unit scale reads as 0 and cannot be used to convert
// anything.
TEST_F(KollmorgenTest, UnscaledFloatsAreNotPublished) {
  START_PEER(peer, "127.0.48.2");
  // The position registers hold real counts, so a missing value can be put down to the missing
  // scale and not to an empty image.
  peer->set(550, {0, 0, 16, 0});
  peer->set(588, {0, 0, 8, 0});
  load(driveElement("127.0.48.2"));
  ASSERT_TRUE(pollRan(*peer));
  EXPECT_EQ(channel("int_out_UNIT_PIN")->intValue(), 0);
  EXPECT_FALSE(hasValue("analog_out_MT_P"));
  EXPECT_FALSE(hasValue("analog_in_PL_FB"));
  EXPECT_TRUE(hasValue("analog_out_FB2_POFFSET"));  // needs no scaling
  // A write that needs the scaling is refused and says why.
  channel("analog_out_MT_P")->setFloatValue(1.0f);
  // The status text names the parameter without its analog_out_ prefix and gives the missing scale
  // as the reason.
  EXPECT_EQ(channel("string_in_modbus_status")->stringValue(),
            "MT_P not written: the drive's unit scaling is not read yet");
}

// Writes each case through its channel and compares four things: what the setter returns, the
// registers the peer received, both status texts and, for a refusal, the log.
TEST_F(KollmorgenTest, WritesSendTheirRegistersOrAreRefused) {
  START_PEER(peer, "127.0.48.3");
  scaledImage(*peer);
  load(driveElement("127.0.48.3"));
  ASSERT_TRUE(pollRan(*peer));
  // A negative address marks a value refused before anything is sent for it; the registers are
  // then left empty and status holds the reason.
  struct Case {
    const char* wire;
    double value;
    int address;  // -1: refused
    regs registers;
    const char* status;
  };
  // Encoding is the reverse of the poll's decoding: 1.5 * 2^20 is 24 * 65536, hence {0, 0, 24, 0},
  // and 262143 is 3 * 65536 + 65535. Limits are tried on both sides, as with 255 and 256 for
  // MT_SET. DRV_EN_DIS picks its register by the value, 254 for 1 and 236 for 0, and sends 1 to
  // either. The scaled floats come before the UNIT_PIN write, because that write changes the scale
  // the poll reads back.
  const Case cases[] = {
      {"analog_out_MT_P", 1.5, 550, {0, 0, 24, 0}, "success"},
      {"analog_out_MT_P", -1.0, 550, {65535, 65535, 65520, 0}, "success"},
      {"analog_out_FB2_POFFSET", 90.0, 1638, {0, 0, 4, 0}, "success"},
      {"analog_out_MT_ACC", 2.0, 526, {0, 0, 32, 0}, "success"},
      {"analog_out_MT_ACC", -0.5, -1, {}, "MT_ACC cannot be negative"},
      {"analog_out_MT_DEC", -0.5, -1, {}, "MT_DEC cannot be negative"},
      {"analog_out_MT_V", -0.5, -1, {}, "MT_V cannot be negative"},
      {"analog_out_MT_V", 0.0, 566, {0, 0}, "success"},
      {"analog_out_MT_V", 5.0, 566, {80, 0}, "success"},
      {"digital_out_DRV_STOP", 0, 274, {0, 1}, "success"},
      {"digital_out_DRV_EN_DIS", 1, 254, {0, 1}, "success"},
      {"digital_out_DRV_EN_DIS", 0, 236, {0, 1}, "success"},
      {"digital_out_MT_LOAD", 1, 542, {0, 1}, "success"},
      {"digital_out_HOME_MOVE", 0, 408, {0, 0}, "success"},
      {"int_out_MT_SET", 255, 554, {0, 255}, "success"},
      {"int_out_MT_SET", 256, -1, {}, "MT_SET must be 8 bits and positive"},
      {"int_out_MT_SET", -1, -1, {}, "MT_SET must be 8 bits and positive"},
      {"int_out_MT_MOVE", 65535, 544, {0, 65535}, "success"},
      {"int_out_MT_MOVE", 65536, -1, {}, "MT_MOVE must be 16 bits and positive"},
      {"int_out_UNIT_PIN", 0, -1, {}, "UNIT_PIN range: (0,16777215]"},
      {"int_out_UNIT_PIN", 16777215, 780, {255, 65535}, "success"},
      {"int_out_FB2_POUT", 16777216, -1, {}, "FB2_POUT range: (0,16777215]"},
      {"int_out_DRV_CMDSOURCE", 6, -1, {}, "DRV_CMDSOURCE range: [0,5]"},
      {"int_out_DRV_CMDSOURCE", 5, 226, {0, 5}, "success"},
      {"int_out_DRV_OPMODE", 3, -1, {}, "DRV_OPMODE range: [0,2]"},
      {"int_out_MT_CNTL", 262143, 532, {3, 65535}, "success"},
      {"int_out_MT_CNTL", 262144, -1, {}, "MT_CNTL range: [0,262143]"},
      {"int_out_MT_NUM", 128, 548, {0, 128}, "success"},
      {"int_out_MT_TNUM", 8, -1, {}, "MT_TNUM range: [0,7]"},
      {"int_out_MOTOR_BRAKERLS", 2, 484, {0, 2}, "success"},
      {"int_out_FB2_SOURCE", 3, -1, {}, "FB2_SOURCE range: [0,2]"},
  };
  // A write of 1 to register 1758 follows the value's own write, and it is sent for a refused
  // value too.
  const ModbusPeer::write acknowledge{1758, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wire) + " " + std::to_string(c.value));
    // Both records are emptied for each case, so the comparison below sees the requests of this
    // write alone.
    peer->clearWrites();
    m_log.clear();
    const auto ch = channel(c.wire);
    bool taken;
    // Each channel type has its own setter and its own way to report the outcome: the float setter
    // returns an object whose Status is None on success, the other two return a bool.
    if (ch->type() == KEL_ChannelAnalog)
      taken = ch->setFloatValue(static_cast<float>(c.value)).Status == None;
    else if (ch->type() == KEL_ChannelInteger)
      taken = ch->setIntValue(static_cast<int>(c.value));
    else
      taken = ch->setBooleanValue(c.value != 0);
    EXPECT_EQ(taken, c.address >= 0) << "what the writer hears";
    std::vector<ModbusPeer::write> expected;
    if (c.address >= 0) expected.push_back({c.address, c.registers});
    expected.push_back(acknowledge);  // after every write
    // The comparison is exact, in number and order: the value first, then the acknowledgement. It
    // also relies on the poll, which runs meanwhile, writing nothing.
    EXPECT_EQ(peer->writes(), expected);
    EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), c.status);
    // The peer's command error index, register 4354, was never set and reads 0, so the drive
    // reports no error even where the value was refused.
    EXPECT_EQ(channel("string_in_kollmorgen_status")->stringValue(), "success");
    if (c.address < 0) {
      EXPECT_TRUE(m_log.containsRefusal(c.status));
    }
  }
}

// The drive can take a write on the Modbus level and still reject the command. The index in
// register 4354 says where its error code is; the code's text goes to the kollmorgen status and
// the log.
TEST_F(KollmorgenTest, DriveStatusNamesTheCommandError) {
  START_PEER(peer, "127.0.48.4");
  load(driveElement("127.0.48.4"));
  ASSERT_TRUE(pollRan(*peer));
  // The third case uses 115, one past the end of the table, so there is no text to show. The last
  // has a code but index 0, which means no error.
  const struct {
    uint16_t index;
    uint16_t code;
    const char* status;
  } cases[] = {
      {1, 20, "DRV_OPMODE:20:Fault exists. Correct fault condition and then clear faults."},
      {3, 104, "DRV_OPMODE:104:Command not supported on this motor type"},
      {2, 115, "Unable to find key in unordered_map."},
      {0, 20, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    m_log.clear();
    peer->set(4354, {c.index});
    // The code for index n is the pair at 4353 + 2n: index 1 uses 4355 and 4356, index 3 uses 4359
    // and 4360. Index 0 must be skipped, since its pair would be 4353 and 4354 and the code would
    // overwrite the index itself.
    if (c.index != 0) peer->set(4353 + 2 * c.index, {0, c.code});
    channel("int_out_DRV_OPMODE")->setIntValue(1);
    // The transfer succeeded, so this status stays "success" while the other one carries the
    // command's error.
    EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), "success");
    EXPECT_EQ(channel("string_in_kollmorgen_status")->stringValue(), c.status);
    if (c.index != 0) {
      EXPECT_TRUE(m_log.contains(
          std::string("KOLLMORGEN: error-127.0.48.4-int_out_DRV_OPMODE-code:") + c.status));
    }
  }
}

TEST_F(KollmorgenTest, APeerRestartIsReportedOnceAndLeaksNoSocket) {
  START_PEER(peer, "127.0.48.5");
  peer->set(944, {0, 1});
  load(driveElement("127.0.48.5"));
  ASSERT_TRUE(pollRan(*peer));
  // Counted while the drive is connected, to be compared with the same state after the restart.
  const int sockets = testsupport::openSockets();

  const auto drive = std::dynamic_pointer_cast<kollmorgen>(m_engine->idevice("drive"));
  ASSERT_NE(drive, nullptr);
  peer.reset();  // the drive goes away
  ASSERT_TRUE(eventually([&] { return !drive->connected(); }));
  // The poll thread writes this line just after it drops the flag.
  EXPECT_TRUE(eventually([&] {
    return linesStarting("[KOLLMORGEN] 127.0.48.5 lost (loss 1): Unable to read parameter - ") == 1;
  }));

  peer = std::make_unique<ModbusPeer>("127.0.48.5");
  ASSERT_TRUE(peer->listening()) << peer->why();
  // Differs from the 1 set before the restart, so reading 2 proves that the value came over the
  // new connection.
  peer->set(944, {0, 2});
  ASSERT_TRUE(eventually(
      [&] {
        return m_log.contains("[KOLLMORGEN] 127.0.48.5 Reconnected: answering again (loss 1)");
      },
      60));
  ASSERT_TRUE(eventually([&] { return channel("int_in_MODBUS_DRVSTAT")->intValue() == 2; }));
  // Compared only after a fresh value has arrived, when the new connection is surely in place; a
  // socket left over from the lost one would raise the count.
  EXPECT_EQ(testsupport::openSockets(), sockets);
  EXPECT_EQ(linesStarting("[KOLLMORGEN] 127.0.48.5 lost"), 1u);
}

// Gone, then silent, then back: every channel of the drive is in error from
// the first failed read until a whole poll run is answered, and a write
// meanwhile is refused with the link's reason.
TEST_F(KollmorgenTest, ALostOrSilentDrivePutsEveryChannelInErrorUntilItAnswers) {
  START_PEER(peer, "127.0.48.6");
  scaledImage(*peer);
  load(driveElement("127.0.48.6"));
  ASSERT_TRUE(pollRan(*peer));
  EXPECT_TRUE(allInError(false));
  const auto drive = std::dynamic_pointer_cast<kollmorgen>(m_engine->idevice("drive"));
  ASSERT_NE(drive, nullptr);

  // The first round refuses connections, the second accepts them and never answers. Each is one
  // loss, which is why the reconnection checked at the end is number 2.
  for (bool silentPeer : {false, true}) {
    SCOPED_TRACE(silentPeer ? "silent" : "gone");
    // The peer must be gone before the silent one starts, since both listen on the same address
    // and port.
    peer.reset();
    std::unique_ptr<testsupport::SilentModbusPeer> silent;
    if (silentPeer) {
      silent = std::make_unique<testsupport::SilentModbusPeer>("127.0.48.6");
      ASSERT_TRUE(silent->listening()) << silent->why();
    }
    ASSERT_TRUE(eventually([&] { return allInError(true); }, 60));
    EXPECT_TRUE(drive->lost());
    // Drops the lines of the loss itself, so that the count below is of this write's refusal
    // alone.
    m_log.clear();
    // Refused at once, nothing sent behind the lost link.
    EXPECT_FALSE(channel("int_out_DRV_OPMODE")->setIntValue(1));
    EXPECT_EQ(linesHolding("int_out_DRV_OPMODE - value: 1 - link lost (Unable to read parameter - "),
              1u);
    // rfind with position 0 matches at the start of the string and nowhere else, so this is a
    // prefix test.
    EXPECT_EQ(channel("string_in_modbus_status")->stringValue().rfind("link lost (", 0), 0u);

    // Frees the address for the new peer; the pointer is already null in the first round.
    silent.reset();
    peer = std::make_unique<ModbusPeer>("127.0.48.6");
    ASSERT_TRUE(peer->listening()) << peer->why();
    // The new peer starts without the old one's image. Without the scale registers the scaled
    // channels could not leave their error and the wait below would fail.
    scaledImage(*peer);
    ASSERT_TRUE(eventually([&] { return allInError(false); }, 60));
    EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), "connected");
    EXPECT_TRUE(channel("int_out_DRV_OPMODE")->setIntValue(1));
  }
  // Logged once the channels are clear.
  const std::string reconnected = "[KOLLMORGEN] 127.0.48.6 Reconnected: answering again (loss 2)";
  EXPECT_TRUE(eventually([&] { return linesStarting(reconnected) >= 1; }));
  EXPECT_EQ(linesStarting(reconnected), 1u);
}

// Parameters the drive refuses (its firmware lacks them), one of them in the
// middle of the fault list: their channels alone are in error, one line
// each; the poll reads the others and writes are taken. Read again, each
// leaves its error with its fresh value.
TEST_F(KollmorgenTest, ParametersTheDriveRefusesCostOnlyTheirOwnChannels) {
  START_PEER(peer, "127.0.48.7");
  scaledImage(*peer);
  peer->set(954, {0, 3, 0, 7, 0, 0});
  load(driveElement("127.0.48.7"));
  ASSERT_TRUE(pollRan(*peer));
  const auto drive = std::dynamic_pointer_cast<kollmorgen>(m_engine->idevice("drive"));
  ASSERT_NE(drive, nullptr);
  // 945 is the second register of the pair at 944. Refusing one register is enough to make the
  // read of the whole parameter fail.
  peer->answerRegisterWith(945, 2);  // int_in_MODBUS_DRVSTAT
  peer->answerRegisterWith(956, 2);  // the fault list's second code
  const char* const refused[] = {"int_in_MODBUS_DRVSTAT", "analog[10]_in_DRV_FAULTS"};
  for (const char* wire : refused) {
    SCOPED_TRACE(wire);
    ASSERT_TRUE(eventually([&] { return channel(wire)->error(); }, 60));
    EXPECT_EQ(channel(wire)->errorDescription(), std::string("Unable to read parameter - ") + wire +
                                                     ": Modbus exception 2 (Illegal data address)");
  }
  // Two different values in turn show that the poll keeps running past the refused parameters,
  // since a single one could have been read before the refusals began.
  for (int dio : {5, 6}) {
    peer->set(940, {0, static_cast<uint16_t>(dio)});
    ASSERT_TRUE(eventually([&] { return channel("int_in_MODBUS_DIO")->intValue() == dio; }));
  }
  for (const kollmorgenmap::parameter& p : kollmorgenmap::table()) {
    SCOPED_TRACE(p.wire);
    if (p.wire != std::string(refused[0]) && p.wire != std::string(refused[1])) {
      EXPECT_FALSE(channel(p.wire)->error());
    }
  }
  EXPECT_FALSE(drive->lost());
  EXPECT_TRUE(channel("int_out_DRV_OPMODE")->setIntValue(1));
  EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), "success");
  // The lines name the first register of the parameter, 944 and 954, although the registers
  // refused are 945 and 956.
  const std::string faults[] = {
      "[KOLLMORGEN] 127.0.48.7 register 944 (int_in_MODBUS_DRVSTAT) in fault: ",
      "[KOLLMORGEN] 127.0.48.7 register 954 (analog[10]_in_DRV_FAULTS) in fault: "};
  // A register's fault line is logged once its channel shows the error,
  // which the test may see first.
  for (const std::string& fault : faults) {
    EXPECT_TRUE(eventually([&] { return linesStarting(fault) >= 1; })) << fault;
    EXPECT_EQ(linesStarting(fault), 1u) << fault;
  }

  // Set while the register is still refused, so the first read that succeeds already brings 42 and
  // the channel cannot leave its error with an older value.
  peer->set(944, {0, 42});
  peer->answerRegisterWith(945, 0);
  peer->answerRegisterWith(956, 0);
  ASSERT_TRUE(
      eventually([&] { return !channel(refused[0])->error() && !channel(refused[1])->error(); }));
  EXPECT_EQ(channel("int_in_MODBUS_DRVSTAT")->intValue(), 42);
  EXPECT_EQ(channel("analog[10]_in_DRV_FAULTS")->value().floatValueSeq(),
            (VantorDDS::FloatSeq{3, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Likewise its line once its channel is clear again.
  EXPECT_TRUE(eventually([&] { return linesHolding("answering again") >= 2; }));
  // The wait above needs at least two lines; this makes it exactly two, one for each parameter.
  EXPECT_EQ(linesHolding("answering again"), 2u);
  EXPECT_EQ(linesHolding("in fault"), 2u);
  EXPECT_EQ(linesStarting("[KOLLMORGEN] 127.0.48.7 lost"), 0u);
}

// A write the drive takes whose acknowledgement goes unanswered (answered
// after the time-out, or its connection closed or reset): the write is
// taken, and the drive is lost there, with the acknowledgement's reason. A
// write right after it is refused unsent: it never goes out on the
// connection that still owes the late answer, to read that answer as its
// own and be refused as one the drive may apply. The command error read
// refused (an exception) loses nothing.
TEST_F(KollmorgenTest, AnAcknowledgementLeftUnansweredLosesTheDriveThere) {
  START_PEER(peer, "127.0.48.9");
  scaledImage(*peer);
  load(driveElement("127.0.48.9"));
  ASSERT_TRUE(pollRan(*peer));
  const auto drive = std::dynamic_pointer_cast<kollmorgen>(m_engine->idevice("drive"));
  ASSERT_NE(drive, nullptr);
  enum class ending { late, close, reset, refusedRead };
  const struct {
    const char* name;
    ending how;
    const char* why;  // of the loss; null: none
  } cases[] = {
      {"answered late", ending::late, "no answer within 500 ms"},
      {"closed", ending::close, "Connection reset by peer"},
      {"reset", ending::reset, "Connection reset by peer"},
      {"command error refused", ending::refusedRead, nullptr},
  };
  size_t losses = 0;
  // Each case uses a new number, 11 to 14, and its follow-up is 100 higher, 111 to 114, so a write
  // found at the peer belongs to one case without doubt.
  uint16_t number = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([&] { return !drive->lost(); }, 60));
    m_log.clear();
    peer->clearWrites();
    // The answer comes after 1500 ms, three times the 500 ms the drive waits, so it is still owed
    // when the next write is made.
    if (c.how == ending::late) peer->answerWriteLate(1758, 1, 1500);
    if (c.how == ending::close || c.how == ending::reset)
      peer->applyWriteAndClose(1758, 1, c.how == ending::reset);
    // Register 4354 is the command error index read after a write. An exception is an answer, so
    // the link stays up.
    if (c.how == ending::refusedRead) peer->answerRegisterWith(4354, 4);
    ++number;
    EXPECT_TRUE(channel("int_out_MT_NUM")->setIntValue(number));
    const uint16_t next = static_cast<uint16_t>(number + 100);
    // Made at once, with no wait for the link: what matters is how a write fares directly after
    // the failed acknowledgement.
    const bool nextTaken = channel("int_out_MT_NUM")->setIntValue(next);
    const std::string lost = "[KOLLMORGEN] 127.0.48.9 lost (loss ";
    if (c.why != nullptr) {
      ++losses;
      EXPECT_FALSE(nextTaken);
      // The loss number runs on over the cases, so each line is matched with its own count and
      // reason.
      EXPECT_EQ(linesStarting(lost + std::to_string(losses) +
                              "): Unable to acknowledge after int_out_MT_NUM: " + c.why),
                1u);
      EXPECT_EQ(linesHolding("int_out_MT_NUM - value: " + std::to_string(next) +
                             " - link lost (Unable to acknowledge after int_out_MT_NUM: "),
                1u);
    } else {
      EXPECT_TRUE(nextTaken);
      EXPECT_EQ(channel("string_in_kollmorgen_status")->stringValue(),
                "Slave device or server failure");
      peer->answerRegisterWith(4354, 0);
    }
    // Waits for the link to return before the peer's writes are examined, so a refused number sent
    // on reconnection would be found there.
    ASSERT_TRUE(eventually([&] { return !drive->lost(); }, 60));
    EXPECT_EQ(linesStarting(lost), c.why != nullptr ? 1u : 0u);
    EXPECT_EQ(linesHolding("wrong transaction id"), 0u);
    EXPECT_EQ(linesHolding("may still apply"), 0u);
    const std::vector<ModbusPeer::write> got = peer->writes();
    EXPECT_NE(std::find(got.begin(), got.end(), ModbusPeer::write{548, {0, number}}), got.end());
    // The second number must be at the peer exactly when its writer was told it was taken.
    EXPECT_EQ(std::find(got.begin(), got.end(), ModbusPeer::write{548, {0, next}}) != got.end(),
              nextTaken);
    EXPECT_TRUE(channel("int_out_MT_NUM")->setIntValue(number));
  }
}

}  // namespace

}  // namespace kollmorgentest_cpp

#undef START_PEER
