// Echo probe, broadcast address list and broadcast poll. Everything that is
// not plain 127.0.0.1 runs inside network namespaces the test makes itself.

#include <ace/Time_Value.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KELSocket.h"
#include "KEL_Return.h"
#include "NetNamespace.h"
#include "Peers.h"

namespace networktest_cpp {

namespace {

// Takes the address as it lies in a sockaddr, so no byte swap is needed before inet_ntop. The
// zeroed buffer makes a failed conversion come back as an empty string.
std::string dotted(unsigned int networkOrder) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a;
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Drops CAP_NET_RAW from the calling thread only.
bool dropRawSocketCapability() {
  // Version 3 describes the capabilities as two 32-bit halves, hence the two data elements; pid 0
  // means the calling thread. CAP_NET_RAW is number 13, so its bit lies in data[0].
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_RAW);
  // Clearing the permitted bit as well keeps the thread from raising the capability into its
  // effective set again.
  data[0].permitted &= ~(1u << CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

// The sysctl holds an inclusive range of group ids that may create ICMP datagram sockets. This one
// admits the usual groups; "1 0" below has its minimum above its maximum, so it admits nobody and
// leaves only a raw socket.
const char* kAllowPing = "sysctl -qw net.ipv4.ping_group_range='0 2147483647'";
const char* kForbidPing = "sysctl -qw net.ipv4.ping_group_range='1 0'";

}  // namespace

TEST(PingHost, LoopbackAnswers) { EXPECT_TRUE(KELSocket::PingHost("127.0.0.1")); }

TEST(PingHost, TextThatIsNoAddressIsNotReachable) {
  EXPECT_FALSE(KELSocket::PingHost("not-an-address"));
  EXPECT_FALSE(KELSocket::PingHost(""));
}

// Each probe kind against a host that answers, one that ignores echo requests
// (our own request still loops back and must not count as the answer), and a
// network that is down.
TEST(PingHost, ReportsOnlyARealEchoReply) {
  struct Case {
    const char* name;
    const char* pingRange;  // which socket kind the probe may use
    bool linkUp;
    bool ignoreEcho;
    bool dropRaw;
    bool reachable;
  } cases[] = {
      {"datagram probe, answering", kAllowPing, true, false, false, true},
      {"raw probe, answering", kForbidPing, true, false, false, true},
      {"datagram probe, echo ignored", kAllowPing, true, true, false, false},
      {"raw probe, echo ignored", kForbidPing, true, true, false, false},
      {"network down", kAllowPing, false, false, false, false},
      {"no probe possible", kForbidPing, true, false, true, false},
  };
  for (const Case& c : cases) {
    // A new namespace for each case keeps one row's sysctls and link state from reaching the next.
    NetNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec(c.pingRange)) << c.name;
    if (c.linkUp) {
      ASSERT_TRUE(ns.exec("ip link set lo up")) << c.name;
    }
    if (c.ignoreEcho) {
      ASSERT_TRUE(ns.exec("sysctl -qw net.ipv4.icmp_echo_ignore_all=1")) << c.name;
    }
    // Starts as the opposite of the expected result, so the check fails if the probe never stores
    // its answer.
    bool reachable = !c.reachable;
    // Stays true in rows that drop nothing, so the assertion below only bites when a requested
    // drop failed.
    bool dropped = true;
    ASSERT_TRUE(ns.within([&] {
      // Must run in the same callable as the probe, because the capability is lost for the calling
      // thread only.
      if (c.dropRaw) dropped = dropRawSocketCapability();
      reachable = KELSocket::PingHost("127.0.0.1");
    })) << c.name;
    ASSERT_TRUE(dropped) << c.name;
    EXPECT_EQ(reachable, c.reachable) << c.name;
  }
}

TEST(getbroadcastnets, OnlyLoopbackGivesTheAllOnesPair) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  KELNetworkList nets;
  ASSERT_TRUE(ns.within([&] { nets = getbroadcastnets(); }));
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(dotted(nets[0].first), "0.0.0.0");
  EXPECT_EQ(dotted(nets[0].second), "255.255.255.255");
}

