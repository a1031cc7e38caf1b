// The system model: loading a description into the hardware tree, the
// device registry, the host map, starting and stopping, and its XML form.

#include <memory>
#include <string>
#include <vector>

#include "KELHost.h"
#include "KELRPCHost.h"
#include "SystemFixture.h"
#include "osi/osiSocket.h"

namespace systemtest {
namespace systemmodeltest_cpp {
namespace {

using fakex5::FakeDeviceX5;

// Exercises KELSystem through descriptions written to the fixture's temporary directory and
// through nodes and hosts built by hand. Loaded devices are fakes that count their starts,
// shutdowns and live objects, so the tests can tell what the system did and what it freed.
// StartNode and TestHost give control over start results and host keys. Several lookups, such as
// the one by serial number and the RPC host, are static and shared by all systems, so tests check
// that they are empty again once a system is cleared or destroyed.
uint32_t ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(devctl::osi::parseDotted(text, &address)) << text;
  return address;
}

// Keeps the order of the nodes, so comparing the result checks the order as well as the contents.
std::vector<std::string> names(const std::vector<KELHardware*>& nodes) {
  std::vector<std::string> out;
  for (KELHardware* node : nodes) out.push_back(node->deviceName());
  return out;
}

// A host with an address and a device-ID hash of its own choosing.
class TestHost : public KELHost {
 public:
  // Address and hash are the two keys a host can have in the system's map. Giving both the same
  // value makes a host with a single key.
  TestHost(const char* name, uint32_t address, uint32_t hash, KELSystem* system = nullptr)
      : KELHost(name, KEL_RPCHost, system), m_address(address), m_hash(hash) {}
  // Shutdown runs here because virtual calls made during a base class destructor no longer reach
  // the overrides of this class.
  ~TestHost() override { Shutdown(); }
  unsigned int IPAddress() const override { return m_address; }
  unsigned int deviceIDHash() const override { return m_hash; }
  void toXML(XMLNode* node, int) const override {
    node->addChild("host").addAttribute("name", deviceName());
  }
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage*) override { return false; }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }

 private:
  uint32_t m_address;
  uint32_t m_hash;
};

// A top-level node whose start-up succeeds or fails as told.
class StartNode : public TreeNode {
 public:
  // The node has no sub-device slots, so it stands alone at the top level.
  StartNode(const char* name, bool startResult) : TreeNode(name, 0), m_startResult(startResult) {}
  // Called here, Shutdown still resolves to the override below and counts once more; read the
  // counters while the node is alive.
  ~StartNode() override { Shutdown(); }
  bool StartUp() override {
    // Counted before the result is returned, so a failing start counts too.
    ++starts;
    return m_startResult;
  }
  bool Shutdown() override {
    ++shutdowns;
    // The count is added around the base class's work; without this call the node would not be
    // shut down at all.
    return KELHardware::Shutdown();
  }
  int starts = 0;
  int shutdowns = 0;

 private:
  bool m_startResult;
};

// Two of the three hosts have an address, and only those end up in the system. The controllers are
// two networked devices with serial numbers 1001 and 1002 and one K6 without a serial number.
const char* const kMixedSystem =
    "<system type=\"vantor\">\n"
    "  <hosts>\n"
    "    <host ip=\"127.0.0.1\" name=\"here\" localhost=\"true\"/>\n"
    "    <host name=\"noaddress\"/>\n"
    "    <host ip=\"127.0.0.2\" name=\"there\" timeout=\"0\"/>\n"
    "  </hosts>\n"
    "  <loopcontrollers>\n"
    "    <loopcontroller type=\"K93\" name=\"k93a\" ip=\"127.0.0.5\" serial=\"1001\"/>\n"
    "    <loopcontroller type=\"K6\" name=\"boot\"/>\n"
    "    <loopcontroller type=\"Q85\" name=\"q85a\" serial=\"1002\"/>\n"
    "  </loopcontrollers>\n"
    "</system>\n";

