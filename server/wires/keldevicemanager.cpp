#include "wires/keldevicemanager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "K22.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELLoopController.h"
#include "KELProgramIdentity.h"
#include "KELSystem.h"
#include "core/PropertyChannel.h"
#include "core/interpreterlog.h"
#include "core/util.h"
#include "core/writequeues.h"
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

// Why a call failed: the device's or the library's text, else its code in
// words; one line.
std::string inWords(const KEL_Return& result) {
  std::string why = util::trimmedEnd(result.Message);
  for (char& ch : why)
    if (ch == '\n' || ch == '\r') ch = ' ';
  if (!why.empty()) return why;
  if (result.Status == None) return "the call failed without a reason";
  const char* words = KELErrorWords(result.Status);
  return words ? words : "a code the server does not know";
}

// Every board's "sn" emptied, as a board the server has not read writes it.
void forgetSerials(const XMLNode& element) {
  for (XMLNode child = element.firstChild(); !child.isEmpty(); child = child.nextSibling()) {
    if (!child.getName()) continue;
    if (std::string(child.getName()) == "board" && child.getAttribute("sn"))
      child.updateAttribute("", "sn");
    forgetSerials(child);
  }
}

// Its program went in the middle of a call.
const char* const kConnectionFailed = " failed before it answered";

// Why a call to the device failed, in words an operator can act on: that
// no connection to its program could be made, that it did not answer in
// time, else its code and text.
std::string failureWords(const KELDeviceX5& x, const KEL_Return& result) {
  const std::string name = x.deviceName();
  const std::string text = util::trimmedEnd(result.Message);
  if ((result.Status == None && text.empty()) ||
      (result.Status == KEL_NoDevice && text == "Client not initialized.") ||
      (result.Status == KEL_RPCCallFailed && text.find("Connection refused") != std::string::npos))
    return "no connection to " + name + "'s program could be made";
  if (KELUnansweredAtDeadline(result))
    return name + " did not answer within " + secondsText(x.CommsTimeout().msec());
  if (KELUnanswered(result))
    return "the connection to " + name + "'s program" + kConnectionFailed;
  return std::to_string(static_cast<int>(result.Status)) + " " + inWords(result);
}

const char* const kNoConnection = "no connection to ";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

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
  for (const auto& l : m_links)
    for (kelwire* w : l->wires) w->linkErrors(true, "Controller NOT CONNECTED");
}

