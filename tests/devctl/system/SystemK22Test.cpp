// A system of a K22 loop controller with loops and boards, loaded from its
// description and started and stopped against a fake K22 on 127.0.0.1.

#include <string>
#include <vector>

#include "ControllerSupport.h"
#include "K22.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"
#include "PlainBoard.h"
#include "SystemFixture.h"
#include "osi/osiSocket.h"

namespace systemtest {
namespace systemk22test_cpp {
namespace {

using ctltest::waitUntil;
using fakex5::FakeDeviceX5;

// Loads descriptions of a K22 controller into a KELSystem and checks the resulting tree, its start
// and stop, and its clean-up after failures. The fixture's controller() writes the XML with the
// port of the fake K22, so a started system talks to that fake over loopback. The tests then
// compare what the system reports with what the fake has received and sent. Results that depend on
// network traffic are polled with waitUntil.
std::vector<std::string> names(const std::vector<KELHardware*>& nodes) {
  std::vector<std::string> out;
  for (KELHardware* node : nodes) out.push_back(node->deviceName());
  return out;
}

class SystemK22Test : public SystemFixture {
 protected:
  // A K22 with two loops, one with two boards, talking to the fake.
  std::string controller(const std::string& extra = "", const std::string& ip = "127.0.0.1") {
    // The tree comes out as ctl with loopA (b3, b5) and an empty loopD. The extra text goes in
    // among the controller's attributes, so it must begin with a space. The status port is a free
    // UDP port picked per call, which keeps it from being a fixed number that may be in use.
    return "<loopcontroller type=\"K22\" name=\"ctl\" ip=\"" + ip + "\" port=\"" +
           std::to_string(m_fake.port()) + "\" timeout=\"500\" retry=\"0\" updateRate=\"1\" " +
           "updatePort=\"" + std::to_string(fakek22::FreeUdpPort()) + "\"" + extra +
           ">\n"
           "  <loops>\n"
           "    <loop number=\"1\" name=\"loopA\">\n"
           "      <boards>\n"
           "        <board type=\"Q19\" name=\"b3\" address=\"3\"/>\n"
           "        <board type=\"Q19\" name=\"b5\" address=\"5\"/>\n"
           "      </boards>\n"
           "    </loop>\n"
           "    <loop number=\"4\" name=\"loopD\"/>\n"
           "  </loops>\n"
           "</loopcontroller>\n";
  }

