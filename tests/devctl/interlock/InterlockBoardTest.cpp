/*
 * Checks that KELInterlockBoard sends the expected eight-byte commands and hands back the device's
 * answers, using a fake device at the other end of a socket pair. A call on the board asks Owner
 * for a message, which Owner logs; the message reaches Device::Answer, which records the payload
 * and picks the reply. Synchronous calls return the result in a KEL_Return, while asynchronous
 * ones deliver it to Completed, and WaitForResults fetches it from a global list. Owner, Device
 * and that list each have a mutex. A test must collect its asynchronous results before it ends,
 * because the list outlives the fixture.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeLoopNode.h"
#include "KELInterlockBoard.h"

namespace interlockboardtest_cpp {

namespace {

using fakeloop::FakeDevice;
using fakeloop::FakeLoopNode;

// What the owner was asked to build.
struct Built {
  unsigned char address;
  unsigned char command;
  std::string name;
  KELMessageType type;
  KELMessagePriority priority;
  KELHardware* source;
};

// A stand-in owner of the interlock board: a node that records the messages
// it builds and sends them to a fake device, which answers command 10 as the
// device would, with the result it was told to give per interlock code.
class Owner : public FakeLoopNode {
 public:
  using FakeLoopNode::FakeLoopNode;
  // Stops the threads before this class's part is gone.
  ~Owner() override { Shutdown(); }

  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override {
    {
      // The lock covers only the log entry and is released before the base class builds the
      // message.
      std::lock_guard<std::mutex> g(m);
      built.push_back({address, command, name, type, priority, source});
    }
    return FakeLoopNode::GetLoopOutMessage(source, address, command, name, data, length, type,
                                           priority);
  }
  std::vector<Built> takeBuilt() {
    std::lock_guard<std::mutex> g(m);
    // Moving the list out leaves it empty, so each case in a loop counts its own messages from
    // zero.
    return std::move(built);
  }

 private:
  std::mutex m;
  std::vector<Built> built;
};

// The device end: records each command's code, address and payload; answers
// with an error for codes listed in `errors`.
struct Device {
  std::mutex m;
  std::vector<std::vector<uint8_t>> payloads;
  // Filled together with payloads, so index i describes the same command in all three until a test
  // clears one of them.
  std::vector<unsigned> commands, addresses;
  // Keyed by interlock code; the value is the error number and text to reply with. A code that is
  // not listed gets a plain success reply.
  std::map<uint32_t, std::pair<short, std::string>> errors;

  std::vector<uint8_t> Answer(const KELLoopOutMessage9Bit& command) {
    KELLoopMessage::Message data = command.GetData();
    std::vector<uint8_t> payload(data.data, data.data + data.length);
    std::lock_guard<std::mutex> g(m);
    // Recorded before decoding, so a payload that does not decode still shows up in the lists.
    payloads.push_back(payload);
    commands.push_back(command.GetCommand());
    addresses.push_back(command.GetAddress());
    uint32_t board = 0, code = 0;
    if (KELInterlockBoard::DecodePayload(payload.data(), static_cast<unsigned>(payload.size()),
                                         &board, &code)) {
      auto it = errors.find(code);
      if (it != errors.end())
        return fakeloop::ErrorReply(command, it->second.first, it->second.second.c_str());
    }
    return fakeloop::Reply(command, 0x01, {});
  }
  // Rebuilds each code from payload bytes 4 to 7, lowest byte first: 0x51, 0, 0, 0 gives 81. Every
  // payload must have at least eight bytes. It locks m itself, so a caller must not hold that
  // lock.
  std::vector<uint32_t> codes() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint32_t> out;
    for (auto& p : payloads) out.push_back(p[4] | (p[5] << 8) | (p[6] << 16) | (p[7] << 24));
    return out;
  }
};

class InterlockBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write arrives as one read. The owner gets
    // fds[0] and the fake device fds[1].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    fake = std::make_unique<FakeDevice>(
        fds[1], [this](const KELLoopOutMessage9Bit& c) { return device.Answer(c); });
    owner = std::make_unique<Owner>(fds[0], KEL_K93, "k93");
    ASSERT_TRUE(owner->StartUp());
  }
  void TearDown() override {
    // The owner goes first, so its threads stop while the device end still exists. The fake goes
    // next, before device, which its handler uses through the captured this.
    owner.reset();
    fake.reset();
  }

  Device device;
  std::unique_ptr<FakeDevice> fake;
  std::unique_ptr<Owner> owner;
};

// Completion of the asynchronous forms.
std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<KEL_Return> g_results;
// The callback receives only the result and no context pointer, so it has to leave it in globals.
void Completed(KEL_Return result) {
  {
    std::lock_guard<std::mutex> g(g_mutex);
    g_results.push_back(result);
  }
  g_cond.notify_all();
}
// Blocks without a timeout until n results are in, so call it only after an asynchronous call
// returned true. It takes the whole list, leaving it empty for the next wait.
std::vector<KEL_Return> WaitForResults(size_t n) {
  std::unique_lock<std::mutex> g(g_mutex);
  g_cond.wait(g, [&] { return g_results.size() >= n; });
  return std::move(g_results);
}

}  // namespace

TEST(InterlockBoardPayload, GoldenBytesAndDecoding) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(1, KELInterlockBoard::InterlockSet, payload);
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 8),
            (std::vector<uint8_t>{0x01, 0, 0, 0, 0x51, 0, 0, 0}));
  // Four different bytes expose the byte order: 0x04030201 must appear as 1, 2, 3, 4, lowest byte
  // first. The code follows from byte 4 in the same order.
  KELInterlockBoard::EncodePayload(0x04030201u, 0xE1u, payload);
  EXPECT_EQ(std::vector<uint8_t>(payload, payload + 8),
            (std::vector<uint8_t>{1, 2, 3, 4, 0xE1, 0, 0, 0}));

  uint32_t board = 9, code = 9;
  EXPECT_TRUE(KELInterlockBoard::DecodePayload(payload, 8, &board, &code));
  EXPECT_EQ(board, 0x04030201u);
  EXPECT_EQ(code, 0xE1u);
  // Decoding accepts exactly eight bytes: one less, one more or a null pointer is refused.
  EXPECT_FALSE(KELInterlockBoard::DecodePayload(payload, 7, &board, &code));
  EXPECT_FALSE(KELInterlockBoard::DecodePayload(payload, 9, &board, &code));
  EXPECT_FALSE(KELInterlockBoard::DecodePayload(nullptr, 8, &board, &code));
}

TEST_F(InterlockBoard, EveryOperationSendsItsCodeInBothForms) {
  KELInterlockBoard board(1, owner.get());
  using Sync = std::function<bool(KELInterlockBoard&, KEL_Return*)>;
  using Async = std::function<bool(KELInterlockBoard&, KELMessagePriority, KELCompletionCallback)>;
  // One row per operation, giving both call forms and the code they must share. The codes do not
  // simply follow the arguments: mode 2 sends 53 but mode 0 sends 55, and the two Initialize codes
  // are 16 apart where the other on/off pairs differ by one.
  struct Case {
    const char* name;
    Sync sync;
    Async async;
    uint32_t code;
  } cases[] = {
      {"disable", [](auto& b, auto* r) { return b.SetEnabled(false, r); },
       [](auto& b, auto p, auto c) { return b.SetEnabled(false, p, c); }, 32},
      {"enable", [](auto& b, auto* r) { return b.SetEnabled(true, r); },
       [](auto& b, auto p, auto c) { return b.SetEnabled(true, p, c); }, 33},
      {"mode 2", [](auto& b, auto* r) { return b.SetMode(2, r); },
       [](auto& b, auto p, auto c) { return b.SetMode(2, p, c); }, 53},
      {"mode 0", [](auto& b, auto* r) { return b.SetMode(0, r); },
       [](auto& b, auto p, auto c) { return b.SetMode(0, p, c); }, 55},
      {"clear interlock", [](auto& b, auto* r) { return b.SetInterlock(false, r); },
       [](auto& b, auto p, auto c) { return b.SetInterlock(false, p, c); }, 80},
      {"set interlock", [](auto& b, auto* r) { return b.SetInterlock(true, r); },
       [](auto& b, auto p, auto c) { return b.SetInterlock(true, p, c); }, 81},
      {"test A", [](auto& b, auto* r) { return b.TestA(r); },
       [](auto& b, auto p, auto c) { return b.TestA(p, c); }, 114},
      {"test B", [](auto& b, auto* r) { return b.TestB(r); },
       [](auto& b, auto p, auto c) { return b.TestB(p, c); }, 115},
      {"initialize false", [](auto& b, auto* r) { return b.Initialize(false, r); },
       [](auto& b, auto p, auto c) { return b.Initialize(false, p, c); }, 130},
      {"initialize true", [](auto& b, auto* r) { return b.Initialize(true, r); },
       [](auto& b, auto p, auto c) { return b.Initialize(true, p, c); }, 146},
      {"aux off", [](auto& b, auto* r) { return b.SetAuxRelay(false, r); },
       [](auto& b, auto p, auto c) { return b.SetAuxRelay(false, p, c); }, 224},
      {"aux on", [](auto& b, auto* r) { return b.SetAuxRelay(true, r); },
       [](auto& b, auto p, auto c) { return b.SetAuxRelay(true, p, c); }, 225},
  };
  for (const Case& c : cases) {
    KEL_Return result;
    ASSERT_TRUE(c.sync(board, &result)) << c.name;
    EXPECT_EQ(result.Status, None) << c.name;
    ASSERT_TRUE(c.async(board, KEL_PriorityLow, &Completed)) << c.name;
    // Waiting here lets the asynchronous command finish before the log is taken, and keeps the
    // codes of successive cases in order at the device.
    std::vector<KEL_Return> results = WaitForResults(1);
    EXPECT_EQ(results[0].Status, None) << c.name;

    std::vector<Built> built = owner->takeBuilt();
    ASSERT_EQ(built.size(), 2u) << c.name;
    for (const Built& b : built) {
      EXPECT_EQ(b.command, 10) << c.name;
      EXPECT_EQ(b.address, 0) << c.name;
      EXPECT_EQ(b.name, "SendInterlockCommand") << c.name;
      EXPECT_EQ(b.type, KEL_MessageControllerDevice) << c.name;
      EXPECT_EQ(b.source, owner.get()) << c.name;
    }
    // The synchronous form takes no priority argument and goes out as high; the asynchronous one
    // must pass on the caller's.
    EXPECT_EQ(built[0].priority, KEL_PriorityHigh) << c.name << ": synchronous";
    EXPECT_EQ(built[1].priority, KEL_PriorityLow) << c.name << ": asynchronous";
  }
  std::vector<uint32_t> expected;
  for (const Case& c : cases) expected.insert(expected.end(), {c.code, c.code});
  EXPECT_EQ(device.codes(), expected);
  // Taken only after codes() has returned, because codes() locks the same non-recursive mutex.
  std::lock_guard<std::mutex> g(device.m);
  for (size_t i = 0; i < device.payloads.size(); ++i) {
    EXPECT_EQ(device.commands[i], 10u);
    EXPECT_EQ(device.addresses[i], 0u);
    ASSERT_EQ(device.payloads[i].size(), 8u);
    // Bytes 0 to 3 hold the board number, here 1, whatever the operation.
    EXPECT_EQ(std::vector<uint8_t>(device.payloads[i].begin(), device.payloads[i].begin() + 4),
              (std::vector<uint8_t>{1, 0, 0, 0}));
  }
}

TEST_F(InterlockBoard, SetInterlockOnBoardOneSendsGoldenPayload) {
  KELInterlockBoard board(1, owner.get());
  KEL_Return result;
  ASSERT_TRUE(board.SendCommand(KELInterlockBoard::InterlockSet, &result));
  std::lock_guard<std::mutex> g(device.m);
  ASSERT_EQ(device.payloads.size(), 1u);
  EXPECT_EQ(device.commands[0], 10u);
  EXPECT_EQ(device.payloads[0], (std::vector<uint8_t>{0x01, 0, 0, 0, 0x51, 0, 0, 0}));
}

TEST_F(InterlockBoard, DeviceResultsReachTheCaller) {
  // 81 is the code that SetInterlock(true) sends. Errors are chosen by code alone, so the board
  // number 2 plays no part.
  device.errors[81] = {17, "Client not initialized."};
  KELInterlockBoard board(2, owner.get());
  KEL_Return result;
  // True although the device reports an error: the return value says that the command was carried
  // through, and the device's verdict is in result. Error 17 arrives as KEL_NoDevice with its text
  // unchanged.
  ASSERT_TRUE(board.SetInterlock(true, &result));
  EXPECT_EQ(result.Status, KEL_NoDevice);
  EXPECT_EQ(result.Message, "Client not initialized.");

  ASSERT_TRUE(board.SetInterlock(true, KEL_PriorityNormal, &Completed));
  std::vector<KEL_Return> results = WaitForResults(1);
  EXPECT_EQ(results[0].Status, KEL_NoDevice);
}

TEST_F(InterlockBoard, TestSequenceRunsInOrderAndStopsAtFirstFailure) {
  KELInterlockBoard board(0, owner.get());
  KEL_Return result;
  EXPECT_TRUE(board.RunTestSequence(&result));
  EXPECT_EQ(result.Status, None);
  // The sequence is clear interlock, test A, test B.
  EXPECT_EQ(device.codes(), (std::vector<uint32_t>{80, 114, 115}));

  struct Case {
    uint32_t failing;
    std::vector<uint32_t> sent;
  } cases[] = {
      {80, {80}},
      {114, {80, 114}},
      {115, {80, 114, 115}},
  };
  for (const Case& c : cases) {
    {
      // The lock must end before RunTestSequence, since Answer needs the same mutex to reply.
      // Clearing errors leaves just this case's code failing.
      std::lock_guard<std::mutex> g(device.m);
      device.payloads.clear();
      device.errors.clear();
      device.errors[c.failing] = {-311, "Busy"};
    }
    KEL_Return r;
    // Unlike SetInterlock, the sequence returns false on a device error. With 114 failing, 80 and
    // 114 are sent and 115 is not; error -311 arrives as KEL_Busy.
    EXPECT_FALSE(board.RunTestSequence(&r)) << c.failing;
    EXPECT_EQ(r.Status, KEL_Busy) << c.failing;
    EXPECT_EQ(device.codes(), c.sent) << c.failing;
  }
}

TEST_F(InterlockBoard, RefusedCommandsReturnFalse) {
  KELInterlockBoard board(0, owner.get());
  owner->refuse = true;
  KEL_Return result;
  EXPECT_FALSE(board.SetEnabled(true, &result));
  EXPECT_FALSE(board.SetEnabled(true, KEL_PriorityNormal, &Completed));
  EXPECT_FALSE(board.RunTestSequence(&result));
  EXPECT_TRUE(device.codes().empty());
  // Nothing was completed for the refused asynchronous command.
  std::lock_guard<std::mutex> g(g_mutex);
  // The list is shared by the tests of this process, so this also needs earlier tests to have
  // collected their results.
  EXPECT_TRUE(g_results.empty());
}

}  // namespace interlockboardtest_cpp
