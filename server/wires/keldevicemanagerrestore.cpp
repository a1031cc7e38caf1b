// The restore: contact (announce, configuration, registration), then what
// the device shows learnt and the record given back, the posts awaited, and
// the device in service.

#include "wires/keldevicemanager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "KELDeviceX5.h"
#include "KELProgramIdentity.h"
#include "core/PropertyChannel.h"
#include "core/interpreterlog.h"
#include "core/util.h"
#include "wires/deviceevent.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

namespace {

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

// Its program went in the middle of a call.
const char* const kConnectionFailed = " failed before it answered";

using Clock = std::chrono::steady_clock;

// The time waited since `since`, in whole tenths of a second (cut, not
// rounded: the device did not answer within it).
std::string waitedSince(Clock::time_point since) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return secondsText(static_cast<unsigned long>(ms / 100 * 100));
}

// Why a call to the device failed, in words an operator can act on: that
// its program is not registered with rpcbind (rpcbind started again after
// it), that no connection to it could be made, that it did not answer in
// the time waited since `since` (its deadline, and whatever held the call
// up before it went), else its code and text.
std::string failureWords(const KELDeviceX5& x, const KEL_Return& result, Clock::time_point since) {
  const std::string name = x.deviceName();
  const std::string text = util::trimmedEnd(result.Message);
  if ((result.Status == None && text.empty()) || KELNoConnection(result)) {
    const std::string unreached = x.unreachedWhy();
    if (!unreached.empty()) return name + "'s program " + unreached;
    return "no connection to " + name + "'s program could be made";
  }
  if (KELUnansweredAtDeadline(result)) return name + " did not answer within " + waitedSince(since);
  if (KELUnanswered(result))
    return "the connection to " + name + "'s program" + kConnectionFailed;
  return std::to_string(static_cast<int>(result.Status)) + " " + inWords(result);
}

}  // namespace

void keldevicemanager::enter(devicelink& l, state to) {
  switch (to) {
    case state::learn:
      // Registered: from now on its posts are due, and the watch looks for
      // them.
      l.postsSeen = postsOf(l);
      l.lastPostAt = clockOf(l);
      l.quietMs = 0;
      l.latePasses = 0;
      l.posting = false;
      break;
    case state::inservice:
      l.kept = l.underway;
      l.lossAnnounced = l.failureAnnounced = false;
      l.failedTries = 0;
      break;
    default:
      break;
  }
  l.at = to;
  showRestoring(l);
}

void keldevicemanager::showRestoring(devicelink& l) {
  // Registered and being given the record back; or, from the start until
  // its first try fails, being brought up.
  const bool first = !l.servedOnce && !l.lossAnnounced && l.at != state::inservice;
  l.record->restoring.store(l.at == state::learn || l.at == state::giveback || first);
}

bool keldevicemanager::current(const devicelink& l, uint32_t losses) const {
  // A call that found the program gone or restarted since the restore
  // began: lost, whether or not the watch has said so yet; what the
  // restore would send next must not reach a program started since.
  return !m_stopping.load() && l.losses == losses && l.x->linkBreaks() == l.breaksSeen;
}

bool keldevicemanager::stillRestoring(devicelink& l, uint32_t losses) {
  std::lock_guard<std::mutex> hold(l.lock);
  return current(l, losses);
}

void keldevicemanager::restoreFailed(devicelink& l, uint32_t losses, const std::string& why) {
  std::lock_guard<std::mutex> hold(l.lock);
  l.nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
  ++l.failedTries;
  // Lost again meanwhile: the loss said so.
  if (l.losses != losses) return;
  enter(l, state::lost);
  // Said once per loss and step that failed (a program that answers the
  // announce now and fails later is said again, not each attempt), with
  // every wire it takes along; the device is tried again until it is back.
  const std::string failedStep = why.substr(0, why.find("()"));
  if ((!l.failureAnnounced || failedStep != l.failedStep) && !m_stopping.load()) {
    l.lossAnnounced = l.failureAnnounced = true;
    l.failedStep = failedStep;
    showRestoring(l);
    logMessage("[ALERT] Device " + std::string(l.x->deviceName()) + " not restored (" + why +
               "); wires in error: " + joined(wiresBehind(l.x)));
  }
}

