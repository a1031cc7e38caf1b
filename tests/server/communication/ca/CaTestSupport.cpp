/*
 * Runs a Channel Access server inside the test process: a background thread makes passes over
 * fileDescriptorManager, and these call back into the server to look names up and into its PVs to
 * read, write and open channels. Tests change the same PVs from their own thread, so switches and
 * counters are atomic, deferred writes sit behind m_lock, and the PV map changes under passLock.
 * The fixture sets the environment first, then builds the server, adds the PVs and starts the
 * pump.
 */
#include "CaTestSupport.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace catest {

using namespace ca;

// --- TestPV -----------------------------------------------------------------

caStatus TestPV::read(const casCtx& ctx, gdd& prototype) {
  // Not derived from std::exception, so a handler for that type alone would miss it.
  if (throwOnRead.load()) throw std::string("read failed in the application");
  return ValuePV::read(ctx, prototype);
}

// The asynchronous status tells the server that the answer comes later, through the handle stored
// here.
caStatus TestPV::writeNotify(const casCtx& ctx, const gdd& value) {
  if (!completeLater.load()) return write(ctx, value);
  std::lock_guard<std::mutex> g(m_lock);
  m_later.emplace_back(ctx);
  return S_casApp_asyncCompletion;
}

// The swap empties the list under the lock, so handles are destroyed by the caller, outside it.
std::vector<casAsyncWriteIO> TestPV::takeLaterWrites() {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<casAsyncWriteIO> taken;
  taken.swap(m_later);
  return taken;
}

namespace {

class ReadOnlyChannel : public casChannel {
 public:
  using casChannel::casChannel;
  bool writeAccess() const override { return false; }
};

}  // namespace

// readOnly is looked at on creation; changing it leaves existing channels as they are.
casChannel* TestPV::createChannel(const casCtx& ctx, const char* const, const char* const) {
  return readOnly.load() ? new ReadOnlyChannel(ctx) : new casChannel(ctx);
}

caStatus TestPV::interestRegister() {
  ++m_interest;
  return S_cas_success;
}

void TestPV::interestDelete() { --m_interest; }

// --- TestServer -------------------------------------------------------------

TestServer::TestServer() = default;

// The pump uses the members, and destroying a thread still joinable would end the process.
TestServer::~TestServer() { stop(); }

TestPV& TestServer::add(const std::string& name, aitEnum type, aitIndex count, bool array) {
  auto pv = std::make_unique<TestPV>(name, type, count, array);
  TestPV& r = *pv;
  // Not while a pass looks names up.
  std::lock_guard<std::mutex> g(fileDescriptorManager.passLock());
  m_pvs[name] = std::move(pv);
  return r;
}

// The PV is unlisted under the lock but destroyed after its release. An unknown name makes at()
// throw.
void TestServer::remove(const std::string& name) {
  std::unique_ptr<TestPV> gone;
  {
    // Not while a pass looks the name up.
    std::lock_guard<std::mutex> g(fileDescriptorManager.passLock());
    gone = std::move(m_pvs.at(name));
    m_pvs.erase(name);
  }
  gone.reset();
}

void TestServer::start() {
  // Set before the thread starts, or its loop could end at once.
  m_run = true;
  m_pump = std::thread([this] {
    while (m_run.load()) fileDescriptorManager.process(0.01);
  });
}

void TestServer::stop() {
  m_run = false;
  if (m_pump.joinable()) m_pump.join();
}

pvExistReturn TestServer::pvExistTest(const casCtx&, const char* name) {
  return m_pvs.count(name) ? pverExistsHere : pverDoesNotExistHere;
}

pvAttachReturn TestServer::pvAttach(const casCtx&, const char* name) {
  auto it = m_pvs.find(name);
  if (it == m_pvs.end()) return S_casApp_pvNotFound;
  return *it->second;
}

void addStandardPVs(TestServer& s) {
  s.add("ca:double", aitEnumFloat64).updateNumber(3.25, aitTimeStamp(1000000, 500), 3, 1);
  s.add("ca:float", aitEnumFloat32).updateNumber(1.5);
  s.add("ca:long", aitEnumInt32).updateNumber(-42);
  s.add("ca:short", aitEnumInt16).updateNumber(7);
  s.add("ca:char", aitEnumUint8).updateNumber(65);
  TestPV& e = s.add("ca:enum", aitEnumEnum16);
  e.enums = {"Zero", "One", "Two"};
  e.updateNumber(1);
  s.add("ca:string", aitEnumString).updateText("hello");
  std::vector<double> w(10);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<double>(i);
  s.add("ca:wave", aitEnumFloat64, 10).updateArray(w);
  std::vector<double> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i) * 0.5;
  s.add("ca:big", aitEnumFloat64, 100000).updateArray(big);
}

void CaServerFixture::SetUp() {
  env = std::make_unique<testsupport::LoopbackEnv>();
  port = env->port();
  repeater = env->repeater();
  server = std::make_unique<TestServer>();
  addStandardPVs(*server);
  server->start();
}

// The server goes while its environment still stands, and after the clients.
void CaServerFixture::TearDown() {
  clients.clear();
  server.reset();
  env.reset();
}

PyClient& CaServerFixture::client(size_t i) {
  while (clients.size() <= i) clients.push_back(std::make_unique<PyClient>(port, repeater));
  return *clients[i];
}

bool CaServerFixture::settled() {
  return eventually(
      [&] { return server->subscriptionEventsProcessed() == server->subscriptionEventsPosted(); });
}

}  // namespace catest
