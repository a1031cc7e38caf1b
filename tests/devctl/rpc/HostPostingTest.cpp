// A device's posts to libtirpc host stand-ins that the test puts on its
// update list: which data is due at which rate, the merge of two hosts'
// lists, a host that stops answering, a failed post sent again, and hosts
// that stall or answer at their deadline beside one that answers at once.
// The device-resident server is played by a small implementation that only
// keeps the update list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FakeClock.h"
#include "FakeDeviceX5.h"
#include "KELRPCHost.h"
#include "Peers.h"
#include "RawRpc.h"
#include "StubNode.h"
#include "TirpcHosts.h"

namespace hostpostingtest_cpp {

namespace {

// A board behind the device: one u32 item per scalar type it is asked for,
// an "on change" flag per type, and a queue of events (type 121) lent one
// at a time and given back in front, as a ring does.
class Source : public StubNode {
 public:
  Source(const char* name, KELHardware* parent, uint8_t address)
      : StubNode(name, KEL_Q13, parent), m_address(address) {}

  KEL_Error dataByType(DeviceData* data, unsigned* size) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (data->type == KEL_DataDeviceEvent) {
      if (events.empty()) return KEL_DataNotCollected;
      lent.push_back(events.front());
      events.pop_front();
      data->value.pointer = &lent.back();
      *size = 84;
      return events.empty() ? None : KEL_MoreQueued;
    }
    if (data->type == KEL_DataNone || data->type > KEL_DataShort2) return KEL_NotSupported;
    changed.erase(data->type);
    data->value.ulong = static_cast<uint32_t>(m_address) * 1000 + data->type;
    *size = 4;
    return None;
  }
  KEL_Error returnDataByType(DeviceData* data) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (data->type == KEL_DataDeviceEvent) {
      events.push_front(lent.back());
      lent.pop_back();
    } else {
      changed.insert(data->type);
    }
    return None;
  }
  bool dataTypeChanged(KEL_DataTypes type) override {
    std::lock_guard<std::mutex> guard(mutex);
    return changed.count(type) != 0;
  }
  bool operator==(const DeviceID& id) const override {
    return id.loopNumber == 1 && id.address == m_address;
  }
  DeviceID deviceID() override { return DeviceID{KEL_Q13, 1, m_address}; }

  void queueEvent(const char* text) {
    std::lock_guard<std::mutex> guard(mutex);
    DeviceEvent e;
    e.kind = DeviceEventInformation;
    std::snprintf(e.text, sizeof e.text, "%s", text);
    events.push_back(e);
  }
  std::vector<std::string> queued() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> out;
    for (const DeviceEvent& e : events) out.emplace_back(e.text);
    return out;
  }

  std::mutex mutex;
  std::deque<DeviceEvent> events;
  std::deque<DeviceEvent> lent;
  std::set<uint32_t> changed;

 private:
  uint8_t m_address;
};

// The device-resident server's part of the update list: registration keeps
// a host, withdrawal drops and deletes it.
class ListKeeper : public AbstractDeviceX5 {
 public:
  explicit ListKeeper(KELDeviceX5* device) : m_device(device) {}
  bool Announce(const XMLNode&, KEL_Return*) override { return false; }
  bool AddHostToUpdateList(const IPConfiguration&, const UpdateSubscriptionList&,
                           KEL_Return*) override {
    return false;
  }
  bool RemoveHostFromUpdateList(const IPConfiguration& host, KEL_Return* result) override {
    for (KELRPCHost* h : m_device->subscribedHosts()) {
      if (h->IPAddress() != host.address) continue;
      if (KELRPCHost::deviceIDHashFromIPConfiguration(*h->getIPConfiguration(host)) !=
          KELRPCHost::deviceIDHashFromIPConfiguration(host))
        continue;
      m_device->RemoveSubscribedHost(h);
      delete h;
      result->Status = None;
      return true;
    }
    result->Status = KEL_IdentityMismatch;
    return false;
  }
#define NO(op, ...) \
  bool op(__VA_ARGS__) override { return false; }
  NO(SetIPConfiguration, const IPConfiguration&, KEL_Return*)
  NO(SetMemoryChannelValue, const MemChannelArgs&, KEL_Return*)
  NO(SetRegisterContents, const RegisterContents&, KEL_Return*)
  NO(GetRegisterContents, RegisterContents*, KEL_Return*)
  NO(UploadFPGAFirmware, FirmwareUpdate&, KEL_Return*)
  NO(UploadOSFirmware, FirmwareUpdate&, KEL_Return*)
  NO(UploadSecondaryFPGAFirmware, FirmwareUpdate&, KEL_Return*)
  NO(UploadRealtimeApplication, FirmwareUpdate&, KEL_Return*)
  NO(Initiate, KEL_Return*)
  NO(Abort, KEL_Return*)
  NO(ConfigureXML, const XMLNode&, KEL_Return*)
  NO(UploadMap, const RTMap&, KEL_Return*)
  NO(ArmMap, KEL_Return*)
  NO(InitiateMap, int, int, KEL_Return*)
  NO(AbortMap, KEL_Return*)
  NO(Discover, KEL_Return*)
  NO(ClearError, KEL_Return*)
#undef NO
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage*) override { return false; }
  void ProcessGenericMessage(KELLoopInMessage*) override {}

 private:
  KELDeviceX5* m_device;
};

