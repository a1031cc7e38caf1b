// Board simulators against a recording board: the system commands every
// simulator shares, then each model's records, board commands and data.
// Record goldens come from python3 struct.pack (the expression is above each).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KELBoard.h"
#include "KELLoopMessage.h"
#include "RecordingBoard.h"

namespace boardsimtest_cpp {

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits for each byte, so "004100" gives 00, 41, 00. The loop tests text[i] first,
// which keeps an empty string from being read past its terminator. A lone last digit is dropped
// without notice, so a golden that lost a digit shows up as a record one byte short.
Bytes Hex(const char* text) {
  Bytes out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// Copies the float in the host's byte order, so the payloads match the little-endian records on a
// little-endian host. 1.5f gives 00 00 C0 3F.
Bytes Float(float value) {
  Bytes out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

// The records are packed, so a value may lie at an odd offset such as 33, and memcpy reads it
// without an alignment requirement. Nothing checks the bounds: the record must hold at least
// offset + 4 bytes.
float FloatAt(const Bytes& bytes, size_t offset) {
  float value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Builds the word from little-endian bytes whatever the host's own order: 21 43 65 00 becomes
// 0x00654321. The top byte is cast before its shift, because a byte is promoted to int and a value
// of 0x80 or more shifted by 24 would not fit there.
uint32_t WordAt(const Bytes& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// b'0000000000' + struct.pack('<5BH50x', 0, 0, 1, 1, 60, 0)
const char kSystemFresh[] =
    "30303030303030303030000001013c0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000";
// b'ABCDEFGHIJ' + struct.pack('<5BH50x', 60, 1, 1, 1, 60, 0)
const char kSystemSet[] =
    "4142434445464748494a3c0101013c0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000";
// struct.pack('<B8ffI28x', 0, *[0.0]*8, 0.001, 0xFFFFFFFF)
const char kY8Output[] =
    "0000000000000000000000000000000000000000000000000000000000000000006f12833affffffff000000000000"
    "00000000000000000000000000000000000000000000";
// struct.pack('<BBfBfB', 0, 65, 10.0, 0, 10.0, 0)
const char kY8Value[] = "004100002041000000204100";
// struct.pack('<32f', *([1.0]*8 + [0.0]*8) * 2)
const char kY8Calibration[] =
    "0000803f0000803f0000803f0000803f0000803f0000803f0000803f0000803f000000000000000000000000000000"
    "00000000000000000000000000000000000000803f0000803f0000803f0000803f0000803f0000803f0000803f0000"
    "803f0000000000000000000000000000000000000000000000000000000000000000";
// struct.pack('<II', 0x00654323, 0x009ABCDC)
const char kP66Status[] = "23436500dcbc9a00";

// ExpectUnknown compares the payload over sizeof, so a reply must hold the 30 characters and the
// terminating zero, 31 bytes.
const char kUnknownText[] = "ERROR: Command does not exist.";

// What Send copies out of a reply. The defaults are also what it returns when there was not
// exactly one reply; connected then stays false, which makes ExpectOk fail as well.
struct Answer {
  short error = 0;
  bool errorFlag = false;
  bool connected = false;
  KEL_DataTypes dataType = KEL_DataNone;
  std::string text;
  Bytes payload;
};

// A board of `type` and its simulator made by the model's registration.
struct Rig {
  // Takes the base KELBoard_Sim when useModel is false or when the type has no registered
  // simulator. The fallback is silent, so a test of a model's own simulator has to check FindModel
  // itself, as the fixed-model test does.
  explicit Rig(KELDeviceTypes type, bool useModel = true) : board(type) {
    const KELBoardModel* model = useModel ? KELBoard::FindModel(type) : nullptr;
    if (model && model->simulate)
      sim.reset(model->simulate(&board));
    else
      sim.reset(new KELBoard_Sim(&board));
  }

  // Sends one command as the device-resident server would and returns the
  // one reply it produced.
  Answer Send(unsigned char code, const Bytes& payload = {}) {
    Answer answer;
    KELLoopOutMessage9Bit* request = board.Command(code, payload);
    const uint32_t tag = request->GetTag();
    // The count taken before the call is what shows that the command produced one message, with no
    // second reply or data record beside it.
    const size_t before = board.count();
    // Codes from 177 up go to the system handler and lower ones to the model's handler.
    if (code >= 177)
      sim->ProcessSystemCommand(request);
    else
      sim->ProcessDeviceCommand(request);
    EXPECT_EQ(board.count(), before + 1) << "command " << int(code);
    KELLoopInMessage9Bit* reply = board.last();
    // Without exactly one new message, last() could be null or belong to an earlier command, so
    // the checks below are skipped.
    if (!reply || board.count() != before + 1) return answer;
    EXPECT_EQ(reply->GetTag(), tag);
    EXPECT_EQ(reply->GetAddress(), board.address());
    EXPECT_EQ(reply->GetLoopNumber(), 2);
    // A reply has to point back to its own request, while a data message carries a null pointer
    // here.
    EXPECT_EQ(reply->GetOutMessage(), request);
    EXPECT_FALSE(reply->GetPending());
    answer.error = reply->GetErrorCode();
    answer.errorFlag = reply->GetError();
    answer.connected = reply->GetConnected();
    answer.dataType = reply->GetDataType();
    // The text may be null, and a std::string must not be made from a null pointer.
    if (reply->GetErrorMessage()) answer.text = reply->GetErrorMessage();
    KELLoopMessage::Message data = reply->GetData();
    // Copied by length and not as a string, so zero bytes inside a record are kept.
    answer.payload.assign(data.data, data.data + data.length);
    return answer;
  }

  // The next data message, or an empty record when none came.
  Bytes Data() {
    const size_t before = board.count();
    sim->ProcessData();
    // Sending nothing is a normal result here: callers use the empty record to show that a
    // simulator was not started or was aborted.
    if (board.count() == before) return {};
    EXPECT_EQ(board.count(), before + 1);
    KELLoopInMessage9Bit* data = board.last();
    EXPECT_EQ(data->GetMessageType(), KEL_MessageUnsolicited);
    EXPECT_EQ(data->GetLoopNumber(), 1);  // whatever loop the board is on
    EXPECT_EQ(data->GetAddress(), board.address());
    EXPECT_TRUE(data->IsPersistentMessage());
    EXPECT_EQ(data->GetOutMessage(), nullptr);
    KELLoopMessage::Message payload = data->GetData();
    return Bytes(payload.data, payload.data + payload.length);
  }

  // Does not look at the reply's payload. The connected flag is expected even where the test sent
  // no CONNECT, as in SerialNumberNeedsNoPassword.
  void ExpectOk(unsigned char code, const Bytes& payload = {}) {
    Answer a = Send(code, payload);
    EXPECT_EQ(a.error, 0) << "command " << int(code);
    EXPECT_FALSE(a.errorFlag) << "command " << int(code);
    EXPECT_TRUE(a.connected);
  }
  // A refusal must carry no payload, except for KEL_UndefinedHeader, whose reply brings the error
  // text as its data.
  void ExpectError(unsigned char code, const Bytes& payload, short error) {
    Answer a = Send(code, payload);
    EXPECT_EQ(a.error, error) << "command " << int(code);
    EXPECT_TRUE(a.errorFlag) << "command " << int(code);
    EXPECT_TRUE(a.payload.empty() || error == KEL_UndefinedHeader);
  }
  // The reply to an unknown command holds the text twice, as the error message and as a string
  // payload with its terminator.
  void ExpectUnknown(unsigned char code, const Bytes& payload = {}) {
    Answer a = Send(code, payload);
    EXPECT_EQ(a.error, KEL_UndefinedHeader) << "command " << int(code);
    EXPECT_TRUE(a.errorFlag);
    EXPECT_EQ(a.dataType, KEL_DataString);
    EXPECT_EQ(a.text, kUnknownText);
    EXPECT_EQ(a.payload, Bytes(kUnknownText, kUnknownText + sizeof kUnknownText));
  }
  // Requests a record with an empty payload. A failed check is reported but does not stop the
  // test, so the result may be empty, and a caller that indexes it depends on its size.
  Bytes Record(unsigned char code) {
    Answer a = Send(code);
    EXPECT_EQ(a.error, 0) << "command " << int(code);
    return a.payload;
  }

  // The simulator was given the address of board, so board must stay declared first: members are
  // built in this order and destroyed in reverse.
  RecordingBoard board;
  std::unique_ptr<KELBoard_Sim> sim;
};

// The password travels as two bytes, low byte first.
Bytes Password() {
  const uint16_t password = KELBoard::WritePassword();
  return {static_cast<unsigned char>(password), static_cast<unsigned char>(password >> 8)};
}

// Runs on the base simulator, without any model's commands. The steps build on each other: the
// lock state and the settings left by one row are what the next row starts from.
TEST(BoardSimTest, SystemCommandsFollowTheirTable) {
  Rig rig(KEL_Y8, false);
  const Bytes fresh = Hex(kSystemFresh);
  ASSERT_EQ(fresh.size(), 67u);
  EXPECT_FALSE(rig.board.isConnected());
  // The reply to CONNECT. Byte 0 is 0 until the right password has been sent and 1 afterwards, and
  // byte 1 is the board type. The remaining bytes are the same in both states.
  const Bytes before{0, static_cast<unsigned char>(KEL_Y8), 1, 2, 'S', 4, 5, 1, 0, 0, 6};
  EXPECT_EQ(rig.Record(KELBoard::CONNECT), before);
  EXPECT_TRUE(rig.board.isConnected());

  Bytes wrong = Password();
  // XOR with 0x5A flips four bits of the low byte, so the result differs from the password
  // whatever its value is.
  wrong[0] ^= 0x5A;
  const Bytes serial{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  struct Row {
    unsigned char code;
    Bytes payload;
    short error;
  };
  // In order: the protected settings before and after the password.
  const std::vector<Row> rows = {
      {KELBoard::SYSTEMCOMMTIMEOUT, {30, 0}, KEL_NotPermitted},
      {KELBoard::SYSTEMSAFESTATE, {1, 0}, KEL_NotPermitted},
      {KELBoard::SYSTEMPASSWORD, {Password()[0]}, KEL_MessageLengthError},
      {KELBoard::SYSTEMPASSWORD, wrong, KEL_IllegalParameter},
      {KELBoard::SYSTEMSERIALNUMBER, Bytes(9, 'x'), KEL_MessageLengthError},
      {KELBoard::SYSTEMSERIALNUMBER, Bytes(11, 'x'), KEL_MessageLengthError},
  };
  // A timeout of 30 and a safe state of 1 are accepted once the password is in, so
  // KEL_NotPermitted comes from the lock here and not from the values.
  for (const Row& row : rows) rig.ExpectError(row.code, row.payload, row.error);
  // The whole record is compared, so none of the refused commands may have left a trace, the
  // serial numbers of 9 and 11 bytes included.
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATIONSYSTEM), fresh);
  EXPECT_EQ(rig.Record(KELBoard::CONNECT), before);  // still locked

  rig.ExpectOk(KELBoard::SYSTEMPASSWORD, Password());
  Bytes after = before;
  after[0] = 1;
  EXPECT_EQ(rig.Record(KELBoard::CONNECT), after);

  // The last accepted values decide the golden that follows: the timeout goes to 30 and then 60,
  // the safe state to 0 and then 1, so bytes 10 and 11 of the record end as 60 and 1. The refused
  // 61 and 2 are each one past the largest value accepted here.
  const std::vector<Row> unlocked = {
      {KELBoard::SYSTEMCOMMTIMEOUT, {30, 0}, 0},
      {KELBoard::SYSTEMCOMMTIMEOUT, {61, 0}, KEL_CalibrationOutOfRange},
      {KELBoard::SYSTEMCOMMTIMEOUT, {}, KEL_MessageLengthError},
      {KELBoard::SYSTEMCOMMTIMEOUT, {20}, KEL_MessageLengthError},
      {KELBoard::SYSTEMCOMMTIMEOUT, {1, 2, 3}, KEL_MessageLengthError},
      {KELBoard::SYSTEMCOMMTIMEOUT, {60, 0}, 0},
      {KELBoard::SYSTEMSAFESTATE, {2, 0}, KEL_CalibrationOutOfRange},
      {KELBoard::SYSTEMSAFESTATE, {0}, KEL_MessageLengthError},
      {KELBoard::SYSTEMSAFESTATE, {0, 0, 0}, KEL_MessageLengthError},
      {KELBoard::SYSTEMSAFESTATE, {0, 0}, 0},
      {KELBoard::SYSTEMSAFESTATE, {1, 0}, 0},
      {KELBoard::SYSTEMPASSWORD, wrong, KEL_IllegalParameter},  // the flag stays set
      {KELBoard::SYSTEMSERIALNUMBER, serial, 0},
  };
  for (const Row& row : unlocked) {
    if (row.error)
      rig.ExpectError(row.code, row.payload, row.error);
    else
      rig.ExpectOk(row.code, row.payload);
  }
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATIONSYSTEM), Hex(kSystemSet));
  // Byte 0 is still 1 although a wrong password was among the rows, so a failed attempt does not
  // lock the board again.
  EXPECT_EQ(rig.Record(KELBoard::CONNECT), after);

  // Not answered by a board: SYSTEMFREQUENCY, RESETNOBOOT, firmware and
  // data-log commands, echo, and the two codes that are no board commands.
  for (unsigned char code : {197, 252, 232, 233, 234, 243, 244, 245, 177, 178,
                             179, 180, 192, 193, 195, 217, 218, 227, 241, 250})
    rig.ExpectUnknown(code, {1, 2});
  // The base has no records and no board commands.
  rig.ExpectUnknown(KELBoard::GETVALUE);
  // The Y8 simulator accepts this command and payload. This rig has the board type but not that
  // simulator, so the base refuses it.
  rig.ExpectUnknown(8, {8, 1});
  EXPECT_TRUE(rig.Data().empty());
}

// The board is fresh and still locked. The serial number is accepted all the same, unlike the
// timeout and the safe state.
TEST(BoardSimTest, SerialNumberNeedsNoPassword) {
  Rig rig(KEL_P66, false);
  rig.ExpectOk(KELBoard::SYSTEMSERIALNUMBER, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'});
  Bytes record = rig.Record(KELBoard::GETCONFIGURATIONSYSTEM);
  ASSERT_EQ(record.size(), 67u);
  const Bytes set = Hex(kSystemSet);
  // Only the ten serial bytes are taken from the golden, because its timeout and safe state were
  // set after the password. Byte 10, the timeout, is still 0 here.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 10), Bytes(set.begin(), set.begin() + 10));
  EXPECT_EQ(record[10], 0);
}

TEST(BoardSimTest, FailedAcknowledgementCarriesTheResultText) {
  // The using-declaration makes the base member callable from the test, which then needs no
  // simulator object.
  struct Probe : KELBoard_Sim {
    using KELBoard_Sim::CreateAcknowledgement;
  };
  RecordingBoard board(KEL_Y8);
  char text[] = "ERROR: busy";
  KELLoopOutMessage9Bit* request = board.Command(8, {1});
  auto reply = Probe::CreateAcknowledgement(
      false, KEL_Return(text, KEL_DataString, KEL_NotPermitted), request);
  EXPECT_TRUE(reply->GetError());
  EXPECT_EQ(reply->GetErrorCode(), KEL_NotPermitted);
  EXPECT_STREQ(reply->GetErrorMessage(), "ERROR: busy");
  KELLoopMessage::Message raw = reply->GetRawMessage();
  // A host decodes {code, text} from the wire bytes.
  KELLoopInMessage9Bit decoded;
  // Decoding the raw bytes into a second message shows that the code and the text travel on the
  // wire and are not just held by the reply object.
  ASSERT_EQ(decoded.DecodeMessage(raw.data, raw.length), 0);
  EXPECT_EQ(decoded.GetErrorCode(), KEL_NotPermitted);
  ASSERT_NE(decoded.GetErrorMessage(), nullptr);
  EXPECT_STREQ(decoded.GetErrorMessage(), "ERROR: busy");
}

// The low byte comes from the board, 0x01 once it is connected, and the model's flags start at bit
// 16. INITIATE adds 3 << 16, which gives 0x030001; ABORT takes the flags away and leaves the
// board's byte.
TEST(BoardSimTest, StatusWordKeepsTheBoardByteAndTheModelFlags) {
  Rig rig(KEL_Y8);
  rig.board.setConnected(true);
  EXPECT_EQ(rig.sim->status(), 0x01u);
  rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
  EXPECT_EQ(rig.sim->status(), 0x030001u);
  rig.ExpectOk(KELBoard::ABORT);
  EXPECT_EQ(rig.sim->status(), 0x01u);
}

// ---------------------------------------------------------------- P66

TEST(P66SimTest, RecordsAndRelays) {
  Rig rig(KEL_P66);
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION), Bytes(2, 0));
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), Bytes(2, 0));
  // The 24 is the number of relays, and the commands below accept relays 0 to 23.
  EXPECT_EQ(rig.Record(KELBoard::GETVALUE), (Bytes{0, 24}));
  EXPECT_EQ(rig.Record(KELBoard::SENDIO), Bytes(28, 0));
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), Bytes(4, 0));

  rig.ExpectOk(1, {1, 1});
  // Relay n is bit n of a little-endian word. Relay 1 gives 2 in the first byte, and relay 23
  // gives 0x00800000, which is 0x80 in the third.
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), (Bytes{2, 0, 0, 0}));
  Bytes data = rig.Data();
  ASSERT_EQ(data.size(), 28u);
  EXPECT_EQ(WordAt(data, 12), 0x00123456u);
  EXPECT_EQ(WordAt(data, 16), 0x00654321u);
  // With relay 1 closed, the first status word is 0x00654321 with bit 1 set, 0x00654323. The
  // second is the inverse of its low 24 bits, 0x009ABCDC.
  EXPECT_EQ(Bytes(data.begin() + 20, data.end()), Hex(kP66Status));

  rig.ExpectOk(1, {23, 1});
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), (Bytes{2, 0, 0x80, 0}));
  rig.ExpectOk(1, {1, 2});  // any state but 1 opens the relay
  rig.ExpectOk(1, {23, 0});
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), Bytes(4, 0));

  // Nothing outside the 24 relays; a short payload is refused.
  rig.ExpectError(1, {24, 1}, KEL_CalibrationOutOfRange);
  rig.ExpectError(1, {255, 1}, KEL_CalibrationOutOfRange);
  rig.ExpectError(1, {1}, KEL_MessageLengthError);
  rig.ExpectError(1, {}, KEL_MessageLengthError);
  // The refused commands must not have closed a relay on the way to their error.
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), Bytes(4, 0));
  rig.ExpectUnknown(2, {1, 1});
}