std::chrono::milliseconds keldevicemanager::contactWait(const devicelink& l) {
  const long own = std::max<long>(static_cast<long>(l.x->CommsTimeout().msec()), 1);
  const long longest = std::max(own, kLongestContactWaitMs);
  long wait = own;
  for (uint32_t i = 0; i < l.failedTries && wait < longest; ++i) wait *= 2;
  return std::chrono::milliseconds(std::min(wait, longest));
}

void keldevicemanager::restoreDevice(devicelink& l) {
  KELDeviceX5* const x = l.x;
  uint32_t losses;
  std::chrono::milliseconds wait;
  // Counted before the restore: a break during it leaves the device lost.
  const uint32_t breaks = x->linkBreaks();
  // Every command the restore makes counts the device's losses as they
  // stand now: one found during the restore refuses them unsent.
  const uint32_t deviceLosses = x->losses();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    if (l.at != state::lost || m_stopping.load()) return;
    enter(l, state::contact);
    losses = l.losses;
    l.breaksSeen = breaks;
    wait = contactWait(l);
  }
  learnt found;
  for (kelwire* w : l.wires) {
    found.samplesBefore.push_back(w->samples());
    found.marks.push_back(w->shownMarks());
  }
  contacted c;
  {
    // A device that answered too late for the tries before, on a loaded
    // machine, is given longer: the calls it still works through are
    // those the last tries gave up on.
    KELDeviceX5::PatientCalls patient(wait);
    c = contactDevice(l);
  }
  if (!c.failure.empty()) {
    restoreFailed(l, losses, c.failure);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMs);
    // Nothing loses a device being contacted: a break meanwhile is the
    // watch's to find once it is registered.
    if (l.losses != losses || m_stopping.load()) return;
    for (const std::string& line : c.steps) logMessage(line);
    l.underway = c.run;
    enter(l, state::learn);
  }
  m_devicesInitialized.store(true);
  KELDeviceX5::WriteEra era(x, deviceLosses);
  finishRestore(l, losses, breaks, c, found);
}

namespace {

std::string silentAfterRegistration(uint32_t silenceMs, uint32_t posts) {
  return "no post came within " + std::to_string((posts + 1) * silenceMs) +
         " ms of its registration";
}

}  // namespace

void keldevicemanager::finishRestore(devicelink& l, uint32_t losses, uint32_t breaks,
                                     const contacted& c, learnt& found) {
  // Set up as the wires want it before any client write gets through; a
  // wire in error by its device's status waits for that status to clear.
  std::vector<kelwire*> ready;
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) ready.push_back(w);
  sayConfigured(configureEach(ready));
  const std::string name = l.x->deviceName();
  // A program that was only paused still holds its set points and runs its
  // acquisitions: nothing to learn or give back.
  std::vector<std::pair<kelwire*, kelwire::setpoint>> refusedWrites;
  std::vector<std::string> started, notStarted;
  if (c.kept) {
    std::lock_guard<std::mutex> hold(l.lock);
    if (!current(l, losses)) return;
    enter(l, state::giveback);
  } else {
    if (!learnDevice(l, losses, c.fresh, found)) return;
    if (!giveBack(l, losses, c, found, refusedWrites, started, notStarted)) return;
  }
  // What the channels show when they leave the alarm is what the device
  // holds now, not what its program held before (at the first restore
  // they hold nothing yet), nor a post it made before the set points were
  // written again that comes in late; and a program that posts nothing
  // after its registration is not back.
  if (!awaitPosts(l, kPostsSettled, losses, hadStatuses, true)) {
    if (stillRestoring(l, losses))
      restoreFailed(l, losses, silentAfterRegistration(l.silenceMs, kPostsSettled));
    return;
  }
  // A set point written again leaves its alarm with the device's post of
  // it, not a value the device held before that post comes in late.
  if (!awaitWrittenBack(l, losses, found.writtenBack)) return;
  // Refused when written again and shown by the device all the same: not
  // in alarm, nor named.
  std::vector<std::string> inAlarm;
  for (const auto& [w, s] : refusedWrites)
    if (w->stillHeld(s.c)) inAlarm.push_back(s.c->name() + " " + describeWritten(s.value));
  std::lock_guard<std::mutex> hold(l.lock);
  if (!current(l, losses)) return;  // lost again: restored again
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) w->resetState();
  if (l.lossAnnounced)
    logMessage("[ALERT] Device " + name +
               " restored; wires back in service: " + joined(wiresBehind(l.x)));
  else if (!l.servedOnce)
    logMessage("Device " + name + " in service");
  l.servedOnce = true;
  if (!started.empty())
    logMessage("[ALERT] Device " + name + ": acquisitions started again: " + joined(started));
  if (!notStarted.empty())
    logMessage("[ALERT] Device " + name +
               ": acquisitions not started again: " + joined(notStarted));
  if (!inAlarm.empty())
    logMessage("[ALERT] Device " + name +
               ": set points not restored, in alarm until written: " + joined(inAlarm));
  // A set point a board shows only in its samples leaves its alarm with the
  // first sample its acquisition, started again, has taken meanwhile: only
  // those still held are said to stay.
  std::vector<std::string> unknownSetPoints;
  for (const std::string& n : found.back.unknown)
    if (std::any_of(l.wires.begin(), l.wires.end(),
                    [&](const kelwire* w) { return w->holdsInAlarm(n); }))
      unknownSetPoints.push_back(n);
  sayRunStates(name, found.running, found.unknown, unknownSetPoints);
  enter(l, state::inservice);
  for (kelwire* w : l.wires) w->linkErrors(false, "", breaks);
}

