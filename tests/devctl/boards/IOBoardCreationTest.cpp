// The four I/O boards made from "board" elements of a system description:
// the model and its channel class by type, the channels of the element,
// and the "type" written back.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "BoardFixture.h"
#include "KELChannel.h"
#include "L3.h"
#include "L6.h"
#include "Y2.h"
#include "Y8.h"

namespace ioboardcreationtest_cpp {

// Builds each model from XML text, adds it to the loop, checks its type, address and channels, and
// connects it. All four boards stay on the one loop until the end, where they are shut down
// together.
TEST(IOBoardCreation, EachModelFromItsBoardElementWithItsChannels) {
  boardtest::BoardRig rig(2);
  struct Case {
    const char* type;
    KELDeviceTypes deviceType;
    const char* wires[3];
    // Tells by dynamic_cast whether a channel is of the model's own class, which the channel count
    // alone would not show.
    std::function<bool(KELChannel*)> isModelChannel;
  } cases[] = {
      {"Y2",
       KEL_Y2,
       {"analog_out_2", "digital_in_4", "int_out_1"},
       [](KELChannel* c) { return dynamic_cast<Y2Channel*>(c) != nullptr; }},
      {"Y8",
       KEL_Y8,
       {"analog_out_8", "digital_out_8", "analog_in_1"},
       [](KELChannel* c) { return dynamic_cast<Y8Channel*>(c) != nullptr; }},
      {"L3",
       KEL_L3,
       {"analog_in_1", "analog_in_2", "analog_out_1"},
       [](KELChannel* c) { return dynamic_cast<L3Channel*>(c) != nullptr; }},
      {"L6",
       KEL_L6,
       {"analog_in_6", "analog_out_2", "digital_in_8"},
       [](KELChannel* c) { return dynamic_cast<L6Channel*>(c) != nullptr; }},
  };
  // Goes up by one for each board, because they share the loop: Y2 gets 1 and L6 gets 4. The
  // refused board below names 9, clear of them all.
  unsigned char address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string xml = std::string("<board type='") + c.type + "' name='b" + c.type + "' address='" +
                      std::to_string(address) + "'><channels>";
    for (int i = 0; i < 3; ++i)
      xml += "<channel name='" + std::string(c.type) + std::to_string(i) + "' wire='" + c.wires[i] +
             "'/>";
    xml += "</channels></board>";
    XMLNode element = XMLNode::parseString(xml.c_str(), "board");
    auto* board = dynamic_cast<KELBoard*>(KELBoard::CreateBoardFromXML(element, rig.loop));
    ASSERT_NE(board, nullptr);
    rig.loop->AddSubDevice(board, address);
    EXPECT_EQ(board->deviceType(), c.deviceType);
    EXPECT_EQ(board->address(), address);
    const auto channels = KELChannel::GetKELChannelCollection(board);
    ASSERT_EQ(channels.size(), 3u);
    for (KELChannel* channel : channels) EXPECT_TRUE(c.isModelChannel(channel));
    XMLNode written = XMLNode::createXMLTopNode("board");
    board->toXML(&written, 0);
    EXPECT_STREQ(written.getAttribute("type"), c.type);
    ASSERT_TRUE(board->StartUp());
    // StartUp returning true does not yet mean connected, so the state is polled for.
    ASSERT_TRUE(boardtest::PollFor([&] { return board->isConnected(); }));
    ++address;
  }
  // A wire the model refuses ends the board's creation with the model's text.
  XMLNode refused = XMLNode::parseString(
      "<board type='L6' name='bad' address='9'><channels>"
      "<channel name='x' wire='analog_out_3'/></channels></board>",
      "board");
  try {
    // Creation is expected to throw, so the delete runs only if the wire is accepted, and then
    // frees the board before the failure is recorded. The L6 case above takes analog_out_2, so it
    // is the 3 that is refused.
    delete KELBoard::CreateBoardFromXML(refused, rig.loop);
    ADD_FAILURE() << "accepted";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Invalid wire assignment in L6 channel x : analog_out_3");
  }
  // Each board is shut down before its channels are cleared, so no running board is left with
  // channels that are gone.
  for (KELHardware* node : rig.loop->GetPresentSubDevices()) {
    // The unchecked cast relies on this test having added nothing but boards to the loop.
    static_cast<KELBoard*>(node)->Shutdown();
    KELChannel::ClearKELChannelCollection(node);
  }
}

}  // namespace ioboardcreationtest_cpp
