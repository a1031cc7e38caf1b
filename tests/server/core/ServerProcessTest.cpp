// The real ostroserver started as a process: start-up, signal endings,
// start-up failures and the command-line rules.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildReports.h"
#include "LoopbackEnv.h"
#include "ServerProcess.h"

namespace serverprocesstest_cpp {

namespace fs = std::filesystem;
using enginetest::ServerProcess;

namespace {

const char* const kSimulation = R"(<?xml version="1.0" encoding="iso-8859-1"?>
<system type="simulation">
  <interpreter>
    <devices>
      <memblock name="mb1" type="memblock" size="2">
        <channels>
          <channel name="set" wire="analog_out_1"/>
          <channel name="read" wire="analog_in_1"/>
        </channels>
      </memblock>
    </devices>
  </interpreter>
</system>
)";

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = enginetest::makeTempDir(); }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path writeConfig(const std::string& name, const std::string& text) {
    fs::path path = m_dir / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  static fs::path binDir() { return fs::canonical(OSTRO_BIN_DIR); }

  // The texts of a run from the first line on, in order.
  static void expectInOrder(const std::vector<std::string>& texts,
                            const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const auto& text : texts) {
      if (at < expected.size() && text == expected[at]) ++at;
    }
    EXPECT_EQ(at, expected.size())
        << "missing or out of order: " << (at < expected.size() ? expected[at] : "");
  }

  fs::path m_dir;
  // The shipped configuration serves Channel Access: keep it off the default
  // port and on loopback, so parallel runs and a running server never meet.
  testsupport::LoopbackEnv m_caEnv;
};

struct SignalCase {
  int number;
  const char* received;
};

TEST_F(ServerProcessTest, StopSignalEndsARunCleanly) {
  const SignalCase cases[] = {{SIGTERM, "SIGTERM signal received"},
                              {SIGINT, "SIGINT signal received"}};
  const fs::path config = writeConfig("system.xml", kSimulation);
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.received);
    ServerProcess server(m_dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Simulation system successfully started"));
    server.signal(c.number);
    EXPECT_EQ(server.waitForExit(), 0);
    const std::vector<std::string> texts = server.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "interpreter_X5 logging system configured");
    expectInOrder(
        texts,
        {"interpreter_X5 logging system configured", "[main] OSTRO service started",
         "engineX5::initialize called: config file: " + config.string(),
         "Simulation system successfully initialized", "Simulation system successfully started",
         c.received, "[main] interpreter_X5 SERVICE STOPPED", "[main] EXITING..."});
    EXPECT_EQ(texts.back(), "[main] EXITING...");
    for (const auto& text : texts) EXPECT_EQ(text.find("[EXCEPTION]"), std::string::npos) << text;
  }
}

TEST_F(ServerProcessTest, StartUpFailuresEndWithExitCodeOne) {
  struct FailureCase {
    const char* name;
    const char* text;
    std::string exception;
  };
  const std::string unparsable = (m_dir / "broken.xml").string();
  const FailureCase cases[] = {
      {"broken.xml", "<system type=\"simulation\"><channel name=\"a\"></system>",
       "[EXCEPTION] Error parsing XML file: \"" + unparsable + "\": "},
      {"badtype.xml", "<system type=\"Simulation\"/>",
       "[EXCEPTION] error processing xml file: system type attribute: Simulation is not valid"},
      {"vantor.xml", "<system type=\"vantor\"/>",
       "[EXCEPTION] error processing xml file: KELSystem did not load file successfully"},
      {"unknown.xml",
       "<system type=\"simulation\"><interpreter><devices><gizmo name=\"g\"/></devices>"
       "</interpreter></system>",
       "[EXCEPTION] error - undefined idevice: gizmo"},
      // Named by a relative path and found nowhere: both places named.
      {"nowhere.xml", nullptr,
       "[EXCEPTION] Could not find the description nowhere.xml: looked for \"" +
           (m_dir / "nowhere.xml").string() + "\" (the working directory) and \"" +
           (binDir() / "nowhere.xml").string() + "\" (beside the program)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string argument = c.text ? writeConfig(c.name, c.text).string() : c.name;
    ServerProcess server(m_dir, {argument});
    EXPECT_EQ(server.waitForExit(), 1);
    const std::vector<std::string> texts = server.texts();
    size_t exception = 0;
    while (exception < texts.size() && texts[exception].rfind(c.exception, 0) != 0) ++exception;
    ASSERT_LT(exception, texts.size()) << "no line starting with " << c.exception;
    const std::vector<std::string> tail(texts.begin() + exception + 1, texts.end());
    // The parse message ends in a newline of its own, which leaves no empty
    // line (every line carries its time).
    const std::vector<std::string> expected{"Exception detected. Exiting...",
                                            "Press any key to exit...", "[main] EXITING..."};
    EXPECT_EQ(tail, expected);
  }
}

TEST_F(ServerProcessTest, ArgumentChoosesTheDescription) {
  const fs::path config = writeConfig("sub/system.xml", kSimulation);
  const std::string shipped = binDir().string() + "/config/system.xml";
  struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    std::string path;
  };
  const ArgumentCase cases[] = {
      {"none", {}, shipped},
      {"absolute", {config.string()}, config.string()},
      // Not in the working directory: beside the program.
      {"relative to the executable", {"config/system.xml"}, shipped},
      // As a user runs it from the folder holding the description.
      {"relative to the working directory", {"sub/system.xml"}, config.string()},
      {"two arguments", {config.string(), "extra"}, shipped},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(m_dir, c.args);
    ASSERT_TRUE(server.waitForLine("Simulation system successfully started"));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
    expectInOrder(server.texts(), {"engineX5::initialize called: config file: " + c.path,
                                   "Simulation system successfully started"});
  }
}

