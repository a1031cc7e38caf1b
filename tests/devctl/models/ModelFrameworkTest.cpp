// The model frame on the K93 and the K71 without a device: wire names,
// observer dispatch, records for the update machinery, the implementation
// hook, argument checks and the queued-command road on a host that has no
// connection to its device.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "K71.h"
#include "K93.h"
#include "KELLoopMessage.h"
#include "XMLNode.h"

namespace modelframeworktest_cpp {

using testsupport::eventually;

namespace {

// ---------------------------------------------------------------- wire names

struct WireCase {
  const char* model;
  const char* wire;
  const char* refusal;  // null: accepted
  // The defaults from here on let a refused row stop after its text, since the values are only
  // compared for accepted names.
  KELChannelDataType type = {};
  KELChannelDataDirection direction = {};
  bool memory = false;
  // Counts from 0 while the wire name counts from 1: "analog_in_internal_3" is number 2, and
  // "digital_out_internal_1" is number 0.
  int number = -1;  // -1: no number
};

// A name is read from left to right as type, direction and assignment, and the first part that
// fails decides the text. A bare number or nothing after the direction is refused, while
// "internal" without a number and "other_3" are accepted, though not as memory channels.
const WireCase kWires[] = {
    {"K93", "analog_in_internal_3", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, true, 2},
    {"K93", "digital_out_internal_1", nullptr, KEL_ChannelDigital, KEL_ChannelOut, true, 0},
    {"K93", "int_in_internal_12", nullptr, KEL_ChannelInteger, KEL_ChannelIn, true, 11},
    {"K93", "analog_in_internal", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, false, -1},
    {"K93", "analog_in_other_3", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, false, -1},
    {"K93", "analog_in_3", "Invalid wire assignment in K93 channel c : analog_in_3"},
    {"K93", "analog_in_0", "Invalid wire assignment in K93 channel c : analog_in_0"},
    {"K93", "analog_in", "Invalid wire assignment in K93 channel c : analog_in"},
    {"K93", "analog_up_1", "Invalid wire direction in K93 channel c : analog_up_1"},
    {"K93", "analog", "Invalid wire direction in K93 channel c : analog"},
    {"K93", "float_in_1", "Invalid wire type in K93 channel c : float_in_1"},
    {"K93", "", "Invalid wire type in K93 channel c : "},
    {"K71", "digital_in_1", "Invalid wire assignment in K71 channel c : digital_in_1"},
    {"K71", "digital_in_internal_1", nullptr, KEL_ChannelDigital, KEL_ChannelIn, true, 0},
    {"K71", "int_sideways", "Invalid wire direction in K71 channel c : int_sideways"},
};

TEST(ModelChannel, WireNameGrammar) {
  for (const WireCase& c : kWires) {
    SCOPED_TRACE(std::string(c.model) + " " + c.wire);
    std::unique_ptr<KELChannel> channel;
    if (std::string(c.model) == "K93")
      channel.reset(new K93Channel("c", c.wire));
    else
      channel.reset(new K71Channel("c", c.wire));
    std::string refused;
    try {
      // The channel reports a bad name by throwing a string literal, not an exception object, so
      // the handler has to catch const char*. A name that is accepted leaves the text empty.
      channel->ResolveDataTypeAndDirection();
    } catch (const char* text) {
      refused = text;
    }
    if (c.refusal) {
      EXPECT_EQ(refused, c.refusal);
      continue;
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(channel->dataType(), c.type);
    EXPECT_EQ(channel->isMemoryChannel(), c.memory);
    // Rows with -1 are accepted names without a memory channel behind them; they are not asked for
    // a number.
    if (c.number >= 0) {
      EXPECT_EQ(channel->GetHardwareChannelNumber(), c.number);
    }
    KELChannel::KELChannelData value{};
    // Setting a value is refused for every accepted wire, including the outputs.
    EXPECT_FALSE(channel->SetValue(value));
  }
}

TEST(ModelChannel, TheModelsMakeTheirChannelsFromTheDescription) {
  K93 k93("k93", "127.0.0.1", KEL_K93, 10, nullptr, nullptr);
  K71 k71("k71", "127.0.0.1", KEL_K71, nullptr, nullptr);
  XMLNode element =
      XMLNode::parseString("<channel name='m' wire='int_out_internal_4'/>", "channel");
  // The factory returns a bare pointer, and the unique_ptr takes over the channel. The same XML
  // element serves both models, so the device passed in is what decides the class of the channel.
  std::unique_ptr<KELChannel> a(KELChannel::CreateIndividualChannelFromXml(&k93, element));
  std::unique_ptr<KELChannel> b(KELChannel::CreateIndividualChannelFromXml(&k71, element));
  ASSERT_TRUE(a && b);
  // The cast yields null if the factory built the wrong class. The channel must also point back to
  // the very device it was made for.
  EXPECT_EQ(dynamic_cast<K93Channel*>(a.get())->device(), &k93);
  EXPECT_EQ(dynamic_cast<K71Channel*>(b.get())->device(), &k71);
  EXPECT_EQ(a->GetHardwareChannelNumber(), 3);
  XMLNode bad = XMLNode::parseString("<channel name='n' wire='analog_in_1'/>", "channel");
  // The wire name is already resolved while the channel is being created, so a bad name makes the
  // factory itself throw the text.
  EXPECT_THROW(KELChannel::CreateIndividualChannelFromXml(&k93, bad), const char*);
}

// ---------------------------------------------------------------- observers

struct Seen {
  std::vector<std::string> calls;
};

class K93Recorder : public K93Application {
 public:
  Seen seen;

 protected:
  // The handlers are protected, so the test can reach them only through ProcessUpdates, which is
  // the path under test.
  bool ProcessHardwareConfiguration(K93HardwareConfiguration* r) override {
    seen.calls.push_back("hw " + std::to_string(r->word));
    return true;
  }
  bool ProcessAuxiliaryReadbacks(K93AuxiliaryReadbacks* r) override {
    seen.calls.push_back("aux " + std::to_string(r->word));
    return true;
  }
};

class K71Recorder : public K71Application {
 public:
  Seen seen;

 protected:
  bool ProcessHardwareConfiguration(K71HardwareConfiguration* r) override {
    seen.calls.push_back("hw " + std::to_string(r->word));
    return true;
  }
};

// An update item as the host service hands it: the item's second word
// points at the record.
KEL_Return Update(KEL_DataTypes type, DeviceData* item, void* record) {
  // The item is filled in place and passed on by address. The caller owns both the item and the
  // record, and has to keep them alive while the returned update is in use.
  item->type = type;
  item->value.pointer = record;
  return KEL_Return(item, type, None);
}

TEST(ModelObserver, EachRecordReachesItsHandlerAndIsCounted) {
  K93Recorder k93;
  K71Recorder k71;
  // The recorder prints the word in decimal: 0x00120003 is 18 x 65536 + 3 = 1179651, and the 0x400
  // of the next record is 1024.
  K93HardwareConfiguration hw{0x00120003};
  K93AuxiliaryReadbacks aux{0x400};
  K71HardwareConfiguration k71hw{7};
  DeviceData item;
  struct Case {
    KELApplication* observer;
    KEL_DataTypes type;
    void* record;
    bool answer;
    int counted;
  } cases[] = {
      {&k93, static_cast<KEL_DataTypes>(113), &hw, true, 1},
      {&k93, static_cast<KEL_DataTypes>(114), &aux, true, 1},
      {&k93, static_cast<KEL_DataTypes>(113), nullptr, true, 1},  // counted, no handler
      {&k93, static_cast<KEL_DataTypes>(115), &k71hw, false, 0},  // another model's record
      {&k71, static_cast<KEL_DataTypes>(115), &k71hw, true, 1},
      {&k71, static_cast<KEL_DataTypes>(115), nullptr, true, 1},
      {&k71, static_cast<KEL_DataTypes>(113), &hw, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The observers are shared between rows and their counters run on, so only the difference made
    // by this one update is compared.
    const int before = c.observer->GetUpdateCount();
    KEL_Return update = Update(c.type, &item, c.record);
    EXPECT_EQ(c.observer->ProcessUpdates(&update), c.answer);
    EXPECT_EQ(c.observer->GetUpdateCount() - before, c.counted);
  }
  // Updates without a record were counted above but must not appear here, because no handler is
  // called for them. The same holds for types belonging to the other model.
  EXPECT_EQ(k93.seen.calls, (std::vector<std::string>{"hw 1179651", "aux 1024"}));
  EXPECT_EQ(k71.seen.calls, (std::vector<std::string>{"hw 7"}));
}

// ---------------------------------------------------------------- records

TEST(ModelRecords, LentAsCopiesFlaggedOnceAfterEachReturn) {
  K93 k93("k93", "127.0.0.1", KEL_K93, 10, nullptr, nullptr);
  K71 k71("k71", "127.0.0.1", KEL_K71, nullptr, nullptr);
  const uint32_t stored = 0x00AB0005;
  ASSERT_TRUE(k93.records().Store(static_cast<KEL_DataTypes>(113), &stored));
  ASSERT_TRUE(k71.records().Store(static_cast<KEL_DataTypes>(115), &stored));
  struct Case {
    KELDeviceX5* device;
    KEL_DataTypes type;
    // Type 114 is never stored before the loop, and its record is lent all the same, with a word
    // of 0.
    uint32_t word;
  } cases[] = {
      {&k93, static_cast<KEL_DataTypes>(113), stored},
      {&k93, static_cast<KEL_DataTypes>(114), 0},
      {&k71, static_cast<KEL_DataTypes>(115), stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    DeviceData item;
    item.type = c.type;
    unsigned size = 0;
    ASSERT_EQ(c.device->dataByType(&item, &size), None);
    EXPECT_EQ(size, 4u);
    ASSERT_NE(item.value.pointer, nullptr);
    EXPECT_EQ(*static_cast<uint32_t*>(item.value.pointer), c.word);
    // A later store does not reach the copy already lent.
    const uint32_t later = 99;
    // The answer is ignored on purpose. The call clears any flag left by the first store, so that
    // the true expected below can only come from the later one.
    c.device->dataTypeChanged(c.type);
    // records() belongs to the model base class, not to KELDeviceX5, hence the cast. It is valid
    // because both devices in the table are models.
    ASSERT_TRUE(static_cast<KELDeviceX5ModelBase*>(c.device)->records().Store(c.type, &later));
    EXPECT_EQ(*static_cast<uint32_t*>(item.value.pointer), c.word);
    EXPECT_TRUE(c.device->dataTypeChanged(c.type));
    EXPECT_FALSE(c.device->dataTypeChanged(c.type));
    // Returning the item raises the flag although nothing was stored in the meantime; after that
    // it is again reported exactly once.
    ASSERT_EQ(c.device->returnDataByType(&item), None);
    EXPECT_TRUE(c.device->dataTypeChanged(c.type));
    EXPECT_FALSE(c.device->dataTypeChanged(c.type));
  }
  // The accessors show the current record, which holds the 99 stored last, while the lent items
  // kept the word they were given.
  EXPECT_EQ(k93.hardwareConfiguration().word, 99u);
  EXPECT_EQ(k71.hardwareConfiguration().word, 99u);
}

TEST(ModelFacts, DescriptionLoopsAndTypeAttribute) {
  K93 k93("k93", "127.0.0.1", KEL_K93, 5, nullptr, nullptr);
  K71 k71("k71", "127.0.0.1", KEL_K71, nullptr, nullptr);
  EXPECT_EQ(k93.deviceDescription(), "K93 Real-Time Controller");
  EXPECT_EQ(k71.deviceDescription(), "K71 Real-Time Controller");
  // The K93 takes its number of loops from the constructor, 5 here and 10 in the other tests. The
  // K71 has no such argument and reports 2.
  EXPECT_EQ(k93.numberOfLoops(), 5u);
  EXPECT_EQ(k71.numberOfLoops(), 2u);
  XMLNode a = XMLNode::createXMLTopNode("loopcontroller");
  k93.toXML(&a, 1);
  XMLNode b = XMLNode::createXMLTopNode("loopcontroller");
  k71.toXML(&b, 1);
  EXPECT_STREQ(a.getAttribute("type"), "K93");
  EXPECT_STREQ(b.getAttribute("type"), "K71");
  EXPECT_EQ(&k93.interlockBoard().device()->deviceName()[0], k93.deviceName());
  EXPECT_EQ(k93.interlockBoard().index(), 0u);
}

// ---------------------------------------------------------------- implementation hook

struct FakeEndpoint : AbstractK93 {
  explicit FakeEndpoint(K93* d) : device(d) {}
  bool SendInterlockCommand(const InterlockCommand&, KEL_Return*) override { return true; }
  bool ClearNVRAM(KEL_Return*) override { return true; }
  bool ReadNVRAM(unsigned, KEL_Return*) override { return true; }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
  // Remembers which device the factory was called with, so that the test can compare it with the
  // one it created.
  K93* device;
};

// Hands over a bare pointer from new. The test never deletes the endpoint; it only watches the
// device take it up and let it go.
AbstractK93* MakeFakeEndpoint(K93* device) { return new FakeEndpoint(device); }

TEST(ModelImplementation, ThisDeviceGetsTheRegisteredEndpointAndDropsItAgain) {
  // The factory is a static setting shared by all K93 objects in the process. The previous one is
  // kept and put back at the end, so that later tests do not get the fake endpoint.
  K93::EndpointFactory previous = K93::SetEndpointFactory(&MakeFakeEndpoint);
  {
    K93 k93("k93", "127.0.0.1", KEL_K93, 10, nullptr, nullptr);
    // Creating the device does not call the factory yet; the endpoint appears only when the object
    // is told that it is this device.
    EXPECT_EQ(k93.modelImplementation(), nullptr);
    k93.setThisDevice(true);
    auto* endpoint = dynamic_cast<FakeEndpoint*>(k93.modelImplementation());
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->device, &k93);
    EXPECT_EQ(k93.modelImplementationKind(), KELDeviceX5::ServerImplementation);
    k93.setThisDevice(true);  // kept
    // A repeated setThisDevice(true) must not build a second endpoint: the pointer has to be the
    // same as before.
    EXPECT_EQ(k93.modelImplementation(), endpoint);
    k93.setThisDevice(false);
    EXPECT_EQ(k93.modelImplementation(), nullptr);
  }
  K93::SetEndpointFactory(previous);
  // Without an endpoint the device side has no implementation object.
  K71::EndpointFactory k71Endpoint = K71::SetEndpointFactory(nullptr);
  {
    K71 k71("k71", "127.0.0.1", KEL_K71, nullptr, nullptr);
    // With the K71's factory set to null, becoming this device still works and simply leaves the
    // implementation empty.
    k71.setThisDevice(true);
    EXPECT_EQ(k71.modelImplementation(), nullptr);
  }
  K71::SetEndpointFactory(k71Endpoint);
}

// ---------------------------------------------------------------- commands on a host

// Completions in the order they happen, callbacks and subscriber alike.
std::mutex g_mutex;
std::vector<std::string> g_events;

void Record(const std::string& event) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_events.push_back(event);
}
std::vector<std::string> Events() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_events;
}

// Adds " sourced" when the result names a source, so the expected texts also show that every
// queued completion carries one.
void Callback(KEL_Return result) {
  Record("callback " + std::to_string(result.Status) + " " + result.Message +
         (result.Source ? " sourced" : ""));
}

class Subscriber : public K93Application {
 public:
  // Notes the completion first and then lets the base class handle it as usual, so that watching
  // does not change the behaviour.
  bool ProcessSingleUpdate(const KEL_Return* result) override {
    Record("single " + std::to_string(result->Status));
    return K93Application::ProcessSingleUpdate(result);
  }
};

// A K93 on a host whose comms come up without the network: connected, but
// the proxy has no client of the model program.
class OfflineK93 : public K93 {
 public:
  using K93::K93;
  // Shuts down while the overrides below are still in effect. During the base class destructor a
  // virtual call would reach K93's own ShutdownComms instead.
  ~OfflineK93() override { Shutdown(); }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
};

class HostK93 : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      g_events.clear();
    }
    // Subscribed before the start, so that no completion can go by unseen.
    device.setApplicationSubscriber(&subscriber);
    ASSERT_TRUE(device.StartUp());
  }
  // Queues and waits for the command's two completions.
  void RunQueued(const std::function<bool()>& queue) {
    // Taken before queuing, because the command may complete while queue() is still running.
    // Waiting for two more events, the callback's and the subscriber's, keeps one command's
    // completions from being counted for the next.
    const size_t before = Events().size();
    ASSERT_TRUE(queue());
    ASSERT_TRUE(eventually([&] { return Events().size() >= before + 2; }));
  }

  // Declared before the device on purpose. Members are destroyed in reverse order, so the device,
  // which was given this subscriber's address, is gone before the subscriber is.
  Subscriber subscriber;
  OfflineK93 device{"k93", "127.0.0.1", KEL_K93, 10, nullptr, nullptr};
};

