// The host's device proxy against a libtirpc stand-in device made from the
// library's own interface definition, registered with rpcbind in a private
// namespace (the proxy finds the device service through the portmapper).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Eventually.h"
#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "StubNode.h"
#include "TirpcDevice.h"
#include "XMLNode.h"
#include "client/KELDeviceX5_Client.h"

namespace deviceclienttest_cpp {

namespace {

class ProxyDevice : public KELDeviceX5 {
 public:
  ProxyDevice() : KELDeviceX5("127.0.0.1", "proxy", KEL_K93, 1, nullptr, nullptr) {
    setDeviceIDHash(0xD00D);
    setCommsTimeout(300);
  }
  ~ProxyDevice() override { Shutdown(); }
  // Straight onto the messaging thread's queue.
  using KELDeviceX5::EnqueueOutMessage;
};

// A proxy whose next comms reset stops between the old client's end and the
// new one's start until let go, as a reset does that waits there (for a
// model program's call to end, or for the CPU).
class PausingProxy : public ProxyDevice {
 public:
  bool ShutdownComms() override {
    const bool ok = ProxyDevice::ShutdownComms();
    if (pauseNext.exchange(false)) {
      std::unique_lock<std::mutex> hold(m_mutex);
      m_between = true;
      m_changed.notify_all();
      m_changed.wait(hold, [this] { return m_go; });
    }
    return ok;
  }
  bool between() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_between;
  }
  void letGo() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_go = true;
    m_changed.notify_all();
  }

  std::atomic<bool> pauseNext{false};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_between = false;
  bool m_go = false;
};

// A board behind the device: keeps the reply it is handed.
class Board : public StubNode {
 public:
  Board() : StubNode("board", KEL_Q13) {}
  bool ProcessInMessage(KELLoopInMessage* message) override {
    auto* reply = static_cast<KELLoopInMessage9Bit*>(message);
    KELLoopMessage::Message data = reply->GetData();
    error = reply->GetErrorCode();
    payload.assign(data.data, data.data + data.length);
    tag = reply->GetTag();
    delete message;
    ++replies;
    return true;
  }
  std::atomic<int> replies{0};
  short error = 0;
  std::vector<uint8_t> payload;
  uint32_t tag = 0;
};

KELLoopOutMessage9Bit* boardCommand(Board* board) {
  auto* command = new KELLoopOutMessage9Bit(board, 1, 3, 0x20, "BoardCommand", nullptr, 0,
                                            KEL_MessageBoardDevice, KEL_PriorityNormal);
  command->SetDestination(board);
  return command;
}

// The stand-in device's service, registered with rpcbind in a namespace of
// the test's own: body runs inside it, and the service stops after it.
template <typename Body>
void withStandInDevice(Body body) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.started());
  ns.within([&] {
    ASSERT_TRUE(testsupport::eventually([] { return devsrv_start() != 0; }));
    body();
    devsrv_stop();
  });
}

}  // namespace

