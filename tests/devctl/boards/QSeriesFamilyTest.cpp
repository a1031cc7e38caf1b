// The current-integrator family through its common interface: the twelve
// command pairs on all four boards, the data-reply forms, the calibration
// pair and the board models' registration.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "Q13.h"
#include "Q19.h"
#include "Q24.h"
#include "Q77.h"
#include "QSeriesRig.h"

namespace qseriesfamilytest_cpp {

using namespace qseriestest;

namespace {

// The four boards on one loop.
class QSeriesFamilyTest : public ::testing::Test {
 protected:
  // Board i sits at address kFirst + i, so 6 to 9; the calibration script turns an address back
  // into an index the same way.
  static constexpr unsigned char kFirst = 6;

  // A board joins the loop before its StartUp and connects some time after it, so the poll waits
  // before the next board is added. What was sent while starting is then cleared, since the tests
  // count messages.
  void SetUp() override {
    g_log.clear();
    boards[0] = new Q24("q24", kFirst, rig.loop);
    boards[1] = new Q77("q77", kFirst + 1, rig.loop);
    boards[2] = new Q13("q13", kFirst + 2, rig.loop);
    boards[3] = new Q19("q19", kFirst + 3, rig.loop);
    for (unsigned i = 0; i < 4; ++i) {
      rig.loop->AddSubDevice(boards[i], kFirst + i);
      ASSERT_TRUE(boards[i]->StartUp());
      ASSERT_TRUE(PollFor([&] { return boards[i]->isConnected(); }));
    }
    rig.controller->clearSent();
  }

  // The device's thread runs the fixture's script: it stops first.
  void TearDown() override { rig.device->stop(); }