TEST_F(ServerProcessTest, LogFileGoesToTheLogsDirectoryWhenItExists) {
  const fs::path config = writeConfig("system.xml", kSimulation);
  fs::create_directory(m_dir / "logs");
  ServerProcess server(m_dir, {config.string()});
  ASSERT_TRUE(server.waitForLine("Simulation system successfully started"));
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitForExit(), 0);
  // The daily log, beside the operator's record.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(m_dir / "logs"))
    if (entry.path().filename() != "system.record" &&
        entry.path().filename() != "system.record.journal")
      files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("interpreter.log.", 0), 0u);
  EXPECT_TRUE(fs::exists(m_dir / "logs" / "system.record"));
  std::ifstream in(files[0]);
  std::string last, line;
  while (std::getline(in, line)) last = line;
  EXPECT_NE(last.find("[main] EXITING..."), std::string::npos);
}

// A stop signal during a load that has not ended (here the description
// comes slowly through a pipe: it would never end) ends the program within
// a second, with the lines of a stop and nothing started.
TEST_F(ServerProcessTest, StopSignalDuringALoadEndsItAtOnce) {
  const SignalCase cases[] = {{SIGTERM, "SIGTERM signal received"},
                              {SIGINT, "SIGINT signal received"}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.received);
    const fs::path fifo = m_dir / "slow.xml";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the open does not wait for the reader.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string head = std::string(kSimulation).substr(0, 120);
    ASSERT_EQ(write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));

    ServerProcess server(m_dir, {fifo.string()});
    ASSERT_TRUE(server.waitForLine("engineX5::initialize called"));
    const auto start = std::chrono::steady_clock::now();
    server.signal(c.number);
    EXPECT_EQ(server.waitForExit(), 0);
    // A second is the bound; many times that on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    close(writer);
    const std::vector<std::string> texts = server.texts();
    expectInOrder(texts, {"engineX5::initialize called: config file: " + fifo.string(), c.received,
                          "[main] interpreter_X5 SERVICE STOPPED", "[main] EXITING..."});
    for (const auto& text : texts) {
      EXPECT_EQ(text.find("successfully"), std::string::npos) << text;
      EXPECT_EQ(text.find("[EXCEPTION]"), std::string::npos) << text;
    }
  }
}

// A report a child's sanitizer writes fails the test that started the child,
// whichever sanitizer wrote it: here a child writes, as a sanitizer does, to
// the log path that each of the four option variables hands it; the report
// is then taken, so that it fails one test only.
TEST(ChildReports, AReportOfAProgramATestStartedFailsTheTest) {
  struct Case {
    const char* variable;
    const char* report;
  };
  const Case cases[] = {
      {"ASAN_OPTIONS", "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1"},
      {"UBSAN_OPTIONS", "epicspv.cpp:228:3: runtime error: member call on address 0x1"},
      {"TSAN_OPTIONS", "WARNING: ThreadSanitizer: data race (pid=7)"},
      {"LSAN_OPTIONS", "==7==ERROR: LeakSanitizer: detected memory leaks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string variable = c.variable;
    const std::string script =
        "p=${" + variable + "##*log_path=}; p=${p%%:*}; echo '" + c.report + "' > \"$p.$$\"";
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_NONFATAL_FAILURE(testsupport::expectNoChildReports("the child"), c.report);
    testsupport::expectNoChildReports("the child, looked at again");
  }
}

// What a sanitizer counts of its suppressions at exit (ThreadSanitizer's and
// LeakSanitizer's forms) is no report: alone in a child's file it fails
// nothing, and it reaches this program's output, where the run adds the
// counts up; beside a report, the report still fails the test.
TEST(ChildReports, SuppressionCountsAreNoReportAndReachTheOutput) {
  const std::string tsanCounts =
      "ThreadSanitizer: Matched 3 suppressions (pid=7):\n"
      "2 race:^ddsrt_recvmsg$\n"
      "1 race:^ddsrt_sendmsg$\n";
  const std::string lsanCounts =
      "-----------------------------------------------------\n"
      "Suppressions used:\n"
      "  count      bytes template\n"
      "      4        448 PyType_Ready\n"
      "-----------------------------------------------------\n";
  struct Case {
    const char* name;
    std::string text;
    std::string counts;
    const char* report;  // null: none
  };
  const Case cases[] = {
      {"ThreadSanitizer's counts", tsanCounts, tsanCounts, nullptr},
      {"LeakSanitizer's counts", lsanCounts + "\n", lsanCounts, nullptr},
      {"a race, then the counts",
       "WARNING: ThreadSanitizer: data race (pid=7)\n"
       "SUMMARY: ThreadSanitizer: data race wire.cpp:12 in set\n" +
           tsanCounts + "ThreadSanitizer: reported 1 warnings\n",
       tsanCounts, "WARNING: ThreadSanitizer: data race"},
      {"a leak around the counts",
       "==7==ERROR: LeakSanitizer: detected memory leaks\n" + lsanCounts +
           "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).\n",
       lsanCounts, "ERROR: LeakSanitizer: detected memory leaks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(testsupport::ChildReports::instance().folder() / "report.7") << c.text;
    testsupport::captureStdout();
    if (c.report != nullptr)
      EXPECT_NONFATAL_FAILURE(testsupport::expectNoChildReports("the child"), c.report);
    else
      testsupport::expectNoChildReports("the child");
    const std::string output = testsupport::capturedStdout();
    EXPECT_NE(output.find(c.counts), std::string::npos) << output;
  }
}

}  // namespace

}  // namespace serverprocesstest_cpp
