// The device service as a device serves it, called by libtirpc clients made
// from the library's own interface definition. The devices behind it are a
// stand-in backend; the relay runs through a real host node.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "LoopPeer.h"
#include "StubNode.h"
#include "TirpcDevice.h"
#include "XMLNode.h"
#include "rpc/KELDeviceService.h"

namespace deviceservicetest_cpp {

using namespace KEL_RPC;
using loopwire::Bytes;

namespace {

constexpr uint32_t kHash = 0x5EED0001;
// Commands to this address are relayed with the device's short wait, so the
// never-answered one times out quickly; the others get a wait that only
// guards against a hang, well inside the client's 10 s.
constexpr uint8_t kShortWaitAddress = 4;

// Answers every command it is given: a reply with the command byte + 1, or,
// for command 0x7E, a reply longer than a loop message; 0x7F is never
// answered. Replies go to the command's source, as the routing of a device
// hands a relayed command's reply back to its host. 0x7D is answered as a
// board answers: on another thread, which completes the command first and
// passes the reply on a little later.
class Board : public StubNode {
 public:
  Board() : StubNode("board", KEL_Q13) {}
  ~Board() override {
    if (late.joinable()) late.join();
  }
  std::atomic<int> commands{0};
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    ++commands;
    auto* command = static_cast<KELLoopOutMessage9Bit*>(message);
    if (command->GetCommand() == 0x7F) {
      pending.reset(command);  // kept until the test ends; never answered
      return true;
    }
    if (command->GetCommand() == 0x7D) {
      if (late.joinable()) late.join();
      late = std::thread([command] {
        const unsigned char payload = 0x7E;
        auto* reply = new KELLoopInMessage9Bit(0x01, &payload, 1, command);
        command->ProcessCallback(KEL_Return(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!command->GetSource()->ProcessInMessage(reply)) delete reply;
      });
      return true;
    }
    std::vector<unsigned char> payload(command->GetCommand() == 0x7E ? 1600 : 1,
                                       static_cast<unsigned char>(command->GetCommand() + 1));
    auto* reply = new KELLoopInMessage9Bit(0x01, payload.data(),
                                           static_cast<unsigned>(payload.size()), command);
    if (!message->GetSource()->ProcessInMessage(reply)) delete reply;
    return true;
  }
  std::unique_ptr<KELLoopOutMessage> pending;
  std::thread late;
};

class Backend : public DeviceServiceBackend {
 public:
  std::mutex mutex;
  std::vector<uint32_t> procedures;
  IPConfiguration lastIP;
  uint32_t lastSubscriptions = 0;
  std::string announcedLevel = "none";
  bool haveDevices = true;
  KEL_Error answer = None;
  std::string answerText;
  Board board;
  KELRPCHost* host = nullptr;

  std::string level() {
    std::lock_guard<std::mutex> guard(mutex);
    return announcedLevel;
  }

  bool Call(uint32_t procedure, const DeviceServiceArgs& args, KEL_Return* result,
            bool* returned) override {
    if (args.header.deviceIDHash != kHash) return false;
    std::lock_guard<std::mutex> guard(mutex);
    procedures.push_back(procedure);
    lastIP = args.ipConfiguration;
    lastSubscriptions = args.subscriptions.count;
    result->Status = answer;
    result->Message = answerText;
    *returned = true;
    return true;
  }
  bool AnnounceAll(const XMLNode& node, KEL_Return* result, bool* allTrue) override {
    if (!haveDevices) return false;
    std::lock_guard<std::mutex> guard(mutex);
    const char* level = node.getAttribute("level");
    announcedLevel = level ? level : "none";
    const char* text = "<system name='device'/>";
    KELWriteTextBuffer(result, text, std::strlen(text));
    *allTrue = true;
    return true;
  }
  bool Discover(uint32_t hash, KEL_Return* result, bool* returned) override {
    if (hash != kHash) return false;
    KELWriteTextBuffer(result, "<loops/>", 8);
    result->Status = answer;
    *returned = true;
    return true;
  }
  bool GetRegisterContents(uint32_t hash, const RegisterContents& request,
                           std::vector<RegisterValue>* values) override {
    if (hash != kHash) return false;
    for (uint32_t i = 0; i < request.count; ++i)
      values->push_back(RegisterValue{request.entries[i].reg, request.entries[i].reg * 10});
    return true;
  }
  Relay FindRelay(uint32_t hash, uint32_t, unsigned char, unsigned char address) override {
    Relay relay;
    if (hash != kHash) return relay;
    relay.device = &board;
    relay.destination = &board;
    relay.host = host;
    relay.wait = std::chrono::milliseconds(address == kShortWaitAddress ? 300 : 5000);
    return relay;
  }
};

class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = SetDeviceServiceBackend(&backend);
    service = deviceService();
    service->SetPortmapRequired(false);
    ASSERT_TRUE(service->Configure());
    ASSERT_TRUE(service->RunAsync());
    tcp = ntohs(service->ServerPortTCP());
    udp = ntohs(service->ServerPortUDP());
  }
  void TearDown() override {
    service->Stop();
    service->Shutdown();
    SetDeviceServiceBackend(previous);
  }

