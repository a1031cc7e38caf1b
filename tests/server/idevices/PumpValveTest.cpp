// Pump and valve kinds: decision tables driven through channels bound to every
// wire of the kind, writes in order (some carrying the error flag), and the
// states then published on `analog_in_state`.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "IDeviceFixture.h"
#include "IDeviceRig.h"
#include "idevices/PumpIDevice.h"
#include "core/RuntimeIDeviceFactory.h"
#include "idevices/ValveIDevice.h"

namespace pumpvalvetest_cpp {

namespace {

using namespace idevicetest;

// Replays tables of channel writes against each pump and valve kind and compares the states each
// write publishes. A Step is one write with the exact states it must publish, and run() feeds the
// steps in order to one device in a fresh rig. Nothing is reset between steps, so each expected
// state rests on the writes before it, and moving or removing a row changes what later rows should
// show. Two further tests check where a client's command is sent on to.
struct Step {
  const char* wire;
  float value;
  bool error;
  std::vector<float> published;  // states published by this write, in order
};

// Replays the steps on a new rig. The state reader is passed in because getState() is reached
// through a different class for pumps and for valves.
void run(const std::string& kind, const std::vector<Step>& steps,
         const std::function<int(XMLAOIDevice&)>& state) {
  SCOPED_TRACE(kind);
  rig r(kind);
  // Before any write the device holds 255 and the state channel has no value at all, so a first
  // evaluation can be told from an untouched device.
  EXPECT_EQ(state(*r.device), 255);
  EXPECT_EQ(r["analog_in_state"].value()._d(), VantorDDS::kind::None);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.wire) + " " + std::to_string(s.value) +
                 (s.error ? " in error" : ""));
    r.write(s.wire, s.value, s.error);
    EXPECT_EQ(r.published(), s.published);
    // The last published state must also be the one the device holds: after {254, 5} getState()
    // gives 5. A write that publishes nothing has no state to compare, so the check is skipped.
    if (!s.published.empty()) {
      EXPECT_EQ(state(*r.device), static_cast<int>(s.published.back()));
    }
  }
}

// The cast is to a reference, so a device of another class throws std::bad_cast instead of
// yielding a null pointer.
int pumpState(XMLAOIDevice& d) { return dynamic_cast<PumpIDevice&>(d).getState(); }
int valveState(XMLAOIDevice& d) { return dynamic_cast<ValveIDevice&>(d).getState(); }

class PumpValveTest : public IDeviceFixture {};

TEST_F(PumpValveTest, PumpDecisionTables) {
  // With the pump commanded on and normal set, 495 still gives 2 and 495.5 gives 5, so the upper
  // limit lies between them. The refused speed of 400 leaves the stored 2 in place: once the fault
  // clears the state is 0, not the 3 that a stopping pump at speed showed earlier.
  run("pump_turbo",
      {
          // A command is only passed on: nothing is evaluated.
          {"digital_out_command", 1, false, {}},
          {"digital_out_proxy_command", 1, false, {1}},  // speed 0: accelerating
          {"analog_out_readback_speed", 2, false, {1}},
          {"analog_out_readback_speed", 475, false, {5}},  // at speed without normal
          {"digital_out_readback_normal", 1, false, {2}},
          {"analog_out_readback_speed", 495, false, {2}},
          {"analog_out_readback_speed", 495.5f, false, {5}},
          {"analog_out_readback_speed", 300, false, {1}},
          {"digital_out_proxy_command", 0, false, {5}},  // decelerating but normal
          {"digital_out_readback_normal", 0, false, {3}},
          {"analog_out_readback_speed", 2, false, {0}},
          {"analog_out_readback_speed", 400, true, {254}},  // not accepted
          {"digital_out_readback_faulted", 1, false, {5}},
          {"digital_out_readback_faulted", 0, false, {0}},
      },
      pumpState);
  // The no-alarm readback is false until written, so the very first evaluation gives 5. A gas flow
  // warning gives 4 with the command on or off, but a missing no-alarm outranks it and gives 5
  // again.
  run("pump_rough",
      {
          {"digital_out_proxy_command", 0, false, {5}},  // a stopped pump reports no alarm
          {"digital_out_readback_no_alarm", 1, false, {0}},
          {"digital_out_proxy_command", 1, false, {5}},
          {"digital_out_readback_running", 1, false, {2}},
          {"digital_out_readback_gas_flow_warning", 1, false, {4}},
          {"digital_out_proxy_command", 0, false, {4}},
          {"digital_out_readback_no_alarm", 0, false, {5}},
          {"digital_out_readback_running", 0, true, {254}},
          {"digital_out_readback_no_alarm", 1, false, {4}},
      },
      pumpState);
  // Command and running readback must agree: both off gives 0, both on gives 2, and either
  // mismatch gives 5. The command written in error shows 254 and is not stored, so the same write
  // has to be repeated without the flag to reach 5.
  run("pump_scroll",
      {
          {"digital_out_readback_running", 0, false, {0}},
          {"digital_out_proxy_command", 1, false, {5}},
          {"digital_out_readback_running", 1, false, {2}},
          {"digital_out_proxy_command", 0, true, {254}},
          {"digital_out_proxy_command", 0, false, {5}},
          {"digital_out_readback_running", 0, false, {0}},
      },
      pumpState);
}