// Unlike the other models, a P66 shows flag 1 and sends records without INITIATE, and ABORT does
// not stop it. INITIATE still has an effect, as it restarts the counter and the time.
TEST(P66SimTest, SendsDataFromCreationOn) {
  Rig rig(KEL_P66);
  EXPECT_EQ(rig.sim->status() >> 16, 1u);
  for (uint32_t counter : {0u, 1u, 2u}) {
    Bytes data = rig.Data();
    ASSERT_EQ(data.size(), 28u);
    EXPECT_EQ(WordAt(data, 8), counter);
  }
  rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
  Bytes data = rig.Data();
  ASSERT_EQ(data.size(), 28u);
  // Three records have already gone out, so a counter that was not restarted would read 3.
  EXPECT_EQ(WordAt(data, 8), 0u);
  // The bound of 5 leaves room for a slow machine. The word after it must stay below 1000000000,
  // as the nanosecond part of a time does.
  EXPECT_LE(WordAt(data, 0), 5u);  // seconds since INITIATE
  EXPECT_LT(WordAt(data, 4), 1000000000u);
  rig.ExpectOk(KELBoard::ABORT);
  EXPECT_EQ(rig.Data().size(), 28u);
  EXPECT_EQ(rig.sim->status() >> 16, 1u);
}