TEST_F(HostK93, SynchronousFormsCheckArgumentsThenNeedTheClient) {
  EXPECT_TRUE(device.isRunning());
  EXPECT_EQ(device.state(), KEL_ControllerStarted);
  ASSERT_NE(dynamic_cast<AbstractK93*>(device.modelImplementation()), nullptr);
  KEL_Return result;
  // The device has 10 loops, so 11 is the first number past the end. The refusal comes from the
  // argument check, before the proxy is asked.
  EXPECT_FALSE(device.SendInterlockCommand(InterlockCommand{11, 33}, &result));
  EXPECT_EQ(result.Status, KEL_InvalidLoop);
  EXPECT_EQ(result.Message, "Invalid loop number.");
  // The last loop is accepted and reaches the proxy, which has no client.
  KEL_Return forwarded;
  EXPECT_FALSE(device.SendInterlockCommand(InterlockCommand{10, 33}, &forwarded));
  EXPECT_EQ(forwarded.Status, KEL_NoDevice);
  EXPECT_EQ(forwarded.Message, "Client not initialized.");
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto call : {+[](K93&d, KEL_Return*r) { return d.ClearNVRAM(r); },
                    +[](K93&d, KEL_Return*r) { return d.ReadNVRAMAll(r); },
                    +[](K93&d, KEL_Return*r) { return d.ReadNVRAMSample(r); }}) {
    KEL_Return r;
    EXPECT_FALSE(call(device, &r));
    EXPECT_EQ(r.Status, KEL_NoDevice);
  }
  ASSERT_TRUE(device.Shutdown());
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  // Loop 11 would be refused on a running device. Here the 77 stays, which shows that the running
  // state is tested before the arguments.
  EXPECT_FALSE(device.SendInterlockCommand(InterlockCommand{11, 33}, &untouched));
  EXPECT_FALSE(device.ClearNVRAM(&untouched));
  EXPECT_EQ(untouched.Status, 77);
}