AbstractDeviceX5* makeKeeper(KELDeviceX5* device) { return new ListKeeper(device); }

// The posting device: one loop (a stand-in node) with two boards.
class Poster : public fakex5::FakeDeviceX5 {
 public:
  Poster() : FakeDeviceX5("poster", KEL_K93, "127.0.0.1", 0x600D, true, 1) {
    previous = SetImplementationFactory(ServerImplementation, &makeKeeper);
    CreateDeviceImpl(ServerImplementation);
    StartUp();
  }
  ~Poster() override {
    for (KELRPCHost* host : subscribedHosts()) {
      RemoveSubscribedHost(host);
      delete host;
    }
    Shutdown();
    CreateDeviceImpl(NoImplementation);
    SetImplementationFactory(ServerImplementation, previous);
  }
  KELHardware* GetBoard(unsigned char loop, unsigned char address) override {
    if (loop == 0) return this;
    if (loop != 1) return nullptr;
    for (Source* s : {&a, &b})
      if (*s == DeviceID{KEL_Q13, 1, address}) return s;
    return nullptr;
  }
  // A host as the device-resident server registers it, its timeout in the
  // port word's upper half. One that answers gets time to spare (a burst's
  // post decodes slowly on a loaded machine or under a sanitizer); a host a
  // test mutes costs its timeout on every post.
  static constexpr uint16_t kAnswers = 5000;
  static constexpr uint16_t kMayBeMuted = 200;
  KELRPCHost* addHost(uint16_t port, uint32_t index, const UpdateSubscriptionList* list,
                      uint16_t timeoutMs = kAnswers) {
    IPConfiguration config;
    config.address = htonl(INADDR_LOOPBACK + 0);
    config.port = htons(port) | (uint32_t(timeoutMs) << 16);
    config.netmask = htonl(0xFFFFFF00u);
    std::snprintf(config.name, sizeof config.name, "host%u", index);
    auto* host = new KELRPCHost(config, nullptr, KEL_RPCHost);
    if (list) host->setSubscriptionList(*list);
    EXPECT_TRUE(host->StartUp());
    AddSubscribedHost(host);
    return host;
  }
  using KELDeviceX5::PostUpdate;

  // The device's own records, as a board's: one u32 per scalar type asked
  // for, an "on change" flag per type.
  KEL_Error dataByType(DeviceData* data, unsigned* size) override {
    if (data->type != KEL_DataLong && data->type != KEL_DataULong)
      return FakeDeviceX5::dataByType(data, size);
    std::lock_guard<std::mutex> guard(ownMutex);
    ownChanged.erase(data->type);
    data->value.ulong = 9000 + data->type;
    *size = 4;
    return None;
  }
  KEL_Error returnDataByType(DeviceData* data) override {
    if (data->type != KEL_DataLong && data->type != KEL_DataULong)
      return FakeDeviceX5::returnDataByType(data);
    std::lock_guard<std::mutex> guard(ownMutex);
    ownChanged.insert(data->type);
    return None;
  }
  bool dataTypeChanged(KEL_DataTypes type) override {
    if (type != KEL_DataLong && type != KEL_DataULong) return FakeDeviceX5::dataTypeChanged(type);
    std::lock_guard<std::mutex> guard(ownMutex);
    return ownChanged.count(type) != 0;
  }
  void change(KEL_DataTypes type) {
    std::lock_guard<std::mutex> guard(ownMutex);
    ownChanged.insert(type);
  }

