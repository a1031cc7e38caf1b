// The host update service end to end: libtirpc posts reach the library's
// nodes through our service, and our poster reaches a libtirpc host.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "Eventually.h"
#include "KELApplication.h"
#include "KELDeviceX5.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "ModelSwap.h"
#include "RawRpc.h"
#include "TirpcNet.h"
#include "XMLNode.h"
#include "rpc/KELRPCHostService.h"

namespace hostservicetest_cpp {

namespace {

// A device (or a board behind one, at loop 1 address 3) that counts the
// updates posted to it.
class StandIn : public KELDeviceX5 {
 public:
  // The base class takes the address before the name, the reverse of the order here. Loop and
  // address are kept because deviceID() and operator== answer from them.
  StandIn(const char* name, KELDeviceTypes type, const char* ip, uint32_t hash, uint32_t loop,
          uint32_t address)
      : KELDeviceX5(ip, name, type, 0, nullptr, nullptr), m_loop(loop), m_address(address) {
    setDeviceIDHash(hash);
  }
  // Shutdown comes first, while the overrides of this class and the board can still be reached;
  // inside the base destructor neither would be there any more.
  ~StandIn() override {
    Shutdown();
    delete m_board;
  }
  // Takes ownership: the destructor deletes the board. Call it once per device, as a later call
  // only overwrites the pointer.
  void addBoard(StandIn* board) { m_board = board; }

  void ProcessRPCUpdateMessage(DeviceMessage* message) override {
    // Counted before the base class runs, so a message whose items the base class drops still
    // counts. The data is read only after that call, which is why a dropped item raises updates
    // but leaves lastValue alone.
    ++updates;
    KELDeviceX5::ProcessRPCUpdateMessage(message);
    // Last: the test waits for it, then reads what the subscriber got.
    if (message->dataCount) lastValue = message->data[0].value.ulong;
  }
  // Loop 0 gives the device itself whatever the address. Otherwise only loop 1, address 3 gives
  // the board, so a message for (1, 9) finds null, as does any other loop on the board, which has
  // no board of its own.
  KELHardware* GetBoard(unsigned char loop, unsigned char address) override {
    if (loop == 0) return this;
    return loop == 1 && address == 3 ? m_board : nullptr;
  }
  bool operator==(const DeviceID& id) const override {
    return id.type == deviceType() && id.loopNumber == m_loop && id.address == m_address;
  }
  void MessagingLoop() override {}
  // Marks the node as running without connecting to anything, so the system can start although no
  // device listens at the configured addresses.
  bool StartUp() override {
    setRunning(true);
    return true;
  }
  bool ProcessOutMessage(KELLoopOutMessage*) override { return false; }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  DeviceID deviceID() override { return DeviceID{deviceType(), m_loop, m_address}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }

  // Atomic because the test polls both values while updates are still being delivered.
  std::atomic<int> updates{0};
  std::atomic<uint32_t> lastValue{0};

 private:
  uint32_t m_loop, m_address;
  StandIn* m_board = nullptr;
};

KELDeviceX5* createStandIn(const char* ip, const char* name, KELHardware*, KELSystem*, unsigned,
                           const XMLNode& element) {
  // The serial number becomes the device hash, read as decimal: '1001' gives 1001. A missing
  // attribute gives 0.
  const char* serial = element.getAttribute("serial");
  auto* device =
      new StandIn(name, KEL_K93, ip,
                  static_cast<uint32_t>(std::strtoul(serial ? serial : "0", nullptr, 10)), 0, 0);
  // The board carries hash 0; a message reaches it by the device's hash together with loop 1 and
  // address 3.
  device->addBoard(new StandIn("board", KEL_Q13, ip, 0, 1, 3));
  return device;
}

// Counts the items its node hands on.
class Subscriber : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override {
    ++items;
    return KELApplication::ProcessUpdates(record);
  }
  std::atomic<int> items{0};
};

class HostServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(models.registered());
    // The process id keeps test processes running side by side from overwriting each other's
    // configuration.
    path = ::testing::TempDir() + "host_service_" + std::to_string(getpid()) + ".xml";
    std::ofstream(path)
        << "<system><hosts><host ip='127.0.0.1' name='me' localhost='true'/></hosts>"
           "<loopcontrollers>"
           "<loopcontroller type='K93' name='near' ip='127.0.0.1' serial='1001'/>"
           "<loopcontroller type='K93' name='far' ip='127.0.0.2' serial='1002'/>"
           "</loopcontrollers></system>";
    ASSERT_TRUE(system.LoadSystem(path.c_str()));
    ASSERT_TRUE(system.StartSystem());
    host = KELSystem::RPCHost();
    ASSERT_NE(host, nullptr);
    // The node keeps its port in network order, while the posting helpers take it in host order.
    port = ntohs(host->getRPCPort());
    ASSERT_NE(port, 0) << "the host service runs and its port is the node's";
    // The static casts hold only because the swapped model table makes createStandIn build every
    // K93; with the library's own K93 they would be undefined behaviour.
    near = static_cast<StandIn*>(KELSystem::GetHardware(1001u));
    far = static_cast<StandIn*>(KELSystem::GetHardware(1002u));
    ASSERT_NE(near, nullptr);
    ASSERT_NE(far, nullptr);
    board = static_cast<StandIn*>(near->GetBoard(1, 3));
    // Only the near device gets the subscriber, so its count leaves out items of the far device
    // and is not raised by the board's.
    near->setApplicationSubscriber(&subscriber);
  }
  void TearDown() override {
    // Stopped here and not left to the destructors: subscriber is declared after system, so it is
    // destroyed first, and no update may reach it by then.
    system.StopSystem();
    system.ClearSystem();
    std::remove(path.c_str());
  }

  // Posts the messages, each given as hash, type, loop, address and value, and returns the status
  // the host answered. The call itself must succeed; if it sets no status, -1 comes back, which
  // matches no expected answer.
  int post(std::vector<peer_message> messages) {
    int status = -1;
    EXPECT_EQ(peer_post(port, 20000002, messages.data(), static_cast<uint32_t>(messages.size()), 0,
                        0, &status),
              0);
    return status;
  }

  // The stand-in in the K93's place; the library's K93 back for the tests after.
  testsupport::ModelSwap models{{{"K93", KEL_K93, &createStandIn}}};
  // Declared after the model swap, so it is destroyed before the library's K93 is put back.
  KELSystem system;
  std::string path;
  KELRPCHost* host = nullptr;
  uint16_t port = 0;
  StandIn *near = nullptr, *far = nullptr, *board = nullptr;
  Subscriber subscriber;
};

}  // namespace

