// The watch, and the loss it declares.

#include "wires/keldevicemanager.h"

#include <algorithm>
#include <chrono>

#include "KELDeviceX5.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "core/interpreterlog.h"
#include "core/writequeues.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

void keldevicemanager::lose(devicelink& l, const std::string& why, bool restoring) {
  recordchanges changes;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    const std::string name = l.x->deviceName();
    if (restoring) {
      // The restore under way ends at its next step; the device is
      // restored again from the start.
      if (l.at != state::learn && l.at != state::giveback) return;
    } else {
      if (l.at != state::inservice) return;
      // What ran is what a program started again is to run.
      for (kelwire* w : l.wires) w->noteAcquisitions(changes);
      l.nextAttempt = std::chrono::steady_clock::time_point{};
    }
    // A restore that was not one after a loss (the server's start) is cut
    // short by the device's first loss.
    const bool again = l.losses != 0;
    ++l.losses;
    l.lossAnnounced = true;
    l.failureAnnounced = false;
    enter(l, state::lost);
    // Counted before the line (while being restored, as a loss of its own:
    // the device is still marked lost from the last one): nothing waiting
    // for the device, nor anything the restore sent or queued, is sent once
    // the loss is logged; and no alarm is cleared once it is.
    l.x->foundLost("Device " + name + " is not reachable", restoring);
    l.record->lost.store(true);
    const std::string wires = joined(wiresBehind(l.x));
    learnPendingRuns(l, changes);
    // Under the link lock: a restore ending meanwhile cannot clear the flag
    // after it is set.
    for (kelwire* w : l.wires) w->linkErrors(true, "Controller NOT CONNECTED");
    // The alarm before the line: whoever reads the line finds the alarm set.
    if (restoring)
      logMessage("[ALERT] Device " + name + (again ? " lost again" : " lost") +
                 " while being restored (" + why +
                 "); it stays in alarm, its writes refused, and is restored again from the "
                 "start; wires in error: " +
                 wires);
    else
      logMessage("[ALERT] Device " + name + " lost (" + why + "); wires in error: " + wires);
  }
  // Outside the link lock, as are the refusals of the client writes queued
  // for its wires, which answer clients.
  keepOnDisk(changes);
  writequeues::deviceLost();
}

void keldevicemanager::learnPendingRuns(devicelink& l, recordchanges& changes) {
  if (l.pendingRuns.empty()) return;
  kelwire::giveback back;
  std::vector<std::string> learnt;
  for (const auto& p : l.pendingRuns) {
    p.w->compareSetPoints(p.marks, p.samplesBefore, kelwire::setpointsfrom::learning, false, back);
    p.w->learnRunState(p.samplesBefore, learnt, back.changes);
  }
  // The rest is unknown: in alarm until written.
  l.pendingRuns.clear();
  learnt.insert(learnt.begin(), back.adopted.begin(), back.adopted.end());
  changes.add(back.changes);
  if (!learnt.empty())
    logMessage("Device " + std::string(l.x->deviceName()) +
               ": learnt before it was lost: " + joined(learnt));
}

uint32_t keldevicemanager::clockOf(const devicelink& l) { return l.wires.front()->statusNow(); }

void keldevicemanager::countSilence(devicelink& l, uint32_t now, bool waiting, bool behind) {
  const uint32_t gap = l.watched ? now - l.passAt : 0;
  l.watched = true;
  l.passAt = now;
  const bool late = gap > static_cast<uint32_t>(kWatchMs + kLateMs);
  if (late) {
    l.heldUp = true;
    l.heldUpAt = now;
  }
  const uint64_t posts = postsOf(l);
  if (posts != l.postsSeen) {
    l.postsSeen = posts;
    l.posting = true;
    l.lastPostAt = now;
    l.quietMs = 0;
    l.latePasses = 0;
    l.waitedMs = 0;
  } else if (late) {
    // The server did not run meanwhile (a loaded machine, a pause), and
    // the posts it would have taken may wait for it: the device is given
    // its whole silence again from here.
    l.quietMs = 0;
    ++l.latePasses;
  } else if ((waiting || behind) && l.waitedMs < kWaitedMs) {
    // The server runs, but slowly: the devices' posts wait for it (one is
    // being taken, or their bytes wait unread), and this device's may be
    // among them. Not its silence, up to kWaitedMs since its last post; the
    // cycle's status timer leaves it to the watch meanwhile.
    l.waitedMs += gap;
    l.heldUp = true;
    l.heldUpAt = now;
    // Its host service was behind past a post's deadline: posts sent
    // meanwhile may be those it has yet to take. Its silence is counted
    // again from here, over a time the service kept pace.
    if (behind) l.quietMs = 0;
  } else {
    l.quietMs += gap;
  }
}