  boardtest::BoardRig rig{2};
  QSeries* boards[4] = {};
  // Destroyed before rig, as members go in reverse order, so the device's thread must have stopped
  // in TearDown before this goes.
  Answers answers;
};

// Same order as boards and as the cells of each case: index i means the same board in all three.
const char* const kNames[4] = {"Q24", "Q77", "Q13", "Q19"};

using Sync = std::function<bool(QSeries&, KEL_Return*)>;
using Async = std::function<bool(QSeries&, KELMessagePriority, void (*)(KEL_Return))>;

// Gives two lambdas, one for each function field of a case. The arguments end with a comma so that
// an empty list works too: FAMILY(Calibrate, 7, ) calls b.Calibrate(7, r), and
// FAMILY(RecallCalibration, ) calls b.RecallCalibration(r). The calls go through QSeries&, so they
// use the shared interface.
#define FAMILY(Method, ...)                                          \
  [](QSeries& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](QSeries& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                           \
      }

// A board's support of one operation: its code and loop name, or code 0.
struct Cell {
  unsigned char code;
  const char* name;
  bool syncAlwaysTrue = false;
};

}  // namespace

// Twelve operations on four boards make 48 cells. In a supported one both forms must send the same
// payload under the board's own code; SetRange, for example, is 9 on the Q24 and 11 on the Q77. In
// a cell with code 0 both forms answer false, send nothing and leave the caller's result as it
// was.
TEST_F(QSeriesFamilyTest, EveryFamilyOperationSendsItsBoardsCodeOrNothing) {
  const KELTriggerSource external = static_cast<KELTriggerSource>(3);
  struct Case {
    const char* operation;
    // struct.pack arguments, little-endian without padding: SetConfiguration's '<BBBIBfB' is 3 + 4
    // + 1 + 4 + 1 = 13 bytes. Boards that have the operation share one payload.
    const char* pack;
    Sync sync;
    Async async;
    Cell cells[4];  // Q24, Q77, Q13, Q19
  } cases[] = {
      {"SetCalibrationCurrent",
       "'<BB', 5, 0",
       FAMILY(SetCalibrationCurrent, 5, ),
       {{2, "CALIBRATIONSOURCE"},
        {3, "CALIBRATIONSOURCE"},
        {2, "CALIBRATIONCHARGESOURCE"},
        {2, "CALIBRATIONCHARGESOURCE"}}},
      {"Calibrate",
       "'<BB', 7, 0",
       FAMILY(Calibrate, 7, ),
       {{1, "CALIBRATIONGAIN"},
        {2, "CALIBRATIONGAIN"},
        {1, "CALIBRATIONCHARGEGAIN"},
        {1, "CALIBRATIONCHARGEGAIN"}}},
      {"RecallCalibration",
       "'<H', 0",
       FAMILY(RecallCalibration, ),
       {{3, "CALIBRATIONRCL"},
        {4, "CALIBRATIONRCL"},
        {3, "CALIBRATIONRCL"},
        {3, "CALIBRATIONRCL"}}},
      {"SaveCalibration",
       "'<H', 0",
       FAMILY(SaveCalibration, ),
       {{4, "CALIBRATIONSAVE"},
        {5, "CALIBRATIONSAVE"},
        {4, "CALIBRATIONSAVE"},
        {4, "CALIBRATIONSAVE"}}},
      {"SetCapacitor",
       "'<BB', 1, 0",
       FAMILY(SetCapacitor, 1, ),
       {{6, "CONFIGURECAPACITOR"},
        {7, "CONFIGURECAPACITOR"},
        {6, "CONFIGURECAPACITOR"},
        {6, "CONFIGURECAPACITOR"}}},
      {"SetDeviceMode",
       "'<BB', 2, 0",
       FAMILY(SetDeviceMode, 2, ),
       {{5, "CONFIGUREACCUMULATION"},
        {6, "CONFIGUREACCUMULATION"},
        {5, "CONFIGUREACCUMULATION"},
        {0, nullptr}}},
      {"SetGatePolarity",
       "'<BB', 1, 0",
       FAMILY(SetGatePolarity, 1, ),
       {{7, "CONFIGUREGATEEXTERNALPOLARITY"},
        {8, "CONFIGUREGATEEXTERNALPOLARITY"},
        {7, "CONFIGUREGATEEXTERNALPOLARITY"},
        {7, "CONFIGUREGATEEXTERNALPOLARITY"}}},
      {"SetIntegrationPeriod",
       "'<fB', 0.002, 3",
       FAMILY(SetIntegrationPeriod, 0.002f, 3, ),
       {{8, "CONFIGUREGATEINTERNALPERIOD"},
        {10, "CONFIGUREGATEINTERNALPERIOD"},
        {8, "CONFIGUREGATEINTERNALPERIOD"},
        {0, nullptr}}},
      {"SetRange",
       "'<fB', 2e-9, 1",
       FAMILY(SetRange, 2e-9f, 1, ),
       {{9, "CONFIGUREGATEINTERNALRANGE"},
        {11, "CONFIGUREGATEINTERNALRANGE"},
        {9, "CONFIGUREGATEINTERNALRANGE"},
        {0, nullptr}}},
      {"SetConfiguration",
       "'<BBBIBfB', 1, 2, 3, 100000, 1, 0.5, 4",
       FAMILY(SetConfiguration, 1, 2, external, 100000u, 1, 0.5f, 4, ),
       {{18, "SETCONFIGURATION"}, {21, "SETCONFIGURATION"}, {0, nullptr}, {0, nullptr}}},
      {"SetResetTime",
       "'<HHHbb', 100, 200, 65535, -1, 5",
       FAMILY(SetResetTime, 100, 200, 65535, -1, 5, ),
       {{10, "CONFIGUREGATEINTERNALRESET", true},
        {12, "CONFIGUREGATEINTERNALRESET", true},
        {0, nullptr},
        {10, "CONFIGUREGATEINTERNALRESET", true}}},
      {"SetTriggerConnector",
       "'<BB', 1, 0",
       FAMILY(SetTriggerConnector, 1, ),
       {{19, "TRIGGERCONNECTOR", true},
        {22, "TRIGGERCONNECTOR", true},
        {0, nullptr},
        {0, nullptr}}},
  };
  for (const Case& c : cases) {
    const Bytes payload = StructPack(c.pack);
    for (unsigned i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(kNames[i]) + " " + c.operation);
      QSeries& board = *boards[i];
      const Cell& cell = c.cells[i];
      // Both logs start empty for each cell, so the two messages and the one callback counted
      // below belong to it.
      rig.controller->clearSent();
      g_log.clear();
      KEL_Return result;
      // Marks that a completed command would overwrite; finding them again shows that an operation
      // the board lacks does not touch the result.
      result.Status = KEL_Timeout;
      result.Message = "untouched";
      if (!cell.code) {
        EXPECT_FALSE(c.sync(board, &result));
        EXPECT_FALSE(c.async(board, KEL_PriorityLow, &Record));
        EXPECT_EQ(result.Status, KEL_Timeout);
        EXPECT_EQ(result.Message, "untouched");
        EXPECT_TRUE(rig.controller->sent().empty());
        continue;
      }
      ASSERT_TRUE(c.sync(board, &result));
      EXPECT_EQ(result.Status, None);
      ASSERT_TRUE(c.async(board, KEL_PriorityLow, &Record));
      ASSERT_TRUE(g_log.waitCount(1));
      auto sent = rig.controller->sent();
      ASSERT_EQ(sent.size(), 2u);
      for (const FakeController::Sent& s : sent) {
        EXPECT_EQ(s.code, cell.code);
        EXPECT_EQ(s.name, cell.name);
        EXPECT_EQ(s.type, KEL_MessageBoardDevice);
        EXPECT_EQ(s.address, kFirst + i);
        EXPECT_EQ(s.payload, payload);
      }
      EXPECT_EQ(sent[1].priority, KEL_PriorityLow);
      // Refused by the loop: the synchronous form says so unless it is one
      // of the always-true forms; the asynchronous form says so.
      rig.controller->refuse = true;
      EXPECT_EQ(c.sync(board, &result), cell.syncAlwaysTrue);
      EXPECT_FALSE(c.async(board, KEL_PriorityLow, nullptr));
      rig.controller->refuse = false;
    }
  }
}

