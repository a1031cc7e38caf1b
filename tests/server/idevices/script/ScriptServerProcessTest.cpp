// The real ostroserver running scripts that a real Channel Access client
// names, on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace scriptserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::eventually;

// Lines of their own around the interpreter block: the hardware engine copies
// the rest of the file for the device library line by line.
const char* const kConfig = R"(<?xml version="1.0"?>
<system type="vantor">
  <loopcontrollers>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
      <script name="scr" type="script"><channels>
        <channel name="scr_run" wire="string_out_run_script_file"/>
        <channel name="scr_running" wire="string_in_script_running"/>
      </channels></script>
      <memblock name="mb" type="memblock" size="1"><channels>
        <channel name="result" wire="analog_in_1"/>
        <channel name="gate" wire="digital_out_1"/>
      </channels></memblock>
    </devices>
  </interpreter>
</system>
)";

const char* const kStarted = "Vantor system successfully started";

class ScriptServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::makeTempDir();
    m_env = std::make_unique<testsupport::LoopbackEnv>();
    std::ofstream(m_dir / "system.xml") << kConfig;
    m_server = std::make_unique<ServerProcess>(
        m_dir, std::vector<std::string>{(m_dir / "system.xml").string()});
    ASSERT_TRUE(m_server->waitForLine(kStarted));
    m_client = std::make_unique<testsupport::PyCaClient>(m_env->port(), m_env->repeater());
  }

  void TearDown() override {
    m_client.reset();
    m_server.reset();
    m_env.reset();
    fs::remove_all(m_dir);
  }

  void writeScript(const std::string& name, const std::string& text) {
    std::ofstream(m_dir / name) << text;
  }

  bool reads(const std::string& command, const std::string& answer) {
    return eventually([&] { return m_client->call(command) == answer; });
  }

  fs::path m_dir;
  std::unique_ptr<testsupport::LoopbackEnv> m_env;
  std::unique_ptr<ServerProcess> m_server;
  std::unique_ptr<testsupport::PyCaClient> m_client;
};

TEST_F(ScriptServerProcessTest, AScriptNamedByAClientSetsChannelsTheClientReads) {
  writeScript("job.py",
              "import time\n"
              "u = libvantor_py.pythonutilities\n"
              "p = libvantor_py.pythonvariant()\n"
              "p.analog = 42.5\n"
              "u.setChannel('result', p)\n"
              "print('job set the result')\n"
              "while not u.getChannel('gate').digital:\n"
              "    time.sleep(0.01)\n");
  EXPECT_EQ(m_client->call("putw gate 5 0"), "status=1");
  EXPECT_TRUE(reads("get scr_running 0", "value="));
  // A path relative to the server's working directory.
  EXPECT_EQ(m_client->call("putw scr_run 0 job.py"), "status=1");
  EXPECT_TRUE(reads("get result 6", "value=42.5"));
  EXPECT_TRUE(reads("get scr_running 0", "value=job.py"));
  EXPECT_EQ(m_client->call("putw gate 5 1"), "status=1");
  EXPECT_TRUE(reads("get scr_running 0", "value="));
  EXPECT_TRUE(m_server->waitForLine("[PYTHON LOG]: job set the result"));

  EXPECT_EQ(m_client->call("putw scr_run 0 nothing_here.py"), "status=160") << "a failed put";
  EXPECT_TRUE(m_server->waitForLine("Can't find script file: nothing_here.py"));
  m_server->signal(SIGTERM);
  EXPECT_EQ(m_server->waitForExit(), 0);
}

// A script's lines in the server's log in the order it wrote them: its last
// line, printed without a line end, before its exit's message.
TEST_F(ScriptServerProcessTest, AScriptsOutputIsLoggedInTheOrderItWasWritten) {
  writeScript("leaving.py",
              "import sys\n"
              "print('leaving')\n"
              "sys.stdout.write('no line end')\n"
              "sys.exit('bye')\n");
  EXPECT_EQ(m_client->call("putw scr_run 0 leaving.py"), "status=1");
  ASSERT_TRUE(m_server->waitForLine("[PYTHON ERROR]: bye"));
  EXPECT_TRUE(eventually([&] { return m_client->call("get scr_running 0") == "value="; }));
  std::vector<std::string> lines;
  for (const std::string& text : m_server->texts())
    if (text.rfind("[PYTHON ", 0) == 0) lines.push_back(text);
  EXPECT_EQ(lines, (std::vector<std::string>{"[PYTHON LOG]: leaving", "[PYTHON LOG]: no line end",
                                             "[PYTHON ERROR]: bye"}));
}