using SystemModelTest = SystemFixture;

TEST_F(SystemModelTest, LoadBuildsTopLevelNodesByTypeHostsAndTheRegistry) {
  const std::string path = write(kMixedSystem);
  {
    KELSystem system;
    ASSERT_TRUE(system.LoadSystem(path.c_str()));
    EXPECT_EQ(system.GetXMLConfigurationPath(), path);
    EXPECT_EQ(names(system.GetLoops()), (std::vector<std::string>{"k93a", "boot", "q85a"}));
    // None of these controllers has children, so the list of all hardware equals the top level.
    EXPECT_EQ(names(system.GetAllHardware()), names(system.GetLoops()));
    for (KELHardware* node : system.GetAllHardware()) {
      EXPECT_EQ(node->creationSource(), KELHardware::CreatedBySystem) << node->deviceName();
      EXPECT_EQ(node->kelSystem(), &system) << node->deviceName();
    }
    EXPECT_EQ(system.GetLoops()[0]->deviceType(), KEL_K93);
    EXPECT_EQ(system.GetLoops()[1]->deviceType(), KEL_K6);
    EXPECT_EQ(system.GetLoops()[2]->deviceType(), KEL_Q85);

    // Devices are found by serial number through a static call, without naming the system. 1003 is
    // in no description and gives null.
    EXPECT_EQ(KELSystem::GetHardware(1001u), system.GetLoops()[0]);
    EXPECT_EQ(KELSystem::GetHardware(1002u), system.GetLoops()[2]);
    EXPECT_EQ(KELSystem::GetHardware(1003u), nullptr);
    EXPECT_EQ(system.GetLoopController(ip("127.0.0.5")), system.GetLoops()[0]);
    EXPECT_EQ(system.GetLoopController(ip("127.0.0.6")), nullptr);
    EXPECT_EQ(system.GetHardware("boot"), system.GetLoops()[1]);
    EXPECT_EQ(system.GetHardware("absent"), nullptr);

    KELHost* here = system.hostByIPAddress(ip("127.0.0.1"));
    ASSERT_NE(here, nullptr);
    EXPECT_STREQ(here->deviceName(), "here");
    EXPECT_EQ(here->kelSystem(), &system);
    EXPECT_EQ(here->creationSource(), KELHardware::CreatedBySystem);
    // The host marked localhost in the description becomes the process-wide RPC host.
    EXPECT_EQ(KELSystem::RPCHost(), here);
    ASSERT_NE(system.hostByIPAddress(ip("127.0.0.2")), nullptr);
    EXPECT_EQ(system.anyHost(), here);  // the smallest key

    // A system is loaded once, or again after ClearSystem.
    EXPECT_FALSE(system.LoadSystem(path.c_str()));
    // Only the K93 and the Q85 are counted, as the K6 is not a FakeDeviceX5. Still two after the
    // refused load means that it made no further devices.
    EXPECT_EQ(FakeDeviceX5::live().load(), 2);
  }
  // The end of the block destroyed the system, which must free its devices and clear the static
  // lookups.
  EXPECT_EQ(FakeDeviceX5::live().load(), 0);
  EXPECT_EQ(KELSystem::GetHardware(1001u), nullptr);
  EXPECT_EQ(KELSystem::RPCHost(), nullptr);
}

