// Library channels: scaling, error state, new-value notices, the process-wide
// collection and creation from XML (explicit channels and the count form).

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KELChannel.h"
#include "KELHardware.h"
#include "XMLNode.h"
#include "StubNode.h"

namespace kelchanneltest_cpp {

namespace {

// File names are appended directly, so the trailing slash is needed.
const std::string kData = std::string(OSTRO_TEST_DATA_DIR) + "/channels/";

// A node that only carries identity and flags.
class FakeNode : public StubNode {
 public:
  FakeNode(const char* name, KELDeviceTypes type) : StubNode(name, type) {}
};

// A model channel with the usual wire grammar "<analog|digital|int>_<in|out>_<n>".
template <class Base>
class TestChannel : public Base {
 public:
  using Data = KELChannel::KELChannelData;
  // Construction and destruction keep a count of living channels, which lets the tests see leaks
  // and double ownership. Each instantiation has its own counter, so board channels and device
  // channels are counted apart.
  TestChannel(const char* name, const char* wire) : Base(name, wire) { ++alive; }
  ~TestChannel() override { --alive; }

  // Splits at the first and last underscore: "analog_in_4" has them at 6 and 9, giving "analog",
  // "in" and "4". A wire with fewer than two underscores gets an empty direction and is refused.
  void ResolveDataTypeAndDirection() override {
    const std::string wire = this->GetWireName();
    const size_t first = wire.find('_');
    const size_t last = wire.rfind('_');
    const std::string type = wire.substr(0, first);
    const std::string direction =
        first == std::string::npos || last == first ? "" : wire.substr(first + 1, last - first - 1);
    const std::string number = last == std::string::npos ? "" : wire.substr(last + 1);
    // Digits are checked before std::stoi, which would accept "4x" as 4 and would throw its own
    // exception type on text without a number.
    const bool numeric =
        !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    KELChannelDataType t = type == "analog"    ? KEL_ChannelAnalog
                           : type == "digital" ? KEL_ChannelDigital
                           : type == "int"     ? KEL_ChannelInteger
                                               : KEL_ChannelNoType;
    if (t == KEL_ChannelNoType || (direction != "in" && direction != "out") || !numeric) {
      // The text lives in a static buffer because the thrown pointer must stay valid after the
      // channel is destroyed. The next refusal of the same instantiation overwrites it. Throwing
      // before the setters leaves type, direction and number untouched.
      std::snprintf(s_error, sizeof s_error, "Invalid wire assignment in TEST channel %s : %s",
                    this->GetName(), this->GetWireName());
      throw static_cast<char*>(s_error);
    }
    this->setDataType(t);
    this->setDataDirection(direction == "in" ? KEL_ChannelIn : KEL_ChannelOut);
    this->setHardwareChannelNumber(std::stoi(number));
  }

  // The error check works on a copy, so the stored raw value survives a device error and is
  // returned again once the error is gone. Reading also lowers the new-value flag.
  Data GetRawUnits() override {
    Data data = this->rawValue();
    this->CheckDeviceErrorState(&data);
    this->ClearNewValueAvailable();
    return data;
  }
  // Sends nothing. It keeps the value and counts the calls, so a test can tell a refused write
  // from one that got through.
  bool SetValue(const Data& value) override {
    lastSet = value;
    ++sets;
    return true;
  }
  // Takes the type found when the channel was bound, so binding must come first. It writes the
  // analog member whatever that type is, and doesn't raise the new-value flag.
  void setRaw(float value) {
    this->rawValue().type = this->dataType();
    this->rawValue().value.analog = value;
  }
  KELChannelDataDirection direction() const { return this->dataDirection(); }