  // A member of the fixture, so it outlives the KELSystem local to each test body and can still
  // answer while that system stops.
  fakek22::FakeK22 m_fake;
};

TEST_F(SystemK22Test, ControllerLoopsAndBoardsMakeTheTree) {
  KELSystem system;
  ASSERT_TRUE(system.LoadSystem(
      write("<system><loopcontrollers>" + controller() + "</loopcontrollers></system>").c_str()));
  EXPECT_EQ(names(system.GetLoops()), std::vector<std::string>{"ctl"});
  // The order is depth first: the boards of loopA come before loopD.
  EXPECT_EQ(names(system.GetAllHardware()),
            (std::vector<std::string>{"ctl", "loopA", "b3", "b5", "loopD"}));
  for (KELHardware* node : system.GetAllHardware())
    EXPECT_EQ(node->creationSource(), KELHardware::CreatedBySystem) << node->deviceName();

  K22* k22 = system.GetK22("ctl");
  ASSERT_NE(k22, nullptr);
  EXPECT_EQ(k22->deviceType(), KEL_K22);
  // b3 exists but is a board, so the lookup for K22 controllers gives null and not a node of
  // another type.
  EXPECT_EQ(system.GetK22("b3"), nullptr);
  uint32_t loopback = 0;
  ASSERT_TRUE(devctl::osi::parseDotted("127.0.0.1", &loopback));
  EXPECT_EQ(system.GetLoopController(loopback), k22);
  // The arguments are loop number and board address: loop 1, address 5 is b5, although b5 is only
  // the second board listed.
  EXPECT_EQ(k22->GetBoard(1, 5), system.GetHardware("b5"));

  XMLNode written = system.toXML(1).getChildNode("loopcontrollers");
  ASSERT_EQ(written.nChildNode("loopcontroller"), 1);
  EXPECT_FALSE(written.getChildNode("loopcontroller").isEmpty());
}

TEST_F(SystemK22Test, StartAndStopReachTheController) {
  KELSystem system;
  ASSERT_TRUE(system.LoadSystem(
      write("<system><loopcontrollers>" + controller() + "</loopcontrollers></system>").c_str()));
  K22* k22 = system.GetK22("ctl");
  ASSERT_NE(k22, nullptr);
  KELHardware* board = system.GetHardware("b3");

  ASSERT_TRUE(system.StartSystem());
  EXPECT_TRUE(k22->isRunning());
  EXPECT_TRUE(board->isRunning());
  // The controller subscribes to the status datagrams and gets connected.
  ASSERT_TRUE(waitUntil([&] { return m_fake.subscribedRate() == 1 && k22->isConnected(); }));

  EXPECT_TRUE(system.StopSystem());
  EXPECT_FALSE(k22->isRunning());
  EXPECT_FALSE(board->isRunning());
  // A connected controller unsubscribes as it stops.
  EXPECT_TRUE(waitUntil([&] {
    // The unsubscription is a set-up command whose eight payload bytes are all zero. The whole
    // command list is searched because the subscription uses the same command.
    for (const fakek22::Command& c : m_fake.commands())
      if (c.command == K22::kSetupAsynchMessagesCommand && c.payload == fakek22::Bytes(8, 0))
        return true;
    return false;
  }));
}

TEST_F(SystemK22Test, AControllerNamedByHostNameTakesItsStatusBlocks) {
  // Board b3 of loop 1 is connected and without error in every block.
  m_fake.setWord(9, 1u << 3);
  KELSystem system;
  ASSERT_TRUE(system.LoadSystem(write("<system><loopcontrollers>" + controller("", "localhost") +
                                      "</loopcontrollers></system>")
                                    .c_str()));
  K22* k22 = system.GetK22("ctl");
  ASSERT_NE(k22, nullptr);
  uint32_t loopback = 0;
  ASSERT_TRUE(devctl::osi::parseDotted("127.0.0.1", &loopback));
  // The host name was resolved to an address, which is also what the lookup by address below
  // relies on.
  EXPECT_EQ(k22->IPAddress(), loopback);
  EXPECT_EQ(system.GetLoopController(loopback), k22);

  KELHardware* board = system.GetHardware("b3");
  ASSERT_TRUE(system.StartSystem());
  // Blocks keep arriving from the controller's own address and are taken.
  const uint64_t before = m_fake.datagramsSent();
  // More than three further datagrams must be sent: with 10 before, the wait ends at 14 or later.
  // The zero foreign count below then covers several blocks and not just the first.
  ASSERT_TRUE(waitUntil([&] {
    return k22->isConnected() && board->isConnected() && m_fake.datagramsSent() > before + 3;
  }));
  EXPECT_TRUE(k22->isConnected());
  EXPECT_FALSE(board->deviceError());
  EXPECT_EQ(k22->GetForeignDatagramCount(), 0u) << "every block came from the controller";
  EXPECT_TRUE(system.StopSystem());
}

TEST_F(SystemK22Test, AFailedStartShutsTheControllerDownAgain) {
  KELSystem system;
  // The remote networked device needs a host service this system lacks.
  ASSERT_TRUE(system.LoadSystem(write("<system><loopcontrollers>" + controller() +
                                      "<loopcontroller type=\"K93\" name=\"remote\" serial=\"8\"/>"
                                      "</loopcontrollers></system>")
                                    .c_str()));
  K22* k22 = system.GetK22("ctl");
  ASSERT_NE(k22, nullptr);
  // The K22 could start by itself, but one failing top-level device fails the whole start, and the
  // K22 and its boards must be stopped again.
  EXPECT_FALSE(system.StartSystem());
  EXPECT_FALSE(system.GetStarted());
  EXPECT_FALSE(k22->isRunning());
  EXPECT_FALSE(system.GetHardware("b5")->isRunning());
  auto* remote = dynamic_cast<FakeDeviceX5*>(system.GetHardware("remote"));
  ASSERT_NE(remote, nullptr);
  // A count of one shows that the remote device's own start was tried and was not skipped.
  EXPECT_EQ(remote->starts.load(), 1);
}

TEST_F(SystemK22Test, AControllerThatCannotBeMadeFailsTheLoadAndFreesTheRest) {
  KELSystem system;
  // Loop number 11 does not exist on a K22.
  const std::string bad =
      "<loopcontroller type=\"K22\" name=\"bad\" ip=\"127.0.0.1\" port=\"1\">"
      "<loops><loop number=\"11\" name=\"x\"/></loops></loopcontroller>";
  // The bad controller follows a good one, so boards b3 and b5 belong to an earlier element when
  // the load fails. The live count of zero below shows that none are left.
  EXPECT_FALSE(system.LoadSystem(
      write("<system><loopcontrollers>" + controller() + bad + "</loopcontrollers></system>")
          .c_str()));
  EXPECT_TRUE(system.GetLoops().empty());
  EXPECT_TRUE(system.GetAllHardware().empty());
  EXPECT_EQ(PlainBoard::live().load(), 0);
}

}  // namespace

// Ties the type name Q19, used by the boards in controller(), to PlainBoard, whose live() count
// the failed load test reads.
KEL_REGISTER_BOARD_MODEL(PlainBoard, "Q19", KEL_Q19, nullptr, nullptr)

}  // namespace systemk22test_cpp
}  // namespace systemtest