TEST_F(HostK93, QueuedCommandsCompleteOnceCallbackFirst) {
  // Too many loops: refused by the synchronous form on the messaging thread.
  RunQueued([&] {
    // Queuing answers true even for loop 11; the error only comes back through the completions, as
    // -910.
    return device.SendInterlockCommand(InterlockCommand{11, 80}, KEL_PriorityNormal, &Callback);
  });
  // A carried record of the wrong length.
  RunQueued([&] {
    const unsigned char seven[7] = {};
    KELLoopOutMessage* m =
        device.GetLoopOutMessage(&device, 0, 10, "K93_SendInterlockCommand", seven, 7,
                                 KEL_MessageControllerDevice, KEL_PriorityNormal);
    // The callback has to be set before the message is handed over, since it may be completed
    // right away on the other thread.
    m->SetCallback(&Callback);
    return device.ProcessOutMessage(m);
  });
  // A code the model does not know completes empty.
  RunQueued([&] {
    KELLoopOutMessage* m = device.GetLoopOutMessage(&device, 0, 99, "K93_Unknown", nullptr, 0,
                                                    KEL_MessageControllerDevice, KEL_PriorityHigh);
    m->SetCallback(&Callback);
    return device.ProcessOutMessage(m);
  });
  // The interlock board's command takes the same road, to the proxy.
  RunQueued([&] { return device.interlockBoard().TestA(KEL_PriorityNormal, &Callback); });
  // Each command leaves a pair, first its callback and then the subscriber's single update with
  // the same status. A swapped pair or a second completion would break the comparison.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "callback -910 Invalid loop number. sourced",
                          "single -910",
                          "callback -904  sourced",
                          "single -904",
                          "callback 0  sourced",
                          "single 0",
                          "callback 17 Client not initialized. sourced",
                          "single 17",
                      }));
}

}  // namespace

}  // namespace modelframeworktest_cpp

