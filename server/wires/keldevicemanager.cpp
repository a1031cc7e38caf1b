// The manager's life and its cycle: the links built from the wires, start
// and stop, the cycle's tick that starts restores and configures waiting
// devices, and the channel errors of the wires behind a device. It never
// changes a link's step: the watch and the restore own those.
#include "wires/keldevicemanager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELSystem.h"
#include "core/interpreterlog.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

std::atomic<bool> keldevicemanager::s_firstCycle{true};

std::string keldevicemanager::joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

keldevicemanager::keldevicemanager(KELSystem& system, const std::string& path)
    : m_system(system), m_path(path), m_worker(1), m_watch(1) {}

// The threads go before the members they use.
keldevicemanager::~keldevicemanager() { stop(); }

bool keldevicemanager::intialize() {
  // The cycle runs every kCyclePeriodMs within these ticks.
  m_worker.schedule([this] { processTick(); }, std::chrono::milliseconds(kTickMs));
  m_watch.schedule([this] { watchLinks(); }, std::chrono::milliseconds(kWatchMs));
  return true;
}

void keldevicemanager::holdUntilKnown() {
  buildLinks();
  // Not set up yet: a write now would reach a device before its
  // configuration, and a value shown would be none the device gave.
  for (const auto& l : m_links) {
    {
      std::lock_guard<std::mutex> hold(l->lock);
      showRestoring(*l);
    }
    for (kelwire* w : l->wires) w->linkErrors(true, "Controller NOT CONNECTED");
  }
}

bool keldevicemanager::start() {
  holdUntilKnown();
  // Whoever waits for the devices (run-installation's note) knows from here
  // which to wait for: each says "in service" or "restored" once it is.
  std::vector<std::string> names;
  for (const auto& l : m_links) names.push_back(l->x->deviceName());
  if (!names.empty())
    logMessage("Devices to restore before their writes are taken: " + joined(names));
  m_worker.start();
  m_watch.start();
  return true;
}

bool keldevicemanager::stop() {
  // A cycle or restore under way goes no further than the device calls in
  // flight.
  m_stopping.store(true);
  // The engine stops the library's nodes next: no cycle may still use them.
  m_watch.stop();
  m_worker.stop();
  m_watch.join();
  m_worker.join();
  // No restore starts once the worker ended.
  for (const auto& l : m_links) {
    std::thread restorer;
    {
      std::lock_guard<std::mutex> hold(m_threadsLock);
      restorer.swap(l->restorer);
    }
    if (restorer.joinable()) restorer.join();
  }
  return true;
}

