// Updates to subscribers: samples queued per PV and posted by the notify
// worker, a write's completion answered after the samples queued before
// it, and the change filter.

#include "instruments/epics/epicspv.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/active_object.h"
#include "communication/ca/epicsTime.h"
#include "core/engineX5.h"
#include "instruments/epics/epicscas.h"
#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {

const char* const kResetChannel = "ostro_reset";

}  // namespace

void epicspv::dropQueuedForGone() {
  if (!m_hot.mayBeQueued) return;
  m_hot.mayBeQueued = false;
  ++m_kept;
  gdd* stale = nullptr;
  while (m_samples.nextElement(stale)) {
  }
  // Nobody subscribes: the completions need no sample to go first.
  m_samplesOut = m_samplesQueued;
  std::vector<waitinganswer> due;
  takeDueAnswers(due);
  answer(due);
}

bool epicspv::keepUnsubscribed() {
  if (m_hot.interested) {
    m_hot.mayBeQueued = true;
    return false;
  }
  dropQueuedForGone();
  if (changed(m_fresh)) {
    std::swap(m_state->current, m_fresh);
    m_hot.keptPending = false;
  }
  return true;
}

bool epicspv::keepScalar(const scalarsample& sample) {
  if (m_hot.interested) {
    m_hot.mayBeQueued = true;
    return false;
  }
  dropQueuedForGone();
  bool change = true;
  switch (m_hot.type) {
    case KEL_ChannelDigital:
      change = changedTo(static_cast<int32_t>(sample.digital), &epicspvstate::lastInt);
      break;
    case KEL_ChannelAnalog:
      change = changedTo(sample.analog, &epicspvstate::lastFloat);
      break;
    default:
      change = changedTo(sample.integer, &epicspvstate::lastInt);
      break;
  }
  if (change) {
    m_hot.kept = sample;
    m_hot.keptPending = true;
  }
  return true;
}

void epicspv::settleKept() const {
  if (!m_hot.keptPending) return;
  m_hot.keptPending = false;
  gdd& current = m_state->current;
  putScalar(current, m_hot.kept);
  markAlarm(current, channel());
}

void epicspv::clientUpdate(channel_t& c) {
  // The handler base's kept value and unit are for readers of a plain
  // handler; a PV publishes its own record and reads neither, so each update
  // skips the base's copies (its lock, the value, a unit string).
  // The engine log is never published (and nothing here may log for it).
  if (m_hot.isLog) return;
  if (m_hot.scalar) {
    // Nobody subscribes most of the time: then a number and its time stamp
    // are all an update stores, and a read makes the record.
    scalarsample sample;
    if (!takeScalar(c, sample)) return;
    {
      std::lock_guard<std::mutex> guard(m_hot.lock);
      const bool own = noteWhileWriting(&sample, nullptr);
      if (!own && holdsBack(&sample, nullptr)) return;
      m_hot.toldAlarm = alarmed(&c);
      if (keepScalar(sample)) return;
      // The write that made it posts it once applied (applyShown).
      if (own) return;
      putScalar(m_fresh, sample);
      markAlarm(m_fresh, &c);
      // Under the value lock, as a write shown is: the two stay in order.
      queueFresh();
    }
    reportDropped();
    return;
  }
  // A value of another kind than the channel's type is not taken: nothing
  // to publish.
  if (!takeSample(c)) return;
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    const bool own = noteWhileWriting(nullptr, &m_fresh);
    if (!own && holdsBack(nullptr, &m_fresh)) return;
    m_hot.toldAlarm = alarmed(&c);
    if (keepUnsubscribed() || own) return;
    queueFresh();
  }
  reportDropped();
}

void epicspv::clientErrorChange(channel_t& c) {
  if (m_hot.isLog) return;
  const bool error = alarmed(&c);
  // The value that came with the change carries it (the channel tells the
  // value first): its sample is the one event, with its own time stamp.
  if (error == m_hot.toldAlarm) return;
  m_hot.toldAlarm = error;
  const aitTimeStamp now = epicsTime::getCurrent();
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    // Made by a write of this PV on its way (a channel held in alarm until
    // written): the value the write shows carries it, in one event.
    if (m_hot.writing && m_write.writer == std::this_thread::get_id()) {
      m_write.alarmMeanwhile = true;
      m_write.alarmStamp = now;
      return;
    }
    if (!errorChangeLocked(c, error, now)) return;
  }
  m_errorChanged.store(true);
  scheduleNotify();
}

bool epicspv::errorChangeLocked(const channel_t& c, bool error, const aitTimeStamp& when) {
  epicspvstate& st = *m_state;
  st.errorChangeStamp = when;
  if (m_hot.interested) return true;
  // Nobody to tell: what a read answers takes the time of the change (the
  // alarm itself a read takes from the channel).
  if (m_hot.keptPending) m_hot.kept.stamp = when;
  st.current.setTimeStamp(&when);
  markAlarm(st.current, &c);
  st.shownInError = error;
  return false;
}

