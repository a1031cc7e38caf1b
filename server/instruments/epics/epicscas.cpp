#include "instruments/epics/epicscas.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/active_object.h"
#include "core/engineX5.h"
#include "instruments/epics/epicspv.h"
#include "core/interpreterlog.h"
#include "core/realtimeshare.h"
#include "core/util.h"
#include "osi/osiProcess.h"

namespace interpreter_X5 {

namespace {

const interpreterdevice::kindregistration s_epicscasKind("epicscas", [](channels::channelTable&,
                                                                        const std::string& name,
                                                                        const XMLNode& node) {
  return idevicelist{epicscas::createepicscas(name, node)};
});

}  // namespace

const char* const epicscas::epicsVersion = "2_6_7";
std::atomic<bool> epicscas::s_created{false};

ideviceptr epicscas::createepicscas(const std::string& name, const XMLNode& node) {
  // One server at a time: the flag goes with the object (its destructor, or
  // a failed creation), so a later system in the same process may have one.
  if (s_created.exchange(true))
    logException("error - more than one 'epicscas' object defined in system XML file");
  try {
    const uint32_t aMax = util::getAttribute<unsigned int>(node, "aMax", 0u);
    const uint32_t bMax = util::getAttribute<unsigned int>(node, "bMax", 10u);
    const bool monitorOnlyChange = util::getAttribute<bool>(node, "monitorOnlyChange", false);
    auto made = std::make_shared<epicscas>(name, aMax, bMax, monitorOnlyChange);
    made->m_holdsCreated = true;
    return made;
  } catch (const std::runtime_error& e) {
    s_created = false;
    // No socket could be opened: start-up ends with the reason.
    logException(e.what());
  } catch (...) {
    s_created = false;
    throw;
  }
}

epicscas::epicscas(const std::string& name, uint32_t aMax, uint32_t bMax, bool monitorOnlyChange)
    : caServer(),
      interpreterdevice(name, EPICSCAS),
      m_worker(std::make_shared<vantor::active_object>(1)),
      m_aMax(aMax),
      // With no event ever allowed outstanding nothing could be posted.
      m_bMax(bMax == 0 ? 1 : bMax),
      m_monitorOnlyChange(monitorOnlyChange) {}

epicscas::~epicscas() {
  stop();
  // The pump runs on the PVs: it ends before they do.
  m_worker.reset();
  m_pvs.clear();
  if (m_holdsCreated) s_created = false;
}

pvExistReturn epicscas::pvExistTest(const casCtx& ctx, const caNetAddr&, const char* pPVAliasName) {
  return pvExistTest(ctx, pPVAliasName);
}

pvExistReturn epicscas::pvExistTest(const casCtx&, const char* pPVAliasName) {
  if (pPVAliasName == nullptr) return pverDoesNotExistHere;
  return m_pvs.count(pPVAliasName) ? pverExistsHere : pverDoesNotExistHere;
}

pvAttachReturn epicscas::pvAttach(const casCtx&, const char* pPVAliasName) {
  if (pPVAliasName == nullptr) return S_casApp_pvNotFound;
  auto it = m_pvs.find(pPVAliasName);
  if (it == m_pvs.end()) return S_casApp_pvNotFound;
  return pvAttachReturn(*it->second);
}

bool epicscas::initialize() {
  logMessage(std::string("***EPICS ENVIRONMENT ") + epicsVersion + " ENABLED***");
  // The worker is not running yet: the pump begins at start.
  m_worker->post([this] { pump(); });
  epicspv::bMax(m_bMax);
  std::shared_ptr<engineX5> engine = engineX5::activeEngine();
  if (!engine) logException("error - epicscas: no engine to take the channels from");
  for (const auto& entry : engine->channelMap()) createPV(entry.second);
  // Each channel lists its PV only now, all in a row in the map's order: the
  // lists are then made one after another in memory, and a source that
  // updates the channels in that order (the simulation, every 10 ms) reads
  // them in sequence rather than one miss each among the PVs' allocations.
  for (const auto& entry : engine->channelMap()) {
    auto it = m_pvs.find(entry.first);
    if (it != m_pvs.end()) entry.second->addClientHandler(it->second.get());
  }
  epicspv::initFunctionTable();
  return true;
}

bool epicscas::start() {
  m_worker->start();
  return true;
}

bool epicscas::stop() {
  // Ends a notify job that waits for the library, and the pump's wait.
  if (!m_pause.stop()) return true;
  fileDescriptorManager.wake();
  // Writes still waiting are refused, those being applied run to their end,
  // and a last pass sends their completions: no client is left waiting.
  epicspv::stopWorkers();
  // With the notify worker gone no sample is posted any more: the
  // completions that waited for one are answered now.
  for (const auto& entry : m_pvs) entry.second->answerWaiting();
  {
    // Waits for a pass of the pump under way; the pump makes none after
    // this one. Not the server lock: a pump held up on it (or whoever holds
    // it up) must not hold up the stop, and with the PV workers gone only
    // the pump's pass could meet this one.
    std::lock_guard<std::mutex> pass(m_passGate);
    m_closed = true;
    // What the clients sent meanwhile is served too, its writes refused at
    // once, and every answer goes out before the circuits end: a client
    // hears each of its puts refused, not its circuit reset.
    closeCircuits(kClosingBound);
  }
  // No request is read from now on: the writes the stop refused, and those
  // it turned away since, are all counted.
  epicspv::reportStoppedWrites();
  m_worker->releaseWork();
  m_worker->stop();
  return true;
}

bool epicscas::pause(unsigned ms) { return m_pause.wait(std::chrono::milliseconds(ms)); }

namespace {

// While events flow, the other side usually acts within microseconds:
// spinning that long saves a sleeping thread's wake-up, which costs more than
// the pass or the posts it waits for.
constexpr std::chrono::microseconds kSpin(100);
// Events taken up this recently keep the pump at time-sharing: an input's
// updates come every 10 ms.
constexpr std::chrono::milliseconds kQuietForRealTime(100);

template <class Done>
bool spinUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// How long the pump may wait for work: held at time-sharing (busy past its
// share, or events flowing not long ago), until it may run real-time again,
// so that it ticks then and the next request finds it real-time.
double idleBound(const realtimeshare& share, std::chrono::steady_clock::time_point lastFlow) {
  if (!share.allowed() || share.realTime()) return -1.0;
  const auto now = std::chrono::steady_clock::now();
  auto back = lastFlow + kQuietForRealTime;
  const auto shareBack = share.backAt();
  if (shareBack != realtimeshare::clock::time_point::max())
    back = std::max(back, shareBack);
  else if (back <= now)
    return -1.0;
  return std::max(0.0, std::chrono::duration<double>(back - now).count());
}

}  // namespace

bool epicscas::awaitPass(uint64_t seen, unsigned ms, bool spin) {
  if (spin) spinUntil([&] { return m_pause.stopped() || m_passes.load() != seen; });
  return m_pause.waitUntil(std::chrono::milliseconds(ms), [&] { return m_passes.load() != seen; });
}

void epicscas::processTimer() {
  {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    std::lock_guard<std::mutex> pass(m_passGate);
    // The stop made the last pass.
    if (m_closed) return;
    // The pass's client writes reach the write worker together.
    epicspv::writebatch writes;
    fileDescriptorManager.process(0.0);
  }
  // A notify job held back by the outstanding events need not sleep on.
  m_pause.change([this] { ++m_passes; });
}

bool epicscas::eventsComing() const {
  return !m_pause.stopped() && epicspv::notifyJobsPending() > 0;
}

void epicscas::pump() {
  // The pump runs in real time where the process may (core/realtimeshare.h),
  // but not while events flow: then it spins for the notify worker and
  // takes many posts a pass, and ahead of that worker it would only take
  // them a few at a time. In real time it runs ahead of every device
  // thread, within the share that rule gives it (an IOC's Channel Access
  // threads run below its scan threads).
  devctl::osi::nameThread("ca-server");
  realtimeshare share;
  share.tick();
  logMessage(share.allowed() ? "EPICS server thread: real-time priority (SCHED_FIFO) while busy "
                               "less than 10% of a core and no subscription events flow, "
                               "time-sharing otherwise"
                             : "EPICS server thread: time-sharing (no real-time priority allowed)");
  auto lastFlow = std::chrono::steady_clock::now() - kQuietForRealTime;
  bool flowing = false;
  while (!m_pause.stopped()) {
    if (share.allowed()) {
      const auto now = std::chrono::steady_clock::now();
      if (flowing) lastFlow = now;
      share.tick(now - lastFlow >= kQuietForRealTime);
    }
    // While the notify worker is still posting, a moment lets it fill the
    // window of outstanding events: one pass then takes them all up, and
    // the wait below finds them posted and need not block.
    if (flowing)
      spinUntil([this] {
        return m_pause.stopped() ||
               subscriptionEventsPosted() - subscriptionEventsProcessed() >= m_bMax ||
               epicspv::notifyJobsPending() == 0;
      });
    // Outside the server lock, so that the PVs post meanwhile. A wake-up
    // still pending needs no wait: the pass polls the sockets anyway.
    if (!fileDescriptorManager.woken()) fileDescriptorManager.wait(idleBound(share, lastFlow));
    if (m_pause.stopped()) break;
    const unsigned taken = subscriptionEventsProcessed();
    processTimer();
    flowing = subscriptionEventsProcessed() != taken;
  }
}

void epicscas::createPV(const channels::channelPtr& channel) {
  auto pv = std::make_shared<epicspv>(*this, channel->type(), m_aMax, m_monitorOnlyChange,
                                      channel->arraySize());
  pv->setChannel(channel.get());
  pv->m_channelRef = channel;
  pv->configureFromChannel();
  m_pvs[channel->name()] = pv;
}

std::shared_ptr<epicspv> epicscas::pv(const std::string& channelName) const {
  auto it = m_pvs.find(channelName);
  return it == m_pvs.end() ? nullptr : it->second;
}

}  // namespace interpreter_X5