void keldevicemanager::awaitRestores() {
  for (;;) {
    bool any = false;
    {
      std::lock_guard<std::mutex> hold(m_threadsLock);
      for (const auto& l : m_links) any = any || l->restoring;
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void keldevicemanager::buildLinks() {
  std::call_once(m_linksBuilt, [this] {
    // Read once: every restore sends the configuration the server began
    // with, and a description that no longer parses cannot stop one.
    XMLNode document;
    std::string descriptionError;
    bool parsedOnce = false;
    for (kelwire* w : m_wires) {
      auto* x = dynamic_cast<KELDeviceX5*>(w->device());
      if (!x || !isX5Device(x)) continue;
      if (!parsedOnce) {
        parsedOnce = true;
        XMLResults parsed;
        document = XMLNode::parseFile(m_path.c_str(), "system", &parsed);
        if (parsed.error != eXMLErrorNone) {
          descriptionError = "Error parsing XML file: " + m_path + ": " +
                             XMLNode::getError(parsed.error) + " at line " +
                             std::to_string(parsed.nLine) + ", column " +
                             std::to_string(parsed.nColumn);
          logMessage("[EXCEPTION] " + descriptionError);
        }
      }
      auto l = std::make_unique<devicelink>();
      l->x = x;
      l->record = std::make_shared<devicerecord>();
      l->record->lost.store(true);
      forWiresBehind(x, [&](kelwire* behind) {
        l->wires.push_back(behind);
        behind->bindRecord(l->record);
        // Subscribed before any restore can register this host: the
        // registration carries the subscriptions the device posts by, and
        // a node missing from it is never posted until the next one.
        for (const DataUpdateSubscription& s : behind->subscriptions()) {
          if (behind->device() == x)
            x->AddSubscription(s);
          else
            x->AddSubscription(behind->device(), s);
        }
        // A board's samples are told by its periodic record.
        if (!dynamic_cast<KELBoard*>(behind->device())) return;
        for (const DataUpdateSubscription& s : behind->subscriptions())
          if (s.rate > 0) {
            behind->watchSamples(s.dataType);
            break;
          }
      });
      // Posts come at the fastest rate any wire asked, at least once a
      // second: silence is measured against that.
      uint32_t period = 1000;
      for (kelwire* behind : l->wires)
        for (const DataUpdateSubscription& s : behind->subscriptions())
          if (s.rate > 0 && static_cast<uint32_t>(s.rate) < period)
            period = static_cast<uint32_t>(s.rate);
      l->silenceMs = std::max<uint32_t>(kSilenceMs, period + 500);
      readRecord(*l);
      l->descriptionError = descriptionError;
      if (descriptionError.empty()) {
        const std::string name = x->deviceName();
        // Stripped in a copy of its own: the document serves every device.
        XMLNode own = stripXMLLoopControllers(document.deepCopy(), name.c_str())
                          .getChildNode("loopcontrollers")
                          .getChildNode("loopcontroller");
        const char* rtpfile = own.isEmpty() ? nullptr : own.getAttribute("rtpfile");
        if (rtpfile) l->rtpfile = rtpfile;
        l->slaves = hasSlaves(document.deepCopy(), name.c_str());
        if (l->rtpfile.empty() && l->slaves) {
          // The description as the library has it, before any device
          // answered: a board's serial number is what the server reads
          // from it later, never part of what the device is told.
          l->configuration = stripXMLLoopControllers(m_system.toXML(3), name.c_str());
          forgetSerials(l->configuration);
        }
      }
      m_links.push_back(std::move(l));
    }
  });
}

void keldevicemanager::readRecord(devicelink& l) {
  // What clients left and the device held when the server last ran: what
  // each restore gives back, from the first one on.
  for (const operatorrecord::entry& e : recordAtStart())
    for (kelwire* w : l.wires)
      if (w->fromDisk(e.channel, e.k, e.value, e.order)) break;
}

keldevicemanager::devicelink* keldevicemanager::linkOf(KELDeviceX5* x) {
  for (const auto& l : m_links)
    if (l->x == x) return l.get();
  return nullptr;
}

uint64_t keldevicemanager::postsOf(const devicelink& l) {
  uint64_t posts = 0;
  for (const kelwire* w : l.wires) posts += w->statusCount();
  return posts;
}

bool keldevicemanager::supportsDeviceType(int type) {
  switch (type) {
    case KEL_Q13:
    case KEL_Y8:
    case KEL_Q77:
    case KEL_R14:
    case KEL_Y2:
    case KEL_Q24:
    case KEL_W5:
    case KEL_P66:
    case KEL_L3:
    case KEL_Q19:
    case KEL_QD9:
    case KEL_L6:
    case KEL_K22:
      return true;
    default:
      return isX5Type(type);
  }
}

bool keldevicemanager::isX5Type(int type) {
  switch (type) {
    case KEL_R88X:
    case KEL_Q51:
    case KEL_K93:
    case KEL_J84:
    case KEL_K71:
    case KEL_R36:
      return true;
    default:
      return false;
  }
}

bool keldevicemanager::isX5Device(const KELHardware* device) {
  return device && !device->parent() && isX5Type(device->deviceType());
}

bool keldevicemanager::isSupportedDevice(const KELHardware* device) {
  return device && supportsDeviceType(device->deviceType());
}

bool keldevicemanager::addkelwire(kelwire* const w) {
  if (!w || !isSupportedDevice(w->device()))
    logException("error - keldevicemanager cannot manage this device type");
  m_wires.push_back(w);
  return true;
}

bool keldevicemanager::removekelwire(kelwire* const) { return false; }

bool keldevicemanager::devicesInitialized(bool clear) {
  if (!m_devicesInitialized.load()) return false;
  if (clear) m_devicesInitialized.store(false);
  return true;
}

bool keldevicemanager::checkDeviceConfigurations() {
  bool all = true;
  for (kelwire* w : m_wires)
    if (w->configure() != None) all = false;
  return all;
}

void keldevicemanager::processTimer() {
  buildLinks();
  try {
    processX4devices();
    if (!m_stopping.load()) processX5devices();
  } catch (const std::string&) {
    // Logged where it was raised; it ends this cycle only.
  }
}

void keldevicemanager::processTick() {
  const auto now = std::chrono::steady_clock::now();
  // Later than due (the period counts from the end of the last tick): the
  // server did not run meanwhile.
  m_heldUpCycle = m_lastTick != std::chrono::steady_clock::time_point{} &&
                  now - m_lastTick > std::chrono::milliseconds(kTickMs + kLateMs);
  if (now - m_lastCycle >= std::chrono::milliseconds(kCyclePeriodMs - kTickMs / 2)) {
    m_pacedCycle = true;
    processTimer();
    m_pacedCycle = false;
    // Counted from the end of the cycle, as the timer counts its period.
    m_lastCycle = std::chrono::steady_clock::now();
    m_cycles.fetch_add(1);
  } else {
    try {
      startRestores(true);
      configureWaiting();
    } catch (const std::string&) {
    }
  }
  m_heldUpCycle = false;
  m_lastTick = std::chrono::steady_clock::now();
}

void keldevicemanager::processX5devices() {
  // Said anew by the restores this cycle starts.
  m_devicesInitialized.store(false);

  for (kelwire* w : m_wires) {
    KELHardware* d = w->device();
    KELDeviceX5* x = nullptr;
    if (!isX5Device(d)) {
      if (isX4Device(d)) continue;
      KELHardware* parent = d->parent();
      KELHardware* grandparent = parent ? parent->parent() : nullptr;
      if (!grandparent || isX4Device(grandparent) || !isX5Device(grandparent)) continue;
      x = dynamic_cast<KELDeviceX5*>(grandparent);
      if (!x) continue;
    } else {
      x = dynamic_cast<KELDeviceX5*>(d);
      if (!x) continue;
      for (const DataUpdateSubscription& s : w->subscriptions()) x->AddSubscription(s);
    }

    if (w->state() != kelwire::notconnected) {
      if (m_silentBoards.erase(w) != 0) {
        w->updateChannelErrors(false, "");
        logMessage("[ALERT] Device " + std::string(x->deviceName()) + ": board " + d->deviceName() +
                   " sends its status again; its channels back in service");
      }
      continue;
    }
    {
      devicelink* l = linkOf(x);
      // The status timer counts the time the server did not run as the
      // device's silence: after that, the watch judges it alone.
      if (l && heldUpWithin(*l, w->statusPeriod())) continue;
      // A board whose device's own status comes (a board no one simulates,
      // one that hangs) costs its own channels alone, in alarm until its
      // status comes again, with one line each way.
      if (l && d != x && deviceAnswers(*l, x)) {
        const std::string why = "board " + std::string(d->deviceName()) + ": no status for " +
                                std::to_string(w->statusPeriod()) + " ms";
        // Again after a restore of the device, which clears every wire.
        w->updateChannelErrors(true, why);
        if (m_silentBoards.insert(w).second)
          logMessage("[ALERT] Device " + std::string(x->deviceName()) + ": " + why +
                     "; its channels in alarm, the device and its other boards in service");
        continue;
      }
      // A device in service is lost; one being restored is the restore's
      // and the watch's to judge (no status has come yet at its first).
      if (l) {
        lose(*l, "no status for " + std::to_string(w->statusPeriod()) + " ms");
      } else {
        updateChannelErrors(x, true, "Controller NOT CONNECTED");
      }
      w->state(kelwire::reconfigure);
    }
  }

  startRestores(m_pacedCycle);
  configureWaiting();
}

bool keldevicemanager::deviceAnswers(devicelink& l, KELDeviceX5* x) {
  {
    std::lock_guard<std::mutex> hold(l.lock);
    if (l.at != state::inservice) return false;
  }
  for (kelwire* w : m_wires)
    if (w->device() == x) return w->state() != kelwire::notconnected;
  return false;
}

void keldevicemanager::startRestores(bool paced) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& link : m_links) {
    if (m_stopping.load()) return;
    devicelink& l = *link;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      if (l.at != state::lost || (paced && now < l.nextAttempt)) continue;
    }
    std::thread finished;
    {
      std::lock_guard<std::mutex> hold(m_threadsLock);
      if (l.restoring) continue;
      l.restoring = true;
      finished.swap(l.restorer);
    }
    // The last restore's thread has said it ended: this returns at once.
    if (finished.joinable()) finished.join();
    std::thread restorer([this, &l] {
      restoreDevice(l);
      std::lock_guard<std::mutex> hold(m_threadsLock);
      l.restoring = false;
    });
    std::lock_guard<std::mutex> hold(m_threadsLock);
    l.restorer = std::move(restorer);
  }
}

