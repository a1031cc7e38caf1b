// The restore: contact (announce, configuration, registration), then the
// state given back or adopted, the posts awaited, and the device in service.

#include "wires/keldevicemanager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "KELDeviceX5.h"
#include "KELProgramIdentity.h"
#include "core/PropertyChannel.h"
#include "core/interpreterlog.h"
#include "core/util.h"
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

}  // namespace

bool keldevicemanager::stillRestoring(devicelink& l, uint32_t losses) {
  if (m_stopping.load()) return false;
  std::lock_guard<std::mutex> hold(l.lock);
  // A call that found the program gone or restarted since the restore
  // began: lost, whether or not the watch has said so yet; what the
  // restore would send next must not reach a program started since.
  return l.losses == losses && l.x->linkBreaks() == l.breaksSeen;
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
  if ((!l.failureAnnounced || failedStep != l.failedStep) && !m_stopping.load()) {
    l.lossAnnounced = l.failureAnnounced = true;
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
  bool programKept = false;
  const std::string failure = contactDevice(l, steps, programKept);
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
  finishRestore(l, losses, breaks, programKept);
}

void keldevicemanager::finishRestore(devicelink& l, uint32_t losses, uint32_t breaks,
                                     bool programKept) {
  // Set up as the wires want it before any client write gets through; a
  // wire in error by its device's status waits for that status to clear.
  std::vector<kelwire*> ready;
  for (kelwire* w : l.wires)
    if (w->state() != kelwire::inerror) ready.push_back(w);
  sayConfigured(configureEach(ready));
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
    afresh = !known && !programKept &&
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
  if (!programKept && (known || afresh)) {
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
    bool silent = false;
    if (!adoptDeviceState(l, losses, samplesBefore, afresh, running, unknown, adopted,
                          unknownSetPoints, silent)) {
      // Lost while its state was read: what it had shown is kept for the
      // program that comes next.
      if (!afresh) learnPartly(l, samplesBefore);
      return;
    }
    // Not learnt: tried again, and a program that went meanwhile is one
    // whose state the server never read.
    if (silent) {
      restoreFailed(l, losses, silentAfterRegistration());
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
  if (l.lossAnnounced)
    logMessage("[ALERT] Device " + name +
               " restored; wires back in service: " + joined(wiresBehind(l.x)));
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
    logMessage("[ALERT] Device " + name +
               ": set points not restored, in alarm until written: " + joined(inAlarm));
  sayRunStates(name, running, unknown, unknownSetPoints);
  l.lossAnnounced = l.failureAnnounced = false;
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
                                        std::vector<std::string>& unknownSetPoints, bool& silent) {
  // A program that kept running beside the server holds what earlier
  // servers set up: its boards post their outputs only when they change,
  // so they are asked for them, and the channels leave the alarm showing
  // what the device holds and whether it acquires.
  std::vector<std::pair<const kelwire*, uint32_t>> own;
  for (const kelwire* w : l.wires)
    if (w->device() == l.x) own.emplace_back(w, w->statusCount());
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds((kPostsSettled + 1) * l.silenceMs);
  for (kelwire* w : l.wires) {
    if (!stillRestoring(l, losses)) return false;
    w->askOutputs();
  }
  // The posts of each wire that shows any of it: those its boards made
  // after their answers have been taken.
  awaitPosts(l, kPostsSettled, losses, [](const kelwire& w) { return w.showsDeviceState(); });
  if (!stillRestoring(l, losses)) return false;
  // The device's own first post, where no board's was awaited: as long as
  // the restore waits for its posts.
  const auto ownSilent = [&own] {
    return std::any_of(own.begin(), own.end(),
                       [](const auto& w) { return w.first->statusCount() == w.second; });
  };
  while (!initial && ownSilent()) {
    if (std::chrono::steady_clock::now() >= until) {
      silent = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!stillRestoring(l, losses)) return false;
  }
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

bool keldevicemanager::hadStatuses(const kelwire& w) { return w.statusCount() != 0; }

bool keldevicemanager::awaitPosts(devicelink& l, uint32_t posts, uint32_t losses,
                                  const std::function<bool(const kelwire&)>& which, bool required) {
  std::vector<std::pair<kelwire*, uint32_t>> waiting;
  for (kelwire* w : l.wires)
    if (which(*w) || (required && w->device() == l.x)) waiting.emplace_back(w, w->statusCount());
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds((posts + 1) * l.silenceMs);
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

std::string keldevicemanager::contactDevice(devicelink& l, std::vector<std::string>& steps,
                                            bool& programKept) {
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
      programKept = !l.program.empty() && program == l.program;
    else
      programKept = port != 0 && port == l.programPort;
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
  if (programKept) {
    configured = true;
    result.Status = None;
  } else if (!l.rtpfile.empty()) {
    configured = x->ConfigureXMLFile(l.rtpfile.c_str(), KELDeviceX5::ConfigureExisting, &result);
  } else if (l.slaves) {
    configured = x->ConfigureXML(l.configuration, KELDeviceX5::ConfigureExisting, &result);
  } else {
    noSlaves = true;
  }

  if (programKept) {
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

}  // namespace interpreter_X5
