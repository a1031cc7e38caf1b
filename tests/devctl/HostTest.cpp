/*
 * Tests the hosts that stand between clients and hardware nodes. RPC hosts are built from XML or
 * directly and checked for their configurations, their registration as the local host and their
 * subscription lists. The legacy host is run over UDP inside a private network namespace, where a
 * client's datagram becomes a command for a target node and the target's reply goes back to the
 * sender. A host loop then shows how settings and replies spread over several hosts. The
 * registered local host is shared state, so a host that claims it must give it up or be destroyed
 * before the next check.
 */
#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "KELHost.h"
#include "KELLegacyHost.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "LoopPeer.h"
#include "NetNamespace.h"
#include "Peers.h"
#include "StampedLines.h"
#include "XMLNode.h"
#include "StubNode.h"

namespace hosttest_cpp {

using loopwire::Bytes;

namespace {

// Returns the address in network byte order, the form that IPAddress() and the configurations use,
// so results can be compared without conversion.
uint32_t ip(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The caller owns the host that is created; the pointer is null when the XML lacks an address or a
// name.
std::unique_ptr<KELHost> hostFrom(const char* xml) {
  return std::unique_ptr<KELHost>(KELHost::CreateFromXML(XMLNode::parseString(xml)));
}

}  // namespace

TEST(KELHost, CreateFromXMLMakesAnRPCHost) {
  struct Case {
    const char* xml;
    bool made;
    bool local;
    // In milliseconds. A missing or zero timeout attribute gives 50.
    uint16_t timeout;
  } cases[] = {
      {"<host ip='10.1.2.3' name='ctl'/>", true, false, 50},
      {"<host name='ctl'/>", false, false, 0},
      {"<host ip='10.1.2.3'/>", false, false, 0},
      {"<host IP='10.1.2.3' NAME='ctl' LocalHost='true'/>", true, true, 50},
      {"<host ip='10.1.2.3' name='ctl' localhost='1'/>", true, true, 50},
      {"<host ip='10.1.2.3' name='ctl' localhost='10'/>", true, true, 50},
      {"<host ip='10.1.2.3' name='ctl' localhost='TRUE'/>", true, false, 50},
      {"<host ip='10.1.2.3' name='ctl' localhost='no'/>", true, false, 50},
      {"<host ip='10.1.2.3' name='ctl' timeout='0'/>", true, false, 50},
      {"<host ip='10.1.2.3' name='ctl' timeout='250'/>", true, false, 250},
  };
  // Attribute names match in either case, but values do not: 'true' makes the host local and
  // 'TRUE' does not. '1' and '10' also count as true, 'no' as false.
  for (const Case& c : cases) {
    std::unique_ptr<KELHost> host = hostFrom(c.xml);
    ASSERT_EQ(host != nullptr, c.made) << c.xml;
    if (!host) continue;
    auto* rpc = dynamic_cast<KELRPCHost*>(host.get());
    // The factory returns the base type, yet what it builds has to be an RPC host for the time-out
    // to be readable.
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(host->deviceType(), KEL_RPCHost);
    EXPECT_STREQ(host->deviceName(), "ctl");
    EXPECT_EQ(host->IPAddress(), ip("10.1.2.3")) << "network byte order";
    EXPECT_EQ(host->deviceIDHash(), host->IPAddress());
    EXPECT_EQ(KELHost::deviceIDHashFromIPAddress(host->IPAddress()), host->deviceIDHash());
    EXPECT_EQ(host->isThisDevice(), c.local) << c.xml;
    // The host of the previous row is destroyed at the end of its pass and drops its registration,
    // so a row that is not local finds null here.
    EXPECT_EQ(KELSystem::RPCHost() == rpc, c.local) << c.xml;
    EXPECT_EQ(rpc->CommsTimeout().msec(), c.timeout) << c.xml;
    // The type alone is not enough to match; this id has the right type but address 0.
    EXPECT_FALSE(*host == (DeviceID{KEL_RPCHost, 0, 0}));
    EXPECT_EQ(host->deviceID().type, KEL_RPCHost);
    // An RPC host makes no loop messages, so a caller must be ready for null.
    EXPECT_EQ(host->GetLoopOutMessage(nullptr, 0, 0, "", nullptr, 0, KEL_MessageUnknown,
                                      KEL_PriorityNormal),
              nullptr);
  }
  EXPECT_EQ(KELSystem::RPCHost(), nullptr) << "a local host that is gone is forgotten";
}

TEST(KELRPCHost, ConfigurationAndXML) {
  KELRPCHost host("192.168.5.20", "beamline", nullptr, KEL_RPCHost);
  host.setThisDevice(true);
  EXPECT_EQ(KELSystem::RPCHost(), &host);
  XMLNode hosts = XMLNode::createXMLTopNode("hosts");
  // Adds a "host" child below the given node rather than filling that node itself.
  host.toXML(&hosts, 0);
  XMLNode h = hosts.getChildNode("host");
  EXPECT_STREQ(h.getAttribute("ip"), "192.168.5.20");
  // No netmask was given to the constructor, so this is the default.
  EXPECT_STREQ(h.getAttribute("netmask"), "255.255.255.0");
  EXPECT_STREQ(h.getAttribute("name"), "beamline");
  EXPECT_STREQ(h.getAttribute("localhost"), "true");
  // Giving up the local role must also clear the system-wide pointer, or it would outlive this
  // host.
  host.setThisDevice(false);
  EXPECT_EQ(KELSystem::RPCHost(), nullptr);
  host.setCommsTimeout(0);
  EXPECT_EQ(host.CommsTimeout().msec(), 50);

  KELRPCHost bad("not.an.address", "x", nullptr, KEL_RPCHost);
  // Text that is not an address becomes 0 and the object is still built; the failure shows only at
  // StartUp.
  EXPECT_EQ(bad.IPAddress(), 0u);
  EXPECT_FALSE(bad.StartUp()) << "a remote host that cannot be reached does not start";
  // Shutting down a host that never started succeeds.
  EXPECT_TRUE(bad.Shutdown());
}

namespace {

// The node behind a legacy host: answers each command at once with a reply
// carrying the command code + 1 as payload, and keeps count.
class AnsweringTarget : public StubNode {
 public:
  AnsweringTarget() : StubNode("target", KEL_K22) {}
  // Atomic because the host delivers commands while the test thread reads the count and sets
  // refuse.
  std::atomic<int> commands{0};
  std::atomic<bool> refuse{false};

  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    // Returning false leaves the message with the caller and sends no reply.
    if (refuse) return false;
    ++commands;
    auto* command = static_cast<KELLoopOutMessage9Bit*>(message);
    // Command 0x20 is answered with 0x21, so a reply can be tied to the command that caused it.
    unsigned char payload = static_cast<unsigned char>(command->GetCommand() + 1);
    auto* reply = new KELLoopInMessage9Bit(0x01, &payload, 1, command);
    // The reply is handed to the message's destination within this same call, so the host must
    // cope with an answer before its own send has returned.
    return message->GetDestination()->ProcessInMessage(reply);
  }
  DeviceID deviceID() override { return DeviceID{}; }
};

// A client of the legacy host inside the namespace.
class HostClient {
 public:
  HostClient() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose a free port, so several clients can exist side by side.
    sockaddr_in a = peers::loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~HostClient() { close(fd_); }
  void send(const Bytes& b) {
    sockaddr_in to = peers::loopback(KELLegacyHost::kServerPort);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Waits up to ms for one datagram.
  Bytes receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out and a poll error both give an empty result, so callers cannot tell them apart.
    if (poll(&p, 1, ms) != 1) return {};
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  // Sends until an answer comes (the host needs a moment to bind).
  Bytes ask(const Bytes& b) {
    // At most 50 tries of 200 ms, about ten seconds. Each try sends another copy, so the host may
    // answer more than once.
    for (int i = 0; i < 50; ++i) {
      send(b);
      Bytes r = receive(200);
      if (!r.empty()) return r;
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

TEST(KELLegacyHost, RelaysCommandsToItsTargetAndRepliesToTheSender) {
  // The host listens on a fixed port; in a namespace of its own it cannot clash with another
  // process.
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  // A new network namespace starts with its loopback interface down, and nothing sent to it would
  // arrive.
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  ASSERT_TRUE(ns.within([] {
    // Declared before the host, so it is destroyed after it; the host keeps a pointer to its
    // target.
    AnsweringTarget target;
    KELLegacyHost host("legacy", KEL_DeviceUnknown);
    host.SetOutMessageTarget(&target);
    EXPECT_EQ(host.GetOutMessageTarget(), &target);
    // The bytes do not matter, since the call has to fail before anything is sent; the host's own
    // address serves as readable memory.
    EXPECT_EQ(host.ProcessAsynchronousMessage(reinterpret_cast<unsigned char*>(&host), 1),
              KEL_CommunicationFailure)
        << "not running";
    ASSERT_TRUE(host.StartUp());
    // Starting a running host again succeeds and has no ill effect on the exchange below.
    ASSERT_TRUE(host.StartUp());

    HostClient client;
    // Loop 1, address 4 and tag 0xCAFE must come back unchanged; the payload returned is the
    // command code plus one, not the 9s sent here.
    Bytes command = loopwire::message(1, 4, 0x20, 12, 0xCAFE, {9, 9});
    Bytes reply = client.ask(command);
    loopwire::Command r = loopwire::parse(reply);
    ASSERT_TRUE(r.checksumOk);
    EXPECT_EQ(r.tag, 0xCAFEu);
    EXPECT_EQ(r.loop, 1);
    EXPECT_EQ(r.address, 4);
    EXPECT_EQ(r.payload, Bytes{0x21});
    EXPECT_TRUE(host.isConnected());
    // A copy sent again while the first answer was on its way (a loaded
    // machine) is answered too: its answers go before the count is taken.
    while (!client.receive(300).empty()) {
    }
    const int answered = target.commands.load();

    // Malformed datagrams are dropped; the next command still works. The
    // host is bound now: one send, one answer.
    client.send({1, 2, 3});
    Bytes lying = loopwire::message(1, 4, 0x30, 12, 7, {1});
    // Changing a byte after the message was built makes the datagram disagree with its own
    // contents.
    lying[8] = 99;
    client.send(lying);
    client.send(loopwire::message(1, 4, 0x40, 12, 8, {}));
    Bytes second = client.receive(10000);
    EXPECT_EQ(loopwire::parse(second).payload, Bytes{0x41});
    // Three datagrams were sent but the count rises by one: neither malformed one reached the
    // target.
    EXPECT_EQ(target.commands.load(), answered + 1);

    // A refused command stays with the host and is reused, nothing leaks.
    target.refuse = true;
    client.send(loopwire::message(1, 4, 0x50, 12, 9, {}));
    EXPECT_TRUE(client.receive(300).empty());

    // Asynchronous data goes to the last sender at the asynchronous port.
    HostClient async;
    int asyncFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = peers::loopback(0);
    bind(asyncFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The host takes the address from the last sender but the port from this setting, so the data
    // arrives at asyncFd and not at the client's socket.
    host.SetAsynchronousPort(peers::boundPort(asyncFd));
    unsigned char data[] = {0xA5, 0x5A};
    EXPECT_EQ(host.ProcessAsynchronousMessage(data, 2), None);
    pollfd p{asyncFd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint8_t got[8] = {0};
    EXPECT_EQ(recv(asyncFd, got, sizeof got, 0), 2);
    EXPECT_EQ(got[0], 0xA5);
    close(asyncFd);

    EXPECT_TRUE(host.Shutdown());
    EXPECT_FALSE(host.isConnected());
    // After Shutdown the result is the same as before StartUp, although a last sender is known.
    EXPECT_EQ(host.ProcessAsynchronousMessage(data, 2), KEL_CommunicationFailure);
  }));
}

TEST(KELLegacyHost, ReplyWithoutAPeerIsDropped) {
  KELLegacyHost host("legacy", KEL_DeviceUnknown);
  KELLoopOutMessage9Bit* command = new KELLoopOutMessage9Bit(
      &host, 1, 2, 3, "X", nullptr, 0, KEL_MessageBoardDevice, KEL_PriorityNormal);
  testsupport::captureStdout();
  // Called directly on a host that was not started and has heard from no one, so there is nowhere
  // to send the reply and a line is printed instead.
  host.DoProcessInMessage(new KELLoopInMessage9Bit(0x01, nullptr, 0, command));
  EXPECT_EQ(testsupport::unstamped(testsupport::capturedStdout()), "Not connected.\n");
}

TEST(KELHostLoop, PassesEverythingToEachHost) {
  // The loop does not own its hosts: they are created outside its scope and deleted once it is
  // gone.
  auto* a = new KELLegacyHost("a", KEL_DeviceUnknown);
  auto* b = new KELLegacyHost("b", KEL_DeviceUnknown);
  {
    KELHostLoop loop("hosts", KEL_DeviceUnknown);
    loop.addHost(a);
    loop.addHost(b);
    loop.SetAsynchronousPort(4242);
    loop.SetAsynchronousUpdateRate(9);
    // The loop keeps the value itself as well as passing it on, so it can be read from either
    // place.
    EXPECT_EQ(loop.GetAsynchronousPort(), 4242);
    EXPECT_EQ(a->GetAsynchronousPort(), 4242);
    EXPECT_EQ(b->GetAsynchronousUpdateRate(), 9u);
    EXPECT_EQ(loop.GetAsynchronousPassthrough(), nullptr);

    unsigned char data[] = {1, 2, 3};
    EXPECT_EQ(a->ProcessAsynchronousMessage(data, 3), KEL_CommunicationFailure);
    EXPECT_EQ(loop.ProcessAsynchronousMessage(data, 3), None) << "0 even when every host failed";

    // Each host gets its own copy of a reply; the original goes.
    auto* command = new KELLoopOutMessage9Bit(nullptr, 1, 2, 3, "X", data, 3,
                                              KEL_MessageBoardDevice, KEL_PriorityNormal);
    EXPECT_TRUE(loop.ProcessInMessage(new KELLoopInMessage9Bit(0x01, data, 3, command)));

    // Legacy hosts send no commands: the caller keeps a command none took.
    KELLoopOutMessage9Bit out(nullptr, 1, 2, 3, "X", data, 3, KEL_MessageBoardDevice,
                              KEL_PriorityNormal);
    // A stack object works here because the refusal leaves ownership with the caller; a host that
    // accepted the message would later free memory it must not.
    EXPECT_FALSE(loop.ProcessOutMessage(&out));
    EXPECT_TRUE(loop.Shutdown());
  }
  delete a;
  delete b;
}

TEST(KELRPCHost, ConfigurationsBySubnetAndAddress) {
  KELRPCHost host("10.1.2.3", "ctl", nullptr, KEL_RPCHost);
  std::vector<IPConfiguration> list = host.ipConfigurations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mode, 1);
  EXPECT_EQ(list[0].address, ip("10.1.2.3"));
  EXPECT_EQ(list[0].netmask, ip("255.255.255.0"));
  EXPECT_EQ(list[0].port & 0xFFFF, 0u);
  // The port field holds two values: the UDP port in the low 16 bits and the time-out in
  // milliseconds in the high 16. So 0x00320000 | 1111 means 50 ms and port 1111.
  EXPECT_EQ(list[0].port >> 16, 50u);
  EXPECT_STREQ(list[0].name, "ctl");
  // The hash is the first configuration's address XORed with its port, so with port 0 it equals
  // the plain address.
  EXPECT_EQ(host.deviceIDHash(), host.IPAddress()) << "no port yet";

  auto config = [](const char* address, const char* mask, uint32_t port) {
    IPConfiguration c;
    c.mode = 1;
    c.address = ip(address);
    c.netmask = ip(mask);
    c.port = port;
    return c;
  };
  host.clearIPConfiguration();
  host.addIPConfiguration(config("10.0.0.5", "255.0.0.0", 0x00320000 | 1111));
  host.addIPConfiguration(config("192.168.1.10", "255.255.255.0", 0x00320000 | 2222));
  host.addIPConfiguration(config("192.168.1.10", "255.255.255.0", 0x00320000 | 2222));
  EXPECT_EQ(host.ipConfigurations().size(), 2u) << "an identical entry changes nothing";
  host.addIPConfiguration(config("192.168.1.10", "255.255.0.0", 0x00640000 | 3333));
  ASSERT_EQ(host.ipConfigurations().size(), 2u) << "the same address replaces";
  // The new entry takes the old one's place at index 1, so the order, and with it the first
  // configuration that the hash uses, is kept.
  EXPECT_EQ(host.ipConfigurations()[1].port & 0xFFFF, 3333u);
  EXPECT_EQ(host.deviceIDHash(), ip("10.0.0.5") ^ 1111u);

  struct Case {
    const char* device;
    const char* mask;
    const char* expected;  // null: no match
  } cases[] = {
      {"192.168.1.50", "255.255.255.0", "192.168.1.10"},
      {"10.200.1.1", "255.0.0.0", "10.0.0.5"},
      {"10.9.9.9", "255.255.255.0", nullptr},  // the narrower mask of the two counts
      {"172.16.0.1", "255.255.0.0", nullptr},
  };
  for (const Case& c : cases) {
    const IPConfiguration* match = host.getIPConfiguration(config(c.device, c.mask, 0));
    EXPECT_EQ(match ? match->address : 0u, c.expected ? ip(c.expected) : 0u) << c.device;
    IPConfiguration out;
    // This form fills a usable configuration even when nothing matches: address 0 with the host's
    // own name, port and time-out.
    host.getIPConfiguration(config(c.device, c.mask, 0), &out);
    if (c.expected) continue;
    EXPECT_EQ(out.address, 0u);
    EXPECT_STREQ(out.name, "ctl");
    EXPECT_EQ(out.mode, 1);
    EXPECT_EQ(out.port, 0x00320000u | 1111) << "the first configuration's port and time-out";
  }
  host.setCommsTimeout(0);
  EXPECT_EQ(host.CommsTimeout().msec(), 50);
}

TEST(KELRPCHost, SubscribeEditsTheHostsOwnList) {
  struct Device : StubNode {
    explicit Device(uint32_t address) : StubNode("dev", KEL_K93), address(address) {}
    // The two devices differ only in address, so the host has to compare it to keep their
    // subscriptions apart.
    bool operator==(const DeviceID& id) const override {
      return id.type == KEL_K93 && id.address == address;
    }
    DeviceID deviceID() override { return DeviceID{KEL_K93, 0, address}; }
    uint32_t address;
  };
  KELRPCHost host("10.1.2.3", "ctl", nullptr, KEL_RPCHost);
  Device first(7), second(8);
  EXPECT_TRUE(host.Subscribe(&first, KEL_DataULong, KEL_Rate100ms));
  EXPECT_TRUE(host.Subscribe(&first, KEL_DataULong, KEL_Rate50ms));
  EXPECT_TRUE(host.Subscribe(&first, KEL_DataDeviceEvent, KEL_RateOnChange));
  EXPECT_TRUE(host.Subscribe(&second, KEL_DataULong, KEL_Rate10ms));
  // A reference to the host's live list, not a snapshot. Four calls leave two devices, because the
  // second call changed the rate of the first instead of adding an entry.
  const UpdateSubscriptionList& list = host.subscriptionList();
  ASSERT_EQ(list.count, 2u);
  ASSERT_EQ(list.devices[0].subscriptionCount, 2u);
  EXPECT_EQ(list.devices[0].id.address, 7u);
  EXPECT_EQ(list.devices[0].subscriptions[0].rate, KEL_Rate50ms) << "a type takes its new rate";
  EXPECT_EQ(list.devices[0].subscriptions[1].dataType, KEL_DataDeviceEvent);
  EXPECT_EQ(list.devices[1].subscriptionCount, 1u);

  // The list a device keeps for a host is a deep copy of what it was sent.
  KELRPCHost copy("10.1.2.4", "copy", nullptr, KEL_RPCHost);
  copy.setSubscriptionList(list);
  // Changes the original after the copy was taken; a shared array would show the new rate in the
  // copy as well.
  host.Subscribe(&first, KEL_DataULong, KEL_Rate1000ms);
  EXPECT_EQ(copy.subscriptionList().devices[0].subscriptions[0].rate, KEL_Rate50ms);
  // An empty list must release the old entries and leave a null pointer, not just a count of zero.
  UpdateSubscriptionList empty;
  copy.setSubscriptionList(empty);
  EXPECT_EQ(copy.subscriptionList().count, 0u);
  EXPECT_EQ(copy.subscriptionList().devices, nullptr);
}

}  // namespace hosttest_cpp