// ---------------------------------------------------------------- Y8

TEST(Y8SimTest, FreshRecords) {
  Rig rig(KEL_Y8);
  const Bytes output = rig.Record(KELBoard::GETOUTPUT);
  EXPECT_EQ(output, Hex(kY8Output));
  ASSERT_EQ(output.size(), 69u);
  // The digital outputs take one byte and the eight DAC values four each, 1 + 32 = 33, so the
  // averaging period starts at 33 and the word after it at 37.
  EXPECT_EQ(FloatAt(output, 33), 0.001f);
  EXPECT_EQ(WordAt(output, 37), 0xFFFFFFFFu);
  EXPECT_EQ(rig.Record(KELBoard::GETVALUE), Hex(kY8Value));
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), Hex(kY8Calibration));
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION), Bytes(29, 0));
  EXPECT_EQ(rig.Record(KELBoard::SENDIO), Bytes(52, 0));
}

TEST(Y8SimTest, BoardCommands) {
  Rig rig(KEL_Y8);
  // Requests the record anew at each use, so each check sees the simulator's present state.
  auto output = [&] { return rig.Record(KELBoard::GETOUTPUT); };

  // Digital outputs: one bit, all eight, and nothing beyond.
  rig.ExpectOk(8, {8, 0xA5});
  // Channel 8 writes all eight outputs at once. The {0, 0} that follows clears bit 0 alone, which
  // turns A5 into A4.
  EXPECT_EQ(output()[0], 0xA5);
  rig.ExpectOk(8, {0, 0});
  EXPECT_EQ(output()[0], 0xA4);
  // Channel 9 is accepted without an error but changes nothing, whereas a DAC channel past the
  // last is refused further down.
  rig.ExpectOk(8, {9, 1});
  EXPECT_EQ(output()[0], 0xA4);
  // A state of 7 sets bit 1 just as 1 would, so A4 becomes A6. A P66 relay, by contrast, does not
  // close on a state of 2.
  rig.ExpectOk(8, {1, 7});
  EXPECT_EQ(output()[0], 0xA6);
  rig.ExpectError(8, {1}, KEL_MessageLengthError);
  EXPECT_EQ(output()[0], 0xA6);

  // DAC values.
  Bytes voltage{3};
  // The payload is a channel byte and a float, five bytes in all. DAC 3 then appears at 1 + 4 * 3
  // = 13 in the output record.
  for (unsigned char b : Float(2.5f)) voltage.push_back(b);
  rig.ExpectOk(10, voltage);
  EXPECT_EQ(FloatAt(output(), 13), 2.5f);
  const Bytes before = output();
  voltage[0] = 8;
  rig.ExpectError(10, voltage, KEL_CalibrationOutOfRange);
  // Channel 2 is valid, but the four bytes are one short of a channel and a float.
  rig.ExpectError(10, {2, 0, 0, 0x20}, KEL_MessageLengthError);
  EXPECT_EQ(output(), before);

  // Averaging period: exactly a float.
  rig.ExpectOk(4, Float(0.25f));
  EXPECT_EQ(FloatAt(output(), 33), 0.25f);
  // On the Y8, a wrong length for the period or the calibration is answered with
  // KEL_CorruptMessage, while the commands with a channel answer KEL_MessageLengthError.
  rig.ExpectError(4, {0, 0, 0x80}, KEL_CorruptMessage);
  EXPECT_EQ(FloatAt(output(), 33), 0.25f);

  // Calibration: the whole record or nothing, and back to the presets.
  rig.ExpectError(1, Bytes(127, 0x11), KEL_CorruptMessage);
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), Hex(kY8Calibration));
  Bytes calibration(128);
  // The bytes run from 0 to 127 without repeating, so a shifted or swapped part of the record
  // would show.
  for (size_t i = 0; i < calibration.size(); ++i) calibration[i] = static_cast<unsigned char>(i);
  rig.ExpectOk(1, calibration);
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), calibration);
  rig.ExpectOk(2);
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), Hex(kY8Calibration));

  // Input polarity, within the eight inputs.
  rig.ExpectOk(3, {0, 1});
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION)[0], 1);
  rig.ExpectError(3, {8, 1}, KEL_CalibrationOutOfRange);
  rig.ExpectError(3, {0}, KEL_MessageLengthError);
  rig.ExpectOk(3, {0, 0});
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION), Bytes(29, 0));

  // The temperature comes back in the reply's own payload, as one float, and not through a record
  // request.
  Answer temperature = rig.Send(7);
  EXPECT_EQ(temperature.error, 0);
  EXPECT_EQ(temperature.payload, Float(32.0f));
  for (unsigned char code : {5, 6, 9, 13, 0, 100}) rig.ExpectUnknown(code, {1, 1});
}

