// The server layer against the real Channel Access client library (pyepics).
#include <gtest/gtest.h>

#include <memory>

#include "CaTestSupport.h"

using namespace catest;

namespace {

class CaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    repeater = freePort();
    env = std::make_unique<ScopedEnv>(std::vector<std::pair<std::string, std::string>>{
        {"EPICS_CAS_SERVER_PORT", std::to_string(port)},
        {"EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1"},
        {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO"},
        {"EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1"},
        {"EPICS_CA_REPEATER_PORT", std::to_string(repeater)}});
    server = std::make_unique<TestServer>();
    addStandardPVs(*server);
    server->start();
  }
  void TearDown() override {
    clients.clear();
    server.reset();
  }
  PyClient& client(size_t i = 0) {
    while (clients.size() <= i) clients.push_back(std::make_unique<PyClient>(port, repeater));
    return *clients[i];
  }

  uint16_t port = 0;
  uint16_t repeater = 0;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<TestServer> server;
  std::vector<std::unique_ptr<PyClient>> clients;
};

TEST_F(CaClientTest, FindsServedNamesWithNativeTypeAndCount) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"ca:double", "native=6 count=1 access=rw"}, {"ca:float", "native=2 count=1 access=rw"},
      {"ca:long", "native=5 count=1 access=rw"},   {"ca:short", "native=1 count=1 access=rw"},
      {"ca:char", "native=4 count=1 access=rw"},   {"ca:enum", "native=3 count=1 access=rw"},
      {"ca:string", "native=0 count=1 access=rw"}, {"ca:wave", "native=6 count=10 access=rw"},
      {"ca:big", "native=6 count=100000 access=rw"},
  };
  for (const Case& c : cases) EXPECT_EQ(client().call(std::string("connect ") + c.name), c.expected) << c.name;
}

TEST_F(CaClientTest, NameNotServedIsNeverFound) {
  EXPECT_EQ(client().call("connect ca:nothere 2"), "exception=timeout");
  // Names are compared exactly.
  EXPECT_EQ(client().call("connect CA:DOUBLE 2"), "exception=timeout");
  EXPECT_EQ(client().call("connect ca:double"), "native=6 count=1 access=rw");
}

}  // namespace
