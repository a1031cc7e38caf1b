#include "wires/keldevicemanager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "K22.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELLoopController.h"
#include "KELSystem.h"
#include "core/interpreterlog.h"
#include "wires/kelwire.h"
#include "wires/q77wire.h"

namespace interpreter_X5 {

std::atomic<bool> keldevicemanager::s_firstCycle{true};

namespace {

// printf-style texts of the restore, held to size - 1 characters as the
// device's own messages can be long.
template <class... A>
std::string formatted(size_t size, const char* format, A... args) {
  std::vector<char> buffer(size);
  std::snprintf(buffer.data(), buffer.size(), format, args...);
  return buffer.data();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

keldevicemanager::keldevicemanager(KELSystem& system, const std::string& path)
    : m_worker(1), m_watch(1), m_system(system), m_path(path) {}

// The worker ends its periodic cycle and joins its thread as it goes.
keldevicemanager::~keldevicemanager() = default;

bool keldevicemanager::intialize() {
  // The cycle runs every kCyclePeriodMs within these ticks.
  m_worker.schedule([this] { processTick(); }, std::chrono::milliseconds(kTickMs));
  m_watch.schedule([this] { watchLinks(); }, std::chrono::milliseconds(kWatchMs));
  return true;
}

bool keldevicemanager::start() {
  buildLinks();
  // Not set up yet: a write now would reach a device before its
  // configuration.
  for (const auto& l : m_links)
    for (kelwire* w : l->wires) w->linkErrors(true, "Controller NOT CONNECTED");
  m_worker.start();
  m_watch.start();
  return true;
}

bool keldevicemanager::stop() {
  // A cycle under way goes no further than the device call in flight.
  m_stopping.store(true);
  // The engine stops the library's nodes next: no cycle may still use them.
  m_watch.stop();
  m_worker.stop();
  m_watch.join();
  m_worker.join();
  return true;
}

void keldevicemanager::buildLinks() {
  std::call_once(m_linksBuilt, [this] {
    for (kelwire* w : m_wires) {
      auto* x = dynamic_cast<KELDeviceX5*>(w->device());
      if (!x || !isX5Device(x)) continue;
      auto l = std::make_unique<devicelink>();
      l->x = x;
      forWiresBehind(x, [&](kelwire* behind) { l->wires.push_back(behind); });
      // Posts come at the fastest rate any wire asked, at least once a
      // second: silence is measured against that.
      uint32_t period = 1000;
      for (kelwire* behind : l->wires)
        for (const DataUpdateSubscription& s : behind->subscriptions())
          if (s.rate > 0 && static_cast<uint32_t>(s.rate) < period)
            period = static_cast<uint32_t>(s.rate);
      l->silenceMs = std::max<uint32_t>(kSilenceMs, period + 500);
      m_links.push_back(std::move(l));
    }
  });
}

keldevicemanager::devicelink* keldevicemanager::linkOf(KELDeviceX5* x) {
  for (const auto& l : m_links)
    if (l->x == x) return l.get();
  return nullptr;
}

void keldevicemanager::lose(devicelink& l, const std::string& why) {
  std::lock_guard<std::mutex> hold(l.lock);
  if (l.lost.load()) return;
  l.lost.store(true);
  ++l.losses;
  l.told = true;
  l.failureTold = false;
  l.nextAttempt = std::chrono::steady_clock::time_point{};
  // The line before the alarm: whoever sees the alarm finds it.
  logMessage("[ALERT] Device " + std::string(l.x->deviceName()) + " lost (" + why +
             "); wires in error: " + joined(wiresBehind(l.x)));
  for (kelwire* w : l.wires) w->linkErrors(true, "Controller NOT CONNECTED");
}

void keldevicemanager::watchLinks() {
  for (const auto& l : m_links) {
    if (m_stopping.load()) return;
    if (l->lost.load()) continue;
    uint32_t breaksSeen;
    {
      std::lock_guard<std::mutex> hold(l->lock);
      breaksSeen = l->breaksSeen;
    }
    if (l->x->linkBreaks() != breaksSeen) {
      lose(*l, "its program: " + l->x->lastLinkBreak());
      continue;
    }
    uint32_t silent = UINT32_MAX;
    for (kelwire* w : l->wires) silent = std::min(silent, w->sinceStatus());
    if (silent > l->silenceMs)
      lose(*l, silent == UINT32_MAX ? std::string("no post yet")
                                    : "no post for " + std::to_string(silent) + " ms");
  }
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

bool keldevicemanager::isX4Device(const KELHardware* device) {
  return device && device->deviceType() == KEL_K22;
}

bool keldevicemanager::isX5Device(const KELHardware* device) {
  if (!device || device->parent()) return false;
  switch (device->deviceType()) {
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

bool keldevicemanager::allQ77HvOff() {
  bool all = true;
  for (kelwire* w : m_wires) {
    auto* q77 = dynamic_cast<q77wire*>(w);
    if (!q77 || w->device()->deviceType() != KEL_Q77) continue;
    bool off = false;
    if (q77->hvOff(off) != None) {
      logMessage(std::string("Error - could not retrieve HV state on Q77 : ") +
                 w->device()->deviceName());
      all = false;
    } else if (!off) {
      all = false;
    }
  }
  return all;
}

bool keldevicemanager::allQ77HvOn() {
  bool all = true;
  for (kelwire* w : m_wires) {
    auto* q77 = dynamic_cast<q77wire*>(w);
    if (!q77 || w->device()->deviceType() != KEL_Q77) continue;
    bool on = false;
    const KEL_Error code = q77->hvOn(on);
    if (code != None) {
      logMessage(formatted(200, "Error - could not retrieve HV state on Q77 : %s : %d",
                           w->device()->deviceName(), static_cast<int>(code)));
      all = false;
    } else if (!on) {
      all = false;
    }
  }
  return all;
}

bool keldevicemanager::enableAllQ77Hv(bool on) {
  bool all = true;
  for (kelwire* w : m_wires) {
    auto* q77 = dynamic_cast<q77wire*>(w);
    if (!q77 || w->device()->deviceType() != KEL_Q77) continue;
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      done = q77->enableHv(on) == None;
      if (!done) retryPause();
    }
    if (!done) {
      logMessage("Error - could not set HV on Q77");
      all = false;
    }
  }
  return all;
}

void keldevicemanager::retryPause() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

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
  if (now - m_lastCycle >= std::chrono::milliseconds(kCyclePeriodMs - kTickMs / 2)) {
    m_pacedCycle = true;
    processTimer();
    m_pacedCycle = false;
    // Counted from the end of the cycle, as the timer counts its period.
    m_lastCycle = std::chrono::steady_clock::now();
    return;
  }
  try {
    bool reregistered = false;
    restoreLost(true, reregistered);
    if (reregistered) m_devicesInitialized.store(true);
    configureWaiting();
  } catch (const std::string&) {
  }
}

void keldevicemanager::processX4devices() {
  const bool first = s_firstCycle.load();
  for (kelwire* w : m_wires) {
    if (m_stopping.load()) return;
    KELHardware* d = w->device();
    if (isX5Device(d)) continue;
    if (isX4Device(d)) {
      auto* controller = dynamic_cast<K22*>(d);
      if (!controller) continue;
      if (controller->GetAsynchronousUpdateRate() == 0) controller->SetAsynchronousUpdateRate(1);
      if (!controller->isConnected() || first) {
        KEL_Return result;
        controller->Connect(&result);
        if (result.Status != None)
          logMessage(std::string("Error: could not connect to K22: ") + d->deviceName());
        KEL_Return fast;
        controller->EnableFastUpdate(true, 0, 2, &fast);
      }
      continue;
    }
    if (!d->isConnected() && d->deviceType() != KEL_R36) {
      if (auto* board = dynamic_cast<KELBoard*>(d)) {
        KEL_Return result;
        board->Connect(&result);
      }
    }
  }
  s_firstCycle.store(false);
}

void keldevicemanager::processX5devices() {
  bool reregistered = false;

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

    if (w->state() == kelwire::notconnected) {
      if (devicelink* l = linkOf(x)) {
        lose(*l, "no status for " + std::to_string(w->statusPeriod()) + " ms");
      } else {
        updateChannelErrors(x, true, "Controller NOT CONNECTED");
      }
      for (const DataUpdateSubscription& s : w->subscriptions()) x->AddSubscription(d, s);
      w->state(kelwire::reconfigure);
    }
  }

  restoreLost(m_pacedCycle, reregistered);
  m_devicesInitialized.store(reregistered);
  configureWaiting();
}

void keldevicemanager::restoreLost(bool paced, bool& reregistered) {
  using Clock = std::chrono::steady_clock;
  // In name order, as the cycle has always restored them.
  std::map<std::string, devicelink*> lost;
  for (const auto& l : m_links)
    if (l->lost.load()) lost.emplace(l->x->deviceName(), l.get());
  std::set<unsigned> silentAddresses;
  for (const auto& entry : lost) {
    if (m_stopping.load()) return;
    devicelink& l = *entry.second;
    KELDeviceX5* x = l.x;
    Clock::time_point next;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      next = l.nextAttempt;
    }
    if (paced && Clock::now() < next) continue;
    // Its program let another device's call time out this round: the
    // next round tries again, the cycle is not held up by each in turn.
    if (silentAddresses.count(x->IPAddress())) continue;
    uint32_t losses;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      losses = l.losses;
    }
    // Counted before the restore: a break during it leaves the device lost.
    const uint32_t breaks = x->linkBreaks();
    std::vector<std::string> steps;
    bool done = false;
    unsigned short port = 0;
    const std::string failure = restore(x, done, steps, l.programPort, port);
    {
      std::lock_guard<std::mutex> hold(l.lock);
      l.nextAttempt = Clock::now() + std::chrono::milliseconds(kRetryMs);
    }
    if (failure.empty()) {
      for (const std::string& step : steps) logMessage(step);
      reregistered = true;
      const bool sameProgram = port != 0 && port == l.programPort;
      l.programPort = port;
      restored(l, losses, breaks, sameProgram);
      continue;
    }
    if (failure.find("Timed out") != std::string::npos) silentAddresses.insert(x->IPAddress());
    std::lock_guard<std::mutex> hold(l.lock);
    // Said once per loss, with the step that failed and every wire it
    // takes along; the device is tried again until it is back.
    if (!l.failureTold) {
      l.told = l.failureTold = true;
      logMessage("[ALERT] Device " + entry.first + " not restored (" + failure +
                 "); wires in error: " + joined(wiresBehind(x)));
    }
  }
}

void keldevicemanager::restored(devicelink& l, uint32_t losses, uint32_t breaks,
                                bool sameProgram) {
  // Set up as the wires want it before any client write gets through; a
  // wire in error by its device's status waits for that status to clear.
  std::vector<kelwire*> ready;
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) ready.push_back(w);
  configureLogged(ready);
  // A program that was only paused still runs them.
  std::vector<std::string> started, refused;
  for (kelwire* w : l.wires) {
    if (m_stopping.load()) return;
    if (!sameProgram) w->restartAcquisitions(started, refused);
  }
  const std::string name = l.x->deviceName();
  std::lock_guard<std::mutex> hold(l.lock);
  if (l.losses != losses) return;  // lost again meanwhile: tried again
  l.breaksSeen = breaks;
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) w->resetState();
  if (l.told)
    logMessage("[ALERT] Device " + name + " restored; wires back in service: " +
               joined(wiresBehind(l.x)));
  if (!started.empty())
    logMessage("[ALERT] Device " + name + ": acquisitions started again: " + joined(started));
  if (!refused.empty())
    logMessage("[ALERT] Device " + name + ": acquisitions not started again: " + joined(refused));
  l.told = l.failureTold = false;
  l.lost.store(false);
  for (kelwire* w : l.wires) w->linkErrors(false, "", breaks);
}