bool keldevicemanager::postsWaiting() {
  KELRPCHost* const here = KELSystem::RPCHost();
  return here != nullptr && here->postsWaitingHere();
}

bool keldevicemanager::hostBehind() {
  KELRPCHost* const here = KELSystem::RPCHost();
  return here != nullptr && here->behindHere(&m_hostBehindSeen);
}

void keldevicemanager::watchLinks() {
  const auto now = std::chrono::steady_clock::now();
  // Asked once a pass, before any link's lock; waiting at two passes in a
  // row, not a post that happened to be taken as the pass came.
  const bool waitingNow = postsWaiting();
  const bool waiting = waitingNow && m_postsWaited;
  m_postsWaited = waitingNow;
  const bool behind = hostBehind();
  for (const auto& l : m_links) {
    if (m_stopping.load()) return;
    state at;
    uint32_t breaksSeen;
    bool silent;
    uint32_t sincePost;
    {
      std::lock_guard<std::mutex> hold(l->lock);
      at = l->at;
      breaksSeen = l->breaksSeen;
      const uint32_t clock = clockOf(*l);
      countSilence(*l, clock, waiting, behind);
      // Being restored after its registration, its first post comes once
      // its program has reached this host, which a loaded machine may take
      // a while to do: given as long as the restore waits for its posts.
      const uint32_t times =
          at == state::inservice || l->posting ? 1 : static_cast<uint32_t>(kPostsSettled + 1);
      silent = l->quietMs > l->silenceMs * times || l->latePasses > kLatePasses * times;
      sincePost = clock - l->lastPostAt;
    }
    if (at == state::lost || at == state::contact) continue;
    const bool restoring = at != state::inservice;
    if (l->x->linkBreaks() != breaksSeen) {
      lose(*l, "its program: " + l->x->lastLinkBreak(), restoring);
      continue;
    }
    if (!silent) {
      if (!restoring) tellPendingRuns(*l, now);
      continue;
    }
    if (restoring) {
      lose(*l, "no post for " + std::to_string(sincePost) + " ms", true);
      continue;
    }
    uint32_t since = UINT32_MAX;
    for (kelwire* w : l->wires) since = std::min(since, w->sinceStatus());
    lose(*l, since == UINT32_MAX ? std::string("no post yet")
                                 : "no post for " + std::to_string(since) + " ms");
  }
}

bool keldevicemanager::heldUpWithin(devicelink& l, uint32_t withinMs) {
  if (m_heldUpCycle) return true;
  std::lock_guard<std::mutex> hold(l.lock);
  return l.heldUp && clockOf(l) - l.heldUpAt <= withinMs + static_cast<uint32_t>(kWatchMs);
}

void keldevicemanager::tellPendingRuns(devicelink& l, std::chrono::steady_clock::time_point now) {
  kelwire::giveback back;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    // Told under the lock: a loss meanwhile finds them pending still, and
    // learns what they showed (learnPendingRuns), never after its line.
    if (l.pendingRuns.empty() || l.at != state::inservice || l.x->linkBreaks() != l.breaksSeen)
      return;
    const bool late = now >= l.runUntil;
    std::vector<std::string> running, stopped, unknown;
    for (auto it = l.pendingRuns.begin(); it != l.pendingRuns.end();) {
      if (!late && it->w->samples() == it->samplesBefore) {
        ++it;
        continue;
      }
      it->w->adoptRunState(it->samplesBefore, running, stopped, unknown, back.changes,
                           kelwire::runstate::pending);
      it->w->compareSetPoints(it->marks, it->samplesBefore,
                              kelwire::setpointsfrom::sampleAfterService, false, back);
      it = l.pendingRuns.erase(it);
    }
    sayRunStates(l.x->deviceName(), running, unknown, back.unknown);
  }
  keepOnDisk(back.changes);
}

void keldevicemanager::sayRunStates(const std::string& name,
                                    const std::vector<std::string>& running,
                                    const std::vector<std::string>& unknown,
                                    const std::vector<std::string>& unknownSetPoints) {
  if (!running.empty())
    logMessage("Device " + name + " acquiring when the server started: " + joined(running));
  if (!unknown.empty())
    logMessage(
        "[ALERT] Device " + name +
        ": whether these acquire is not reported; in alarm until written: " + joined(unknown));
  if (!unknownSetPoints.empty())
    logMessage("[ALERT] Device " + name +
               ": set points its boards report only while acquiring; in alarm until written: " +
               joined(unknownSetPoints));
}

}  // namespace interpreter_X5