TEST_F(SystemModelTest, FailedLoadsReleaseWhatTheyMadeAndReturnFalse) {
  struct FailureCase {
    const char* what;
    std::string text;
    const char* unlinked = nullptr;  // a linked model taken out for the case
  };
  const std::string hosts = "<hosts><host ip=\"127.0.0.9\" name=\"h\"/></hosts>";
  // Placed ahead of the faulty element in most cases, so the load fails with a K93 of serial 77
  // and a K6 already described. The checks below look for leftovers of exactly these.
  const std::string firstDevice =
      "<loopcontroller type=\"K93\" name=\"made\" serial=\"77\"/>"
      "<loopcontroller type=\"K6\" name=\"boot\"/>";
  const FailureCase cases[] = {
      {"no loopcontrollers", "<system>" + hosts + "</system>"},
      {"an element without type", "<system>" + hosts + "<loopcontrollers>" + firstDevice +
                                      "<loopcontroller name=\"x\"/></loopcontrollers></system>"},
      {"K22_GC makes no controller",
       "<system>" + hosts + "<loopcontrollers>" + firstDevice +
           "<loopcontroller type=\"K22_GC\" name=\"gc\" ip=\"127.0.0.1\" port=\"7\"/>"
           "</loopcontrollers></system>"},
      {"k6 is not K6 and no networked model",
       "<system>" + hosts + "<loopcontrollers>" + firstDevice +
           "<loopcontroller type=\"k6\" name=\"lower\"/></loopcontrollers></system>"},
      {"a networked model without a name",
       "<system>" + hosts + "<loopcontrollers>" + firstDevice +
           "<loopcontroller type=\"Q51\"/></loopcontrollers></system>"},
      {"a model that is not linked in",
       "<system>" + hosts + "<loopcontrollers>" + firstDevice +
           "<loopcontroller type=\"R36\" name=\"r\"/></loopcontrollers></system>",
       "R36"},
      {"not XML", "<system><loopcontrollers>"},
      {"no system element", "<other><loopcontrollers/></other>"},
  };
  // Saved under its own name, because each case overwrites system.xml.
  const std::string good = write(
      "<system><loopcontrollers><loopcontroller type=\"K93\" name=\"ok\" serial=\"5\"/>"
      "</loopcontrollers></system>",
      "good.xml");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The model is copied before it is unregistered, since it can't be looked up afterwards. The
    // flag is true only if both steps worked, so nothing is registered that was not taken out.
    KELDeviceX5Model linked{};
    const bool taken = c.unlinked && KELDeviceX5::GetModel(c.unlinked, &linked) &&
                       KELDeviceX5::UnregisterModel(c.unlinked);
    // A new system for each case: the good device loaded at the end of a round is freed before the
    // next round counts live devices.
    KELSystem system;
    EXPECT_FALSE(system.LoadSystem(write(c.text).c_str()));
    // Put back right after the load, ahead of the checks, so later cases and tests find the model
    // again whatever the checks say.
    if (taken) KELDeviceX5::RegisterModel(linked);
    EXPECT_TRUE(system.GetLoops().empty());
    EXPECT_TRUE(system.GetAllHardware().empty());
    EXPECT_EQ(FakeDeviceX5::live().load(), 0);
    EXPECT_EQ(KELSystem::GetHardware(77u), nullptr);
    EXPECT_EQ(system.anyHost(), nullptr);
    EXPECT_EQ(system.GetXMLConfigurationPath(), "");
    // Nothing of the failed load is in the way of the next one.
    EXPECT_TRUE(system.LoadSystem(good.c_str()));
    EXPECT_EQ(names(system.GetLoops()), std::vector<std::string>{"ok"});
  }
  KELSystem system;
  EXPECT_FALSE(system.LoadSystem((m_dir / "missing.xml").c_str()));
}

TEST_F(SystemModelTest, MissingOrBrokenHostsDoNotFailLoading) {
  KELSystem system;
  // The first host lacks an address and the second a name. Each is left out, and the load goes on
  // with an empty map.
  ASSERT_TRUE(system.LoadSystem(write("<system><hosts><host name=\"a\"/><host ip=\"1.2.3.4\"/>"
                                      "</hosts><loopcontrollers/></system>")
                                    .c_str()));
  EXPECT_EQ(system.anyHost(), nullptr);
  EXPECT_TRUE(system.GetLoops().empty());
  KELSystem other;
  EXPECT_TRUE(other.LoadSystem(write("<system><loopcontrollers/></system>", "b.xml").c_str()));
}