TEST_F(HostServiceFixture, LibtirpcPostsReachTheAddressedNodes) {
  using testsupport::eventually;
  EXPECT_EQ(post({{1001, KEL_K93, 0, 0, 11}}), 0);
  ASSERT_TRUE(eventually([&] { return near->lastValue == 11u; }));
  EXPECT_EQ(subscriber.items, 1) << "the item reached the device's subscriber";

  EXPECT_EQ(post({{1001, KEL_Q13, 1, 3, 22}}), 0);
  ASSERT_TRUE(eventually([&] { return board->lastValue == 22u; }));
  EXPECT_EQ(near->updates, 1) << "a board's message is the board's, not the device's";

  EXPECT_EQ(post({{4242, KEL_K93, 0, 0, 1}, {1001, KEL_K93, 0, 0, 33}}), 0);
  ASSERT_TRUE(eventually([&] { return near->lastValue == 33u; })) << "unknown hash skipped";

  // The deliverable message stands last: once 66 has arrived, the two before it have been passed
  // over, and the counts below can be checked without a further wait.
  EXPECT_EQ(post({{1002, KEL_K93, 0, 0, 44}, {1001, KEL_Q13, 1, 9, 55}, {1001, KEL_K93, 0, 0, 66}}),
            0);
  ASSERT_TRUE(eventually([&] { return near->lastValue == 66u; }));
  EXPECT_EQ(far->updates, 0) << "a node at another address is not the sender's";
  EXPECT_EQ(board->updates, 1) << "no board at that address";

  EXPECT_EQ(post({}), 0) << "an empty post is answered 0";

  // Bytes that do not decode are answered 0 before decoding and dropped.
  using namespace rawrpc;
  Socket raw;
  ASSERT_TRUE(raw.connect(port));
  Bytes junk;
  for (uint32_t w : {0u, 0u, 0u, 5u, 0xFFFFu}) put(junk, w);
  ASSERT_TRUE(raw.send(record(call(0x77, 20000002, 3, 2, junk))));
  Bytes reply = raw.readRecord(5000);
  ASSERT_GE(reply.size(), 28u);
  // An accepted RPC reply with an empty verifier has six words before its result, so the status
  // lies at byte 24 and the reply needs at least 28 bytes.
  EXPECT_EQ(get(reply, 24), 0u);
  EXPECT_EQ(post({{1001, KEL_K93, 0, 0, 77}}), 0);
  ASSERT_TRUE(eventually([&] { return near->lastValue == 77u; }));
  // The four are 11, 33, 66 and 77; neither the junk nor the messages for other nodes added one.
  EXPECT_EQ(near->updates, 4);

  // Without a host node of its own the process answers 17 and applies nothing.
  host->setThisDevice(false);
  EXPECT_EQ(post({{1001, KEL_K93, 0, 0, 88}}), 17);
  host->setThisDevice(true);
}