TEST(Y8SimTest, DataBetweenInitiateAndAbort) {
  Rig rig(KEL_Y8);
  EXPECT_TRUE(rig.Data().empty());
  rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
  for (uint32_t counter = 0; counter < 3; ++counter) {
    Bytes data = rig.Data();
    ASSERT_EQ(data.size(), 52u);
    EXPECT_EQ(WordAt(data, 8), counter);
    EXPECT_EQ(WordAt(data, 12), counter);
    // Byte 16 holds the same flags that status() shows from bit 16 on, 3 while data are being
    // sent.
    EXPECT_EQ(data[16], 3);
    EXPECT_EQ(data[17], 0);
    EXPECT_EQ(data[18], 3);
    EXPECT_EQ(data[19], 0);
    for (unsigned i = 0; i < 8; ++i) {
      const float value = FloatAt(data, 20 + 4 * i);
      // Input i reads i or i + 1 steps of 0.3, so input 2 gives about 0.6 or 0.9. The comparison
      // is exact, so the expected value has to be worked out in one fixed way: 0.3f widened to
      // double, multiplied, then narrowed to float.
      EXPECT_TRUE(value == static_cast<float>(i * double{0.3f}) ||
                  value == static_cast<float>((i + 1) * double{0.3f}))
          << "input " << i << " = " << value;
    }
  }
  rig.ExpectOk(3, {0, 1});
  // Inverting input 0 flips bit 0 of the input byte, from 3 to 2.
  EXPECT_EQ(rig.Data()[18], 2);

  // INITIATE again restarts the counter; ABORT ends the data.
  rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
  // Four records went out before this, so a counter that was not restarted would read 4.
  EXPECT_EQ(WordAt(rig.Data(), 8), 0u);
  rig.ExpectOk(KELBoard::ABORT);
  EXPECT_TRUE(rig.Data().empty());
}

