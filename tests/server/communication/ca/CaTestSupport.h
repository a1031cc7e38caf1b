// Shared pieces of the Channel Access server tests: a small server with PVs of
// every native type, a real pyepics client driven over pipes, a raw TCP/UDP
// peer for protocol-level cases, and free loopback ports.
#pragma once

#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "RawCaClient.h"
#include "ValuePV.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication/ca/caProto.h"
#include "communication/ca/casdef.h"
#include "communication/ca/gddAppFuncTable.h"

namespace catest {

// A port free for both UDP and TCP on 127.0.0.1.
using testsupport::freePort;
using testsupport::ScopedEnv;
// The pyepics client of ca_client.py.
using PyClient = testsupport::PyCaClient;
using testsupport::eventually;

// The kit's value PV with what protocol tests add: completing writes later,
// read-only channels, a failing read and a count of subscriptions.
class TestPV : public testsupport::ValuePV {
 public:
  using ValuePV::ValuePV;

  caStatus read(const casCtx& ctx, gdd& prototype) override;
  // With completeLater set, a WRITE_NOTIFY is taken on and left for the test
  // to complete through takeLaterWrites.
  caStatus writeNotify(const casCtx& ctx, const gdd& value) override;
  std::atomic<bool> completeLater{false};
  std::vector<casAsyncWriteIO> takeLaterWrites();
  casChannel* createChannel(const casCtx& ctx, const char* const user,
                            const char* const host) override;
  std::atomic<bool> readOnly{false};
  std::atomic<bool> throwOnRead{false};  // as an application error escaping a callback
  caStatus interestRegister() override;
  void interestDelete() override;
  int interest() const { return m_interest.load(); }

 private:
  std::vector<casAsyncWriteIO> m_later;  // guarded by m_lock
  std::atomic<int> m_interest{0};
};

// Serves its PVs; pumped by its own thread.
class TestServer : public caServer {
 public:
  TestServer();
  ~TestServer() override;
  TestPV& add(const std::string& name, aitEnum type, aitIndex count = 0, bool array = false);
  TestPV& pv(const std::string& name) { return *m_pvs.at(name); }
  // Destroys the PV while clients may be attached.
  void remove(const std::string& name);
  void start();
  void stop();

  pvExistReturn pvExistTest(const casCtx& ctx, const char* name) override;
  pvAttachReturn pvAttach(const casCtx& ctx, const char* name) override;
  // As an application with events still to post says.
  bool eventsComing() const override { return moreEvents.load(); }
  std::atomic<bool> moreEvents{false};

 private:
  std::map<std::string, std::unique_ptr<TestPV>> m_pvs;
  std::atomic<bool> m_run{false};
  std::thread m_pump;
};

// The standard PVs of the tests, one per native type plus arrays.
void addStandardPVs(TestServer& s);

// A bare TCP peer speaking bytes, for what a real client never sends.
using RawClient = testkit::RawCaClient;
using Msg = testkit::CaMessage;
using testkit::header;
using testkit::message;
using testkit::text;

// A running server with the standard PVs on free loopback ports; beacons go
// to 127.0.0.1 only.
class CaServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PyClient& client(size_t i = 0);
  // Waits until the pump has taken up every posted event.
  bool settled();

  uint16_t port = 0;
  uint16_t repeater = 0;
  std::unique_ptr<testsupport::LoopbackEnv> env;
  std::unique_ptr<TestServer> server;
  std::vector<std::unique_ptr<PyClient>> clients;
};

}  // namespace catest