TEST(getbroadcastnets, ListsInterfacesThatAreUpWithTheirBroadcastAddress) {
  VethPair link("10.231.7.");
  if (!link.left.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(link.ok);
  // A second pair inside the namespace: the end that is up is listed (its /16
  // shows the netmask at work), the end that is down is left out.
  ASSERT_TRUE(link.left.exec("ip link add va type veth peer name vb"));
  ASSERT_TRUE(link.left.exec("ip addr add 172.29.4.9/16 dev va"));
  // The down end gets an address too, so its absence from the list is due to the link state and
  // not to a missing address.
  ASSERT_TRUE(link.left.exec("ip addr add 192.168.77.5/24 dev vb"));
  ASSERT_TRUE(link.left.exec("ip link set va up"));
  KELNetworkList nets;
  ASSERT_TRUE(link.left.within([&] { nets = getbroadcastnets(); }));
  std::vector<std::string> got;
  // Joins each pair as address/broadcast; comparing whole vectors below checks the order as well
  // as the content.
  for (const auto& n : nets) got.push_back(dotted(n.first) + "/" + dotted(n.second));
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.231.7.1/10.231.7.255", "172.29.4.9/172.29.255.255"}));
}

namespace {

std::mutex s_repliesLock;
std::vector<std::string> s_replies;

// Data is read as C text, which works because the responder sends the terminating zero along. A
// wrong address family adds an extra entry that cannot equal the expected text, so the test fails
// on it.
void collectReply(KEL_Return r) {
  const auto* from = reinterpret_cast<const sockaddr_in*>(r.Source);
  std::lock_guard<std::mutex> g(s_repliesLock);
  if (from->sin_family != AF_INET) s_replies.push_back("not an IPv4 socket address");
  s_replies.push_back(dotted(from->sin_addr.s_addr) + ":" + std::to_string(ntohs(from->sin_port)) +
                      " " + static_cast<const char*>(r.Data));
}

}  // namespace

TEST(broadcastpoll, ReachesAPeerOnTheBroadcastNetworkAndHandsOverItsReplies) {
  VethPair link("10.231.8.");
  if (!link.left.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(link.ok);
  {
    // The poll loop stops as soon as a reply is present, so replies left from an earlier run in
    // this process would end it before any poll.
    std::lock_guard<std::mutex> g(s_repliesLock);
    s_replies.clear();
  }

  // The responder answers every datagram on the poll port twice, plus a
  // runt of 3 bytes that the poll must ignore.
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
  std::thread responder = link.right.start([&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The zeroed address binds to all interfaces, which lets broadcasts in, and port 0 lets the
    // kernel choose a free port.
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    port = peers::boundPort(fd);
    char buf[1500];
    while (peers::waitReadable(fd, stop)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // One byte is held back for the terminator written at buf[n].
      ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf[n] = 0;
      std::string answer = std::string("re:") + buf;
      // The runt goes out ahead of the real answers; if it were handed over, its text would fail
      // the comparison at the end.
      sendto(fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), len);
      for (int i = 0; i < 2; ++i)
        sendto(fd, answer.c_str(), answer.size() + 1, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    close(fd);
  });
  // Zero means the responder has not bound yet; the poll needs the real port number.
  while (port == 0) {
  }

  char buffer[256];
  KEL_Return reply;
  reply.Data = buffer;
  ACE_Time_Value quiet(0, 300000);
  int result = -1;
  // The fresh link may drop the very first datagram; poll until one comes back.
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      // The lock is confined to this block because collectReply takes the same mutex during the
      // poll.
      std::lock_guard<std::mutex> g(s_repliesLock);
      if (!s_replies.empty()) break;
    }
    ASSERT_TRUE(link.left.within([&] {
      // Length 4 covers "who" and its zero, so the answer is "re:who" plus a zero, 7 bytes.
      result = broadcastpoll(static_cast<unsigned short>(port), "who", 4, &reply, sizeof buffer,
                             collectReply, &quiet);
    }));
    EXPECT_EQ(result, 0);
  }
  stop = true;
  responder.join();
  std::string expected = "10.231.8.2:" + std::to_string(port) + " re:who";
  std::lock_guard<std::mutex> g(s_repliesLock);
  // One datagram that gets through yields two answers, so fewer than two means a reply was lost or
  // the poll stopped after the first.
  ASSERT_GE(s_replies.size(), 2u);
  for (const auto& r : s_replies) EXPECT_EQ(r, expected);
  EXPECT_EQ(reply.Source, nullptr) << "no pointer to a finished call's sender is left behind";
}

TEST(broadcastpoll, RefusesTooLongDataAndAPollItCannotDo) {
  std::vector<char> data(1401, 'x');
  KEL_Return reply;
  EXPECT_EQ(broadcastpoll(9, data.data(), 1401, &reply, 10, nullptr, nullptr), -1);
  ACE_Time_Value t(0, 1000);
  // From here the length is a modest 10, so it is not the reason for refusal; this call comes
  // before reply.Data is given a buffer.
  EXPECT_EQ(broadcastpoll(9, data.data(), 10, &reply, 10, collectReply, &t), -1);
  EXPECT_EQ(broadcastpoll(9, data.data(), 10, nullptr, 10, collectReply, &t), -1);
  char buffer[16];
  reply.Data = buffer;
  // With a real buffer, callback and timeout in place, the zero buffer size is what is left to
  // refuse.
  EXPECT_EQ(broadcastpoll(9, data.data(), 10, &reply, 0, collectReply, &t), -1);
  EXPECT_EQ(broadcastpoll(9, data.data(), 10, &reply, sizeof buffer, collectReply, nullptr), -1)
      << "a wait without end";
}

}  // namespace networktest_cpp