  Bytes relay(uint32_t hash, const Bytes& command) {
    std::vector<uint8_t> out(4096);
    uint32_t length = 0;
    EXPECT_EQ(dev_loop_message(tcp, hash, command.data(), static_cast<uint32_t>(command.size()),
                               out.data(), static_cast<uint32_t>(out.size()), &length),
              0);
    out.resize(std::min<size_t>(length, out.size()));
    return out;
  }
  // The error code and text of an error reply.
  static std::pair<int16_t, std::string> errorOf(const loopwire::Command& reply) {
    if (reply.payload.size() < 2) return {0, ""};
    int16_t code = static_cast<int16_t>(reply.payload[0] | (reply.payload[1] << 8));
    std::string text(reply.payload.begin() + 2, reply.payload.end());
    return {code, text.c_str()};
  }

  Backend backend;
  DeviceServiceBackend* previous = nullptr;
  std::shared_ptr<DeviceService> service;
  uint16_t tcp = 0, udp = 0;
};

}  // namespace

TEST_F(DeviceServiceTest, VersionUnservedProceduresAndUnknownDevices) {
  for (int overUdp : {0, 1}) {
    dev_answer a;
    ASSERT_EQ(dev_version(overUdp ? udp : tcp, overUdp, &a), 0) << "no header at all";
    EXPECT_EQ(a.status, 0);
    EXPECT_STREQ(a.text, "0.0.4.7");
  }
  // The generic loop messages use 246 to 248, the service does not.
  for (uint32_t proc : {246u, 247u, 248u, 238u, 264u}) {
    dev_answer a;
    EXPECT_EQ(dev_header_call(tcp, proc, kHash, &a), 10 /* RPC_PROCUNAVAIL */) << proc;
  }
  struct Case {
    uint32_t proc;
    uint32_t hash;
    int status;
  } cases[] = {{249, kHash, 0},  {250, 0x999, 17}, {255, kHash, 0},
               {257, 0x999, 17}, {245, kHash, 0},  {253, 0x999, 17}};
  for (const Case& c : cases) {
    dev_answer a;
    ASSERT_EQ(dev_header_call(tcp, c.proc, c.hash, &a), 0) << c.proc;
    EXPECT_EQ(a.status, c.status) << c.proc;
  }
  EXPECT_EQ(backend.procedures, (std::vector<uint32_t>{249, 255, 245}));

  // A device's code and text come back as they are.
  backend.answer = KEL_UndefinedHeader;
  backend.answerText = "Undefined command.";
  dev_answer a;
  ASSERT_EQ(dev_set_memory_channel(tcp, kHash, 3, 1.5f, &a), 0);
  EXPECT_EQ(a.status, -113);
  EXPECT_STREQ(a.text, "Undefined command.");
  ASSERT_EQ(dev_header_call(tcp, 257, kHash, &a), 0);
  EXPECT_EQ(a.status, -113);
  EXPECT_STREQ(a.text, "") << "a failed Discover sends no description";
}

TEST_F(DeviceServiceTest, HostsRegisterOnlyThemselves) {
  const uint32_t me = htonl(INADDR_LOOPBACK);
  dev_answer a;
  ASSERT_EQ(dev_add_host(tcp, kHash, 0, 0x00320000 | 4321, &a), 0);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(backend.lastIP.address, me) << "address 0 is the caller's";
  EXPECT_EQ(backend.lastIP.port, 0x00320000u | 4321);
  EXPECT_EQ(backend.lastSubscriptions, 1u);

  ASSERT_EQ(dev_add_host(tcp, kHash, htonl(0x0A000005), 0, &a), 0);
  EXPECT_EQ(a.status, -914) << "a third party's address";
  ASSERT_EQ(dev_remove_host(tcp, kHash, htonl(0x0A000005), &a), 0);
  EXPECT_EQ(a.status, -914);
  ASSERT_EQ(dev_remove_host(tcp, kHash, me, &a), 0);
  EXPECT_EQ(a.status, 0) << "its own address, given";
  ASSERT_EQ(dev_remove_host(tcp, 0x999, 0, &a), 0);
  EXPECT_EQ(a.status, 17);
  EXPECT_EQ(backend.procedures, (std::vector<uint32_t>{259, 260}));
}