  std::mutex ownMutex;
  std::set<uint32_t> ownChanged;
  ImplementationFactory previous = nullptr;
  StubNode loop{"loop1", KEL_SerialLoop, this};
  Source a{"a", &loop, 3};
  Source b{"b", &loop, 4};
};

struct Item {
  uint32_t loop, address;
  int32_t type;
  uint32_t word;
};

std::vector<Item> received(int host) {
  std::vector<Item> items;
  uint32_t hash, loop, address, word;
  int32_t nodeType, type;
  for (uint32_t i = 0; hosts_item(host, i, &hash, &nodeType, &loop, &address, &type, &word); ++i)
    items.push_back(Item{loop, address, type, word});
  return items;
}

// Waits until host `host` has read `n` posts since the last clear. A mute
// host decides not to answer when it reads a post, which a loaded machine may
// put off past the poster's timeout: a test lifts the mute only after that,
// or the late post is answered after all and counted with the next.
bool heardPosts(int host, uint32_t n) {
  return testsupport::eventually([&] {
    uint32_t posts, messages, items;
    hosts_counts(host, &posts, &messages, &items);
    return posts >= n;
  });
}

// Every host on the update list was sent what was queued for it, and
// answered.
bool delivered(Poster& device) {
  return testsupport::eventually([&] {
    for (KELRPCHost* host : device.subscribedHosts())
      if (host->postsPending()) return false;
    return true;
  });
}

// The item types host 0 received from board 3 (or from the device
// itself, loop 0), after one post.
std::vector<int32_t> typesAfterPost(Poster& device, int32_t rate, uint32_t loop = 1) {
  hosts_clear();
  device.PostUpdate(static_cast<UpdateRates>(rate));
  EXPECT_TRUE(delivered(device));
  std::vector<int32_t> types;
  for (const Item& item : received(0))
    if (item.loop == loop && (loop == 0 || item.address == 3)) types.push_back(item.type);
  return types;
}

// A host service that reads each call and answers it `answerAfter` later:
// a host that answers just before its deadline, or (answering after it)
// one that stalls until it hangs up. It counts the calls it read and
// answered, and the device messages of those answered.
class OddHost {
 public:
  explicit OddHost(std::chrono::milliseconds answerAfter) : m_answerAfter(answerAfter) {}
  ~OddHost() { hangUp(); }
  uint16_t port() const { return m_peer.port(); }
  // Closes the connection under way, unanswered.
  void hangUp() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_hungUp = true;
    }
    m_cond.notify_all();
  }
  uint32_t read() const { return m_read.load(); }
  uint32_t answered() const { return m_answered.load(); }
  uint32_t messages() const { return m_messages.load(); }
  // The post number and run of each call's first message, in order.
  std::vector<std::pair<uint32_t, uint32_t>> numbers() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_numbers;
  }

 private:
  // The message count of a call of procedure 2: after the call's header,
  // its credentials and verifier, and the post's own header.
  static uint32_t messagesOf(const rawrpc::Bytes& call) {
    size_t at = 28;
    for (int auth = 0; auth < 2; ++auth) {
      if (call.size() < at + 4) return 0;
      at += 4 + ((rawrpc::get(call, at) + 3) & ~3u) + (auth == 0 ? 4 : 0);
    }
    at += 12;
    return call.size() < at + 4 ? 0 : rawrpc::get(call, at);
  }
  // The first message's header words after its ID hash, where messagesOf
  // found a count.
  void keepNumbers(const rawrpc::Bytes& call) {
    size_t at = 28;
    for (int auth = 0; auth < 2; ++auth)
      at += 4 + ((rawrpc::get(call, at) + 3) & ~3u) + (auth == 0 ? 4 : 0);
    at += 12 + 4 + 4;
    if (call.size() < at + 8) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_numbers.emplace_back(rawrpc::get(call, at), rawrpc::get(call, at + 4));
  }
  void serve(int fd, const std::atomic<bool>& stop) {
    rawrpc::Bytes pending, call;
    uint8_t buffer[65536];
    for (;;) {
      if (stop.load()) return;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_hungUp) return;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= 4) {
        const uint32_t mark = rawrpc::get(pending, 0);
        const size_t length = mark & 0x7FFFFFFFu;
        if (pending.size() < 4 + length) break;
        call.insert(call.end(), pending.begin() + 4, pending.begin() + 4 + length);
        pending.erase(pending.begin(), pending.begin() + 4 + length);
        if (!(mark & 0x80000000u)) continue;
        ++m_read;
        {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (m_cond.wait_for(lock, m_answerAfter, [&] { return m_hungUp; })) return;
        }
        // Accepted, success, and an RPCResult {0, "", 0}. Counted before the
        // answer goes: once it is read, the device has nothing pending and
        // the test reads the counts.
        rawrpc::Bytes reply;
        for (uint32_t word : {rawrpc::get(call, 0), 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u})
          rawrpc::put(reply, word);
        const rawrpc::Bytes record = rawrpc::record(reply);
        const uint32_t count = messagesOf(call);
        if (count > 0) keepNumbers(call);
        m_messages += count;
        ++m_answered;
        if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) != ssize_t(record.size()))
          return;
        call.clear();
      }
    }
  }

  const std::chrono::milliseconds m_answerAfter;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_hungUp = false;
  std::atomic<uint32_t> m_read{0}, m_answered{0}, m_messages{0};
  std::vector<std::pair<uint32_t, uint32_t>> m_numbers;  // under m_mutex
  peers::TcpPeer m_peer{[this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }};
};