TEST(DeviceClient, AgainstALibtirpcDevice) {
  // Never connected: every operation says so and marks the node disconnected.
  {
    ProxyDevice device;
    KELDeviceX5_Client client(&device);
    KEL_Return r;
    EXPECT_FALSE(client.ClearError(&r));
    EXPECT_EQ(r.Status, KEL_NoDevice);
    EXPECT_EQ(r.Message, "Client not initialized.");
    EXPECT_FALSE(device.isConnected());
    Board board;
    EXPECT_TRUE(client.ProcessOutMessage(boardCommand(&board)));
    EXPECT_EQ(board.error, KEL_Timeout) << "a board message gets a time-out reply";
    // Not started: the blocking forms say 4, nothing was sent; text forms
    // answer an empty text.
    EXPECT_EQ(device.ClearError(), KEL_Timeout);
    EXPECT_EQ(device.SetRegisterContents(RegisterContents{}), KEL_Timeout);
    char text[16] = "unchanged";
    EXPECT_STREQ(device.Discover(KELTextBuffer{sizeof text, text}), "");
  }

  withStandInDevice([&] {
    ProxyDevice device;
    ASSERT_TRUE(device.StartUp());
    ASSERT_TRUE(device.isConnected()) << "found through the portmapper";
    ASSERT_NE(dynamic_cast<KELDeviceX5_Client*>(device.implementation()), nullptr)
        << "the proxy is the host-side implementation";

    struct Case {
      const char* what;
      int status;
      const char* text;
      bool ok;
    } cases[] = {
        {"success", 0, "", true},
        {"a device code and its text", -113, "Undefined command.", true},
    };
    for (const Case& c : cases) {
      devsrv_set_answer(c.status, c.text);
      KEL_Return r;
      EXPECT_EQ(device.ClearError(&r), c.ok) << c.what;
      EXPECT_EQ(r.Status, c.status) << c.what;
      EXPECT_EQ(r.Message, c.text) << c.what;
      uint32_t proc = 0, hash = 0;
      devsrv_last(&proc, &hash, nullptr, 0);
      EXPECT_EQ(proc, 255u);
      EXPECT_EQ(hash, 0xD00Du) << "the header carries the device's hash";
    }
    devsrv_set_answer(0, "");

    // Registers: as many as asked, or -401 and the caller's array untouched.
    RegisterValue regs[4] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
    RegisterContents contents{4, regs};
    KEL_Return r;
    EXPECT_TRUE(device.GetRegisterContents(&contents, &r));
    EXPECT_EQ(regs[3].value, 12u);
    devsrv_set_shortfall(1);
    RegisterValue fresh[4] = {{1, 7}, {2, 7}, {3, 7}, {4, 7}};
    RegisterContents asked{4, fresh};
    r = KEL_Return();
    EXPECT_FALSE(device.GetRegisterContents(&asked, &r));
    EXPECT_EQ(r.Status, KEL_DataNotCollected);
    EXPECT_EQ(fresh[0].value, 7u);
    devsrv_set_shortfall(0);

    // The stored IP configuration follows SetIPConfiguration, except on -913.
    IPConfiguration ip = *device.getIPConfiguration();
    std::snprintf(ip.name, sizeof ip.name, "renamed");
    r = KEL_Return();
    EXPECT_TRUE(device.SetIPConfiguration(ip, &r));
    EXPECT_STREQ(device.getIPConfiguration()->name, "renamed");
    devsrv_set_answer(KEL_NotYetSupported, "");
    std::snprintf(ip.name, sizeof ip.name, "refused");
    device.SetIPConfiguration(ip, &r);
    EXPECT_STRNE(device.getIPConfiguration()->name, "refused");
    devsrv_set_answer(0, "");

    // Announce: the device's description is applied; the text goes to the
    // caller's buffer (45), or, without one, the code says so (15).
    const char* description =
        "<system><loopcontrollers><loopcontroller type='K93' name='proxy' ip='127.0.0.1' "
        "sn='0000000000'/></loopcontrollers></system>";
    devsrv_set_description(description);
    XMLNode host = XMLNode::parseString("<system name='host'><!-- dropped --></system>");
    r = KEL_Return();
    EXPECT_TRUE(device.implementation()->Announce(host, &r)) << r.Message;
    EXPECT_EQ(r.Status, 15);
    char sent[256] = {0};
    uint32_t proc = 0, hash = 0;
    devsrv_last(&proc, &hash, sent, sizeof sent);
    EXPECT_EQ(proc, 241u);
    EXPECT_EQ(std::string(sent).find("dropped"), std::string::npos) << "comments are not sent";
    std::vector<char> buffer(65536, 'x');
    KELTextBuffer descriptor{static_cast<uint32_t>(buffer.size()), buffer.data()};
    r = KEL_Return(&descriptor, KEL_DataNone, None);
    EXPECT_TRUE(device.implementation()->Announce(host, &r));
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.DataType, KEL_DataString);
    EXPECT_STREQ(buffer.data(), description);
    // A short buffer gets the text cut to fit.
    char small[8] = "xxxxxxx";
    descriptor = KELTextBuffer{sizeof small, small};
    r = KEL_Return(&descriptor, KEL_DataNone, None);
    EXPECT_TRUE(device.implementation()->Announce(host, &r));
    EXPECT_STREQ(small, "<system");
    devsrv_set_description("");
    r = KEL_Return();
    EXPECT_FALSE(device.implementation()->Announce(host, &r)) << "status 0 without a text";
    EXPECT_EQ(r.Status, 0);

    // A board's message travels whole and its reply comes back to the board.
    Board board;
    KELLoopOutMessage9Bit* command = boardCommand(&board);
    const uint32_t tag = command->GetTag();
    EXPECT_TRUE(device.implementation()->ProcessOutMessage(command));
    EXPECT_EQ(board.replies.load(), 1);
    EXPECT_EQ(board.error, 0);
    EXPECT_EQ(board.payload, std::vector<uint8_t>{0x21});
    EXPECT_EQ(board.tag, tag);

    // Firmware files go unchanged; a missing one sends nothing.
    const uint32_t calls = devsrv_calls();
    EXPECT_EQ(device.UploadFPGAFirmware("/nonexistent/image.bin"), KEL_FileError);
    EXPECT_EQ(devsrv_calls(), calls);
    const std::string path = ::testing::TempDir() + "x5svc_image_" + std::to_string(getpid());
    { std::ofstream(path, std::ios::binary) << std::string(40, '\x5A'); }
    EXPECT_EQ(device.UploadOSFirmware(path.c_str()), 0);
    uint32_t last = 0, lastHash = 0;
    devsrv_last(&last, &lastHash, nullptr, 0);
    EXPECT_EQ(last, 262u);
    std::remove(path.c_str());

    // A device that stops answering: 18 with the RPC text, disconnected.
    devsrv_set_mute(1);
    r = KEL_Return();
    EXPECT_FALSE(device.implementation()->ClearError(&r));
    EXPECT_EQ(r.Status, KEL_RPCCallFailed);
    EXPECT_EQ(r.Message.rfind("devctl::RPC_ClientCall: ", 0), 0u) << r.Message;
    EXPECT_FALSE(device.isConnected());
    devsrv_set_mute(0);
    device.Shutdown();
  });
}