// ---------------------------------------------------------------- a later model

// A named namespace: the frame's template is instantiated for these below, and
// for types of an unnamed one the compiler warns about its unused members.
namespace modelframeworktest {

// What a later model brings: its interface, tables and forms; the paths are
// the frame's. One command with all three forms, answered by its proxy.
class AbstractProbe {
 public:
  virtual bool SetLevel(const int32_t& level, KEL_Return* result) = 0;
  // Virtual, so that an implementation can be deleted through a pointer to this interface.
  virtual ~AbstractProbe() = default;
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class Probe;

class ProbeClient : public AbstractProbe {
 public:
  bool SetLevel(const int32_t& level, KEL_Return* result) override {
    // The negated level makes the answer traceable: a level of 5 comes back as -5, a value that
    // can only have come from this client.
    result->Status = static_cast<KEL_Error>(-level);
    return true;
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

class Probe : public KELDeviceX5ModelT<Probe, AbstractProbe> {
 public:
  explicit Probe(const char* name) : KELDeviceX5ModelT("127.0.0.1", name, 1, nullptr, nullptr) {}
  // Called in the most derived destructor, while the object is still a complete Probe and its
  // overrides below can still be reached.
  ~Probe() override { Retire(); }
  static const KELDeviceX5ModelFacts& Facts() {
    // A local static is built on the first call and then lives to the end of the program, so the
    // returned reference stays valid for every Probe.
    static const KELDeviceX5ModelFacts facts = {"R36",     KEL_R36, 20000008,        1,
                                                "0.0.1.2", "Probe", "Probe Started."};
    return facts;
  }
  static AbstractProbe* NewClient(Probe*) { return new ProbeClient; }
  static std::shared_ptr<KEL_RPC::Service> Service() { return nullptr; }

  bool SetLevel(const int32_t& level, KEL_Return* result) override {
    // Leaves before the result is touched, so the caller of a stopped probe gets false and finds
    // its result as it was.
    if (!isRunning()) return false;
    return Forward(result, [&](AbstractProbe* impl) { return impl->SetLevel(level, result); });
  }
  // Ignores the answer of the inner call and returns the status it left in the result. When the
  // probe is not running the caller gets 4, the timeout code.
  int16_t SetLevel(int32_t level) {
    return Blocking([&](AbstractProbe* model, KEL_Return* r) { model->SetLevel(level, r); });
  }
  // Offline comms: connected without the network.
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
};

}  // namespace modelframeworktest

#include "models/KELDeviceX5ModelT.h"
// Generates all members of the template for Probe, including those no test calls, so that a member
// which does not compile for a new model shows up here. It has to stand outside the named
// namespaces, and after both Probe and the header with the definitions.
template class KELDeviceX5ModelT<modelframeworktest::Probe, modelframeworktest::AbstractProbe>;

namespace modelframeworktest_cpp {
namespace {

using modelframeworktest::AbstractProbe;
using modelframeworktest::Probe;

TEST(ModelForms, BlockingFormsGiveTheCodeOr4WhenStopped) {
  Probe probe("probe");
  EXPECT_EQ(probe.SetLevel(5), KEL_Timeout) << "not running: nothing sent";
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  // Goes through the interface to pick the form with a result. On a stopped probe it answers false
  // and leaves the 77 alone, while the blocking form above had to return a code.
  EXPECT_FALSE(static_cast<AbstractProbe&>(probe).SetLevel(5, &untouched));
  EXPECT_EQ(untouched.Status, 77);
  ASSERT_TRUE(probe.StartUp());
  EXPECT_EQ(probe.deviceDescription(), "Probe");
  EXPECT_EQ(probe.SetLevel(5), -5);
  // A level of 0 gives status 0, which must be passed on as it is and not be mistaken for a
  // missing answer.
  EXPECT_EQ(probe.SetLevel(0), 0);
  probe.Shutdown();
  EXPECT_EQ(probe.SetLevel(5), KEL_Timeout);
}

}  // namespace
}  // namespace modelframeworktest_cpp