void keldevicemanager::configureWaiting() {
  std::vector<kelwire*> waiting;
  for (kelwire* w : m_wires)
    if (w->state() == kelwire::reconfigure) waiting.push_back(w);
  for (kelwire* w : configureLogged(waiting)) w->resetState();
}

std::vector<kelwire*> keldevicemanager::configureLogged(const std::vector<kelwire*>& wires) {
  std::vector<kelwire*> done;
  std::vector<std::string> failed, ended;
  for (kelwire* w : wires) {
    if (m_stopping.load()) break;
    // Reported, not thrown: one failing device must not leave every later
    // wire unconfigured in every cycle.
    if (w->configure() != None) {
      if (m_unconfigured.insert(w->name()).second) failed.push_back(w->name());
    } else if (m_unconfigured.erase(w->name()) != 0) {
      ended.push_back(w->name());
    }
    done.push_back(w);
  }
  // Once per change, every wire it concerns in one line.
  if (!failed.empty())
    logMessage("[EXCEPTION] vantor configure() wire/device error : " + joined(failed));
  if (!ended.empty()) logMessage("vantor configure() wire/device error ended : " + joined(ended));
  return done;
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

std::string keldevicemanager::restore(KELDeviceX5* x, bool& reregistered,
                                      std::vector<std::string>& steps, unsigned short known,
                                      unsigned short& port) {
  const std::string name = x->deviceName();
  // New connections, their ports asked of rpcbind again: a restarted
  // program has new ones, and the clients compare later ports with these.
  // The known ports are dropped only here: the program that answers now
  // is the one this restore sets up.
  x->acceptProgram();
  x->ResetComms();
  port = x->programPort();
  KEL_Return result;
  if (!x->Announce(&result) || result.Status != 15) {
    // A code without a text of its own is said in words.
    const char* words = KELErrorWords(result.Status);
    const std::string why = !result.Message.empty() ? result.Message
                            : words                 ? words
                                                    : "no text came with the code";
    return formatted(100, "Announce() fail : %d : %s", static_cast<int>(result.Status),
                     why.c_str());
  }
  steps.push_back("Announce() success: " + name);

  XMLResults parsed;
  XMLNode document = XMLNode::parseFile(m_path.c_str(), "system", &parsed);
  if (parsed.error != eXMLErrorNone) {
    logException("Error parsing XML file: " + m_path + ": " + XMLNode::getError(parsed.error) +
                 " at line " + std::to_string(parsed.nLine) + ", column " +
                 std::to_string(parsed.nColumn) + "\n");
  }
  const XMLNode own = stripXMLLoopControllers(document, name.c_str())
                          .getChildNode("loopcontrollers")
                          .getChildNode("loopcontroller");
  const char* rtpfile = own.isEmpty() ? nullptr : own.getAttribute("rtpfile");

  bool configured = false;
  bool noSlaves = false;
  const bool kept = port != 0 && port == known;
  if (kept) {
    configured = true;
    result.Status = None;
  } else if (rtpfile) {
    configured = x->ConfigureXMLFile(rtpfile, KELDeviceX5::ConfigureExisting, &result);
  } else if (hasSlaves(document, name.c_str())) {
    const XMLNode description = stripXMLLoopControllers(m_system.toXML(3), name.c_str());
    configured = x->ConfigureXML(description, KELDeviceX5::ConfigureExisting, &result);
  } else {
    noSlaves = true;
  }

  if (kept) {
    steps.push_back("ConfigureXMLFile() not needed, " + name + " kept its configuration");
  } else if (configured && result.Status == None) {
    steps.push_back("ConfigureXMLFile() success: " + name);
  } else if (noSlaves) {
    steps.push_back("ConfigureXMLFile() not needed, " + name + " has no slaves");
  } else {
    return formatted(100, "ConfigureXMLFile() fail : %s : %d : %s", name.c_str(),
                     static_cast<int>(result.Status), result.Message.c_str());
  }

  if (!x->AddHostToUpdateList(&result) || result.Status != None) {
    return formatted(100, "AddHostToUpdateList() fail : %d : %s", static_cast<int>(result.Status),
                     result.Message.c_str());
  }
  steps.push_back("AddHostToUpdateList() success: " + name);
  reregistered = true;
  return "";
}

void keldevicemanager::updateChannelErrors(KELDeviceX5* const x, bool error,
                                           const std::string& text) {
  // The device's own channels with its boards': left alone they would keep
  // their last values as if the device were still there.
  forWiresBehind(x, [&](kelwire* w) { w->linkErrors(error, text); });
}

XMLNode keldevicemanager::stripXMLLoopControllers(const XMLNode& xml, const char* const name) {
  const XMLNode controllers = xml.getChildNode("loopcontrollers");
  if (controllers.isEmpty()) return xml;
  // The next one is taken before a controller goes.
  for (XMLNode controller = controllers.firstChild("loopcontroller"), next; !controller.isEmpty();
       controller = next) {
    next = controller.nextSibling("loopcontroller");
    const char* own = controller.getAttribute("name");
    if (own && std::string(own) != name) controller.deleteNodeContent();
  }
  return xml;
}

bool keldevicemanager::hasSlaves(const XMLNode& xml, const char* const name) {
  const XMLNode stripped = stripXMLLoopControllers(xml, name);
  for (XMLNode controllers = stripped.firstChild("loopcontrollers"); !controllers.isEmpty();
       controllers = controllers.nextSibling("loopcontrollers")) {
    for (XMLNode c = controllers.firstChild("loopcontroller"); !c.isEmpty();
         c = c.nextSibling("loopcontroller"))
      if (!c.firstChild("loops").isEmpty()) return true;
  }
  return false;
}

}  // namespace interpreter_X5
