// The simulated installation with the server's log held, as a frozen disk
// holds the log's one writer: a device program that stops answering is
// found lost and every channel of its devices is shown in alarm while the
// log is still held; the loss's lines come once the log is free.
#include <signal.h>

#include "Freeze.h"
#include "InstallationFixture.h"

namespace heldlogtest_cpp {

using namespace installation;

class InstallationWithItsLogHeld : public Installation {
 protected:
  fs::path hold() const { return dir.path() / "log-hold"; }
  // Read by the server as it starts.
  testsupport::ScopedEnv m_holdEnv{{{"OSTRO_TEST_LOG_HOLD", (dir.path() / "log-hold").string()}}};
};

TEST_F(InstallationWithItsLogHeld, DevicesThatStopAnsweringAreInAlarmWhileTheLogIsHeld) {
  PyCaClient& c = *client;
  ASSERT_TRUE(initiated(c, "y8", "y8_in2"));
  moves(c, "q77_current", 3);
  const std::vector<std::string> flagged{"y8_in2 20",         "q77_current 20",   "p66_neg3 20",
                                         "l3_in1 20",         "k93_interlocks 20", "j84_counts1 20",
                                         "r88x_data 20 4",    "r36_current1 20",  "q51_adc1 20"};

  std::ofstream(hold()).close();
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  const auto stopped = std::chrono::steady_clock::now();
  // Held until the test frees it: a loss whose alarm waited for its line
  // would not be shown at all. A device is lost after about a second of
  // silence; the bound only keeps a loaded machine from failing the test.
  const auto inError = [](auto& f) { return at(f, "severity") == "3" && at(f, "status") == "9"; };
  for (const std::string& name : flagged) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, inError, &last)) << name << ": " << last;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(seconds, 10.0) << "the lost devices' channels came into alarm late";
  EXPECT_EQ(server->countLines(" lost (no post for "), 0u) << "the log was not held";

  fs::remove(hold());
  EXPECT_TRUE(server->waitForLine(" lost (no post for "));
  kill(device->pid(), SIGCONT);
}

}  // namespace heldlogtest_cpp