TEST(Y8SimTest, CounterWrapsAfter255) {
  Rig rig(KEL_Y8);
  rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
  Bytes data;
  // The 256 records carry the counters 0 to 255 and the last one is kept; the record after it
  // starts again at 0.
  for (int i = 0; i < 256; ++i) data = rig.Data();
  EXPECT_EQ(WordAt(data, 8), 255u);
  EXPECT_EQ(WordAt(rig.Data(), 8), 0u);
}

// ---------------------------------------------------------------- fixed-record models

// struct.pack('<2xff9xB18xBBB14x', 0.001, 0.000001, 1, 1, 1, 16)
const char kQD9Output[] =
    "00006f12833abd37863500000000000000000001000000000000000000000000000000000000010110000000000000"
    "0000000000000000";
// struct.pack('<2xHH2x', 100, 3300)
const char kQD9Value[] = "00006400e40c0000";
// struct.pack('<2xH64x', 2000)
const char kR14Value[] =
    "0000d00700000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000";
// struct.pack('<fI', 0.001, 0xFFFFFFFF)
const char kL3Output[] = "6f12833affffffff";
// struct.pack('<9xfI28x', 0.001, 0xFFFFFFFF)
const char kY2Output[] =
    "0000000000000000006f12833affffffff00000000000000000000000000000000000000000000000000000000";