TEST_F(DeviceServiceTest, AnnounceAndRegisters) {
  dev_answer a;
  ASSERT_EQ(dev_announce(tcp, 0, 0, "<system name='host'/>", &a), 0);
  EXPECT_EQ(a.status, 0);
  EXPECT_STREQ(a.text, "<system name='device'/>");
  EXPECT_EQ(backend.level(), "none") << "over TCP the XML is passed unchanged";
  ASSERT_EQ(dev_announce(udp, 1, 0, "<system name='host'/>", &a), 0);
  EXPECT_EQ(backend.level(), "1") << "over UDP a level is added";
  ASSERT_EQ(dev_announce(udp, 1, 0, "<system name='host' level='3'/>", &a), 0);
  EXPECT_EQ(backend.level(), "3");
  backend.haveDevices = false;
  ASSERT_EQ(dev_announce(tcp, 0, 0, "not xml", &a), 0);
  EXPECT_EQ(a.status, 17);

  const uint32_t regs[] = {1, 2, 7};
  uint32_t outRegs[8], outValues[8], count = 0;
  ASSERT_EQ(dev_get_registers(tcp, kHash, regs, 3, outRegs, outValues, 8, &count), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(outValues[2], 70u);
  ASSERT_EQ(dev_get_registers(tcp, 0x999, regs, 3, outRegs, outValues, 8, &count), 0);
  ASSERT_EQ(count, 3u) << "an unknown hash gives the request back";
  EXPECT_EQ(outRegs[2], 7u);
  EXPECT_EQ(outValues[2], 0u);
}

TEST_F(DeviceServiceTest, RelayedLoopMessages) {
  KELRPCHost host("127.0.0.1", "caller", nullptr, KEL_RPCHost);
  backend.host = &host;
  // The board's late reply is passed to the host on the board's thread: it
  // ends before the host goes, however the test ends.
  struct JoinLate {
    Board& board;
    ~JoinLate() {
      if (board.late.joinable()) board.late.join();
    }
  } joinLate{backend.board};

  // Unknown controller, then unknown host, each as an error reply.
  const Bytes command = loopwire::message(1, 3, 0x20, 0, 0xABCD, {5});
  loopwire::Command r = loopwire::parse(relay(0x999, command));
  ASSERT_TRUE(r.checksumOk);
  EXPECT_EQ(r.tag, 0xABCDu) << "the reply answers the command";
  EXPECT_TRUE(r.command & 0x04) << "the error bit";
  EXPECT_EQ(errorOf(r).first, 17);
  EXPECT_EQ(errorOf(r).second, "Command for unknown controller.");
  backend.host = nullptr;
  r = loopwire::parse(relay(kHash, command));
  EXPECT_EQ(errorOf(r).first, -914);
  EXPECT_EQ(errorOf(r).second, "Command from unknown host.");
  backend.host = &host;

  // Through the host node to the board and back.
  r = loopwire::parse(relay(kHash, command));
  ASSERT_TRUE(r.checksumOk);
  EXPECT_EQ(r.tag, 0xABCDu);
  EXPECT_EQ(r.payload, Bytes{0x21});
  EXPECT_EQ(host.GetOutMessageTarget(), &backend.board);

  // No answer within the device's time-out: 4; a reply too long: -904.
  r = loopwire::parse(relay(kHash, loopwire::message(1, kShortWaitAddress, 0x7F, 0, 1, {})));
  EXPECT_EQ(errorOf(r).first, 4);
  r = loopwire::parse(relay(kHash, loopwire::message(1, 3, 0x7E, 0, 2, {})));
  EXPECT_EQ(errorOf(r).first, -904);
  // Bytes that are no loop message.
  r = loopwire::parse(relay(kHash, Bytes{1, 2, 3}));
  EXPECT_NE(errorOf(r).first, 0);
  // The service still answers normally afterwards.
  r = loopwire::parse(relay(kHash, loopwire::message(1, 3, 0x30, 0, 3, {})));
  EXPECT_EQ(r.payload, Bytes{0x31});
  // Completed before its reply was passed on: the relay waits for the reply.
  r = loopwire::parse(relay(kHash, loopwire::message(1, 3, 0x7D, 0, 4, {})));
  EXPECT_EQ(r.tag, 4u);
  EXPECT_FALSE(r.command & 0x04) << "no error";
  EXPECT_EQ(r.payload, Bytes{0x7E});
  EXPECT_EQ(backend.board.commands.load(), 5);
}

}  // namespace deviceservicetest_cpp