TEST_F(SystemModelTest, TreeIsRegisteredTwoLevelsBelowTheTopAndClearedByTheSystem) {
  {
    KELSystem system;
    // The tree is top over loop1 and loop2, with b1 and b2 under loop1, b3 under loop2 and deep
    // under b2. That puts deep three levels below the top.
    auto* top = new TreeNode("top", 3);
    TreeNode* loop1 = top->child("loop1", 2);
    loop1->child("b1");
    // Slots fill in order, so b1 sits in slot 0 of loop1 and b2 in slot 1.
    TreeNode* b2 = loop1->child("b2", 1);
    TreeNode* deep = b2->child("deep");
    TreeNode* loop2 = top->child("loop2", 1);
    loop2->child("b3");
    system.AddLoop(top);

    EXPECT_EQ(names(system.GetLoops()), std::vector<std::string>{"top"});
    // The list is depth first and stops two levels below the top, so deep is missing from it.
    EXPECT_EQ(names(system.GetAllHardware()),
              (std::vector<std::string>{"top", "loop1", "b1", "b2", "loop2", "b3"}));
    for (KELHardware* node : system.GetAllHardware())
      EXPECT_EQ(node->creationSource(), KELHardware::CreatedBySystem) << node->deviceName();
    // An unregistered node keeps the mark it was created with.
    EXPECT_EQ(deep->creationSource(), KELHardware::CreatedByCreator);

    // The mark must be on loop2 and on no other registered node.
    system.SetThisDevice(loop2);
    for (KELHardware* node : system.GetAllHardware())
      EXPECT_EQ(node->isThisDevice(), node == loop2) << node->deviceName();

    system.ClearSystem();
    // All seven nodes are gone, including deep: it is not registered but is freed along with its
    // parent.
    EXPECT_EQ(TreeNode::live().load(), 0);
    EXPECT_TRUE(system.GetAllHardware().empty());
    EXPECT_TRUE(system.GetLoops().empty());

    // A cleared system loads again; clearing forgets the registered devices.
    ASSERT_TRUE(system.LoadSystem(write(kMixedSystem).c_str()));
    EXPECT_NE(KELSystem::GetHardware(1001u), nullptr);
    system.ClearSystem();
    EXPECT_EQ(KELSystem::GetHardware(1001u), nullptr);
    EXPECT_EQ(FakeDeviceX5::live().load(), 0);
  }
  EXPECT_EQ(TreeNode::live().load(), 0);
}

TEST_F(SystemModelTest, ARemoteNetworkedDeviceNeedsALocalHost) {
  KELSystem system;
  ASSERT_TRUE(system.LoadSystem(
      write("<system><loopcontrollers><loopcontroller type=\"K93\" name=\"remote\" serial=\"9\"/>"
            "</loopcontrollers></system>")
          .c_str()));
  // The concrete type is needed to read the fake's counters.
  auto* device = static_cast<FakeDeviceX5*>(system.GetLoops()[0]);
  EXPECT_FALSE(system.StartSystem());
  EXPECT_FALSE(system.GetStarted());
  EXPECT_EQ(device->starts.load(), 1);
  // Only a lower bound is checked, so more than one shutdown is accepted.
  EXPECT_GE(device->shutdowns.load(), 1);
  EXPECT_FALSE(device->isRunning());
}