bool keldevicemanager::learnDevice(devicelink& l, uint32_t losses, bool fresh, learnt& found) {
  // The device shows what it holds by the posts that came since the
  // restore began.
  const std::vector<uint32_t>& samplesBefore = found.samplesBefore;
  const std::vector<kelwire::shownmarks>& marks = found.marks;
  // Lost while its state was read: what it had shown is kept for the
  // program that comes next.
  const auto lostMeanwhile = [&] {
    recordchanges changes;
    learnPartly(l, marks, samplesBefore, changes);
    keepOnDisk(changes);
    return false;
  };
  // A board posts its outputs only when they change: a host that came
  // later is shown them when it asks; the posts after that show what the
  // device holds and whether it acquires.
  for (kelwire* w : l.wires) {
    if (!stillRestoring(l, losses)) return lostMeanwhile();
    w->askOutputs();
  }
  if (!awaitPosts(
          l, kPostsSettled, losses,
          [](const kelwire& w) { return w.showsDeviceState() || hadStatuses(w); }, true)) {
    if (!stillRestoring(l, losses)) return lostMeanwhile();
    // A program that went meanwhile is one whose state the server never
    // read: tried again.
    restoreFailed(l, losses, silentAfterRegistration(l.silenceMs, kPostsSettled));
    return false;
  }
  // A server started again is sent first what the program queued for the
  // one before (statuses alone, which the wait above may count): the records
  // the set points are compared with and written into come after them. One
  // that never comes leaves its set points refused, as before.
  const bool recordsIn = awaitSettled(l, losses, [&] {
    return std::all_of(l.wires.begin(), l.wires.end(),
                       [&](const kelwire* w) { return w->device() != l.x || w->holdsRecords(); });
  });
  if (!recordsIn) return lostMeanwhile();
  // A board that says it acquires shows it by a new sample; one that took
  // none yet may be slow, or stopped (it keeps the bit of its last sample):
  // told by the watch while the device serves its other boards.
  recordchanges runs;
  std::vector<devicelink::pendingrun> pending;
  for (size_t i = 0; i < l.wires.size(); ++i) {
    kelwire* w = l.wires[i];
    if (fresh) {
      w->adoptRunState(samplesBefore[i], found.running, found.stopped, found.unknown, runs,
                       kelwire::runstate::fresh);
    } else if (w->runStateTold(samplesBefore[i])) {
      w->adoptRunState(samplesBefore[i], found.running, found.stopped, found.unknown, runs);
    } else {
      w->holdRunState(found.held);
      pending.push_back({w, samplesBefore[i], marks[i]});
    }
  }
  // The set points against the record. One a board shows only in its
  // samples, none taken, is written again where the program holds none of
  // the record or the board is to acquire again.
  for (size_t i = 0; i < l.wires.size(); ++i) {
    kelwire* w = l.wires[i];
    const bool held = std::any_of(pending.begin(), pending.end(),
                                  [w](const devicelink::pendingrun& p) { return p.w == w; });
    w->compareSetPoints(
        marks[i], samplesBefore[i],
        held ? kelwire::setpointsfrom::awaitingSample : kelwire::setpointsfrom::restore,
        fresh || w->startsAgain(false, found.stopped), found.back);
  }
  found.back.changes.add(runs);
  keepOnDisk(found.back.changes);
  std::lock_guard<std::mutex> hold(l.lock);
  if (!current(l, losses)) return false;
  l.pendingRuns = std::move(pending);
  // As long as the posts may take for a running board to sample.
  l.runUntil = std::chrono::steady_clock::now() +
               std::chrono::milliseconds((kPostsSettled + 1) * l.silenceMs);
  enter(l, state::giveback);
  return true;
}