bool keldevicemanager::start() {
  holdUntilKnown();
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

keldevicemanager::devicelink* keldevicemanager::linkOf(KELDeviceX5* x) {
  for (const auto& l : m_links)
    if (l->x == x) return l.get();
  return nullptr;
}

bool keldevicemanager::isLost(devicelink& l) {
  std::lock_guard<std::mutex> hold(l.lock);
  return l.at != step::inservice;
}

bool keldevicemanager::stillRestoring(devicelink& l, uint32_t losses) {
  if (m_stopping.load()) return false;
  std::lock_guard<std::mutex> hold(l.lock);
  // A call that found the program gone or restarted since the restore
  // began: lost, whether or not the watch has said so yet; what the
  // restore would send next must not reach a program started since.
  return l.losses == losses && l.x->linkBreaks() == l.breaksSeen;
}

uint64_t keldevicemanager::postsOf(const devicelink& l) {
  uint64_t posts = 0;
  for (const kelwire* w : l.wires) posts += w->statusCount();
  return posts;
}

void keldevicemanager::lose(devicelink& l, const std::string& why, bool restoring) {
  std::lock_guard<std::mutex> hold(l.lock);
  const std::string name = l.x->deviceName();
  if (restoring) {
    if (l.at != step::rewriting && l.at != step::awaiting) return;
    // The restore under way ends at its next step; the device is restored
    // again from the start.
    l.at = step::lost;
    ++l.losses;
    l.told = true;
    l.failureTold = false;
    // Counted before the line, as a loss of its own (the device is still
    // marked lost from the last one): nothing the restore sent or queued is
    // sent once the loss is logged.
    l.x->foundLost("Device " + name + " is not reachable", true);
    logMessage("[ALERT] Device " + name + " lost again while being restored (" + why +
               "); it stays in alarm, its writes refused, and is restored again from the "
               "start; wires in error: " + joined(wiresBehind(l.x)));
    learnPendingRuns(l);
  } else {
    if (l.at != step::inservice) return;
    l.at = step::lost;
    ++l.losses;
    learnPendingRuns(l);
    // What ran is what a program started again is to run.
    for (kelwire* w : l.wires) w->noteAcquisitions();
    l.told = true;
    l.failureTold = false;
    l.nextAttempt = std::chrono::steady_clock::time_point{};
    // Counted before the line: nothing waiting for the device is sent once
    // the loss is logged.
    l.x->foundLost("Device " + name + " is not reachable");
    // The line before the alarm: whoever sees the alarm finds it.
    logMessage("[ALERT] Device " + name + " lost (" + why +
               "); wires in error: " + joined(wiresBehind(l.x)));
  }
  for (kelwire* w : l.wires) w->linkErrors(true, "Controller NOT CONNECTED");
  // Client writes queued for its wires are refused now, not in their turn.
  writequeues::deviceLost();
}

void keldevicemanager::learnPendingRuns(devicelink& l) {
  if (l.pendingRuns.empty()) return;
  std::vector<std::string> learnt, unknown;
  for (const auto& p : l.pendingRuns) {
    p.w->adoptSetPoints(p.samplesBefore, kelwire::setpointsfrom::learning, learnt, unknown);
    p.w->learnRunState(p.samplesBefore, learnt);
  }
  // The rest is unknown: in alarm until written, and the device not learnt.
  l.pendingRuns.clear();
  if (!learnt.empty())
    logMessage("Device " + std::string(l.x->deviceName()) +
               ": learnt before it was lost: " + joined(learnt));
}

void keldevicemanager::watchLinks() {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& l : m_links) {
    if (m_stopping.load()) return;
    step at;
    uint32_t breaksSeen;
    {
      std::lock_guard<std::mutex> hold(l->lock);
      at = l->at;
      breaksSeen = l->breaksSeen;
      // Being restored after its registration: its posts are to come, as
      // often as in service.
      if (at == step::rewriting || at == step::awaiting) {
        const uint64_t posts = postsOf(*l);
        if (posts != l->postsSeen) {
          l->postsSeen = posts;
          l->lastPost = now;
          l->posting = true;
        }
      }
    }
    if (at == step::lost || at == step::contacting) continue;
    const bool restoring = at != step::inservice;
    if (l->x->linkBreaks() != breaksSeen) {
      if (restoring) {
        std::lock_guard<std::mutex> hold(l->lock);
        if (!l->learnt) l->goneBeforeLearnt = true;
      }
      lose(*l, "its program: " + l->x->lastLinkBreak(), restoring);
      continue;
    }
    if (restoring) {
      std::chrono::steady_clock::time_point last;
      bool posting;
      {
        std::lock_guard<std::mutex> hold(l->lock);
        last = l->lastPost;
        posting = l->posting;
      }
      // Its first post comes once its program has reached this host, which
      // a loaded machine may take a while to do: given as long as the
      // restore waits for its posts.
      const long allowed = static_cast<long>(l->silenceMs) * (posting ? 1 : kPostsSettled + 1);
      const auto silent =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (silent > allowed)
        lose(*l, "no post for " + std::to_string(silent) + " ms", true);
      continue;
    }
    uint32_t silent = UINT32_MAX;
    for (kelwire* w : l->wires) silent = std::min(silent, w->sinceStatus());
    if (silent > l->silenceMs) {
      lose(*l, silent == UINT32_MAX ? std::string("no post yet")
                                    : "no post for " + std::to_string(silent) + " ms");
      continue;
    }
    tellPendingRuns(*l, now);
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
    m_cycles.fetch_add(1);
    return;
  }
  try {
    startRestores(true);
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

    if (w->state() == kelwire::notconnected) {
      // A device in service is lost; one being restored is the restore's
      // and the watch's to judge (no status has come yet at its first).
      if (devicelink* l = linkOf(x)) {
        lose(*l, "no status for " + std::to_string(w->statusPeriod()) + " ms");
      } else {
        updateChannelErrors(x, true, "Controller NOT CONNECTED");
      }
      for (const DataUpdateSubscription& s : w->subscriptions()) x->AddSubscription(d, s);
      w->state(kelwire::reconfigure);
    }
  }

  startRestores(m_pacedCycle);
  configureWaiting();
}

