// The service a Python host drives a server with: built from a file or taken
// from the running engine, its life-cycle lines, and typed lookups by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "LogQueue.h"
#include "ScriptFixture.h"
#include "Thrown.h"
#include "core/memblock.h"
#include "idevices/pythonservice.h"

namespace pythonservicetest_cpp {

namespace {

using namespace scripttest;
using testsupport::thrownText;

using PythonServiceTest = ScriptFixture;

const char* const kDevices =
    "<script name=\"scr\" type=\"script\"/><memblock name=\"mb\" type=\"memblock\" size=\"1\"/>";

TEST_F(PythonServiceTest, TakesTheRunningEngineAndLooksUpByKind) {
  load(kDevices);
  pythonservice service(false);
  EXPECT_TRUE(LogLines::has("Python service created"));
  EXPECT_EQ(service.engine(), m_engine);
  EXPECT_EQ(pythonutilities::activeEngine(), m_engine);

  EXPECT_EQ(service.idevice<script>("scr", "script"), m_engine->idevice("scr"));
  EXPECT_EQ(service.wire<memblock>("mb", "memblock"), m_engine->idevice("mb"));
  const std::pair<std::function<void()>, std::string> refused[] = {
      {[&] { service.idevice<script>("nope", "script"); },
       "[EXCEPTION] error - idevice name: nope does not exist in table"},
      {[&] { service.idevice<script>("mb", "script"); },
       "[EXCEPTION] error - idevice name: mb is not a script"},
      {[&] { service.wire<memblock>("nope", "memblock"); },
       "[EXCEPTION] error - wire name: nope does not exist in table"},
      {[&] { service.wire<memblock>("scr", "memblock"); },
       "[EXCEPTION] error - wire name: scr is not a memblock"},
  };
  for (const auto& [call, text] : refused) {
    LogLines::clear();
    EXPECT_EQ(thrownText(call), text);
    EXPECT_TRUE(LogLines::has(text)) << text;
  }
}

TEST_F(PythonServiceTest, AFileThatCannotBeBuiltIsReportedOnceMore) {
  LogLines::clear();
  setEngineLogHook(&LogLines::hook);
  const std::string missing = (m_dir / "missing.xml").string();
  const std::string thrown = thrownText([&] { pythonservice service(missing, false); });
  EXPECT_EQ(thrown.rfind("[EXCEPTION] [EXCEPTION] ", 0), 0u) << thrown;
  EXPECT_TRUE(LogLines::has("Trying to read xml file..."));
  EXPECT_TRUE(LogLines::has(missing));
  EXPECT_FALSE(LogLines::has("Python service created"));
}

// The hardware engine copies the file without its interpreter block, line by
// line, for the device library: the block sits on lines of its own.
const char* const kVantorHead =
    "<?xml version=\"1.0\"?>\n<system type=\"vantor\">\n  <loopcontrollers>\n"
    "  </loopcontrollers>\n  <interpreter>\n    <devices>\n";
const char* const kVantorTail = "\n    </devices>\n  </interpreter>\n</system>\n";

// Runs in a child process: builds a server from a file, runs its life cycle,
// checks the log file the service configured and ends the process through
// the service. Any mismatch ends with code 3 and the log on standard error.
void serviceLifeCycle(const fs::path& dir) {
  fs::current_path(dir);
  fs::create_directory(dir / "logs");  // the log keeps no file without it
  const fs::path path = dir / "system.xml";
  std::ofstream(path) << kVantorHead << kDevices << kVantorTail;
  pythonservice service(path.string(), true);
  service.initialize();
  const bool started = service.start();
  const bool stopped = service.stop();
  // The log's writer is a thread of its own: what was logged is read once
  // written. The folder holds the operator record too, in any order.
  devctl::DrainLog(std::chrono::seconds(30));
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) {
    if (entry.path().filename().string().rfind("system.record", 0) == 0) continue;
    std::ifstream in(entry.path());
    std::stringstream all;
    all << in.rdbuf();
    for (std::string& text : testsupport::textsOf(all.str())) texts.push_back(std::move(text));
  }
  const std::vector<std::string> expected = {"Trying to read xml file...",
                                             path.string(),
                                             "Python service created",
                                             "Python system initialized",
                                             "Python system successfully started",
                                             "Python system successfully stopped"};
  size_t next = 0;
  for (const std::string& text : texts)
    if (next < expected.size() && text == expected[next]) ++next;
  if (!started || !stopped || next != expected.size()) {
    for (const std::string& text : texts) std::cerr << text << "\n";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    _exit(3);
  }
  std::cerr << "life cycle logged\n";
  // The process ends in terminate(), past the fixture's TearDown: the folder
  // this child's SetUp made goes as it exits.
  static fs::path made;
  made = dir;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  });
  service.terminate();
}

TEST_F(PythonServiceTest, BuildsAServerFromAFileRunsItAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::useRealHardwareEngine();
  EXPECT_EXIT(serviceLifeCycle(m_dir), ::testing::ExitedWithCode(0), "life cycle logged");
}

}  // namespace

}  // namespace pythonservicetest_cpp