void epicspv::postErrorChange() {
  if (!m_errorChanged.exchange(false)) return;
  const channel_t* c = channel();
  if (c == nullptr) return;
  epicspvstate& st = *m_state;
  epicscas& server = *st.server;
  if (!waitForLibrary(server)) return;
  std::lock_guard<SynchronizationLock> guard(server.serverLock());
  std::lock_guard<std::mutex> value(m_hot.lock);
  const bool error = alarmed(c);
  // Back where subscribers last saw it, or told already by a sample that
  // carried the change with its value.
  if (!m_hot.interested || error == st.shownInError) return;
  st.shownInError = error;
  settleKept();
  markAlarm(st.current, c);
  st.current.setTimeStamp(&st.errorChangeStamp);
  // As an IOC posts a record's alarm change that came without a new value:
  // to alarm subscribers (camonitor's default mask among them), not to
  // value-only or archive subscribers.
  stampForward(st);
  postEvent(server.alarmEventMask(), st.current);
}

void epicspv::queueSample(const gdd& sample) {
  gdd* record = nullptr;
  // A full queue lets its oldest go, as a subscriber's queue does: the
  // newest value is what a subscriber must end with, and a completion
  // waiting for the one let go waits for this one (takeDueAnswers).
  if (m_samples.maxedSizeReached() && m_samples.nextElement(record)) m_dropped.fetch_add(1);
  if (!m_pool.nextElement(record)) return;
  {
    std::lock_guard<std::mutex> guard(m_recordLock);
    *record = sample;
  }
  m_pool.addElement(record);
  if (m_samples.addElement(record)) ++m_samplesQueued;
  scheduleNotify();
}

void epicspv::replaceQueued(const gdd& record) {
  // The samples still queued, and the one being posted, are older: they
  // must not take the place of what a read now answers.
  m_hot.mayBeQueued = true;
  ++m_kept;
  gdd* stale = nullptr;
  while (m_samples.nextElement(stale)) {
  }
  m_state->current = record;
  m_hot.keptPending = false;
}

void epicspv::postCurrent(bool change, bool alarm) {
  const epicscas& server = *m_state->server;
  // Without deadbands every change is also an archive event; an alarm
  // change that comes with the value goes with it, as one event.
  casEventMask mask;
  if (change) mask = server.valueEventMask() | server.logEventMask();
  if (alarm) mask = mask | server.alarmEventMask();
  if (!change && !alarm) return;
  stampForward(*m_state);
  postEvent(mask, m_state->current);
}

void epicspv::stampForward(epicspvstate& st) {
  aitTimeStamp stamp;
  st.current.getTimeStamp(&stamp);
  const aitTimeStamp& last = st.lastEventStamp;
  if (stamp.tv_sec < last.tv_sec || (stamp.tv_sec == last.tv_sec && stamp.tv_nsec < last.tv_nsec)) {
    stamp = last;
    st.current.setTimeStamp(&stamp);
  }
  st.lastEventStamp = stamp;
}

void epicspv::postWritten(const gdd& record) {
  if (!m_hot.interested) {
    makeCurrent(record);
    return;
  }
  replaceQueued(record);
  epicspvstate& st = *m_state;
  const bool error = inError(record);
  const bool alarm = error != st.shownInError;
  const bool change = changed(record);
  st.shownInError = error;
  postCurrent(change, alarm);
  // What was queued before is out, replaced by this value: the completions
  // that waited for it go, after it.
  m_samplesOut = m_samplesQueued;
  std::vector<waitinganswer> due;
  takeDueAnswers(due);
  answer(due);
}

void epicspv::answerAfterQueued(casAsyncWriteIO&& io, caStatus status,
                                std::vector<KELToldAfter::telling> told) {
  std::vector<waitinganswer> due;
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    m_answers.push_back(waitinganswer{m_samplesQueued, std::move(io), status, std::move(told)});
    takeDueAnswers(due);
  }
  answer(due);
}

void epicspv::takeDueAnswers(std::vector<waitinganswer>& due) {
  // Not once the sample has left the queue: a newer one may have taken its
  // place (a queue of one, or a write shown) and not be posted yet.
  while (!m_answers.empty() && m_answers.front().after <= m_samplesOut) {
    due.push_back(std::move(m_answers.front()));
    m_answers.pop_front();
  }
}

void epicspv::answer(std::vector<waitinganswer>& due) {
  for (waitinganswer& a : due) {
    a.io.postIOCompletion(a.status);
    KELTell(a.told);
  }
  due.clear();
}

void epicspv::answerWaiting() {
  std::deque<waitinganswer> waiting;
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    waiting.swap(m_answers);
  }
  for (waitinganswer& a : waiting) {
    a.io.postIOCompletion(a.status);
    KELTell(a.told);
  }
}

void epicspv::reportDropped() {
  for (long n = m_dropped.load() != 0 ? m_dropped.exchange(0) : 0; n > 0; --n)
    logMessage("WARNING: EPICS sample dropped in channel : " + channelName());
}