void keldevicemanager::startRestores(bool paced) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& link : m_links) {
    if (m_stopping.load()) return;
    devicelink& l = *link;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      if (l.at != step::lost || (paced && now < l.nextAttempt)) continue;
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

void keldevicemanager::restoreFailed(devicelink& l, uint32_t losses, const std::string& why) {
  std::lock_guard<std::mutex> hold(l.lock);
  l.nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
  // Lost again meanwhile: the loss said so.
  if (l.losses != losses) return;
  l.at = step::lost;
  // Said once per loss and step that failed (a program that answers the
  // announce now and fails later is said again, not each attempt), with
  // every wire it takes along; the device is tried again until it is back.
  const std::string failedStep = why.substr(0, why.find("()"));
  if ((!l.failureTold || failedStep != l.failedStep) && !m_stopping.load()) {
    l.told = l.failureTold = true;
    l.failedStep = failedStep;
    logMessage("[ALERT] Device " + std::string(l.x->deviceName()) + " not restored (" + why +
               "); wires in error: " + joined(wiresBehind(l.x)));
  }
}

void keldevicemanager::restoreDevice(devicelink& l) {
  KELDeviceX5* const x = l.x;
  uint32_t losses;
  // Counted before the restore: a break during it leaves the device lost.
  const uint32_t breaks = x->linkBreaks();
  // Every command the restore makes counts the device's losses as they
  // stand now: one found during the restore refuses them unsent.
  const uint32_t deviceLosses = x->losses();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    if (l.at != step::lost || m_stopping.load()) return;
    l.at = step::contacting;
    losses = l.losses;
    l.breaksSeen = breaks;
  }
  std::vector<std::string> steps;
  bool kept = false;
  const std::string failure = restore(l, steps, kept);
  if (!failure.empty()) {
    // Its program went, or none could be reached, before the server learnt
    // what it held: the one that answers later holds none of it.
    if (x->linkBreaks() != breaks || failure.find(kNoConnection) != std::string::npos ||
        failure.find(kConnectionFailed) != std::string::npos) {
      std::lock_guard<std::mutex> hold(l.lock);
      if (!l.learnt) l.goneBeforeLearnt = true;
    }
    restoreFailed(l, losses, failure);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
    if (l.losses != losses || m_stopping.load()) return;
    for (const std::string& line : steps) logMessage(line);
    // Registered: from now on its posts are due, and the watch looks for
    // them.
    l.at = step::rewriting;
    l.postsSeen = postsOf(l);
    l.lastPost = std::chrono::steady_clock::now();
    l.posting = false;
  }
  m_devicesInitialized.store(true);
  KELDeviceX5::WriteEra era(x, deviceLosses);
  restored(l, losses, breaks, kept);
}