class HostPosting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hosts_start(2, ports), 1);
    device = std::make_unique<Poster>();
  }
  void TearDown() override {
    device.reset();
    hosts_stop();
  }
  uint16_t ports[2] = {0, 0};
  std::unique_ptr<Poster> device;
};

}  // namespace

TEST_F(HostPosting, DueRatesAndChanges) {
  device->addHost(ports[0], 0, nullptr);
  device->AddSubscription(&device->a, {KEL_DataULong, KEL_Rate50ms});     // A
  device->AddSubscription(&device->a, {KEL_DataLong, KEL_RateOnChange});  // B
  device->AddSubscription(&device->a, {KEL_DataFloat, static_cast<UpdateRates>(0)});
  device->AddSubscription(&device->a, {KEL_DataUShort, KEL_Rate100ms});
  device->AddSubscription(&device->a, {KEL_DataUShort, KEL_Rate50ms});  // one entry, now 50

  struct Case {
    int32_t rate;
    bool bChanged;
    std::vector<int32_t> sent;
  } cases[] = {
      {10, false, {}},
      {10, true, {KEL_DataLong}},
      {50, false, {KEL_DataULong, KEL_DataUShort}},
      {1000, true, {KEL_DataULong, KEL_DataLong, KEL_DataUShort}},
      {-1, false, {KEL_DataULong, KEL_DataLong, KEL_DataUShort}},
  };
  for (const Case& c : cases) {
    if (c.bChanged) {
      std::lock_guard<std::mutex> guard(device->a.mutex);
      device->a.changed.insert(KEL_DataLong);
    }
    EXPECT_EQ(typesAfterPost(*device, c.rate), c.sent) << "rate " << c.rate;
  }
  // One message per subscribed node, even without due data.
  hosts_clear();
  device->PostUpdate(static_cast<UpdateRates>(10));
  ASSERT_TRUE(delivered(*device));
  uint32_t posts, messages, items;
  hosts_counts(0, &posts, &messages, &items);
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(messages, 1u);
  EXPECT_EQ(items, 0u);
}

TEST_F(HostPosting, TwoHostsListsMerged) {
  auto list = [](UpdateRates rate, KEL_DataTypes type) {
    static DataUpdateSubscription subs[2][1];
    static DeviceSubscription entries[2][2];
    static UpdateSubscriptionList lists[2];
    static int n = 0;
    int k = n++ % 2;
    subs[k][0] = {type, rate};
    entries[k][0] = DeviceSubscription{DeviceID{KEL_Q13, 1, 3}, 1, subs[k]};
    entries[k][1] = DeviceSubscription{DeviceID{KEL_Q13, 1, 99}, 1, subs[k]};  // not there
    lists[k] = UpdateSubscriptionList{2, entries[k]};
    return &lists[k];
  };
  device->addHost(ports[0], 0, list(KEL_Rate100ms, KEL_DataULong));
  device->addHost(ports[1], 1, list(KEL_Rate50ms, KEL_DataULong));
  EXPECT_EQ(device->MergeHostSubscriptions(), 50) << "the smallest period of all hosts";
  EXPECT_EQ(typesAfterPost(*device, 50), (std::vector<int32_t>{KEL_DataULong}))
      << "merged at the faster rate";
  uint32_t posts, messages, items;
  hosts_counts(1, &posts, &messages, &items);
  EXPECT_EQ(posts, 1u) << "every host receives every post";

  // Events go with every subscribed node, at the fastest period.
  device->a.queueEvent("first");
  EXPECT_EQ(typesAfterPost(*device, 50),
            (std::vector<int32_t>{KEL_DataULong, KEL_DataDeviceEvent}));

  // Lists that name nothing the device has: no table, no posting.
  for (KELRPCHost* host : device->subscribedHosts()) {
    UpdateSubscriptionList nothing;
    host->setSubscriptionList(nothing);
  }
  EXPECT_EQ(device->MergeHostSubscriptions(), 0);
  hosts_clear();
  device->PostUpdate(KEL_RateOnChange);
  ASSERT_TRUE(delivered(*device));
  hosts_counts(0, &posts, &messages, &items);
  EXPECT_EQ(posts, 0u);
}

