// The real ostroserver under the hardware engine (no loop controllers) with a
// two-command valve and an end-station sequence, driven and read by a real
// pyepics client on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace valvesequenceserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::eventually;

// The hardware engine drops the interpreter block line by line, so the block
// keeps its elements on lines of their own.
const char* const kConfig = R"(<system type="vantor">
  <loopcontrollers>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
      <valve_2c2r name="gv" type="valve_2c2r">
        <channels>
          <channel name="gv_command" wire="digital_out_command"/>
          <channel name="gv_open_out" wire="digital_in_open"/>
          <channel name="gv_co" wire="digital_out_command_open"/>
          <channel name="gv_cc" wire="digital_out_command_close"/>
          <channel name="gv_o" wire="digital_out_open"/>
          <channel name="gv_cl" wire="digital_out_close"/>
          <channel name="gv_state" wire="analog_in_state"/>
        </channels>
      </valve_2c2r>
      <sequence_endstation name="es" type="sequence_endstation">
        <channels>
          <channel name="es_number" wire="int_out_sequence_number"/>
          <channel name="es_bit0" wire="digital_in_task_bit_0"/>
          <channel name="es_start" wire="digital_in_task_start"/>
          <channel name="es_implant" wire="digital_out_move_to_implant"/>
        </channels>
      </sequence_endstation>
    </devices>
  </interpreter>
</system>
)";

std::vector<std::string> eventValues(const std::string& answer) {
  std::vector<std::string> values;
  if (answer.rfind("values=", 0) != 0) return values;
  std::stringstream rest(answer.substr(7));
  std::string value;
  while (std::getline(rest, value, '|')) values.push_back(value);
  return values;
}

TEST(ValveSequenceServerProcessTest, AValveReportsItsStateAndASequenceRunsATask) {
  const fs::path dir = testsupport::makeTempDir();
  const fs::path config = dir / "system.xml";
  std::ofstream(config) << kConfig;
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    // Writes are applied on the server's write worker after they complete.
    auto reads = [&](const std::string& get, const std::string& value) {
      return eventually([&] { return client.call(get) == "value=" + value; }, 30);
    };

    EXPECT_EQ(client.call("putw gv_command 5 1"), "status=1");
    EXPECT_TRUE(reads("get gv_open_out 5", "1"));
    // Command and position readbacks written back: open.
    for (const char* put : {"putw gv_co 5 1", "putw gv_cc 5 0", "putw gv_cl 5 0"})
      EXPECT_EQ(client.call(put), "status=1");
    EXPECT_TRUE(reads("get gv_state 6", "2"));  // travelling
    EXPECT_EQ(client.call("putw gv_o 5 1"), "status=1");
    EXPECT_TRUE(reads("get gv_state 6", "1"));

    ASSERT_EQ(client.call("monitor es_bit0 5"), "ok");
    ASSERT_EQ(client.call("monitor es_start 5"), "ok");
    EXPECT_EQ(client.call("putw es_number 5 3"), "status=1");
    EXPECT_TRUE(reads("get es_implant 5", "1"));
    EXPECT_TRUE(reads("get es_number 5", "0"));
    // The task code and start line were raised and dropped again (the first
    // event is the value at subscription).
    for (const char* name : {"es_bit0", "es_start"}) {
      SCOPED_TRACE(name);
      const std::vector<std::string> values =
          eventValues(client.call(std::string("events ") + name + " 3"));
      const auto raised = std::find(values.begin(), values.end(), "1");
      ASSERT_NE(raised, values.end());
      EXPECT_NE(std::find(raised, values.end(), "0"), values.end());
    }

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace valvesequenceserverprocesstest_cpp