bool keldevicemanager::giveBack(devicelink& l, uint32_t losses, const contacted& c, learnt& found,
                                std::vector<std::pair<kelwire*, kelwire::setpoint>>& refusedWrites,
                                std::vector<std::string>& started,
                                std::vector<std::string>& notStarted) {
  // The set points first (an acquisition may depend on them), in the order
  // they were written.
  auto& all = found.back.write;
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  std::vector<std::string> written, refused;
  for (auto& [w, s] : all) {
    // Lost again: the rest is written by the next restore.
    if (!stillRestoring(l, losses)) return false;
    const std::string what = s.c->name() + " " + describeWritten(s.value);
    const uint32_t posts = w->postsOf(s.c);
    const std::string why = w->writeAgain(s);
    if (why.empty()) {
      written.push_back(what);
      // One a board shows only in its samples is shown as written.
      if (!w->setPointInSamples(s.c->wireName())) found.writtenBack.push_back({w, s, posts});
    } else {
      refused.push_back(what + " (" + why + ")");
      refusedWrites.emplace_back(w, s);
    }
  }
  for (kelwire* w : l.wires) {
    if (!stillRestoring(l, losses)) return false;
    w->restartAcquisitions(c.fresh, found.stopped, started, notStarted);
  }
  if (!stillRestoring(l, losses)) return false;
  if (!c.restarted && written.empty() && refused.empty()) return true;
  // Which of the refused stay in alarm is said once its posts are in: a
  // device may show the value all the same.
  std::string line =
      "[ALERT] Device " + std::string(l.x->deviceName()) +
      (c.fresh ? ": its program started again" : ": it showed set points other than the record's") +
      "; set points written again: " + (written.empty() ? std::string("none") : joined(written));
  if (!refused.empty()) line += "; refused: " + joined(refused);
  logMessage(line);
  return true;
}

void keldevicemanager::learnPartly(devicelink& l, const std::vector<kelwire::shownmarks>& marks,
                                   const std::vector<uint32_t>& samplesBefore,
                                   recordchanges& changes) {
  kelwire::giveback back;
  std::vector<std::string> learnt;
  for (size_t i = 0; i < l.wires.size(); ++i) {
    l.wires[i]->compareSetPoints(marks[i], samplesBefore[i], kelwire::setpointsfrom::learning,
                                 false, back);
    l.wires[i]->learnRunState(samplesBefore[i], learnt, back.changes);
  }
  learnt.insert(learnt.begin(), back.adopted.begin(), back.adopted.end());
  changes.add(back.changes);
  if (!learnt.empty())
    logMessage("Device " + std::string(l.x->deviceName()) +
               ": learnt before it was lost: " + joined(learnt));
}

bool keldevicemanager::hadStatuses(const kelwire& w) { return w.statusCount() != 0; }

bool keldevicemanager::awaitWrittenBack(devicelink& l, uint32_t losses,
                                        const std::vector<learnt::writtenback>& written) {
  return awaitSettled(l, losses, [&] {
    return std::all_of(written.begin(), written.end(), [](const learnt::writtenback& b) {
      return b.w->postedSince(b.point, b.posts);
    });
  });
}