  Data lastSet{};
  int sets = 0;
  static std::atomic<int> alive;
  static char s_error[200];
};
// Atomic because one test creates channels on a second thread.
template <class Base>
std::atomic<int> TestChannel<Base>::alive{0};
template <class Base>
char TestChannel<Base>::s_error[200];

using BoardChannel = TestChannel<KELBoardChannel>;
using DeviceChannel = TestChannel<KELChannel>;

// Test models on device types that have no channel class of their own.
const KELDeviceTypes kBoardType = KEL_W41;
const KELDeviceTypes kDeviceType = KEL_Q19;
// No factory is registered for this type, which is what the refusal in IndividualCreation relies
// on.
const KELDeviceTypes kNoChannelType = KEL_Z3;

class ChannelTest : public ::testing::Test {
 protected:
  // The factories are registered once for the whole suite. They are lambdas without captures,
  // since they must not depend on a single test's state.
  static void SetUpTestSuite() {
    KELChannel::RegisterChannelFactory(kBoardType, [](const char* n, const char* w) -> KELChannel* {
      return new BoardChannel(n, w);
    });
    KELChannel::RegisterChannelFactory(
        kDeviceType,
        [](const char* n, const char* w) -> KELChannel* { return new DeviceChannel(n, w); });
  }
  // The collection is shared by the whole process, so channels left by one test would otherwise
  // show up in the next one's counts. The test body's local nodes are already destroyed when this
  // runs.
  void TearDown() override { KELChannel::ClearKELChannelCollection(); }