void keldevicemanager::restored(devicelink& l, uint32_t losses, uint32_t breaks,
                                bool sameProgram) {
  // Set up as the wires want it before any client write gets through; a
  // wire in error by its device's status waits for that status to clear.
  std::vector<kelwire*> ready;
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) ready.push_back(w);
  configureLogged(ready);
  // Whether the record holds what the device held, and whether the program
  // now set up is a fresh one before that was learnt: it answered its
  // configuration as never configured, or it is another run than the one
  // the server began to learn.
  bool known, afresh;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    known = l.learnt;
    const bool otherRun = (!l.learning.empty() || !l.programRestoring.empty())
                              ? l.programRestoring != l.learning
                              : l.learningPort != 0 && l.programPortRestoring != l.learningPort;
    afresh = !known && !sameProgram &&
             (l.initialRestoring || l.goneBeforeLearnt || (l.learningSeen && otherRun));
    if (!known && !afresh) {
      l.learning = l.programRestoring;
      l.learningPort = l.programPortRestoring;
      l.learningSeen = true;
    }
  }
  bool anyRecorded;
  {
    std::lock_guard<std::mutex> hold(l.record->lock);
    anyRecorded = !l.record->taken.empty() || !l.record->running.empty();
  }
  const std::string name = l.x->deviceName();
  const auto silentAfterRegistration = [&] {
    return "no post came within " + std::to_string((kPostsSettled + 1) * l.silenceMs) +
           " ms of its registration";
  };
  // A program that was only paused still holds its set points and runs
  // its acquisitions; a fresh one is given them back, the set points first
  // (an acquisition may depend on them): the whole record, or what the
  // server had learnt of it when the program before it went.
  std::vector<std::string> started, refused;
  if (!sameProgram && (known || afresh)) {
    {
      std::lock_guard<std::mutex> hold(l.record->lock);
      l.record->pending.clear();
    }
    if (known || anyRecorded) {
      // A wire writes a set point into the record its device last
      // reported: that must be the fresh program's, not the one the
      // program before it held (a write that changes nothing in a stale
      // record sends nothing).
      if (!awaitPosts(l, kPostsSettled, losses, hadStatuses, true)) {
        if (stillRestoring(l, losses)) restoreFailed(l, losses, silentAfterRegistration());
        return;
      }
      if (!writeSetPointsAgain(l, losses)) return;
    }
    for (kelwire* w : l.wires) {
      if (!stillRestoring(l, losses)) return;
      w->restartAcquisitions(started, refused);
    }
  }
  {
    std::lock_guard<std::mutex> hold(l.lock);
    if (l.losses != losses) return;
    l.at = step::awaiting;
  }
  std::vector<std::string> running, unknown, adopted, unknownSetPoints;
  if (!known) {
    std::vector<uint32_t> samplesBefore;
    for (kelwire* w : l.wires) samplesBefore.push_back(w->samples());
    // A fresh program holds its own defaults, which nobody set.
    if (!adoptDeviceState(l, losses, samplesBefore, afresh, running, unknown, adopted,
                          unknownSetPoints)) {
      // Lost while its state was read: what it had shown is kept for the
      // program that comes next.
      if (!afresh) learnPartly(l, samplesBefore);
      return;
    }
    std::lock_guard<std::mutex> hold(l.lock);
    // Learnt once its boards still to be told are told too.
    l.learnt = l.pendingRuns.empty();
    l.goneBeforeLearnt = false;
  }
  // What the channels show when they leave the alarm is what the device
  // holds now, not what its program held before (at the first restore
  // they hold nothing yet), nor a post it made before the set points were
  // written again that comes in late; and a program that posts nothing
  // after its registration is not back.
  if (!awaitPosts(l, kPostsSettled, losses, hadStatuses, true)) {
    if (stillRestoring(l, losses)) restoreFailed(l, losses, silentAfterRegistration());
    return;
  }
  // Refused when written again and shown by the device all the same: held,
  // not in alarm.
  std::vector<std::string> inAlarm;
  {
    std::lock_guard<std::mutex> hold(l.record->lock);
    for (const auto& entry : l.record->unrestored)
      inAlarm.push_back(entry.first->name() + " " + describeWritten(entry.second));
  }
  std::lock_guard<std::mutex> hold(l.lock);
  if (l.losses != losses || m_stopping.load()) return;  // lost again: restored again
  ++l.restores;
  l.breaksSeen = breaks;
  l.program = l.programRestoring;
  l.programPort = l.programPortRestoring;
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) w->resetState();
  if (l.told)
    logMessage("[ALERT] Device " + name + " restored; wires back in service: " +
               joined(wiresBehind(l.x)));
  if (afresh)
    logMessage("[ALERT] Device " + name +
               (anyRecorded
                    ? " holds its program's defaults but for what the server had learnt of it "
                      "(given back above): its program started afresh before the server had "
                      "read all it held"
                    : " holds its program's defaults: its program started afresh and the server "
                      "never learnt what it held before (nothing is kept on disk)"));
  if (!started.empty())
    logMessage("[ALERT] Device " + name + ": acquisitions started again: " + joined(started));
  if (!refused.empty())
    logMessage("[ALERT] Device " + name + ": acquisitions not started again: " + joined(refused));
  if (!inAlarm.empty())
    logMessage("[ALERT] Device " + name + ": set points not restored, in alarm until written: " +
               joined(inAlarm));
  if (!running.empty())
    logMessage("Device " + name + " acquiring when the server started: " + joined(running));
  if (!unknown.empty())
    logMessage("[ALERT] Device " + name +
               ": whether these acquire is not reported; in alarm until written: " +
               joined(unknown));
  if (!unknownSetPoints.empty())
    logMessage("[ALERT] Device " + name +
               ": set points its boards report only while acquiring; in alarm until written: " +
               joined(unknownSetPoints));
  l.told = l.failureTold = false;
  l.at = step::inservice;
  for (kelwire* w : l.wires) w->linkErrors(false, "", breaks);
}