void keldevicemanager::configureWaiting() {
  std::vector<configureresult> outcomes;
  std::set<kelwire*> behindLinks;
  for (const auto& link : m_links) {
    devicelink& l = *link;
    behindLinks.insert(l.wires.begin(), l.wires.end());
    std::vector<kelwire*> waiting;
    for (kelwire* w : l.wires)
      if (w->state() == kelwire::reconfigure) waiting.push_back(w);
    if (waiting.empty()) continue;
    uint32_t losses, deviceLosses;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      // A wire behind a device still lost waits for the device's restore,
      // which configures it: tried now, it would fail for want of the device.
      if (l.at != state::inservice) continue;
      losses = l.losses;
      deviceLosses = l.x->losses();
    }
    std::vector<configureresult> own;
    {
      // Counted under the link lock, as a loss counts it: a loss from here
      // on refuses the calls unsent, so no configuration reaches a device
      // found lost after the check (a program started since gets it from
      // its restore, in its turn).
      KELDeviceX5::WriteEra era(l.x, deviceLosses);
      own = configureEach(waiting);
    }
    std::lock_guard<std::mutex> hold(l.lock);
    // Lost meanwhile: left for the restore, and nothing said of the calls
    // the loss refused.
    if (l.losses != losses) continue;
    for (const configureresult& c : own) c.w->resetState();
    outcomes.insert(outcomes.end(), own.begin(), own.end());
  }
  std::vector<kelwire*> others;
  for (kelwire* w : m_wires)
    if (w->state() == kelwire::reconfigure && behindLinks.count(w) == 0) others.push_back(w);
  for (const configureresult& c : configureEach(others)) {
    c.w->resetState();
    outcomes.push_back(c);
  }
  // Said in the wires' order.
  std::vector<configureresult> ordered;
  for (kelwire* w : m_wires)
    for (const configureresult& c : outcomes)
      if (c.w == w) ordered.push_back(c);
  sayConfigured(ordered);
}