  // Keeps the order of the list, so comparing names checks the order of creation too.
  static std::vector<std::string> names(const std::vector<KELChannel*>& channels) {
    std::vector<std::string> out;
    for (KELChannel* c : channels) out.emplace_back(c->GetName());
    return out;
  }
};

// Binding to the node is what resolves the wire into type, direction and number. The caller owns
// the result and it does not enter the collection. The tests declare the node first, so it
// outlives the channel.
template <class Channel>
std::unique_ptr<Channel> bound(KELHardware* node, const char* name, const char* wire) {
  auto channel = std::make_unique<Channel>(name, wire);
  channel->SetKELHardware(node);
  return channel;
}

}  // namespace

TEST_F(ChannelTest, DefaultsAndScaling) {
  FakeNode node("dev", kDeviceType);
  // Never bound to a node, so it shows the values a channel has before its wire is resolved.
  DeviceChannel fresh("fresh", "analog_in_1");
  EXPECT_EQ(fresh.dataType(), KEL_ChannelNoType) << "unresolved until bound";
  EXPECT_EQ(fresh.GetHardwareChannelNumber(), -1);
  EXPECT_EQ(fresh.GetScaleA(), 0.0f);
  EXPECT_EQ(fresh.GetScaleB(), 1.0f);
  EXPECT_EQ(fresh.GetScaleC(), 0.0f);
  EXPECT_EQ(fresh.GetUpperLimit(), FLT_MAX);
  EXPECT_EQ(fresh.GetLowerLimit(), -FLT_MAX);
  EXPECT_EQ(fresh.GetKELHardware(), nullptr);
  EXPECT_FALSE(fresh.GetDeviceHealth());
  EXPECT_FALSE(fresh.isMemoryChannel());

  auto analog = bound<DeviceChannel>(&node, "a", "analog_in_4");
  EXPECT_EQ(analog->dataType(), KEL_ChannelAnalog);
  EXPECT_EQ(analog->direction(), KEL_ChannelIn);
  EXPECT_EQ(analog->GetHardwareChannelNumber(), 4);
  analog->setRaw(3.5f);
  EXPECT_EQ(analog->GetUserUnits().value.analog, 3.5f) << "no scaling: raw value";

  // User value = raw * B + C, here 1 * 2 + 1 = 3. With log on, that result becomes the exponent:
  // 10^3 = 1000. A is deliberately not neutral, to show that it has no influence.
  analog->SetScaling(7.0f, 2.0f, 1.0f);
  analog->SetLog(true);
  analog->setRaw(1.0f);
  EXPECT_FLOAT_EQ(analog->GetUserUnits().value.analog, 1000.0f);
  analog->SetLog(false);
  EXPECT_FLOAT_EQ(analog->GetUserUnits().value.analog, 3.0f);
  EXPECT_EQ(analog->GetScaleA(), 7.0f) << "stored, used by no conversion";
  KELChannel::KELChannelData user{};
  user.type = KEL_ChannelAnalog;
  user.value.analog = 7.0f;
  // Converts in place, reversing the linear scaling: (7 - 1) / 2 = 3.
  EXPECT_TRUE(analog->GetDeviceUnits(&user));
  EXPECT_FLOAT_EQ(user.value.analog, 3.0f);
  EXPECT_FLOAT_EQ(KELChannel::GetUserUnits(1.0f, 2.0f, 1.0f, true), 1000.0f);
  EXPECT_FLOAT_EQ(KELChannel::GetDeviceUnits(7.0f, 2.0f, 1.0f), 3.0f);

  // A scaled write stores device units.
  user.value.analog = 7.0f;
  EXPECT_TRUE(analog->SetScaledValue(user));
  EXPECT_EQ(analog->sets, 1);
  EXPECT_FLOAT_EQ(analog->lastSet.value.analog, 3.0f);

  auto digital = bound<DeviceChannel>(&node, "d", "digital_out_2");
  KELChannel::KELChannelData bit{};
  bit.type = KEL_ChannelDigital;
  bit.value.digital = true;
  // The scaling is far from neutral, so a digital value that was converted by mistake would not go
  // unnoticed. Both conversions return false and leave the bit as it was.
  digital->SetScaling(0.0f, 5.0f, 5.0f);
  EXPECT_FALSE(digital->GetUserUnits(&bit));
  EXPECT_FALSE(digital->GetDeviceUnits(&bit));
  EXPECT_TRUE(bit.value.digital);
  EXPECT_FALSE(digital->SetScaledValue(bit)) << "only analog channels scale";
  EXPECT_EQ(digital->sets, 0);
}

TEST_F(ChannelTest, DeviceErrorAndHealth) {
  FakeNode node("dev", kBoardType);
  auto channel = bound<BoardChannel>(&node, "a", "analog_in_1");
  channel->setRaw(2.0f);
  // Health follows the connection: a raw value alone doesn't make the device healthy.
  EXPECT_FALSE(channel->GetDeviceHealth());
  node.setConnected(true);
  EXPECT_TRUE(channel->GetDeviceHealth());

  EXPECT_FALSE(channel->GetNewValueAvailable());
  node.setDeviceError(true);
  // SetNewValueAvailable() was not called here; the error state of the node is enough to report
  // news.
  EXPECT_TRUE(channel->GetNewValueAvailable()) << "a board in error always has news";
  const KELChannel::KELChannelData data = channel->GetUserUnits();
  EXPECT_EQ(data.type, KEL_ChannelString);
  EXPECT_STREQ(data.value.text, "<ERROR>");
  // Scaling must not treat the error text's pointer as a number.
  channel->SetScaling(0.0f, 3.0f, 1.5f);
  // The value is a union, so multiplying it as a float would corrupt the pointer to the text. Both
  // directions are checked with a scaling that would do so.
  EXPECT_STREQ(channel->GetUserUnits().value.text, "<ERROR>");
  EXPECT_STREQ(channel->GetDeviceUnits().value.text, "<ERROR>");
  // Back to neutral scaling, so that the last check sees the plain raw value of 2 again.
  channel->SetScaling(0.0f, 1.0f, 0.0f);
  node.setDeviceError(false);
  EXPECT_EQ(channel->GetUserUnits().value.analog, 2.0f);
}

TEST_F(ChannelTest, NewValueFlagAndCounter) {
  FakeNode node("dev", kBoardType);
  auto channel = bound<BoardChannel>(&node, "a", "analog_in_1");
  channel->SetNewValueAvailable();
  channel->SetNewValueAvailable();
  EXPECT_TRUE(channel->GetNewValueAvailable());
  channel->GetRawUnits();  // reading lowers the flag, the counter stays
  EXPECT_FALSE(channel->GetNewValueAvailable());
  EXPECT_EQ(channel->GetNewValueCount(false), 2);
  // Passing true returns the count and sets it back to 0, while false just looks. That is why the
  // next line finds 0, and why the thread below starts counting from 0.
  EXPECT_EQ(channel->GetNewValueCount(true), 2);
  EXPECT_EQ(channel->GetNewValueCount(false), 0);

  // Raised on one thread, read on another.
  std::thread raiser([&] {
    for (int i = 0; i < 1000; ++i) channel->SetNewValueAvailable();
  });
  // The loop ends only when all 1000 raises have been counted; a lost increment would keep it
  // spinning.
  int seen = 0;
  while (seen < 1000) seen = channel->GetNewValueCount(false);
  raiser.join();
  EXPECT_EQ(channel->GetNewValueCount(true), 1000);
}

TEST_F(ChannelTest, CreatesChannelsFromBoardDescription) {
  FakeNode board("y8a", kBoardType);
  XMLNode element = XMLNode::parseFile((kData + "board.xml").c_str(), "board");
  ASSERT_FALSE(element.isEmpty());
  KELChannel::CreateChannelFromXml(&board, element);

  const auto channels = board.GetChannels();
  // The list follows the description: three explicit channels, then the generated groups.
  // Generated names count from 1, while their wire numbers count on from the group's starting
  // wire, so ch1 sits on analog_in_3 and ch4 on analog_in_6.
  EXPECT_EQ(names(channels), (std::vector<std::string>{"current", "plain", "interlock", "ch1",
                                                       "ch2", "ch3", "ch4", "pos1", "pos2"}));
  // Stops here on a wrong count, as the loop and the fixed indexes below would run past the end of
  // an array.
  ASSERT_EQ(channels.size(), 9u);
  const char* wires[] = {"analog_in_1", "analog_in_2", "digital_out_1",
                         "analog_in_3", "analog_in_4", "analog_in_5",
                         "analog_in_6", "int_out_7",   "int_out_8"};
  for (size_t i = 0; i < channels.size(); ++i) {
    EXPECT_STREQ(channels[i]->GetWireName(), wires[i]);
    EXPECT_EQ(channels[i]->GetKELHardware(), &board);
  }
  KELChannel* current = channels[0];
  EXPECT_EQ(current->GetScaleB(), 2.0f);
  EXPECT_EQ(current->GetScaleC(), 1.0f);
  EXPECT_TRUE(current->GetLog()) << "log is set whatever its value";
  EXPECT_EQ(current->GetUpperLimit(), 50.0f);
  EXPECT_EQ(current->GetLowerLimit(), -5.0f);
  EXPECT_EQ(channels[1]->GetScaleB(), 1.0f);
  EXPECT_FALSE(channels[1]->GetLog());
  EXPECT_EQ(channels[2]->dataType(), KEL_ChannelDigital);
  EXPECT_EQ(channels[7]->dataType(), KEL_ChannelInteger);
  EXPECT_EQ(channels[7]->GetScaleB(), 1.0f) << "generated channels carry only name and wire";
  EXPECT_EQ(channels[5]->GetHardwareChannelNumber(), 5);

  // The generated elements stay in the description; each channel keeps a copy.
  XMLNode group = element.getChildNode("channels", 1);
  // The node handle passed to CreateChannelFromXml shares its tree with this one, so elements
  // added during creation can be seen here.
  ASSERT_EQ(group.nChildNode("channel"), 4);
  EXPECT_STREQ(group.getChildNode("channel", 3).getAttribute("name"), "ch4");
  EXPECT_STREQ(group.getChildNode("channel", 3).getAttribute("wire"), "analog_in_6");
  XMLNode copy = channels[4]->GetXMLRepresentation();
  EXPECT_STREQ(copy.getAttribute("name"), "ch2");
  // The new value comes first and the attribute name second. This renames the copy, and the
  // description must still say ch2.
  copy.updateAttribute("changed", "name");
  EXPECT_STREQ(group.getChildNode("channel", 1).getAttribute("name"), "ch2") << "a deep copy";
}

TEST_F(ChannelTest, RereadingReplacesOnlyThatNodesChannels) {
  FakeNode first("first", kBoardType);
  FakeNode second("second", kDeviceType);
  // Builds a description with one analog input and one analog output under the given names, so
  // that each reading can be recognised by them.
  auto describe = [](const char* a, const char* b) {
    return XMLNode::parseString((std::string("<board><channels><channel name='") + a +
                                 "' wire='analog_in_1'/><channel name='" + b +
                                 "' wire='analog_out_2'/></channels></board>")
                                    .c_str());
  };
  KELChannel::CreateChannelFromXml(&first, describe("a1", "a2"));
  KELChannel::CreateChannelFromXml(&second, describe("b1", "b2"));
  // Reading the first node again drops a1 and a2 and appends c1 and c2. That puts them behind b1
  // and b2, which keep their place.
  KELChannel::CreateChannelFromXml(&first, describe("c1", "c2"));
  EXPECT_EQ(names(KELChannel::GetKELChannelCollection()),
            (std::vector<std::string>{"b1", "b2", "c1", "c2"}));
  EXPECT_EQ(names(first.GetChannels()), (std::vector<std::string>{"c1", "c2"}));
  // Two living channels per node. A total of 6 would mean that the replaced ones were removed from
  // the list without being destroyed.
  EXPECT_EQ(BoardChannel::alive.load() + DeviceChannel::alive.load(), 4);

  KELChannel::ClearKELChannelCollection(&second);
  EXPECT_EQ(names(KELChannel::GetKELChannelCollection()), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(DeviceChannel::alive.load(), 0);
}

TEST_F(ChannelTest, DestroyingANodeRemovesItsChannels) {
  FakeNode keeper("keeper", kBoardType);
  KELChannel::CreateChannelFromXml(
      &keeper, XMLNode::parseString("<b><channels count='2' name='k' wire='analog_in_1'/></b>"));
  {
    FakeNode node("gone", kBoardType);
    KELChannel::CreateChannelFromXml(
        &node, XMLNode::parseString("<b><channels count='3' name='g' wire='analog_in_1'/></b>"));
    // Two channels of the keeper and three of the inner node. The end of the block destroys the
    // inner node, and its three must leave the collection with it.
    EXPECT_EQ(KELChannel::GetKELChannelCollection().size(), 5u);
  }
  EXPECT_EQ(names(KELChannel::GetKELChannelCollection()), (std::vector<std::string>{"k1", "k2"}));
  KELChannel::ClearKELChannelCollection();
  EXPECT_TRUE(KELChannel::GetKELChannelCollection().empty());
  EXPECT_EQ(BoardChannel::alive.load(), 0);
}

TEST_F(ChannelTest, CountFormRules) {
  XMLNode cases = XMLNode::parseFile((kData + "count-rules.xml").c_str(), "cases");
  // Guards against a missing or empty file, with which the loop would pass without checking
  // anything.
  ASSERT_GT(cases.nChildNode("case"), 0);
  for (int i = 0; i < cases.nChildNode("case"); ++i) {
    XMLNode c = cases.getChildNode("case", i);
    FakeNode node(c.getAttribute("id"), kBoardType);
    KELChannel::CreateChannelFromXml(&node, c);
    // Each case states in its "made" attribute how many channels it must produce, so new rules can
    // be added in the data file alone.
    EXPECT_EQ(node.GetChannels().size(), std::stoul(c.getAttribute("made")))
        << c.getAttribute("id");
    KELChannel::ClearKELChannelCollection();
  }
}

TEST_F(ChannelTest, RefusedWireThrowsAndKeepsEarlierChannels) {
  FakeNode node("dev", kBoardType);
  XMLNode element = XMLNode::parseString(
      "<b><channels><channel name='ok' wire='analog_in_1'/>"
      "<channel name='bad' wire='analog_sideways_1'/>"
      "<channel name='later' wire='analog_in_2'/></channels></b>");
  const int before = BoardChannel::alive.load();
  // The model throws a plain char*, not a standard exception, so the handler has to name that
  // type.
  try {
    KELChannel::CreateChannelFromXml(&node, element);
    ADD_FAILURE() << "the model's refusal should reach the caller";
  } catch (char* text) {
    EXPECT_STREQ(text, "Invalid wire assignment in TEST channel bad : analog_sideways_1");
  }
  // Creation stops at the refusal: "ok" stays in place and "later" is never reached.
  EXPECT_EQ(names(node.GetChannels()), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(BoardChannel::alive.load(), before + 1) << "the refused channel is not kept";
}

TEST_F(ChannelTest, IndividualCreation) {
  FakeNode node("dev", kDeviceType);
  FakeNode other("other", kNoChannelType);
  XMLNode element = XMLNode::parseString("<channel name='x' wire='analog_in_1' scaleC='2.5'/>");
  // Three reasons for a null result: no node, a device type without a factory, and an element
  // without a name.
  EXPECT_EQ(KELChannel::CreateIndividualChannelFromXml(nullptr, element), nullptr);
  EXPECT_EQ(KELChannel::CreateIndividualChannelFromXml(&other, element), nullptr);
  EXPECT_EQ(KELChannel::CreateIndividualChannelFromXml(
                &node, XMLNode::parseString("<channel wire='analog_in_1'/>")),
            nullptr);
  // The caller owns the returned channel, hence the unique_ptr.
  std::unique_ptr<KELChannel> channel(KELChannel::CreateIndividualChannelFromXml(&node, element));
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->GetScaleC(), 2.5f);
  EXPECT_TRUE(KELChannel::GetKELChannelCollection().empty()) << "not added by itself";

  const std::string longName(150, 'n');
  DeviceChannel truncated(longName.c_str(), "analog_in_1");
  // Longer names are cut to leave room for the terminator. The 150 characters prove this as long
  // as MAX_NAME_LEN is no more than 151.
  EXPECT_EQ(std::strlen(truncated.GetName()), KELChannel::MAX_NAME_LEN - 1);
}

TEST_F(ChannelTest, CollectionReadableWhileChannelsAreAdded) {
  // The nodes are made before the writer starts and live to the end of the test. Since a dying
  // node takes its channels with it, this keeps the pointers in each snapshot valid.
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (int i = 0; i < 8; ++i)
    nodes.push_back(std::make_unique<FakeNode>(("n" + std::to_string(i)).c_str(), kBoardType));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (auto& node : nodes)
      KELChannel::CreateChannelFromXml(
          node.get(),
          XMLNode::parseString("<b><channels count='50' name='c' wire='analog_in_1'/></b>"));
    done = true;
  });
  size_t last = 0;
  while (!done) {
    const auto snapshot = KELChannel::GetKELChannelCollection();
    // Channels are only added while the writer runs, so a snapshot smaller than the one before
    // would mean a torn or lost update.
    EXPECT_GE(snapshot.size(), last);
    last = snapshot.size();
    for (KELChannel* c : snapshot) EXPECT_EQ(c->GetName()[0], 'c');
  }
  writer.join();
  // 8 nodes with 50 channels each.
  EXPECT_EQ(KELChannel::GetKELChannelCollection().size(), 400u);
}

}  // namespace kelchanneltest_cpp