void keldevicemanager::learnPartly(devicelink& l, const std::vector<uint32_t>& samplesBefore) {
  std::vector<std::string> learnt, unknown;
  for (size_t i = 0; i < l.wires.size(); ++i) {
    l.wires[i]->adoptSetPoints(samplesBefore[i], kelwire::setpointsfrom::learning, learnt, unknown);
    l.wires[i]->learnRunState(samplesBefore[i], learnt);
  }
  if (!learnt.empty())
    logMessage("Device " + std::string(l.x->deviceName()) +
               ": learnt before it was lost: " + joined(learnt));
}

bool keldevicemanager::writeSetPointsAgain(devicelink& l, uint32_t losses) {
  std::vector<std::pair<kelwire*, kelwire::setpoint>> all;
  {
    std::lock_guard<std::mutex> hold(l.record->lock);
    for (const auto& entry : l.record->taken)
      if (kelwire::isSetPoint(entry.second.point.c->wireName()))
        all.emplace_back(const_cast<kelwire*>(entry.second.owner), entry.second.point);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  std::vector<std::string> written, refused;
  for (auto& [w, s] : all) {
    // Lost again: the rest is written by the next restore.
    if (!stillRestoring(l, losses)) return false;
    const std::string what = s.c->name() + " " + describeWritten(s.value);
    const std::string why = w->writeAgain(s);
    if (why.empty())
      written.push_back(what);
    else
      refused.push_back(what + " (" + why + ")");
  }
  if (!stillRestoring(l, losses)) return false;
  std::string line = "[ALERT] Device " + std::string(l.x->deviceName()) +
                     ": its program started again; set points written again: " +
                     (written.empty() ? std::string("none") : joined(written));
  // Which of them stay in alarm is said once its posts are in: a device
  // may show the value all the same.
  if (!refused.empty()) line += "; refused: " + joined(refused);
  logMessage(line);
  return true;
}

bool keldevicemanager::adoptDeviceState(devicelink& l, uint32_t losses,
                                        const std::vector<uint32_t>& samplesBefore, bool initial,
                                        std::vector<std::string>& running,
                                        std::vector<std::string>& unknown,
                                        std::vector<std::string>& adopted,
                                        std::vector<std::string>& unknownSetPoints) {
  // A program that kept running beside the server holds what earlier
  // servers set up: its boards post their outputs only when they change,
  // so they are asked for them, and the channels leave the alarm showing
  // what the device holds and whether it acquires.
  for (kelwire* w : l.wires) {
    if (!stillRestoring(l, losses)) return false;
    w->askOutputs();
  }
  // The posts of each wire that shows any of it: those its boards made
  // after their answers have been taken.
  awaitPosts(l, kPostsSettled, losses, [](const kelwire& w) { return w.showsDeviceState(); });
  if (!stillRestoring(l, losses)) return false;
  // A board that says it acquires shows it by a new sample; one that took
  // none yet may be slow, or stopped (it keeps the bit of its last
  // sample): told by the watch while the device serves its other boards.
  std::vector<std::string> stopped, held;
  std::vector<devicelink::pendingrun> pending;
  for (size_t i = 0; i < l.wires.size(); ++i) {
    kelwire* w = l.wires[i];
    if (initial) {
      w->adoptRunState(samplesBefore[i], running, stopped, unknown, kelwire::runstate::fresh);
      continue;
    }
    if (w->runStateTold(samplesBefore[i])) {
      w->adoptRunState(samplesBefore[i], running, stopped, unknown);
      w->adoptSetPoints(samplesBefore[i], kelwire::setpointsfrom::holdUnknown, adopted,
                        unknownSetPoints);
    } else {
      // Its set points shown in samples come with its first sample.
      w->holdRunState(held);
      w->adoptSetPoints(samplesBefore[i], kelwire::setpointsfrom::awaitingSample, adopted,
                        unknownSetPoints);
      pending.push_back({w, samplesBefore[i]});
    }
  }
  std::lock_guard<std::mutex> hold(l.lock);
  l.pendingRuns = std::move(pending);
  // As long as the posts may take for a running board to sample.
  l.runUntil = std::chrono::steady_clock::now() +
               std::chrono::milliseconds((kPostsSettled + 1) * l.silenceMs);
  return true;
}

void keldevicemanager::tellPendingRuns(devicelink& l, std::chrono::steady_clock::time_point now) {
  std::vector<devicelink::pendingrun> told;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    if (l.pendingRuns.empty() || l.at != step::inservice) return;
    const bool late = now >= l.runUntil;
    for (auto it = l.pendingRuns.begin(); it != l.pendingRuns.end();) {
      if (late || it->w->samples() != it->samplesBefore) {
        told.push_back(*it);
        it = l.pendingRuns.erase(it);
      } else {
        ++it;
      }
    }
    if (l.pendingRuns.empty()) l.learnt = true;
  }
  std::vector<std::string> running, stopped, unknown, adopted, unknownSetPoints;
  for (const auto& p : told) {
    p.w->adoptRunState(p.samplesBefore, running, stopped, unknown, kelwire::runstate::pending);
    p.w->adoptSetPoints(p.samplesBefore, kelwire::setpointsfrom::sampleAfterService, adopted,
                        unknownSetPoints);
  }
  const std::string name = l.x->deviceName();
  if (!running.empty())
    logMessage("Device " + name + " acquiring when the server started: " + joined(running));
  if (!unknown.empty())
    logMessage("[ALERT] Device " + name +
               ": whether these acquire is not reported; in alarm until written: " +
               joined(unknown));
  if (!unknownSetPoints.empty())
    logMessage("[ALERT] Device " + name +
               ": set points its boards report only while acquiring; in alarm until written: " +
               joined(unknownSetPoints));
}

