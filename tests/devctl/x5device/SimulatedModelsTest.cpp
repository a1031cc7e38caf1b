// One x5device runner serving a device of every networked model, each with
// its simulator (or the runner's stand-in where a model or simulator is not
// linked in yet): every device is ready and answers Initiate and Abort from a
// libtirpc client.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "TirpcDevice.h"
#include "X5DeviceProcess.h"

namespace simulatedmodelstest_cpp {

namespace {

// Serial numbers are ten digits.
struct ModelDevice {
  const char* type;
  const char* name;
  uint32_t serial;
};

const ModelDevice kDevices[] = {
    {"R36", "r36", 1000003601}, {"R88X", "r88x", 1000008801}, {"Q51", "q51", 1000005101},
    {"Q85", "q85", 1000008501}, {"K93", "k93", 1000009301},   {"K71", "k71", 1000007101},
    {"J84", "j84", 1000008401},
};

TEST(X5DeviceModels, EveryModelIsServedAndAnswersInitiateAndAbort) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());

  testsupport::TempDir dir;
  const std::string description = (dir.path() / "devices.xml").string();
  {
    std::ofstream out(description);
    out << "<system><loopcontrollers>";
    for (const ModelDevice& d : kDevices)
      out << "<loopcontroller type='" << d.type << "' name='" << d.name << "' ip='127.0.0.1' sn='"
          << d.serial << "' localhost='true'/>";
    out << "</loopcontrollers></system>";
  }
  testsupport::X5DeviceProcess runner(ns.name(), description, dir.path().string());
  std::vector<testsupport::X5DeviceProcess::Device> ready;
  ASSERT_TRUE(runner.WaitReady(&ready));
  ASSERT_EQ(ready.size(), std::size(kDevices));
  for (size_t i = 0; i < ready.size(); ++i) {
    SCOPED_TRACE(kDevices[i].type);
    EXPECT_EQ(ready[i].name, kDevices[i].name);
    EXPECT_EQ(ready[i].hash, kDevices[i].serial);
    EXPECT_NE(ready[i].tcpPort, 0u);
    EXPECT_EQ(ready[i].tcpPort, ready[0].tcpPort);  // one service for all
  }
  const uint16_t port = static_cast<uint16_t>(ready[0].tcpPort);

  ns.within([&] {
    for (const ModelDevice& d : kDevices) {
      SCOPED_TRACE(d.type);
      dev_answer answer{};
      ASSERT_EQ(dev_header_call(port, 249, d.serial, &answer), 0);  // Initiate
      EXPECT_EQ(answer.status, 0) << answer.text;
      ASSERT_EQ(dev_header_call(port, 250, d.serial, &answer), 0);  // Abort
      EXPECT_EQ(answer.status, 0) << answer.text;
    }
  });
  EXPECT_EQ(runner.Stop(), 0);  // SIGTERM ends it cleanly
}

}  // namespace

}  // namespace simulatedmodelstest_cpp