TEST_F(SystemModelTest, StartAndStopWalkTheEnabledTopLevelNodes) {
  KELSystem system;
  auto* a = new StartNode("a", true);
  auto* off = new StartNode("off", true);
  auto* b = new StartNode("b", true);
  // Disabled before it is added, so the system sees it as disabled from the outset.
  off->setEnabled(false);
  for (KELHardware* node :
       {static_cast<KELHardware*>(a), static_cast<KELHardware*>(off), static_cast<KELHardware*>(b)})
    system.AddLoop(node);

  ASSERT_TRUE(system.StartSystem());
  EXPECT_TRUE(system.GetStarted());
  EXPECT_FALSE(system.StartSystem());  // already running: left as it is
  EXPECT_TRUE(system.GetStarted());
  // Still one start and no shutdown: the refused second call neither restarted nor stopped the
  // running nodes.
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(b->starts, 1);
  EXPECT_EQ(a->shutdowns, 0);

  EXPECT_TRUE(system.StopSystem());
  EXPECT_FALSE(system.GetStarted());
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  // A disabled node is passed over both ways, by the start and by the stop.
  EXPECT_EQ(off->starts, 0);
  EXPECT_EQ(off->shutdowns, 0);
  EXPECT_TRUE(system.StopSystem());  // not started: the nodes are left alone
  EXPECT_EQ(a->shutdowns, 1);

  ASSERT_TRUE(system.StartSystem());  // stopped systems start again
  EXPECT_EQ(a->starts, 2);
}

TEST_F(SystemModelTest, AFailingStartStartsEveryNodeThenShutsThemAllDown) {
  KELSystem system;
  auto* a = new StartNode("a", true);
  auto* bad = new StartNode("bad", false);
  auto* c = new StartNode("c", true);
  system.AddLoop(a);
  system.AddLoop(bad);
  system.AddLoop(c);

  EXPECT_FALSE(system.StartSystem());
  EXPECT_FALSE(system.GetStarted());
  // One start for c shows that the failure of bad did not end the walk early. One shutdown for
  // each shows that bad is shut down as well, although it never started.
  for (StartNode* node : {a, bad, c}) {
    EXPECT_EQ(node->starts, 1) << node->deviceName();
    EXPECT_EQ(node->shutdowns, 1) << node->deviceName();
  }
}

TEST_F(SystemModelTest, NetworkedDeviceOfThisMachineStartsWithoutAHost) {
  KELSystem system;
  ASSERT_TRUE(system.LoadSystem(
      write("<system><loopcontrollers><loopcontroller type=\"Q85\" name=\"self\" serial=\"3\"/>"
            "</loopcontrollers></system>")
          .c_str()));
  // With the device marked as this machine's own, the start needs no local host, unlike that of
  // the remote device tested above.
  system.SetThisDevice(system.GetLoops()[0]);
  EXPECT_TRUE(system.StartSystem());
  EXPECT_TRUE(system.StopSystem());
}

TEST_F(SystemModelTest, HostMapKeysByHashAndByAddress) {
  const uint32_t x = ip("10.0.0.1");
  const uint32_t y1 = ip("10.0.0.2");
  const uint32_t y2 = ip("10.0.0.3");
  KELSystem system;
  // The address key stays with a host that sits there under its own hash.
  TestHost own("own", x, x);
  TestHost other("other", x, y1);
  system.addHost(&own);
  system.addHost(&other);
  // own holds x under both its address and its hash. other sits at address x too but only gets y1,
  // the key of its hash.
  EXPECT_EQ(system.hostByIDHash(x), &own);
  EXPECT_EQ(system.hostByIDHash(y1), &other);
  EXPECT_EQ(system.hostByIPAddress(x), &own);

  // Otherwise the later host takes the address key.
  KELSystem second;
  TestHost first("first", x, y1);
  TestHost later("later", x, y2);
  // first takes the keys x and y1. later then takes over x and adds y2, so first can be found only
  // by y1.
  second.addHost(&first);
  EXPECT_EQ(second.hostByIPAddress(x), &first);
  second.addHost(&later);
  EXPECT_EQ(second.hostByIPAddress(x), &later);
  EXPECT_EQ(second.hostByIDHash(y1), &first);
  EXPECT_EQ(second.anyHost(), &later);  // x is the smallest key

  // A host added under its own hash replaces one that held its address key.
  second.addHost(&own);
  // own unseats later at x because x is its own hash; later keeps y2.
  EXPECT_EQ(second.hostByIPAddress(x), &own);

  // Removal works by key or by host. Taking out y1 removes the last key of first, and removing
  // later must leave x alone, as that key now belongs to own.
  second.removeHost(y1);
  EXPECT_EQ(second.hostByIDHash(y1), nullptr);
  second.removeHost(&later);
  EXPECT_EQ(second.hostByIDHash(y2), nullptr);
  EXPECT_EQ(second.hostByIDHash(x), &own);
  second.removeHost(&own);
  EXPECT_EQ(second.anyHost(), nullptr);
  // These hosts are local variables built without a system, so they are taken out of the map by
  // hand before they go out of scope.
  system.removeHost(&own);
  system.removeHost(&other);
}