// A record of the device posted only on change reaches a host that
// subscribes to it once, at the next post, though it has not changed;
// afterwards only its changes. What a newly subscribed host is owed is
// posted to every host, and stays owed across a merge that comes before the
// post. A board's on-change kinds (its samples among them) are not owed.
TEST_F(HostPosting, ANewlySubscribedHostReceivesTheDevicesCurrentOnChangeRecordsOnce) {
  DataUpdateSubscription own[] = {{KEL_DataLong, KEL_RateOnChange},
                                  {KEL_DataULong, KEL_Rate50ms},
                                  {KEL_DataFloat, static_cast<UpdateRates>(0)}};
  DataUpdateSubscription board[] = {{KEL_DataLong, KEL_RateOnChange}};
  DeviceSubscription entries[] = {{device->deviceID(), 3, own},
                                  {DeviceID{KEL_Q13, 1, 3}, 1, board}};
  UpdateSubscriptionList list{2, entries};
  KELRPCHost* first = device->addHost(ports[0], 0, &list);
  ASSERT_EQ(device->MergeHostSubscriptions(first), 50);
  struct Step {
    const char* what;
    std::function<void()> before;
    int32_t rate;
    std::vector<int32_t> sent;
  } steps[] = {
      {"owed at once, unchanged", [] {}, 1000, {KEL_DataLong, KEL_DataULong}},
      {"not owed twice", [] {}, 1000, {KEL_DataULong}},
      {"a change as before", [&] { device->change(KEL_DataLong); }, 10, {KEL_DataLong}},
      {"a merge without a new host owes nothing",
       [&] { device->MergeHostSubscriptions(); },
       10,
       {}},
      {"the same host subscribing again is owed it again",
       [&] { device->MergeHostSubscriptions(first); },
       10,
       {KEL_DataLong}},
      {"owed across a merge before the post",
       [&] {
         device->MergeHostSubscriptions(first);
         device->MergeHostSubscriptions();
       },
       10,
       {KEL_DataLong}},
  };
  for (const Step& step : steps) {
    step.before();
    EXPECT_EQ(typesAfterPost(*device, step.rate, 0), step.sent) << step.what;
  }
  device->MergeHostSubscriptions(first);
  EXPECT_EQ(typesAfterPost(*device, 10), (std::vector<int32_t>{})) << "the board's is not owed";

  // A second host's subscription: both receive the record once.
  KELRPCHost* second = device->addHost(ports[1], 1, &list);
  device->MergeHostSubscriptions(second);
  EXPECT_EQ(typesAfterPost(*device, 10, 0), (std::vector<int32_t>{KEL_DataLong}));
  size_t atSecond = 0;
  for (const Item& item : received(1)) atSecond += item.loop == 0 && item.type == KEL_DataLong;
  EXPECT_EQ(atSecond, 1u);
  EXPECT_EQ(typesAfterPost(*device, 10, 0), (std::vector<int32_t>{}));
}