// One row for a model that refuses its board commands, so its records can be given as constants.
// dataSize serves both the SENDIO reply and the data messages.
struct ModelCase {
  KELDeviceTypes type;
  // Expected records: configuration, output, calibration, value, data (SENDIO).
  Bytes configuration, output, calibration, value;
  size_t dataSize;
  // Board commands of the model's driver, all refused by its simulator.
  std::vector<unsigned char> refused;
};

std::vector<ModelCase> FixedModels() {
  return {
      {KEL_Y2,
       Bytes(52, 0),
       Hex(kY2Output),
       Bytes(80, 0),
       Bytes(24, 0),
       28,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
      {KEL_R14, Bytes(2, 0), Bytes(46, 0), Bytes(72, 0), Hex(kR14Value), 23, {1, 9, 17}},
      {KEL_Q77, Bytes(2, 0), Bytes(41, 0), Bytes(132, 0), Bytes(8, 0), 156, {1, 3, 22}},
      {KEL_QD9, Bytes(2, 0), Hex(kQD9Output), Bytes(13, 0), Hex(kQD9Value), 22, {1, 2, 20}},
      {KEL_L3, Bytes(2, 0), Hex(kL3Output), Bytes(86, 0), Bytes(9, 0), 26, {1, 2, 3, 4, 5}},
  };
}

TEST(FixedModelSimTest, RecordsCommandsAndDataHead) {
  for (const ModelCase& model : FixedModels()) {
    SCOPED_TRACE(model.type);
    Rig rig(model.type);
    // Rig falls back to the base simulator without a word, so this makes sure that the model
    // registered one of its own.
    ASSERT_NE(KELBoard::FindModel(model.type)->simulate, nullptr);
    EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION), model.configuration);
    EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), model.output);
    EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), model.calibration);
    EXPECT_EQ(rig.Record(KELBoard::GETVALUE), model.value);
    EXPECT_EQ(rig.Record(KELBoard::SENDIO), Bytes(model.dataSize, 0));
    for (unsigned char code : model.refused) rig.ExpectUnknown(code, {1, 1, 1, 1, 1});
    // A refused command must leave the output record as it was.
    EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), model.output);

    EXPECT_TRUE(rig.Data().empty());
    rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
    // INITIATE sets both low flags and ABORT clears them, so these models end at 0 where a P66
    // stays at 1.
    EXPECT_EQ(rig.sim->status() >> 16, 3u);
    for (uint32_t counter = 0; counter < 2; ++counter) {
      Bytes data = rig.Data();
      ASSERT_EQ(data.size(), model.dataSize);
      EXPECT_EQ(WordAt(data, 8), counter);
      EXPECT_EQ(WordAt(data, 12), counter);
      EXPECT_EQ(data[16], 3);
    }
    rig.ExpectOk(KELBoard::ABORT);
    EXPECT_TRUE(rig.Data().empty());
    EXPECT_EQ(rig.sim->status() >> 16, 0u);
  }
}