// The shipped simulation description has a script IDevice: the README's
// example, written to a file and named through script_run, runs on it and
// sets the first supply's current.
TEST(ScriptsOnTheShippedDescription, TheReadmeExampleRuns) {
  const fs::path dir = testsupport::makeTempDir();
  fs::copy_file(fs::path(OSTRO_SOURCE_DIR) / "config" / "system.xml", dir / "system.xml");
  std::ofstream(dir / "supply.py")
      << "v = libvantor_py.pythonvariant()\n"
         "v.analog = 2.5\n"
         "libvantor_py.pythonutilities.setChannel(\"q1_current_set\", v)\n"
         "print(libvantor_py.pythonutilities.getChannel(\"q1_current_set\").analog)\n";
  {
    testsupport::LoopbackEnv env;
    ServerProcess server(dir, std::vector<std::string>{(dir / "system.xml").string()});
    ASSERT_TRUE(server.waitForLine("Simulation system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    // Relative to the server's working directory: a CA string holds 40 bytes at
    // most, less than a temporary folder's absolute path may need.
    EXPECT_EQ(client.call("putw script_run 0 supply.py"), "status=1");
    EXPECT_TRUE(server.waitForLine("[PYTHON LOG]: 2.5"));
    EXPECT_TRUE(eventually([&] { return client.call("get q1_current_set 6") == "value=2.5"; }));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

// The server's stop ends the script as a stop request does: its grace time,
// then an exception, whose way out runs the script's finally.
TEST_F(ScriptServerProcessTest, TheServersStopEndsAScriptThatNeverEnds) {
  struct Case {
    const char* file;
    const char* text;
  };
  // One keeps reaching channels, one waits outside the interpreter; the last server is
  // this fixture's, the first one is started here.
  const Case cases[] = {
      {"busy.py",
       "u = libvantor_py.pythonutilities\np = libvantor_py.pythonvariant()\nprint('busy')\n"
       "try:\n"
       "    while True:\n        p.analog = p.analog + 1\n        u.setChannel('result', p)\n"
       "        u.getChannel('result')\n"
       "finally:\n    print('busy cleaned up')\n"},
      {"sleepy.py",
       "import time\nprint('sleepy')\ntry:\n    while True:\n        time.sleep(0.05)\n"
       "finally:\n    print('sleepy cleaned up')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeScript(c.file, c.text);
    EXPECT_EQ(m_client->call(std::string("putw scr_run 0 ") + c.file), "status=1");
    EXPECT_TRUE(reads("get scr_running 0", std::string("value=") + c.file));
    m_server->signal(SIGTERM);
    EXPECT_EQ(m_server->waitForExit(), 0);
    const std::string name = std::string(c.file).substr(0, std::string(c.file).find('.'));
    EXPECT_TRUE(m_server->waitForLine("[PYTHON LOG]: " + name + " cleaned up"));
    EXPECT_TRUE(m_server->waitForLine(std::string("[script] ") + c.file +
                                      " did not end within 3 s of the stop request: ended by an "
                                      "exception raised into it"));
    EXPECT_TRUE(m_server->waitForLine("[main] EXITING..."));
    if (&c == &cases[0]) {
      // A fresh server and client for the next case.
      m_client.reset();
      m_server = std::make_unique<ServerProcess>(
          m_dir, std::vector<std::string>{(m_dir / "system.xml").string()});
      ASSERT_TRUE(m_server->waitForLine(kStarted));
      m_client = std::make_unique<testsupport::PyCaClient>(m_env->port(), m_env->repeater());
    }
  }
}

}  // namespace

}  // namespace scriptserverprocesstest_cpp