// A host that stops answering is dropped once its posts have failed 16
// times in a row and for 10 s (the library's clock in the test's hand): one
// held up for less, as a loaded machine or a pause holds it, misses posts
// and is posted to again once it answers. Each post is tried once more.
TEST_F(HostPosting, AStoppedHostIsDroppedOnlyOnceItsPostsFailedSixteenTimesOverTenSeconds) {
  FakeClock clock;
  device->addHost(ports[0], 0, nullptr);
  KELRPCHost* mute = device->addHost(ports[1], 1, nullptr, Poster::kMayBeMuted);
  device->AddSubscription(&device->b, {KEL_DataULong, KEL_Rate10ms});
  uint32_t posted = 0;
  // A post, and the mute host's try of it failed.
  const auto postFailing = [&](int retries) {
    device->PostUpdate(KEL_Rate10ms);
    ++posted;
    return testsupport::eventually([&] { return mute->retryCounter() == retries; });
  };
  const int many = KELRPCHost::maxRetries() + 1;
  const uint32_t within = KELRPCHost::kDropAfterMs / (many + 1);
  hosts_set_mute(1, 1);
  for (int i = 1; i <= many; ++i) {
    ASSERT_TRUE(postFailing(i)) << i;
    clock.advanceMillis(within);
  }
  EXPECT_EQ(device->subscribedHosts().size(), 2u) << "dropped while held up for less than 10 s";
  ASSERT_TRUE(heardPosts(1, many));
  // One success in between starts the count, and its time, again; the host
  // gets what it missed.
  hosts_set_mute(1, 0);
  device->PostUpdate(KEL_Rate10ms);
  ++posted;
  ASSERT_TRUE(delivered(*device));
  EXPECT_EQ(mute->retryCounter(), 0);
  hosts_set_mute(1, 1);
  clock.advanceMillis(KELRPCHost::kDropAfterMs);
  for (int i = 1; i <= KELRPCHost::maxRetries(); ++i) ASSERT_TRUE(postFailing(i)) << i;
  clock.advanceMillis(KELRPCHost::kDropAfterMs - 1);
  ASSERT_TRUE(postFailing(KELRPCHost::maxRetries() + 1));
  EXPECT_EQ(device->subscribedHosts().size(), 2u) << "dropped before its posts failed for 10 s";
  clock.advanceMillis(1);
  device->PostUpdate(KEL_Rate10ms);
  ++posted;
  EXPECT_EQ(device->subscribedHosts().size(), 1u) << "the mute host left the update list";
  ASSERT_TRUE(delivered(*device));
  uint32_t posts, messages, items;
  hosts_counts(0, &posts, &messages, &items);
  EXPECT_EQ(messages, posted) << "the answering host got every post, once";
}

// A post the host did not answer is sent again, with what came after it,
// once the host answers: every item once and in order, the events as the
// board queued them. The board's data went with the post that failed.
TEST_F(HostPosting, AFailedPostReachesItsHostInOrderOnceItAnswers) {
  KELRPCHost* host = device->addHost(ports[0], 0, nullptr, Poster::kMayBeMuted);
  device->AddSubscription(&device->a, {KEL_DataDeviceEvent, KEL_Rate50ms});
  device->AddSubscription(&device->a, {KEL_DataLong, KEL_RateOnChange});
  for (const char* t : {"e1", "e2", "e3"}) device->a.queueEvent(t);
  {
    std::lock_guard<std::mutex> guard(device->a.mutex);
    device->a.changed.insert(KEL_DataLong);
  }
  hosts_set_mute(0, 1);
  device->PostUpdate(KEL_Rate50ms);
  ASSERT_TRUE(testsupport::eventually([&] { return host->retryCounter() == 1; }));
  EXPECT_TRUE(device->a.queued().empty());
  EXPECT_TRUE(host->postsPending()) << "kept for the host";

  ASSERT_TRUE(heardPosts(0, 1));
  hosts_set_mute(0, 0);
  hosts_clear();
  device->a.queueEvent("e4");
  device->PostUpdate(KEL_Rate50ms);
  ASSERT_TRUE(delivered(*device));
  EXPECT_EQ(host->retryCounter(), 0);
  std::vector<Item> items = received(0);
  ASSERT_EQ(items.size(), 5u);
  // Event texts arrive as their first four bytes.
  EXPECT_EQ(items[0].word & 0xFFFF, uint32_t('e' | ('1' << 8)));
  EXPECT_EQ(items[1].word & 0xFFFF, uint32_t('e' | ('2' << 8)));
  EXPECT_EQ(items[2].word & 0xFFFF, uint32_t('e' | ('3' << 8)));
  EXPECT_EQ(items[3].type, KEL_DataLong);
  EXPECT_EQ(items[4].word & 0xFFFF, uint32_t('e' | ('4' << 8)));
  EXPECT_TRUE(device->a.queued().empty());
}