// The command goes out on digital_in_proxy_command and is echoed on its own wire, but nothing is
// evaluated, so the state stays 255. A state follows only when digital_out_proxy_command is
// written, as the decision tables do.
TEST_F(PumpValveTest, ACommandIsPassedOnAsTheProxyCommand) {
  for (const char* kind : {"pump_rough", "pump_scroll", "pump_turbo"}) {
    SCOPED_TRACE(kind);
    rig r(kind);
    r.write("digital_out_command", 1, false);
    EXPECT_TRUE(r["digital_in_proxy_command"].booleanValue());
    EXPECT_TRUE(r["digital_out_command"].booleanValue());
    r.write("digital_out_command", 0, false);
    EXPECT_FALSE(r["digital_in_proxy_command"].booleanValue());
    EXPECT_TRUE(r.published().empty());
    EXPECT_EQ(pumpState(*r.device), 255);
  }
}

TEST_F(PumpValveTest, ValveDecisionTables) {
  // Every write evaluates once more after the wire's own handling, so a write
  // in error shows 254 and then the state of the unchanged members.
  run("valve_1c",
      {
          {"digital_out_command", 1, false, {0}},  // the published command is no readback
          {"digital_out_proxy_command", 1, false, {1}},
          {"digital_out_proxy_command", 0, true, {}},  // refused by the plain wire
          {"digital_out_proxy_command", 0, false, {0}},
      },
      valveState);
  // Position and command are compared here. Closed gives 0 with the command off and 3 with it on;
  // open gives 1 with the command on and 4 with it off. Both readbacks set give 5, and neither set
  // gives 2.
  run("valve_1c2r",
      {
          {"digital_out_readback_close", 0, false, {2, 2}},
          {"digital_out_readback_close", 1, false, {0, 0}},
          {"digital_out_readback_command", 1, false, {3, 3}},
          {"digital_out_proxy_open", 1, false, {5, 5}},  // both readbacks: whatever the command
          {"digital_out_readback_command", 0, false, {5, 5}},
          {"digital_out_readback_close", 0, true, {254, 5}},
          {"digital_out_readback_close", 0, false, {4, 4}},
          {"digital_out_readback_command", 1, false, {1, 1}},
      },
      valveState);
  // Two separate commands add a case: with neither of them set, a closed valve gives 6. Closed
  // while commanded open gives 3, open while commanded closed gives 4, and both positions at once
  // give 5.
  run("valve_2c2r",
      {
          {"digital_out_command_open", 1, false, {2}},  // commanded open, travelling
          {"digital_out_command_close", 0, false, {2}},
          {"digital_out_open", 1, false, {1}},
          {"digital_out_open", 0, false, {2}},
          {"digital_out_close", 1, false, {3}},
          {"digital_out_command_open", 0, false, {6}},
          {"digital_out_command_close", 1, false, {0}},
          {"digital_out_open", 1, false, {5}},
          {"digital_out_close", 0, false, {4}},
          {"digital_out_open", 0, false, {2}},
          {"digital_out_command", 1, false, {2}},  // published outputs change no member
      },
      valveState);
  // This kind has no command, so the two position readbacks alone decide: neither 2, closed 0,
  // open 1, both 5. The refused write leaves open set, hence 1 after the 254.
  run("valve_2r",
      {
          {"digital_out_proxy_open", 0, false, {2, 2}},
          {"digital_out_readback_close", 1, false, {0, 0}},
          {"digital_out_proxy_open", 1, false, {5, 5}},
          {"digital_out_readback_close", 0, false, {1, 1}},
          {"digital_out_proxy_open", 0, true, {254, 1}},
      },
      valveState);
}

// One client command becomes a complementary pair of outputs on valve_2c2r, so both directions are
// checked there. The other two kinds pass it on unchanged, each on a differently named proxy wire.
TEST_F(PumpValveTest, ValveCommandsDriveTheirOutputs) {
  rig twoCommands("valve_2c2r");
  twoCommands.write("digital_out_command", 1, false);
  EXPECT_TRUE(twoCommands["digital_in_open"].booleanValue());
  EXPECT_FALSE(twoCommands["digital_in_close"].booleanValue());
  twoCommands.write("digital_out_command", 0, false);
  EXPECT_FALSE(twoCommands["digital_in_open"].booleanValue());
  EXPECT_TRUE(twoCommands["digital_in_close"].booleanValue());

  rig oneCommand("valve_1c2r");
  oneCommand.write("digital_out_command", 1, false);
  EXPECT_TRUE(oneCommand["digital_in_proxy_command"].booleanValue());

  rig proxy("valve_1c");
  proxy.write("digital_out_command", 1, false);
  EXPECT_TRUE(proxy["digital_out_proxy_command"].booleanValue());
  // The state is still 0 although the proxy wire now reads true: a value the device publishes
  // itself does not count as a readback. Only a write to that wire moves the state to 1.
  EXPECT_EQ(valveState(*proxy.device), 0);
}

}  // namespace

}  // namespace pumpvalvetest_cpp
