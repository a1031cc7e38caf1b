// The device manager's own rules: which devices it supervises and how, the
// reduction of a system description to one device, and the operations
// offered to outside modules.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KELSystem.h"
#include "StubNode.h"
#include "WireSupport.h"
#include "XMLNode.h"
#include "wires/keldevicemanager.h"

namespace managertest_cpp {

namespace {

using namespace wiretest;

// Checks three device manager rules with stub nodes and parsed descriptions; no system is started
// and no cycle is run. The class makes two inherited members callable from the tests. One test
// sorts device types by the manager's static predicates, another strips an XML description down to
// one named controller, and the last registers wires and counts their configure calls. Each test
// builds its own system and nodes, so no state passes between them.
class testmanager : public keldevicemanager {
 public:
  using keldevicemanager::hasSlaves;
  using keldevicemanager::keldevicemanager;
  using keldevicemanager::stripXMLLoopControllers;
};

// The same type can fall in different classes: KEL_K93 and KEL_R36 are X5 devices at the top of
// the tree, but under a parent they are neither X4 nor X5, though still supported.
TEST(Manager, DeviceClassesFollowTypeAndPlaceInTheTree) {
  struct ClassCase {
    KELDeviceTypes type;
    bool underParent;
    bool x4, x5, supported;
  };
  const ClassCase cases[] = {
      {KEL_K22, false, true, false, true},  {KEL_K93, false, false, true, true},
      {KEL_K93, true, false, false, true},  {KEL_K71, false, false, true, true},
      {KEL_R88X, false, false, true, true}, {KEL_Q51, false, false, true, true},
      {KEL_J84, false, false, true, true},  {KEL_R36, false, false, true, true},
      {KEL_R36, true, false, false, true},  {KEL_Q85, false, false, false, false},
      {KEL_Q19, true, false, false, true},  {KEL_Q13, true, false, false, true},
      {KEL_Y8, true, false, false, true},   {KEL_Q77, true, false, false, true},
      {KEL_R14, true, false, false, true},  {KEL_Y2, true, false, false, true},
      {KEL_Q24, true, false, false, true},  {KEL_W5, true, false, false, true},
      {KEL_P66, true, false, false, true},  {KEL_L3, true, false, false, true},
      {KEL_QD9, true, false, false, true},  {KEL_L6, true, false, false, true},
      {KEL_N7, true, false, false, false},  {KEL_K6, false, false, false, false},
      {KEL_R88, true, false, false, false},
  };
  // The parent outlives every node built in the loop. Its type is unknown, so a row's result turns
  // on there being a parent, not on what kind it is.
  StubNode parent("loop", KEL_DeviceUnknown);
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.underParent ? " under a parent" : ""));
    StubNode node("n", c.type, c.underParent ? &parent : nullptr);
    EXPECT_EQ(keldevicemanager::isX4Device(&node), c.x4);
    EXPECT_EQ(keldevicemanager::isX5Device(&node), c.x5);
    EXPECT_EQ(keldevicemanager::isSupportedDevice(&node), c.supported);
  }
  // Both predicates must accept a null node and answer false.
  EXPECT_FALSE(keldevicemanager::isX4Device(nullptr));
  EXPECT_FALSE(keldevicemanager::isX5Device(nullptr));
}

TEST(Manager, TheDescriptionIsReducedToOneDeviceInPlace) {
  struct StripCase {
    const char* what;
    const char* description;
    const char* kept;  // names of the controllers left, "-" for one without a name
    // The expected hasSlaves() answer for "dev". A nameless controller's loops count even when
    // "dev" is absent, while those of a controller with another name do not.
    bool slaves;
  };
  const StripCase cases[] = {
      {"others go, nameless stay",
       "<system><loopcontrollers><loopcontroller name='a'/><loopcontroller/>"
       "<loopcontroller name='dev'/><loopcontroller name='b'><loops/></loopcontroller>"
       "</loopcontrollers></system>",
       "- dev", false},
      {"its own loops",
       "<system><loopcontrollers><loopcontroller name='a'><loops/></loopcontroller>"
       "<loopcontroller name='dev'><loops><loop/></loops></loopcontroller>"
       "</loopcontrollers></system>",
       "dev", true},
      {"loops of a nameless controller count",
       "<system><loopcontrollers><loopcontroller><loops/></loopcontroller>"
       "</loopcontrollers></system>",
       "-", true},
      {"no loopcontrollers", "<system><hosts/></system>", "", false},
      {"not there",
       "<system><loopcontrollers><loopcontroller name='a'/></loopcontrollers></system>", "", false},
  };
  KELSystem system;
  testmanager manager(system, "unused.xml");
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.what);
    XMLNode document = XMLNode::parseString(c.description, "system");
    ASSERT_FALSE(document.isEmpty());
    // Asked before the stripping, while the other controllers are still there: in the first case
    // "b" has loops, yet the answer for "dev" is false.
    EXPECT_EQ(manager.hasSlaves(document, "dev"), c.slaves);
    const XMLNode stripped = manager.stripXMLLoopControllers(document, "dev");
    // The caller's document itself was changed.
    std::string kept;
    // Read from the caller's node, not from the returned one. Without a loopcontrollers element
    // the count is zero and kept stays empty.
    const XMLNode controllers = document.getChildNode("loopcontrollers");
    for (int i = 0; i < controllers.nChildNode("loopcontroller"); ++i) {
      const char* name = controllers.getChildNode("loopcontroller", i).getAttribute("name");
      kept += (kept.empty() ? "" : " ") + std::string(name ? name : "-");
    }
    EXPECT_EQ(kept, c.kept);
    // Comparing the serialised text covers the whole tree, beyond the controller names gathered
    // above.
    EXPECT_EQ(stripped.createXMLString(false), document.createXMLString(false));
  }
}

TEST(Manager, ConfigurationsAreCheckedOnEveryWireAndTheFlagIsClearedOnRequest) {
  KELSystem system;
  keldevicemanager manager(system, "unused.xml");
  StubNode a("a", KEL_K93), b("b", KEL_Q19), c("c", KEL_K71), odd("odd", KEL_Q85);
  testwire wa(&a), wb(&b), wc(&c), wodd(&odd);
  for (testwire* w : {&wa, &wb, &wc}) EXPECT_TRUE(manager.addkelwire(w));
  loglines log;
  // Stays empty if addkelwire() throws nothing, so the comparison below fails in that case too.
  std::string thrown;
  try {
    manager.addkelwire(&wodd);
  } catch (const std::string& text) {
    thrown = text;
  }
  EXPECT_EQ(thrown, "[EXCEPTION] error - keldevicemanager cannot manage this device type");
  EXPECT_FALSE(manager.removekelwire(&wa));
  // The refused wire was not added, and the removal that returned false left wa in its place, with
  // the order of adding kept.
  EXPECT_EQ(manager.kelwires(), (std::vector<kelwire*>{&wa, &wb, &wc}));

  EXPECT_TRUE(manager.checkDeviceConfigurations());
  // The middle wire fails, so a check that stopped at the first failure would leave wc at one
  // configure call instead of two.
  wb.configureResult = KEL_Busy;
  EXPECT_FALSE(manager.checkDeviceConfigurations());
  for (testwire* w : {&wa, &wb, &wc}) EXPECT_EQ(w->configures.load(), 2) << w->name();
  // Checking configurations restores no device, so the flag reads false even after a check that
  // succeeded.
  EXPECT_FALSE(manager.devicesInitialized(true));
}

}  // namespace

}  // namespace managertest_cpp