// Beside a host that stalls (it reads its first post and answers nothing)
// or answers each call just before its deadline, the other host gets every
// post at once, and a registration's merge of the hosts' lists goes on
// while the device posts: all while the odd host's first call is under
// way. The slow host gets every post once, those that waited joined into
// its next call.
TEST_F(HostPosting, AStalledOrSlowHostMakesNeitherTheOtherHostsPostsNorARegistrationWait) {
  struct Case {
    const char* what;
    uint16_t timeoutMs;
    std::chrono::milliseconds answerAfter;
  } cases[] = {
      {"stalled", 20000, std::chrono::hours(1)},
      // Slow, but answering well within its deadline: a loaded machine that
      // holds the answer back past it fails the call, and the posts behind
      // it wait for the device's next post (none comes here).
      {"answering slowly, within its deadline", 12000, std::chrono::milliseconds(2000)},
  };
  DataUpdateSubscription data[] = {{KEL_DataULong, KEL_Rate10ms}};
  DeviceSubscription entries[] = {{DeviceID{KEL_Q13, 1, 4}, 1, data}};
  const UpdateSubscriptionList list{1, entries};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hosts_clear();
    OddHost odd(c.answerAfter);
    device->addHost(ports[0], 0, &list);
    KELRPCHost* oddHost = device->addHost(odd.port(), 1, &list, c.timeoutMs);
    ASSERT_EQ(device->MergeHostSubscriptions(), 10);
    std::atomic<uint32_t> posted{1};
    device->PostUpdate(KEL_Rate10ms);
    ASSERT_TRUE(testsupport::eventually([&] { return odd.read() == 1; }));

    // The device's own thread posts on meanwhile.
    std::atomic<bool> posting{true};
    std::thread poster([&] {
      while (posting.load()) {
        device->PostUpdate(KEL_Rate10ms);
        ++posted;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(device->MergeHostSubscriptions(), 10);
    const auto heard = [&](uint32_t n) {
      uint32_t posts, messages, items;
      hosts_counts(0, &posts, &messages, &items);
      return messages >= n;
    };
    EXPECT_TRUE(testsupport::eventually([&] { return heard(20); }));
    posting.store(false);
    poster.join();
    EXPECT_TRUE(testsupport::eventually([&] { return heard(posted.load()); }));
    EXPECT_EQ(odd.answered(), 0u) << "the odd host's first call was over first";
    EXPECT_EQ(oddHost->retryCounter(), 0);

    if (c.answerAfter < std::chrono::milliseconds(c.timeoutMs)) {
      EXPECT_TRUE(delivered(*device));
      EXPECT_EQ(odd.messages(), posted.load()) << "every post once";
      EXPECT_LT(odd.read(), posted.load()) << "posts that waited joined into one call";
      EXPECT_EQ(oddHost->retryCounter(), 0);
    } else {
      odd.hangUp();
      EXPECT_TRUE(testsupport::eventually([&] { return oddHost->retryCounter() > 0; }));
      EXPECT_TRUE(oddHost->postsPending()) << "kept for the host";
    }
    for (KELRPCHost* host : device->subscribedHosts()) {
      device->RemoveSubscribedHost(host);
      delete host;
    }
  }
}

TEST_F(HostPosting, ABurstIsSpreadOverPosts) {
  device->addHost(ports[0], 0, nullptr);
  device->AddSubscription(&device->a, {KEL_DataDeviceEvent, KEL_Rate50ms});
  device->AddSubscription(&device->b, {KEL_DataULong, KEL_Rate50ms});
  for (int i = 0; i < 100; ++i) device->a.queueEvent(("e" + std::to_string(i)).c_str());
  struct Post {
    size_t events;
    size_t others;
  } posts[] = {{93, 1}, {7, 1}, {0, 1}};
  for (const Post& p : posts) {
    hosts_clear();
    device->PostUpdate(KEL_Rate50ms);
    ASSERT_TRUE(delivered(*device));
    size_t events = 0, others = 0;
    for (const Item& item : received(0)) (item.type == KEL_DataDeviceEvent ? events : others)++;
    EXPECT_EQ(events, p.events);
    EXPECT_EQ(others, p.others) << "the soft limit stops one type's drain, not the post";
  }
}

// A device numbers its posts from 1, one more each post, in a run of its
// own; a host takes a post's messages unless they are older than the
// newest it took of that run (a post sent again after its deadline, once
// its host took newer ones joined with it), and begins afresh with a post of
// another run (the device's program started again), whatever its number.
TEST_F(HostPosting, PostsAreNumberedAndAHostTakesNoneOlderThanTheNewestOfItsRun) {
  OddHost host(std::chrono::milliseconds(0));
  DataUpdateSubscription data[] = {{KEL_DataULong, KEL_Rate10ms}};
  DeviceSubscription entries[] = {{DeviceID{KEL_Q13, 1, 4}, 1, data}};
  const UpdateSubscriptionList list{1, entries};
  device->addHost(host.port(), 1, &list);
  ASSERT_EQ(device->MergeHostSubscriptions(), 10);
  for (int i = 0; i < 3; ++i) {
    device->PostUpdate(KEL_Rate10ms);
    ASSERT_TRUE(delivered(*device));
  }
  const auto numbers = host.numbers();
  ASSERT_EQ(numbers.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(numbers[i].first, i + 1);
    EXPECT_EQ(numbers[i].second, numbers[0].second) << "one run";
  }
  EXPECT_NE(numbers[0].second, 0u) << "a run is never 0, the mark of a post not numbered";

  const uint32_t run = 0x1234, again = 0x9876, wraps = 0x5555;
  struct Case {
    const char* what;
    uint32_t number, run;
    bool taken;
  } cases[] = {
      {"the first", 5, run, true},
      {"the next", 6, run, true},
      {"another message of the same post", 6, run, true},
      {"an older post sent again", 4, run, false},
      {"the older post's other message", 4, run, false},
      {"a newer one, numbers skipped", 9, run, true},
      {"a program started again, its first post", 1, again, true},
      {"its second", 2, again, true},
      {"a post sent again of the new program", 1, again, false},
      {"a post not numbered", 0, 0, true},
      {"a run whose count is about to wrap", 0xFFFFFFFEu, wraps, true},
      {"the count wrapped past 0", 1, wraps, true},
      {"a post from before the wrap sent again", 0xFFFFFFFFu, wraps, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(device->takePost(RPCDeviceHeader{0x600D, c.number, c.run}), c.taken) << c.what;
}

// A write's answer names the newest post the device read before it applied
// the write: that post and older ones, come later, hold the written node's
// record from before the write; later posts hold what the device took.
TEST_F(HostPosting, ARecordPostedBeforeAWriteWasAppliedIsNotTakenOnceTheWriteIsAnswered) {
  const uint32_t run = 0x1234, again = 0x9876, wraps = 0x5555;
  const DeviceID node{KEL_Q51, 0, 0}, board{KEL_Q13, 1, 4};
  const KEL_DataTypes written = KEL_DataULong, other = KEL_DataLong;
  auto older = [&](uint32_t number, uint32_t r, const DeviceID& id, KEL_DataTypes type) {
    return device->postedBeforeAnswer(RPCDeviceHeader{0x600D, number, r}, id, type);
  };
  device->answeredAfterPost(node, written, 7);
  EXPECT_FALSE(older(6, run, node, written)) << "no post taken yet: the answer's run is unknown";
  ASSERT_TRUE(device->takePost(RPCDeviceHeader{0x600D, 5, run}));
  device->answeredAfterPost(node, written, 7);
  struct Case {
    const char* what;
    uint32_t number, run;
    DeviceID id;
    KEL_DataTypes type;
    bool older;
  } cases[] = {
      {"a post read before the write, come after its answer", 6, run, node, written, true},
      {"the newest read before it", 7, run, node, written, true},
      {"the first read after it: what the device took", 8, run, node, written, false},
      {"another record of an older post", 6, run, node, other, false},
      {"another node's record of an older post", 6, run, board, written, false},
      {"a post of the program started again", 3, again, node, written, false},
      {"a post not numbered", 0, 0, node, written, false},
  };
  for (const Case& c : cases) EXPECT_EQ(older(c.number, c.run, c.id, c.type), c.older) << c.what;

  device->answeredAfterPost(node, written, 4);
  EXPECT_TRUE(older(6, run, node, written)) << "an earlier write's answer come late lowers nothing";
  device->answeredAfterPost(node, written, 0);
  EXPECT_TRUE(older(7, run, node, written)) << "an answer that names no post changes nothing";
  device->answeredAfterPost(node, written, 12);
  EXPECT_TRUE(older(12, run, node, written));
  EXPECT_FALSE(older(13, run, node, written));

  // A new run: the answers name its numbers, about to wrap.
  ASSERT_TRUE(device->takePost(RPCDeviceHeader{0x600D, 0xFFFFFFF0u, wraps}));
  EXPECT_FALSE(older(12, wraps, node, written)) << "the old run's answer says nothing of this run";
  device->answeredAfterPost(node, written, 0xFFFFFFFFu);
  EXPECT_TRUE(older(0xFFFFFFFEu, wraps, node, written));
  EXPECT_FALSE(older(1, wraps, node, written)) << "the count wrapped past 0 after the answer";
}

}  // namespace hostpostingtest_cpp