bool keldevicemanager::awaitSettled(devicelink& l, uint32_t losses,
                                    const std::function<bool()>& done) {
  auto last = std::chrono::steady_clock::now();
  auto until = last + std::chrono::milliseconds((kPostsSettled + 1) * l.silenceMs);
  for (;;) {
    if (!stillRestoring(l, losses)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last > std::chrono::milliseconds(kLateMs)) until += now - last;
    last = now;
    if (done() || now >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool keldevicemanager::awaitPosts(devicelink& l, uint32_t posts, uint32_t losses,
                                  const std::function<bool(const kelwire&)>& which, bool required) {
  std::vector<std::pair<kelwire*, uint32_t>> waiting;
  for (kelwire* w : l.wires)
    if (which(*w) || (required && w->device() == l.x)) waiting.emplace_back(w, w->statusCount());
  auto last = std::chrono::steady_clock::now();
  auto until = last + std::chrono::milliseconds((posts + 1) * l.silenceMs);
  while (!waiting.empty()) {
    const auto now = std::chrono::steady_clock::now();
    // Time this thread did not run (a loaded machine, a pause) is not the
    // device's silence.
    if (now - last > std::chrono::milliseconds(kLateMs)) until += now - last;
    last = now;
    if (now >= until) break;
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

keldevicemanager::contacted keldevicemanager::contactDevice(devicelink& l) {
  contacted c;
  KELDeviceX5* const x = l.x;
  const std::string name = x->deviceName();
  // A new connection may wait for a call in flight on the old one: the
  // announce's wait counts from here.
  Clock::time_point began = Clock::now();
  // New connections, their ports asked of rpcbind again: a restarted
  // program has new ones, and the clients compare later ports with these.
  // The known ports are dropped only here: the program that answers now
  // is the one this restore sets up.
  x->acceptProgram();
  x->ResetComms();
  const unsigned short port = x->programPort();
  KEL_Return result;
  const bool sent = x->Announce(&result);
  if (!sent || result.Status != 15) {
    c.failure = "Announce() of " + name + " failed: " + failureWords(*x, result, began);
    return c;
  }
  c.steps.push_back("Announce() success: " + name);
  if (!l.descriptionError.empty()) {
    c.failure = l.descriptionError;
    return c;
  }

  // The same run of its program as the one set up last: paused, not
  // started again. A device that names no run is judged by its port.
  c.run = {KELProgramIdentity(*x), port};
  {
    std::lock_guard<std::mutex> hold(l.lock);
    c.kept = l.kept.known() && l.kept.same(c.run);
    c.restarted = !c.kept && ((l.kept.known() && !l.kept.same(c.run)) ||
                              (l.met.known() && !l.met.same(c.run)));
    l.met = c.run;
  }

  bool configured = false;
  bool noSlaves = false;
  bool initial = false;
  began = Clock::now();
  if (c.kept) {
    configured = true;
    result.Status = None;
  } else if (!l.rtpfile.empty()) {
    hostconfiguring ownSteps;
    configured = x->ConfigureXMLFile(l.rtpfile.c_str(), KELDeviceX5::ConfigureExisting, &result);
  } else if (l.slaves) {
    hostconfiguring ownSteps;
    configured = x->ConfigureXML(l.configuration, KELDeviceX5::ConfigureExisting, &result);
  } else {
    noSlaves = true;
  }

  if (c.kept) {
    c.steps.push_back("ConfigureXMLFile() not needed, " + name + " kept its configuration");
  } else if (configured && result.Status == None) {
    c.steps.push_back("ConfigureXMLFile() success: " + name);
    // A program that had no configuration yet holds nothing an operator
    // set: its outputs are its own defaults.
    initial = result.Message == KELDeviceX5::kConfigurationInitial;
    // The device had another configuration and set its loops up anew.
    if (result.Message == KELDeviceX5::kConfigurationChanging)
      c.steps.push_back("[ALERT] Device " + name +
                        ": the configuration sent differs from the one it had (" + result.Message +
                        "); its boards were set up anew: their acquisitions stopped and their "
                        "outputs were reset");
  } else if (noSlaves) {
    c.steps.push_back("ConfigureXMLFile() not needed, " + name + " has no slaves");
  } else {
    c.failure = "ConfigureXMLFile() fail : " + name + " : " + failureWords(*x, result, began);
    return c;
  }
  c.fresh = c.restarted || initial;

  began = Clock::now();
  if (!x->AddHostToUpdateList(&result) || result.Status != None) {
    c.failure = "AddHostToUpdateList() of " + name + " failed: " + failureWords(*x, result, began);
    return c;
  }
  c.steps.push_back("AddHostToUpdateList() success: " + name);
  return c;
}

}  // namespace interpreter_X5