TEST_F(SystemModelTest, AHostItsCreatorOwnsLeavesTheMapWhenItGoes) {
  KELSystem system;
  // The host is given its system at construction, and the test keeps ownership of it.
  auto* host = new TestHost("mine", ip("10.0.0.7"), ip("10.0.0.8"), &system);
  system.addHost(host);
  EXPECT_EQ(system.hostByIPAddress(ip("10.0.0.7")), host);
  delete host;
  EXPECT_EQ(system.anyHost(), nullptr);
}

TEST_F(SystemModelTest, XmlFormWritesHostsAndTopLevelNodes) {
  KELSystem empty;
  XMLNode bare = empty.toXML(1);
  EXPECT_STREQ(bare.getName(), "system");
  EXPECT_EQ(bare.nChildNode(), 0);

  KELSystem system;
  ASSERT_TRUE(system.LoadSystem(write(kMixedSystem).c_str()));
  // Level 0 writes just the element with its namespace; hosts and controllers appear from level 1.
  XMLNode none = system.toXML(0);
  EXPECT_STREQ(none.getName(), "system");
  ASSERT_NE(none.getAttribute("xmlns"), nullptr);
  EXPECT_STREQ(none.getAttribute("xmlns"), KELSystem::kXmlNamespace);
  EXPECT_EQ(none.nChildNode(), 0);

  XMLNode full = system.toXML(1);
  EXPECT_STREQ(full.getAttribute("xmlns"), KELSystem::kXmlNamespace);
  XMLNode hosts = full.getChildNode("hosts");
  ASSERT_FALSE(hosts.isEmpty());
  // Two and not three, because the host without an address was never made.
  ASSERT_EQ(hosts.nChildNode("host"), 2);
  XMLNode here = hosts.getChildNode("host", 0);
  EXPECT_STREQ(here.getAttribute("ip"), "127.0.0.1");
  // The description gives no netmask, so this value is filled in by the library.
  EXPECT_STREQ(here.getAttribute("netmask"), "255.255.255.0");
  EXPECT_STREQ(here.getAttribute("name"), "here");
  ASSERT_NE(here.getAttribute("localhost"), nullptr);
  EXPECT_STREQ(here.getAttribute("localhost"), "true");
  // For a host that is not local the attribute is left out, not written as false.
  EXPECT_EQ(hosts.getChildNode("host", 1).getAttribute("localhost"), nullptr);
  EXPECT_EQ(full.getChildNode("loopcontrollers").nChildNode("loopcontroller"), 3);

  // Without hosts there is no "hosts" child; a host under two keys is written twice.
  KELSystem twice;
  twice.AddLoop(new TreeNode("top", 0));
  EXPECT_TRUE(twice.toXML(1).getChildNode("hosts").isEmpty());
  TestHost host("double", ip("10.0.0.1"), ip("10.0.0.2"));
  twice.addHost(&host);
  XMLNode written = twice.toXML(1).getChildNode("hosts");
  ASSERT_EQ(written.nChildNode("host"), 2);
  EXPECT_STREQ(written.getChildNode("host", 1).getAttribute("name"), "double");
  // The host lives on the stack and is destroyed before the system, so its keys must leave the map
  // first.
  twice.removeHost(&host);
}

}  // namespace
}  // namespace systemmodeltest_cpp
}  // namespace systemtest
