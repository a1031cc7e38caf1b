// A wire's part in a restore of its device: its set points written again
// (writeAgain), what the device shows against the record (compareSetPoints),
// the acquisitions' run state read, held or taken (adoptRunState,
// holdRunState, learnRunState, noteAcquisitions) and started again
// (restartAcquisitions). The device manager's restore (keldevicemanager-
// restore.cpp) calls them in turn; the record they change is
// kelwirerecord.cpp's.

#include <algorithm>

#include "KELBoard.h"
#include "core/PropertyChannel.h"
#include "wires/kelwireinternal.h"

namespace interpreter_X5 {

using kelwireinternal::currentFlight;
using kelwireinternal::isOn;
using kelwireinternal::sameValue;
using kelwireinternal::t_writingAgain;
using kelwireinternal::takeInto;

namespace {

// A write of the server's own through the channel, past the wire's gate,
// as a client's goes; "" when it was taken, else why (not logged on its
// own).
// The wire this thread writes again for, for as long as one lives: a throw
// leaves nothing set, and a write nested in it leaves the outer one's.
class writingagain {
 public:
  explicit writingagain(const void* wire) : m_outer(t_writingAgain) { t_writingAgain = wire; }
  ~writingagain() { t_writingAgain = m_outer; }
  writingagain(const writingagain&) = delete;
  writingagain& operator=(const writingagain&) = delete;

 private:
  const void* const m_outer;
};

std::string writtenAgain(const void* wire, wire::channel& c, const VantorDDS::PropertyValue& v) {
  writingagain flag(wire);
  return writtenAsClients(c, v);
}

}  // namespace

std::string kelwire::writeAgain(const setpoint& s) {
  // Checked as a client's write of it is: limits tightened since the record
  // was kept, or a value no client could have written, never reach the
  // device.
  std::string why = refusedAsWritten(*s.c, s.value);
  if (why.empty()) why = writtenAgain(this, *s.c, s.value);
  if (why.empty()) return "";
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    m_record->unrestored[s.c] = s.value;
  }
  std::lock_guard<std::mutex> hold(m_errorLock);
  s.c->errorDescription("Set point " + describeWritten(s.value) + " not restored: " + why);
  s.c->error(true);
  return why;
}

void kelwire::noteAcquisitions(recordchanges& changes) {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub)) return;
  std::lock_guard<std::mutex> hold(m_record->lock);
  std::vector<channel*>& running = m_record->running;
  for (channel* c : sub->channelList()) {
    // A run the device ended shows stopped, where the wire follows it.
    if (!c->hasValue() || c->type() != KEL_ChannelDigital || c->booleanValue()) continue;
    // One a restore could not start again stopped for that reason alone.
    if (m_record->unrestored.count(c) != 0) continue;
    const auto at = std::find(running.begin(), running.end(), c);
    if (at == running.end()) continue;
    running.erase(at);
    changes.erase(*c, recordchanges::kind::running, nextWriteOrder());
  }
}

bool kelwire::startsAgain(bool fresh, const std::vector<std::string>& stopped) const {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub)) return false;
  std::lock_guard<std::mutex> hold(m_record->lock);
  for (channel* c : sub->channelList()) {
    if (std::find(m_record->running.begin(), m_record->running.end(), c) == m_record->running.end())
      continue;
    if (fresh || std::find(stopped.begin(), stopped.end(), c->name()) != stopped.end()) return true;
  }
  return false;
}

void kelwire::restartAcquisitions(bool fresh, const std::vector<std::string>& stopped,
                                  std::vector<std::string>& started,
                                  std::vector<std::string>& refused) {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub)) return;
  std::vector<channel*> running;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    const auto& own = sub->channelList();
    for (channel* c : m_record->running) {
      if (std::find(own.begin(), own.end(), c) == own.end()) continue;
      // One the device runs, or may run (its state unknown), is left alone.
      if (fresh || std::find(stopped.begin(), stopped.end(), c->name()) != stopped.end())
        running.push_back(c);
    }
  }
  for (channel* c : running) {
    setpoint start;
    start.c = c;
    start.value.booleanValue(true);
    // The initiate as a client's would go, with its verdict.
    const std::string why = writtenAgain(this, *c, start.value);
    if (why.empty()) {
      started.push_back(c->name());
      continue;
    }
    refused.push_back(c->name() + ": " + why);
    // Still the operator's run: kept in the record (the next restore starts
    // it again), shown not running in alarm until a client writes it or the
    // device shows it running.
    {
      std::lock_guard<std::mutex> hold(m_record->lock);
      m_record->unrestored[c] = start.value;
    }
    VantorDDS::PropertyValue stopped;
    stopped.booleanValue(false);
    std::lock_guard<std::mutex> hold(m_errorLock);
    sub->updateChannels(stopped, true, "Acquisition not started again: " + why);
  }
}

bool kelwire::reportsRunState() const {
  if (dynamic_cast<KELBoard*>(m_device)) return true;
  switch (m_device->deviceType()) {
    case KEL_R36:
    case KEL_R88X:
    case KEL_Q51:
    case KEL_J84:
    case KEL_Q85:
      return true;
    default:
      return false;
  }
}