bool keldevicemanager::hadStatuses(const kelwire& w) { return w.statusCount() != 0; }

bool keldevicemanager::awaitPosts(devicelink& l, uint32_t posts, uint32_t losses,
                                  const std::function<bool(const kelwire&)>& which,
                                  bool required) {
  std::vector<std::pair<kelwire*, uint32_t>> waiting;
  for (kelwire* w : l.wires)
    if (which(*w) || (required && w->device() == l.x)) waiting.emplace_back(w, w->statusCount());
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds((posts + 1) * l.silenceMs);
  while (!waiting.empty() && std::chrono::steady_clock::now() < until) {
    if (!stillRestoring(l, losses)) return false;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [posts](const auto& w) {
                                   return w.first->statusCount() - w.second >= posts;
                                 }),
                  waiting.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The device's own posts are owed; a board's may not come (one the
  // program does not run).
  if (required)
    for (const auto& w : waiting)
      if (w.first->device() == l.x) return false;
  // Taken is not yet shown where a wire shows its records on a worker.
  for (kelwire* w : l.wires) {
    if (!stillRestoring(l, losses)) return false;
    w->settle(std::chrono::milliseconds(l.silenceMs));
  }
  return stillRestoring(l, losses);
}

void keldevicemanager::configureWaiting() {
  // A wire behind a device still lost waits for the device's restore, which
  // configures it: tried now, it would fail for want of the device.
  std::set<kelwire*> behindLost;
  for (const auto& l : m_links)
    if (isLost(*l)) behindLost.insert(l->wires.begin(), l->wires.end());
  std::vector<kelwire*> waiting;
  for (kelwire* w : m_wires)
    if (w->state() == kelwire::reconfigure && behindLost.count(w) == 0) waiting.push_back(w);
  for (kelwire* w : configureLogged(waiting)) w->resetState();
}

std::vector<kelwire*> keldevicemanager::configureLogged(const std::vector<kelwire*>& wires) {
  std::vector<kelwire*> done;
  std::vector<std::string> failed, ended;
  for (kelwire* w : wires) {
    if (m_stopping.load()) break;
    // Reported, not thrown: one failing device must not leave every later
    // wire unconfigured in every cycle.
    const bool configured = w->configure() == None;
    {
      std::lock_guard<std::mutex> hold(m_configureLock);
      if (!configured) {
        if (m_unconfigured.insert(w->name()).second) failed.push_back(w->name());
      } else if (m_unconfigured.erase(w->name()) != 0) {
        ended.push_back(w->name());
      }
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

std::string keldevicemanager::restore(devicelink& l, std::vector<std::string>& steps,
                                      bool& kept) {
  KELDeviceX5* const x = l.x;
  const std::string name = x->deviceName();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.initialRestoring = false;
  }
  // New connections, their ports asked of rpcbind again: a restarted
  // program has new ones, and the clients compare later ports with these.
  // The known ports are dropped only here: the program that answers now
  // is the one this restore sets up.
  x->acceptProgram();
  x->ResetComms();
  const unsigned short port = x->programPort();
  KEL_Return result;
  const bool sent = x->Announce(&result);
  if (!sent || result.Status != 15)
    return "Announce() of " + name + " failed: " + failureWords(*x, result);
  steps.push_back("Announce() success: " + name);
  if (!l.descriptionError.empty()) return l.descriptionError;

  // The same run of its program as the one set up last: paused, not
  // started again. A device that names no run is judged by its port.
  const std::string program = KELProgramIdentity(*x);
  {
    std::lock_guard<std::mutex> hold(l.lock);
    if (!program.empty())
      kept = !l.program.empty() && program == l.program;
    else
      kept = port != 0 && port == l.programPort;
    // The run whose state the server is to read: another one answering
    // later started afresh, holding none of it.
    if (!l.learnt && !l.learningSeen) {
      l.learning = program;
      l.learningPort = port;
      l.learningSeen = true;
    }
  }

  bool configured = false;
  bool noSlaves = false;
  if (kept) {
    configured = true;
    result.Status = None;
  } else if (!l.rtpfile.empty()) {
    configured = x->ConfigureXMLFile(l.rtpfile.c_str(), KELDeviceX5::ConfigureExisting, &result);
  } else if (l.slaves) {
    configured = x->ConfigureXML(l.configuration, KELDeviceX5::ConfigureExisting, &result);
  } else {
    noSlaves = true;
  }

  if (kept) {
    steps.push_back("ConfigureXMLFile() not needed, " + name + " kept its configuration");
  } else if (configured && result.Status == None) {
    steps.push_back("ConfigureXMLFile() success: " + name);
    // A program that had no configuration yet holds nothing an operator
    // set: its outputs are its own defaults.
    if (result.Message == KELDeviceX5::kConfigurationInitial) {
      std::lock_guard<std::mutex> hold(l.lock);
      l.initialRestoring = true;
    }
    // The device had another configuration and set its loops up anew.
    if (result.Message == KELDeviceX5::kConfigurationChanging)
      steps.push_back("[ALERT] Device " + name +
                      ": the configuration sent differs from the one it had (" + result.Message +
                      "); its boards were set up anew: their acquisitions stopped and their "
                      "outputs were reset");
  } else if (noSlaves) {
    steps.push_back("ConfigureXMLFile() not needed, " + name + " has no slaves");
  } else {
    return "ConfigureXMLFile() fail : " + name + " : " + failureWords(*x, result);
  }

  if (!x->AddHostToUpdateList(&result) || result.Status != None) {
    return "AddHostToUpdateList() of " + name + " failed: " + failureWords(*x, result);
  }
  steps.push_back("AddHostToUpdateList() success: " + name);
  // Set up only once its restore ends in service: a program lost before
  // that has not got its set points back.
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.programRestoring = program;
    l.programPortRestoring = port;
  }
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