// Readings can differ from run to run, as the two values allowed for the R14 show. Fifty rounds
// with new simulators therefore sample them, each time from the first record after INITIATE.
TEST(FixedModelSimTest, DataValues) {
  const double point3 = double{0.3f};
  for (int round = 0; round < 50; ++round) {
    Rig y2(KEL_Y2), l3(KEL_L3), r14(KEL_R14), q77(KEL_Q77), qd9(KEL_QD9);
    for (Rig* rig : {&y2, &l3, &r14, &q77, &qd9}) rig->ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});

    Bytes data = y2.Data();
    EXPECT_EQ(data[17], 3);
    // The two floats close the record: from 20 to 28 on the Y2, and from 18 to 26 on the L3.
    EXPECT_EQ(FloatAt(data, 20), 0.23f);
    EXPECT_EQ(FloatAt(data, 24), -1.34f);
    data = l3.Data();
    EXPECT_EQ(data[17], 0);
    EXPECT_EQ(FloatAt(data, 18), 0.23f);
    EXPECT_EQ(FloatAt(data, 22), -1.34f);
    data = r14.Data();
    const float reading = FloatAt(data, 19);
    EXPECT_TRUE(reading == 0.0f || reading == static_cast<float>(point3)) << reading;
    data = q77.Data();
    EXPECT_EQ(WordAt(data, 20), 2u);
    EXPECT_EQ(FloatAt(data, 24), 0.0001f);
    // The 32 floats start at 28 and fill the record to its end, 28 + 128 = 156.
    for (unsigned i = 0; i < 32; ++i) {
      const float value = FloatAt(data, 28 + 4 * i);
      // The limits are narrowed to float like the readings, so a reading that equals a limit does
      // not fail through rounding.
      EXPECT_GE(value, static_cast<float>(-0.001));
      EXPECT_LE(value, static_cast<float>(0.08122));
    }
    data = qd9.Data();
    EXPECT_GE(FloatAt(data, 18), static_cast<float>(-0.001));
    EXPECT_LE(FloatAt(data, 18), static_cast<float>(0.08091));
  }
}

// ---------------------------------------------------------------- L6

TEST(L6SimTest, SettingsReachTheRecords) {
  Rig rig(KEL_L6);
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION), Bytes(96, 0));
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT), Bytes(96, 0));
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), Bytes(192, 0));
  EXPECT_EQ(rig.Record(KELBoard::GETVALUE), Bytes(92, 0));
  EXPECT_EQ(rig.Record(KELBoard::SENDIO), Bytes(60, 0));
  // Bit 19 of the status is bit 3 of the model's flags, which start at bit 16. Code 11 sets it,
  // and the setting commands checked below clear it again.
  auto saved = [&] { return (rig.sim->status() >> 19) & 1; };

  rig.ExpectOk(11);
  EXPECT_EQ(saved(), 1u);
  rig.ExpectOk(6, {1, 3});
  // Each probe has 48 of the 96 configuration bytes, so 53 is byte 5 of probe 1.
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION)[53], 3);
  EXPECT_EQ(saved(), 0u);
  rig.ExpectOk(11);
  EXPECT_EQ(saved(), 1u);

  // Makes a payload of a channel byte and n rising bytes. The different bases keep the blocks
  // apart, so one that landed in the wrong place would be seen.
  auto pattern = [](unsigned char channel, size_t n, unsigned char base) {
    Bytes out{channel};
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(base + i));
    return out;
  };
  rig.ExpectOk(1, pattern(0, 48, 0x10));
  rig.ExpectOk(2, pattern(1, 28, 0x80));
  rig.ExpectOk(3, pattern(1, 12, 0xC0));
  Bytes calibration = rig.Record(KELBoard::GETCALIBRATION);
  const Bytes channel = pattern(0, 48, 0x10);
  EXPECT_EQ(Bytes(calibration.begin(), calibration.begin() + 48),
            Bytes(channel.begin() + 1, channel.end()));
  const Bytes probe = pattern(1, 28, 0x80);
  // Each probe has 96 of the 192 calibration bytes, with the blocks of codes 1, 2 and 3 one after
  // another at 48, 28 and 12 bytes. Probe 1 starts at 96, so its second block is at 96 + 48 = 144
  // and its third at 172.
  EXPECT_EQ(Bytes(calibration.begin() + 144, calibration.begin() + 172),
            Bytes(probe.begin() + 1, probe.end()));
  const Bytes temp = pattern(1, 12, 0xC0);
  EXPECT_EQ(Bytes(calibration.begin() + 172, calibration.begin() + 184),
            Bytes(temp.begin() + 1, temp.end()));
  EXPECT_EQ(saved(), 0u);

  rig.ExpectOk(4, {0, 1, 2, 3, 4, 5});
  rig.ExpectOk(5, Float(0.5f));
  rig.ExpectOk(7, {1, 9});
  const Bytes pid = pattern(1, 36, 0x40);
  rig.ExpectOk(8, pid);
  Bytes configuration = rig.Record(KELBoard::GETCONFIGURATION);
  EXPECT_EQ(FloatAt(configuration, 0), 0.5f);
  EXPECT_EQ(Bytes(configuration.begin() + 4, configuration.begin() + 9), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(configuration[48 + 6], 9);
  // The 36 bytes of code 8 start at byte 8 of a probe's part, 48 + 8 = 56 for probe 1, and do not
  // include the channel byte.
  EXPECT_EQ(Bytes(configuration.begin() + 56, configuration.begin() + 92),
            Bytes(pid.begin() + 1, pid.end()));

  rig.ExpectOk(13, {1});
  EXPECT_EQ(rig.Record(KELBoard::GETOUTPUT)[4], 1);

  // RECALLSETTINGS, CALIBRATECLEAR and FIELDCOMMAND change no setting.
  rig.ExpectOk(12);
  // Read after code 12, so the comparison below covers codes 9 and 15 only.
  calibration = rig.Record(KELBoard::GETCALIBRATION);
  rig.ExpectOk(9, {0});
  rig.ExpectOk(15, {1, 0, 0, 0x80, 0x3F});
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), calibration);
  // The bit was 0 when last checked and is 1 after these three commands. Code 14, an output
  // voltage, then counts as a change and clears it.
  EXPECT_EQ(saved(), 1u);
  rig.ExpectOk(14, {1, 0, 0, 0x80, 0x3F});
  EXPECT_EQ(saved(), 0u);

  // Nothing outside the two probes; short payloads are refused.
  configuration = rig.Record(KELBoard::GETCONFIGURATION);
  calibration = rig.Record(KELBoard::GETCALIBRATION);
  for (unsigned char code : {1, 2, 3, 4, 6, 7, 8, 9, 14, 15})
    rig.ExpectError(code, Bytes(50, 2), KEL_CalibrationOutOfRange);
  for (unsigned char code : {1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 15})
    rig.ExpectError(code, {}, KEL_MessageLengthError);
  rig.ExpectError(1, pattern(0, 47, 0), KEL_MessageLengthError);
  EXPECT_EQ(rig.Record(KELBoard::GETCONFIGURATION), configuration);
  EXPECT_EQ(rig.Record(KELBoard::GETCALIBRATION), calibration);
  for (unsigned char code : {10, 16, 0}) rig.ExpectUnknown(code, {0, 0});
}