// Replies come in up to three lengths: the whole record, the record without its first 12 bytes,
// and a third form whose first 17 bytes are compared here; the Q19 has no third. For the Q24 these
// are 32, 20 and 30 bytes.
TEST_F(QSeriesFamilyTest, DataRepliesOfEachFormAndEveryOtherLengthIsCorrupt) {
  struct Case {
    unsigned board;
    unsigned size;  // of the record
    std::vector<unsigned> accepted;
  } cases[] = {
      {0, 32, {20, 32, 30}},
      {1, 156, {144, 156, 153}},
      {2, 38, {26, 38, 36}},
      {3, 42, {30, 42}},
  };
  answers.install(*rig.device);
  for (const Case& c : cases) {
    QSeries& board = *boards[c.board];
    // Besides empty and tiny replies, these are near misses: for the Q24 19 and 21 around 20, and
    // 33 above 32. The loop below adds each accepted length and one byte less. Some turn up twice,
    // which is harmless because acceptance is looked up each time.
    std::vector<unsigned> lengths{0, 1, 12, c.size - 13, c.size - 11, c.size + 1, 200};
    for (unsigned length : c.accepted) {
      lengths.push_back(length);
      lengths.push_back(length - 1);
    }
    for (unsigned length : lengths) {
      SCOPED_TRACE(std::string(kNames[c.board]) + " " + std::to_string(length));
      const bool accepted =
          std::find(c.accepted.begin(), c.accepted.end(), length) != c.accepted.end();
      Bytes payload(length);
      // Values run from 1 to at most 200, all different, so a copy to a wrong offset shows, and
      // none equals the 0xEE that fills the requester's buffer.
      for (unsigned k = 0; k < length; ++k) payload[k] = static_cast<uint8_t>(k + 1);
      answers.set(KELBoard::SENDIO, payload);
      std::vector<unsigned char> copy(c.size, 0xEE);
      KEL_Return result;
      result.Data = copy.data();
      ASSERT_TRUE(board.GetData(&result));
      if (!accepted) {
        EXPECT_EQ(result.Status, KEL_CorruptMessage);
        continue;
      }
      EXPECT_EQ(result.Status, None);
      // The requester gets the whole record, whatever the form.
      const uint32_t number = KELRecordLE32(copy.data() + 8);
      const uint32_t trigger = KELRecordLE32(copy.data() + 12);
      // Without the header the payload goes to offset 12 and starts with the trigger count. Its
      // bytes 1, 2, 3, 4 read as 0x04030201, and the board delivers the same number at offset 8.
      if (length == c.size - 12) {
        EXPECT_EQ(Bytes(copy.begin() + 12, copy.end()), payload);
        EXPECT_EQ(number, trigger) << "the trigger count numbers a sample without header";
      } else if (length == c.size) {
        EXPECT_EQ(Bytes(copy.begin(), copy.end()), payload);
      } else {
        EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 17),
                  Bytes(payload.begin(), payload.begin() + 17));
      }
    }
  }
}