bool kelwire::trustsRunState() const { return m_device->deviceType() != KEL_R14; }

bool kelwire::runStateTold(uint32_t samplesBefore) const {
  return !(watchesSamples() && trustsRunState() && saysItAcquires() &&
           dynamic_cast<KELBoard*>(m_device) && samples() == samplesBefore);
}

namespace {

std::string noNewSample(const KELHardware* device) {
  return "the " + std::string(device->deviceName()) +
         " says it acquires but took no new sample; unknown until written";
}

}  // namespace

void kelwire::holdRunState(std::vector<std::string>& held) {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub)) return;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    for (channel* c : sub->channelList()) m_record->unknownRun.insert(c);
  }
  std::lock_guard<std::mutex> hold(m_errorLock);
  for (channel* c : sub->channelList()) {
    held.push_back(c->name());
    c->errorDescription(noNewSample(m_device));
    c->error(true);
  }
}

void kelwire::adoptRunState(uint32_t samplesBefore, std::vector<std::string>& running,
                            std::vector<std::string>& stopped, std::vector<std::string>& unknown,
                            recordchanges& changes, runstate how) {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub)) return;
  bool bit = false;
  if (how != runstate::fresh) {
    if (statusCount() == 0 || !reportsRunState()) return;
    if (how == runstate::pending) {
      // Written meanwhile: the write says what runs.
      std::lock_guard<std::mutex> hold(m_record->lock);
      for (channel* c : sub->channelList())
        if (m_record->unknownRun.count(c) == 0) return;
    }
    bit = (m_statusWord.load() & kRunningBit) != 0;
    const bool board = dynamic_cast<KELBoard*>(m_device) != nullptr;
    // A board acquires when it says so and samples; after an abort its last
    // sample still says so.
    const bool sampling = !board || samples() != samplesBefore;
    std::string why;
    if (!trustsRunState())
      why = "the " + std::string(m_device->deviceName()) +
            " does not report whether it acquires; unknown until written";
    else if (bit && !sampling)
      why = noNewSample(m_device);
    if (!why.empty()) {
      {
        std::lock_guard<std::mutex> hold(m_record->lock);
        for (channel* c : sub->channelList()) m_record->unknownRun.insert(c);
      }
      std::lock_guard<std::mutex> hold(m_errorLock);
      for (channel* c : sub->channelList()) {
        unknown.push_back(c->name());
        c->errorDescription(why);
        c->error(true);
      }
      return;
    }
  }
  // Configured this instant (fresh), nothing runs, whatever a model reports.
  sub->updateChannels(bit);
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    for (channel* c : sub->channelList()) {
      m_record->unknownRun.erase(c);
      (bit ? running : stopped).push_back(c->name());
      // A start or stop in flight is the operator's once the device shows
      // it, and went when it shows otherwise.
      const auto flight = currentFlight(*m_record, c, changes);
      if (flight != m_record->pending.end()) {
        const bool shown = isOn(flight->second.point.value) == bit;
        if (shown) takeInto(*m_record, flight->second, changes);
        changes.erase(*c, recordchanges::kind::inflight,
                      shown ? m_record->taken[c].point.order : nextWriteOrder());
        m_record->pending.erase(flight);
      }
      auto& runs = m_record->running;
      const bool ran = std::find(runs.begin(), runs.end(), c) != runs.end();
      if (bit && !ran) {
        recordRun(c, changes);
      } else if (!bit && ran && how == runstate::pending) {
        // Told stopped after all: the device ended it.
        runs.erase(std::find(runs.begin(), runs.end(), c));
        changes.erase(*c, recordchanges::kind::running, nextWriteOrder());
      }
    }
  }
  if (how != runstate::pending) return;
  // Told now: the alarm it was held in goes, unless the device's own
  // state or a loss holds one.
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (m_record->lost.load() || m_state.load() == inerror) return;
  for (channel* c : sub->channelList()) {
    c->errorDescription("");
    c->error(false);
  }
}

bool kelwire::setPointInSamples(const std::string&) const { return false; }

kelwire::shownmarks kelwire::shownMarks() const {
  shownmarks marks;
  for (const auto& entry : m_shown) marks[entry.first] = entry.second.load();
  return marks;
}

uint32_t kelwire::postsOf(const channel* c) const {
  const auto found = m_posted.find(c);
  return found == m_posted.end() ? 0 : found->second.load();
}

bool kelwire::postedSince(const setpoint& s, uint32_t mark) const {
  return postsOf(s.c) != mark && s.c->hasValue() && sameValue(s.c->value(), s.value);
}

