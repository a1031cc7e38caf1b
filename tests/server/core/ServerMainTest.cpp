// The program body in process, with a stand-in engine whose start fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "CapturedOutput.h"

#include "EngineFixture.h"
#include "StampedLines.h"
#include "core/servermain.h"

namespace servermaintest_cpp {

namespace {

using namespace enginetest;

class ServerMainTest : public EngineFixture {};

std::vector<std::string> textsOf(const std::string& output) {
  std::vector<std::string> texts;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) texts.push_back(testsupport::textAfterStamp(line));
  return texts;
}

TEST_F(ServerMainTest, EngineThatDoesNotStartEndsWithExitCodeOne) {
  useStandInHardwareEngine(false);
  const fs::path config = writeConfig("<system type=\"vantor\"/>");
  std::string argument = config.string();
  char program[] = "ostroserver";
  char* argv[] = {program, &argument[0], nullptr};

  testsupport::captureStdout();
  const int code = serverMain(2, argv);
  std::vector<std::string> texts = textsOf(testsupport::capturedStdout());
  // The record's own alerts (a loaded disk slower than its bound at the
  // journal's first write, and kept again) come whenever the disk says.
  texts.erase(std::remove_if(
                  texts.begin(), texts.end(),
                  [](const std::string& t) { return t.rfind("[ALERT] Operator record ", 0) == 0; }),
              texts.end());

  EXPECT_EQ(code, 1);
  const std::vector<std::string> expected{"[EXCEPTION] Error - could not start engine",
                                          "Exception detected. Exiting...",
                                          "Press any key to exit...", "[main] EXITING..."};
  ASSERT_GE(texts.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - expected.size(), texts.end()), expected);
  EXPECT_EQ(texts.front(), "interpreter_X5 logging system configured");
}

}  // namespace

}  // namespace servermaintest_cpp
