// The server's exit after a Python script, whichever of two files' statics
// is built first: the engine a script adopted and the IDevice registry its
// destruction reads. A static is built in link order and destroyed in
// reverse; the programs exit_order_a and exit_order_b (tests/exitorder) are
// the program body around a script, linked from the server's own objects
// with one file first, then the other. The engine goes while the process is
// whole, and static destruction destroys no engine or IDevice, so both end
// cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "ChildReportHook.h"
#include "TempDir.h"

namespace exitordertest_cpp {

TEST(ExitOrder, TheProgramEndsCleanlyAfterAScriptWhicheverFileIsLinkedFirst) {
  for (const char* order : {"a", "b"}) {
    SCOPED_TRACE(order);
    testsupport::TempDir dir;
    const std::string program = std::string(OSTRO_BIN_DIR) + "/exit_order_" + order;
    std::FILE* run = ::popen((program + " " + dir.path().string() + " 2>&1").c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) output.append(buffer, n);
    const int status = ::pclose(run);
    EXPECT_NE(output.find("[PYTHON LOG]: job ran"), std::string::npos) << output;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    testsupport::expectNoChildReports(program);
  }
}

}  // namespace exitordertest_cpp