// Posts through the service after a write's answer named the newest post
// read before the write was applied: the written node's records of that
// post and older are not applied, those of later posts and other nodes are.
TEST_F(HostServiceFixture, APostReadBeforeAWriteWasAppliedIsNotAppliedAfterItsAnswer) {
  using testsupport::eventually;
  const uint32_t run = 0x4711;
  // Hides the fixture's post: this one also numbers the post and checks that the host answered 0,
  // so callers need only look at the nodes.
  auto post = [&](std::vector<peer_message> messages, uint32_t number) {
    int status = -1;
    EXPECT_EQ(
        peer_post_numbered(port, 20000002, messages.data(), static_cast<uint32_t>(messages.size()),
                           number, run, 0, 0, &status),
        0);
    EXPECT_EQ(status, 0);
  };
  post({{1001, KEL_K93, 0, 0, 50}}, 5);
  // Post 5 must be applied before the answer is recorded; arriving later it would count as older
  // than post 7 and be dropped.
  ASSERT_TRUE(eventually([&] { return near->lastValue == 50u; }));
  // The write's answer: post 7 was read before the device applied it.
  near->answeredAfterPost(DeviceID{KEL_K93, 0, 0}, KEL_DataULong, 7);

  // Post 6, delivered after the answer, with the board's record beside.
  post({{1001, KEL_K93, 0, 0, 60}, {1001, KEL_Q13, 1, 3, 61}}, 6);
  ASSERT_TRUE(eventually([&] { return board->lastValue == 61u; })) << "another node's record";
  EXPECT_TRUE(eventually([&] { return near->updates == 2; })) << "the status still applies";
  post({{1001, KEL_K93, 0, 0, 70}}, 7);
  EXPECT_TRUE(eventually([&] { return near->updates == 3; }));
  EXPECT_EQ(near->lastValue, 50u) << "posts 6 and 7 hold the value from before the write";
  EXPECT_EQ(subscriber.items, 1);

  // 8 is above the 7 named by the answer, so the item is applied and handed to the subscriber, its
  // second after the one from post 5.
  post({{1001, KEL_K93, 0, 0, 80}}, 8);
  ASSERT_TRUE(eventually([&] { return near->lastValue == 80u; })) << "made after the write";
  EXPECT_EQ(subscriber.items, 2);
}

TEST(HostClient, OurPosterAgainstALibtirpcHost) {
  const uint16_t peerPort = peer_server_start(20000002, 3);
  ASSERT_NE(peerPort, 0);
  peer_server_set_status(17);

  // As a device registers a host: the port comes in the host's configuration.
  IPConfiguration config;
  config.address = htonl(INADDR_LOOPBACK);
  // Address and port are both held in network order, hence the conversion of the peer's host-order
  // port.
  config.port = htons(peerPort);
  std::snprintf(config.name, sizeof config.name, "peer");
  KELRPCHost remote(config, nullptr, KEL_RPCHost);
  EXPECT_STREQ(remote.deviceName(), "peer");
  remote.setCommsTimeout(0);
  // A time-out of 0 is raised to 50 ms; the 2000 set next gives the real calls below more time.
  EXPECT_EQ(remote.CommsTimeout().msec(), 50);
  remote.setCommsTimeout(2000);
  EXPECT_EQ(remote.getRPCPort(), htons(peerPort)) << "the port survives a time-out change";

  HostUpdateMessage message;
  DeviceData item;
  item.type = KEL_DataULong;
  item.value.ulong = 4321;
  DeviceMessage device;
  device.header.deviceIDHash = 99;
  device.id = {KEL_R36, 0, 0};
  device.dataCount = 1;
  device.data = &item;
  message.count = 1;
  message.messages = &device;

  KEL_Return result;
  // Without a client the result says KEL_RPCCallFailed. A host that answers with a refusal, as
  // below, gives a true return and its own status instead.
  EXPECT_FALSE(remote.PostUpdate(message, 0, &result)) << "no client yet";
  EXPECT_EQ(result.Status, KEL_RPCCallFailed);

  ASSERT_TRUE(remote.StartUp());
  // Cleared so that the failure recorded above cannot be taken for the outcome of this call.
  result = KEL_Return();
  EXPECT_TRUE(remote.PostUpdate(message, 0, &result));
  EXPECT_EQ(result.Status, KEL_NoDevice) << "the host's answer";
  uint32_t posts = 0, messages = 0, items = 0, hash = 0, value = 0;
  int32_t type = 0;
  peer_server_received(&posts, &messages, &items, &hash, &type, &value);
  // One post, although PostUpdate was called twice: the call before StartUp never reached the
  // peer.
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(items, 1u);
  EXPECT_EQ(hash, 99u);
  EXPECT_EQ(type, KEL_R36);
  EXPECT_EQ(value, 4321u);

  peer_server_set_status(0);
  // A host's answer of 0 returns 0, just as a call without a client does, so a caller that must
  // tell the two apart has to pass a KEL_Return.
  EXPECT_EQ(remote.PostUpdate(message, 0), 0);
  remote.Shutdown();
  result = KEL_Return();
  EXPECT_FALSE(remote.PostUpdate(message, 0, &result)) << "the client went with Shutdown";
  EXPECT_EQ(result.Status, KEL_RPCCallFailed);
  peer_server_stop();
}

}  // namespace hostservicetest_cpp