void epicspv::scheduleNotify() {
  if (m_notifyQueued.exchange(true)) return;
  std::shared_ptr<vantor::active_object> worker = notifyWorker();
  if (!worker) {
    // Stopped: nothing will run it.
    m_notifyQueued.store(false);
    return;
  }
  s_notifyJobs.fetch_add(1);
  epicspv* self = this;
  worker->post([self] {
    s_notifyJobs.fetch_sub(1);
    postSamples(self);
  });
}

bool epicspv::waitForLibrary(epicscas& server) {
  s_waitCounter = 0;
  for (;;) {
    if (server.stopped()) return false;
    // Taken before the test, so that a pass in between ends the wait.
    const uint64_t passes = server.passes();
    if (server.subscriptionEventsPosted() - server.subscriptionEventsProcessed() < bMax())
      return true;
    // The pass that takes the events up ends the wait early; it is near
    // unless the library has kept us waiting already.
    if (!server.awaitPass(passes, 1, s_waitCounter == 0)) return false;
    if (++s_waitCounter > saturationWaits) {
      std::shared_ptr<engineX5> engine = engineX5::activeEngine();
      channels::channelPtr reset;
      if (engine && engine->channel(kResetChannel, reset)) {
        logMessage("RESETTING in epicspv");
        try {
          reset->setBooleanValue(true);
        } catch (const std::string& e) {
          logMessage("Error: " + e);
        }
      }
      if (!server.pause(resetPauseMs)) return false;
    }
  }
}

bool epicspv::changed(const gdd& sample) {
  if (!m_hot.monitorOnlyChange) return true;
  switch (m_type) {
    case KEL_ChannelDigital: {
      aitUint32 u = 0;
      sample.get(u);
      return changedTo(static_cast<int32_t>(u), &epicspvstate::lastInt);
    }
    case KEL_ChannelInteger: {
      int32_t v = 0;
      sample.get(v);
      return changedTo(v, &epicspvstate::lastInt);
    }
    case KEL_ChannelAnalog: {
      aitFloat32 f = 0;
      sample.get(f);
      return changedTo(f, &epicspvstate::lastFloat);
    }
    default:
      m_state->havePosted = true;
      return true;
  }
}

template <class V>
bool epicspv::changedTo(V v, V epicspvstate::*last) {
  if (!m_hot.monitorOnlyChange) return true;
  epicspvstate& st = *m_state;
  if (st.havePosted && v == st.*last) return false;
  st.*last = v;
  st.havePosted = true;
  return true;
}

void epicspv::postSamples(epicspv* pv) {
  // Cleared first: an update from now on queues a job of its own.
  pv->m_notifyQueued.store(false);
  uint64_t kept = 0;
  {
    std::lock_guard<std::mutex> guard(pv->m_hot.lock);
    kept = pv->m_kept;
  }
  if (pv->m_samples.size() == 0) {
    pv->postErrorChange();
    return;
  }
  epicspvstate& st = *pv->m_state;
  if (!waitForLibrary(*st.server)) return;
  gdd* record = nullptr;
  bool emptied = false;
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> guard(pv->m_hot.lock);
    emptied = pv->m_kept != kept;
    kept = pv->m_kept;
    if (!pv->m_samples.nextElement(record)) record = nullptr;
    // The newest at the time, or behind it in the queue: every sample before
    // it was posted or replaced by one not older than it.
    if (record != nullptr) number = pv->m_samplesQueued - pv->m_samples.size();
  }
  if (record == nullptr) {
    // Emptied by a value kept without a subscriber: nothing was lost.
    if (!emptied)
      logMessage("WARNING: <queue overload> EPICS sample dropped in channel : " +
                 pv->channelName());
    return;
  }
  {
    // Copied out, so a refill of the record cannot tear what is posted.
    std::lock_guard<std::mutex> guard(pv->m_recordLock);
    pv->m_posting = *record;
  }
  // Samples queued behind this one, or a change of the error flag, get a
  // job of their own, after those of the other PVs.
  struct requeue {
    epicspv* pv;
    ~requeue() {
      if (pv->m_samples.size() != 0 || pv->m_errorChanged.load()) pv->scheduleNotify();
    }
  } again{pv};
  epicscas& server = *st.server;
  std::lock_guard<SynchronizationLock> guard(server.serverLock());
  std::lock_guard<std::mutex> value(pv->m_hot.lock);
  // A value kept since is newer than this sample: its completions wait for
  // that value's sample, queued after it.
  if (pv->m_kept != kept) return;
  // Posted (or the value subscribers last had) once this returns: the
  // completions it kept waiting go after it, under the server lock as the
  // event does.
  struct answered {
    epicspv* pv;
    uint64_t number;
    ~answered() {
      pv->m_samplesOut = std::max(pv->m_samplesOut, number);
      std::vector<waitinganswer> due;
      pv->takeDueAnswers(due);
      answer(due);
    }
  } after{pv, number};
  const bool error = inError(pv->m_posting);
  const bool alarm = error != st.shownInError;
  const bool change = pv->changed(pv->m_posting);
  if (!change && !alarm) return;
  std::swap(st.current, pv->m_posting);
  pv->m_hot.keptPending = false;
  st.shownInError = error;
  pv->postCurrent(change, alarm);
}

}  // namespace interpreter_X5