void kelwire::compareSetPoints(const shownmarks& since, uint32_t samplesBefore, setpointsfrom how,
                               bool writeUnshown, giveback& back) {
  const bool sampling = samples() != samplesBefore;
  std::vector<channel*> released;
  for (channel* c : m_channels) {
    if (c->direction() != KEL_ChannelOut || !isSetPoint(c->wireName())) continue;
    const bool inSamples = setPointInSamples(c->wireName());
    // Those shown in posts were taken at the restore.
    if (how == setpointsfrom::sampleAfterService && !inSamples) continue;
    const auto mark = since.find(c);
    const auto count = m_shown.find(c);
    // Shown since the restore began: by a post, or by a sample the board
    // took since (an old sample says nothing of what it holds now).
    const bool shown = mark != since.end() && count != m_shown.end() &&
                       count->second.load() != mark->second && c->hasValue() &&
                       (!inSamples || sampling);
    const VantorDDS::PropertyValue value = shown ? c->value() : VantorDDS::PropertyValue();
    std::string holdWhy;
    {
      std::lock_guard<std::mutex> hold(m_record->lock);
      // Only the newest entry is compared: a write in flight older than the
      // one taken went.
      const auto flight = currentFlight(*m_record, c, back.changes);
      const auto rec = m_record->taken.find(c);
      if (shown) {
        bool kept = false;
        if (flight != m_record->pending.end()) {
          // A write in flight the device shows is the operator's; one it
          // shows otherwise went.
          kept = sameValue(value, flight->second.point.value);
          if (kept) takeInto(*m_record, flight->second, back.changes);
          back.changes.erase(*c, recordchanges::kind::inflight,
                             kept ? m_record->taken[c].point.order : nextWriteOrder());
          m_record->pending.erase(flight);
        }
        if (!kept && rec != m_record->taken.end()) {
          kept = sameValue(value, rec->second.point.value);
          if (!kept) {
            if (how == setpointsfrom::learning) continue;
            if (how == setpointsfrom::sampleAfterService) {
              m_record->unrestored[c] = rec->second.point.value;
              holdWhy = "the " + std::string(m_device->deviceName()) + " shows " +
                        describeWritten(value) + "; " + describeWritten(rec->second.point.value) +
                        " was written";
              back.unknown.push_back(c->name());
            } else {
              back.write.emplace_back(this, rec->second.point);
              continue;
            }
          }
        }
        if (!kept && holdWhy.empty()) {
          // None in the record: the device held it.
          devicerecord::entry e;
          e.owner = this;
          e.point = {c, value, 0};
          takeInto(*m_record, e, back.changes);
          back.adopted.push_back(c->name());
          kept = true;
        }
        if (kept && (m_record->unrestored.erase(c) + m_record->unknownRun.erase(c)) != 0)
          released.push_back(c);
      } else {
        if (how == setpointsfrom::learning) continue;
        const bool recorded = rec != m_record->taken.end();
        // Shown by no post since: given what the record holds; one shown
        // only in samples, when the program holds none of it or its board
        // is to acquire again (its samples would show another value).
        if (!inSamples || (recorded && writeUnshown)) {
          if (recorded) back.write.emplace_back(this, rec->second.point);
          continue;
        }
        // Shown only in samples the board does not take: in alarm until
        // the device shows what the record holds, or until written.
        if (recorded)
          m_record->unrestored[c] = rec->second.point.value;
        else
          m_record->unknownRun.insert(c);
        // A board still to be told may sample yet: held silently till then.
        if (how != setpointsfrom::awaitingSample) back.unknown.push_back(c->name());
        holdWhy = how == setpointsfrom::awaitingSample
                      ? noNewSample(m_device)
                      : "the " + std::string(m_device->deviceName()) +
                            " reports it only in its samples and took none; unknown until written";
      }
    }
    if (holdWhy.empty()) continue;
    std::lock_guard<std::mutex> flags(m_errorLock);
    c->errorDescription(holdWhy);
    c->error(true);
  }
  if (how != setpointsfrom::sampleAfterService || released.empty()) return;
  // Held until its first sample, which has come: the alarm goes, unless
  // the device's own state or a loss holds one.
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (m_record->lost.load() || m_state.load() == inerror) return;
  for (channel* c : released) {
    c->errorDescription("");
    c->error(false);
  }
}

void kelwire::learnRunState(uint32_t samplesBefore, std::vector<std::string>& running,
                            recordchanges& changes) {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub) || statusCount() == 0 || !reportsRunState() ||
      !trustsRunState())
    return;
  const bool board = dynamic_cast<KELBoard*>(m_device) != nullptr;
  if ((m_statusWord.load() & kRunningBit) == 0 || (board && samples() == samplesBefore)) return;
  std::lock_guard<std::mutex> hold(m_record->lock);
  for (channel* c : sub->channelList()) {
    const auto& runs = m_record->running;
    if (std::find(runs.begin(), runs.end(), c) != runs.end()) continue;
    recordRun(c, changes);
    running.push_back(c->name());
  }
}

void kelwire::recordRun(channel* c, recordchanges& changes) const {
  devicerecord::entry e;
  e.owner = this;
  e.point.c = c;
  e.point.value.booleanValue(true);
  takeInto(*m_record, e, changes);
}

bool kelwire::showsDeviceState() const {
  if (dynamic_cast<KELBoard*>(m_device)) return true;
  std::shared_ptr<wire> sub;
  return reportsRunState() && subwire("digital_out_initiate", sub);
}

}  // namespace interpreter_X5