// One thread replaces the connection to a program that takes calls and
// answers none (paused) while another waits to call it: the waiting call
// goes on the new connection and says the program did not answer, never
// that no connection could be made.
TEST(DeviceClient, ACallWaitingWhileAnotherThreadReplacesTheConnectionSaysItWasNotAnswered) {
  withStandInDevice([&] {
    PausingProxy device;
    ASSERT_TRUE(device.StartUp());
    ASSERT_TRUE(device.isConnected());
    devsrv_set_mute(1);
    const XMLNode host = XMLNode::parseString("<system name='host'/>");

    device.pauseNext = true;
    std::thread resetter([&] { device.ResetComms(); });
    ASSERT_TRUE(testsupport::eventually([&] { return device.between(); }))
        << "the reset did not get past the old client's end";
    {
      // A caller that could take the client now would find none.
      std::unique_lock<std::recursive_mutex> free(device.clientLock(), std::try_to_lock);
      if (free.owns_lock()) {
        KEL_Return r;
        device.implementation()->Announce(host, &r);
        ADD_FAILURE() << "a call took the client while it was being replaced: " << r.Status << " "
                      << r.Message;
      }
    }
    KEL_Return waited;
    bool answered = true;
    std::thread caller([&] { answered = device.implementation()->Announce(host, &waited); });
    device.letGo();
    resetter.join();
    caller.join();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(KELUnansweredAtDeadline(waited)) << waited.Status << " " << waited.Message;
    EXPECT_NE(waited.Message, "Client not initialized.");

    devsrv_set_mute(0);
    device.Shutdown();
  });
}

// Commands queued for a board behind a program that stopped answering go
// out one after another, each waiting out its deadline: a call from another
// thread (a restore's announce) takes the client after the command under
// way, not once the whole queue is through.
TEST(DeviceClient, ACallIsNotKeptOutByCommandsQueuedForAProgramThatDoesNotAnswer) {
  withStandInDevice([&] {
    // Outlives the device, which completes what is still queued at its end.
    Board board;
    ProxyDevice device;
    ASSERT_TRUE(device.StartUp());
    ASSERT_TRUE(device.isConnected());
    devsrv_set_mute(1);
    constexpr int kQueued = 20;
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(device.EnqueueOutMessage(boardCommand(&board)));
    // The first has waited out its deadline: the next are on their way.
    ASSERT_TRUE(testsupport::eventually([&] { return board.replies.load() > 0; }));
    const XMLNode host = XMLNode::parseString("<system name='host'/>");
    KEL_Return r;
    EXPECT_FALSE(device.implementation()->Announce(host, &r));
    EXPECT_TRUE(KELUnansweredAtDeadline(r)) << r.Status << " " << r.Message;
    EXPECT_LT(board.replies.load(), kQueued / 2) << "the call waited for the queue";

    devsrv_set_mute(0);
    EXPECT_TRUE(testsupport::eventually([&] { return board.replies.load() == kQueued; }));
    device.Shutdown();
  });
}

}  // namespace deviceclienttest_cpp