// Index 0 is answered and index 1 fails. On the first three boards the synchronous call sends both
// reads and returns false for the second; the callback form returns true, since both messages were
// taken, and each read ends in a callback.
TEST_F(QSeriesFamilyTest, CalibrationsReadBothIndexesAndFailWhenTheSecondFails) {
  rig.device->setScript([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& command) {
    if (command.GetCommand() != KELBoard::GETCALIBRATION) return false;
    // Reply lengths for index 0, one per board: address 6 takes the first entry, address 9 the
    // last.
    static const unsigned kTable[4] = {17, 132, 66, 94};  // by address
    const unsigned char index = command.GetData().data[0];
    if (index == 1)
      d.error(command, -222, "no second table");
    else
      d.reply(command, Bytes(kTable[command.GetAddress() - kFirst], 0));
    return true;
  });
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNames[i]);
    rig.controller->clearSent();
    EXPECT_FALSE(boards[i]->GetCalibrations());
    auto sent = rig.controller->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, StructPack("'<BB', 0, 0"));
    EXPECT_EQ(sent[1].payload, StructPack("'<BB', 1, 0"));
    rig.controller->clearSent();
    g_log.clear();
    EXPECT_TRUE(boards[i]->GetCalibrations(KEL_PriorityNormal, &Record));
    ASSERT_TRUE(g_log.waitCount(2));
    EXPECT_EQ(rig.controller->countSent(KELBoard::GETCALIBRATION), 2u);
  }
  // The Q19 keeps the board's own read of index 0 only.
  rig.controller->clearSent();
  // Index 1 would fail under this script, so true together with a single message shows that it was
  // not asked for.
  EXPECT_TRUE(boards[3]->GetCalibrations());
  EXPECT_EQ(rig.controller->countSent(KELBoard::GETCALIBRATION), 1u);
}

TEST(QSeriesModels, CreatedByNameAndTypeWithTheirRecordSizes) {
  struct Case {
    const char* name;
    KELDeviceTypes type;
    // Bytes per database entry, equal to the full record sizes in the data reply test.
    unsigned entry;
  } cases[] = {
      {"Q24", KEL_Q24, 32}, {"Q77", KEL_Q77, 156}, {"Q13", KEL_Q13, 38}, {"Q19", KEL_Q19, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KELBoardModel* byName = KELBoard::FindModel(c.name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, KELBoard::FindModel(c.type));
    // Built with a null loop, which is enough here because nothing is sent.
    std::unique_ptr<KELBoard> board(byName->create("b", 3, nullptr));
    ASSERT_NE(dynamic_cast<QSeries*>(board.get()), nullptr);
    EXPECT_EQ(board->deviceType(), c.type);
    EXPECT_EQ(board->database().GetEntrySize(), c.entry);
    XMLNode element = XMLNode::createXMLTopNode("board");
    board->toXML(&element, 0);
    EXPECT_STREQ(element.getAttribute("type"), c.name);
  }
}

}  // namespace qseriesfamilytest_cpp

#undef FAMILY