TEST(L6SimTest, DataCarriesSixInputs) {
  Rig rig(KEL_L6);
  EXPECT_TRUE(rig.Data().empty());
  rig.ExpectOk(KELBoard::INITIATE, {0, 0, 0, 0});
  rig.ExpectOk(11);  // bit 3 rides in the flags byte
  Bytes data = rig.Data();
  ASSERT_EQ(data.size(), 60u);
  // The 3 from INITIATE and the 8 from code 11 make 0x0B.
  EXPECT_EQ(data[16], 0x0B);
  EXPECT_EQ(Bytes(data.begin() + 17, data.begin() + 36), Bytes(19, 0));
  for (unsigned k = 0; k < 6; ++k) {
    const float value = FloatAt(data, 36 + 4 * k);
    EXPECT_TRUE(value == static_cast<float>(k * double{0.3f}) ||
                value == static_cast<float>((k + 1) * double{0.3f}))
        << k;
  }

  // The DAC outputs and the field set points it was sent come back at
  // 20-35, as the board reports them.
  rig.ExpectOk(14, {1, 0, 0, 0x20, 0x40});  // DAC 2: 2.5
  rig.ExpectOk(15, {0, 0, 0, 0xC0, 0x3F});  // set point 1: 1.5
  rig.ExpectOk(15, {1, 0, 0, 0x80, 0xBF});  // set point 2: -1
  data = rig.Data();
  ASSERT_EQ(data.size(), 60u);
  // DAC 1 was sent no value, so it still reads 0 while DAC 2 beside it reads 2.5.
  EXPECT_EQ(FloatAt(data, 20), 0.0f);
  EXPECT_EQ(FloatAt(data, 24), 2.5f);
  EXPECT_EQ(FloatAt(data, 28), 1.5f);
  EXPECT_EQ(FloatAt(data, 32), -1.0f);
  EXPECT_EQ(Bytes(data.begin() + 17, data.begin() + 20), Bytes(3, 0));

  rig.ExpectOk(11);  // the output voltage cleared bit 3
  rig.ExpectOk(KELBoard::ABORT);
  EXPECT_TRUE(rig.Data().empty());
  // ABORT removes the two low flags and leaves bit 3, so the saved state outlasts a run.
  EXPECT_EQ(rig.sim->status() >> 16, 0x08u);
}

// The messaging thread's commands and the real-time pass's data steps meet
// in one simulator.
TEST(BoardSimTest, CommandsAndDataStepsFromTwoThreads) {
  for (KELDeviceTypes type : {KEL_Y8, KEL_L6, KEL_P66}) {
    Rig rig(type);
    std::atomic<bool> done{false};
    // Nothing between here and join may leave the loop body early, because destroying a joinable
    // std::thread ends the program.
    std::thread pass([&] {
      while (!done.load()) {
        rig.sim->ProcessData();
        rig.sim->status();
      }
    });
    for (int i = 0; i < 200; ++i) {
      // INITIATE, command 8 and ABORT take turns, so data start and stop while the other thread
      // asks for them. Command 8 falls on values of i whose i % 9 is 1, 4 or 7, each a single
      // digital output on the Y8.
      KELLoopOutMessage9Bit* request =
          rig.board.Command(i % 3 == 0   ? KELBoard::INITIATE
                            : i % 3 == 1 ? 8
                                         : KELBoard::ABORT,
                            {static_cast<unsigned char>(i % 9), 1, 0, 0, 0});
      // The same split as in Send, which would not work here: it expects exactly one new message,
      // and data from the other thread would upset its count.
      if (request->GetCommand() >= 177)
        rig.sim->ProcessSystemCommand(request);
      else
        rig.sim->ProcessDeviceCommand(request);
    }
    // Must come before join, since the other thread loops until it sees this flag.
    done.store(true);
    pass.join();
    // Each of the 200 commands brings a reply; the data messages on top of them depend on timing,
    // so only a lower bound can hold.
    EXPECT_GE(rig.board.count(), 200u);
  }
}

}  // namespace

}  // namespace boardsimtest_cpp