std::vector<keldevicemanager::configureresult> keldevicemanager::configureEach(
    const std::vector<kelwire*>& wires) {
  std::vector<configureresult> outcomes;
  for (kelwire* w : wires) {
    if (m_stopping.load()) break;
    // Reported, not thrown: one failing device must not leave every later
    // wire unconfigured in every cycle.
    outcomes.push_back({w, w->configure() == None});
  }
  return outcomes;
}

void keldevicemanager::sayConfigured(const std::vector<configureresult>& outcomes) {
  std::vector<std::string> failed, ended;
  {
    std::lock_guard<std::mutex> hold(m_configureLock);
    for (const configureresult& c : outcomes) {
      if (!c.ok) {
        if (m_unconfigured.insert(c.w->name()).second) failed.push_back(c.w->name());
      } else if (m_unconfigured.erase(c.w->name()) != 0) {
        ended.push_back(c.w->name());
      }
    }
  }
  // Once per change, every wire it concerns in one line.
  if (!failed.empty())
    logMessage("[EXCEPTION] vantor configure() wire/device error : " + joined(failed));
  if (!ended.empty()) logMessage("vantor configure() wire/device error ended : " + joined(ended));
}

template <class F>
void keldevicemanager::forWiresBehind(KELDeviceX5* const x, F f) const {
  for (kelwire* w : m_wires)
    if (w->device() == x) f(w);
  for (KELHardware* loop : x->GetPresentSubDevices()) {
    for (KELHardware* board : loop->GetPresentSubDevices()) {
      const std::string boardName = board->deviceName();
      for (kelwire* w : m_wires)
        if (w->name() == boardName) f(w);
    }
  }
}

std::vector<std::string> keldevicemanager::wiresBehind(KELDeviceX5* const x) const {
  std::vector<std::string> names;
  forWiresBehind(x, [&names](kelwire* w) { names.push_back(w->name()); });
  return names;
}

void keldevicemanager::updateChannelErrors(KELDeviceX5* const x, bool error,
                                           const std::string& text) {
  // The device's own channels with its boards': left alone they would keep
  // their last values as if the device were still there.
  forWiresBehind(x, [&](kelwire* w) { w->linkErrors(error, text); });
}

}  // namespace interpreter_X5
