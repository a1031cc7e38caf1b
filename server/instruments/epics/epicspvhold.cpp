// The hold: a device's posts older than a write it was sent are held back
// (see epicspv.h), and a write shown once the channel took it.

#include "instruments/epics/epicspv.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "communication/ca/epicsTime.h"
#include "instruments/epics/epicscas.h"

namespace interpreter_X5 {

epicspv::holdset& epicspv::holds() {
  static holdset* const set = new holdset;
  return *set;
}

// A read from now on shows the write: the channel's own answer when the
// write itself updated it (a channel with no device, a wire that shows what
// it took), else the value written. A channel with no device behind it is
// also answered by what it published meanwhile. A device's channel holds
// what it shows against the device's other values for a while (holdsBack):
// the device answers on one connection and posts on others, so a post it
// made before it applied the write may come after the answer, and after
// its post of the new value.
bool epicspv::applyShown(const writerecord& record) {
  const channel_t* c = channel();
  const bool device = c != nullptr && c->writeLane() != nullptr;
  // What the device is sent: its posts of other values are held back from
  // now on, as they may have been made before it applied the write.
  const std::unique_ptr<gdd> sent = device ? writtenRecord(record) : nullptr;
  // What the device held until now: its posts of that value from now on
  // are older than the write.
  std::unique_ptr<gdd> before;
  if (sent) {
    before.reset(makeRecord());
    if (!fillValue(*before, *channel())) before.reset();
  }
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    m_write.writer = std::this_thread::get_id();
    m_hot.writing = true;
    m_write.answeredOnWriter = false;
    m_write.postedMeanwhile = false;
    m_write.alarmMeanwhile = false;
    if (sent) holdFromSend(*sent, before.get());
  }
  const bool taken = applyWrite(this, record);
  std::unique_ptr<gdd> shown = taken ? writtenRecord(record) : nullptr;
  bool answered = false;
  {
    // The value written goes to the library from here (postWritten).
    std::unique_lock<SynchronizationLock> server(m_state->server->serverLock());
    std::unique_lock<std::mutex> guard(m_hot.lock);
    m_write.writer = std::thread::id();
    m_hot.writing = false;
    if (!taken || !shown) {
      // Refused: the device's newest post held meanwhile is shown, and an
      // update the write made on its way (not posted for it) follows, as
      // does a change of the alarm it made.
      if (sent) endHold();
      const bool updated = m_write.answeredOnWriter;
      const bool alarm = m_write.alarmMeanwhile && c != nullptr &&
                         errorChangeLocked(*c, alarmed(c), m_write.alarmStamp);
      guard.unlock();
      server.unlock();
      reportDropped();
      if (updated) showChannel();
      if (alarm) {
        m_errorChanged.store(true);
        scheduleNotify();
      }
      return taken;
    }
    // The channel's own answer, made on this thread, is the value shown,
    // with the alarm as the write left it, at the time it changed.
    if (m_write.answeredOnWriter) {
      if (m_hot.scalar) {
        putScalar(*shown, m_write.ownScalar);
        markAlarm(*shown, c);
      } else {
        *shown = m_write.ownRecord;
        markAlarm(*shown, c);
      }
      if (m_write.alarmMeanwhile) shown->setTimeStamp(&m_write.alarmStamp);
    }
    if (device) {
      showWritten(*shown);
    } else {
      // An update from elsewhere meanwhile follows it.
      answered = m_write.postedMeanwhile;
      if (!answered || m_write.answeredOnWriter) postWritten(*shown);
    }
  }
  reportDropped();
  if (answered) {
    showChannel();
  } else if (device) {
    holdset& held = holds();
    std::lock_guard<std::mutex> guard(held.lock);
    held.pvs.insert(this);
  }
  return true;
}

bool epicspv::sameScalar(const scalarsample& a, const scalarsample& b) const {
  switch (m_type) {
    case KEL_ChannelDigital:
      return a.digital == b.digital;
    case KEL_ChannelAnalog:
      return a.analog == b.analog;
    default:
      return a.integer == b.integer;
  }
}

// Numbers as the channel keeps them (32-bit floats), texts as they are.
bool epicspv::sameValue(const gdd& a, const gdd& b) {
  const aitUint32 n = a.getDataSizeElements();
  if (n != b.getDataSizeElements()) return false;
  const bool text = a.primitiveType() == aitEnumString;
  for (aitUint32 i = 0; i < n; ++i) {
    if (text) {
      std::string x, y;
      if (a.getElement(i, x) || b.getElement(i, y) || x != y) return false;
    } else {
      aitFloat64 x = 0, y = 0;
      if (a.getElement(i, x) || b.getElement(i, y) ||
          static_cast<float>(x) != static_cast<float>(y))
        return false;
    }
  }
  return true;
}

void epicspv::holdFromSend(const gdd& sent, const gdd* before) {
  // A post held for an earlier write stays held: it is the device's newest
  // other value, shown should this write be refused.
  if (m_hot.scalar)
    m_write.writtenScalar = toScalar(sent);
  else
    m_write.writtenRecord = sent;
  m_write.until = std::chrono::steady_clock::time_point::max();
  m_write.heldSinceSend = false;
  m_write.haveBefore = before != nullptr;
  if (before && m_hot.scalar)
    m_write.beforeScalar = toScalar(*before);
  else if (before)
    m_write.beforeRecord = *before;
  m_hot.holding = true;
}

void epicspv::showWritten(const gdd& record) {
  if (m_hot.scalar)
    m_write.writtenScalar = toScalar(record);
  else
    m_write.writtenRecord = record;
  // What the device posted before the write was sent, or since of the value
  // it held before, is older than the value shown now: never shown after
  // it. Another value it posted since (what it took, rounded or clamped,
  // posted before its answer came), or posts from now on, is shown when the
  // hold ends without a newer one.
  if (!m_write.heldSinceSend) m_write.haveHeld = false;
  m_write.until = std::chrono::steady_clock::now() + holdLimit;
  m_hot.holding = true;
  postWritten(record);
}

bool epicspv::noteWhileWriting(const scalarsample* scalar, const gdd* record) {
  if (!m_hot.writing) return false;
  const bool own = m_write.writer == std::this_thread::get_id();
  (own ? m_write.answeredOnWriter : m_write.postedMeanwhile) = true;
  if (scalar)
    (own ? m_write.ownScalar : m_write.lastScalar) = *scalar;
  else
    (own ? m_write.ownRecord : m_write.lastRecord) = *record;
  return own;
}

// While the hold lasts, the device's posts of the value shown pass (and
// what was held before them is older); another value is held back, the
// newest shown when the hold ends. Posts made before the device applied
// the write come within the hold: their way here is as long as any post's.
bool epicspv::holdsBack(scalarsample* scalar, gdd* record) {
  if (!m_hot.holding) return false;
  if (std::chrono::steady_clock::now() >= m_write.until) {
    m_hot.holding = false;
    m_write.haveHeld = false;
    return false;
  }
  // Stamped on its way here, a post may have waited for this lock behind
  // the write: it is shown no earlier than the write was, so that a
  // monitor's time never goes back.
  aitTimeStamp written, posted;
  if (scalar) {
    written = m_write.writtenScalar.stamp;
    posted = scalar->stamp;
  } else {
    m_write.writtenRecord.getTimeStamp(&written);
    record->getTimeStamp(&posted);
  }
  const bool older = posted.tv_sec < written.tv_sec ||
                     (posted.tv_sec == written.tv_sec && posted.tv_nsec < written.tv_nsec);
  if (older) {
    if (scalar)
      scalar->stamp = written;
    else
      record->setTimeStamp(&written);
  }
  if (scalar ? sameScalar(*scalar, m_write.writtenScalar)
             : sameValue(*record, m_write.writtenRecord)) {
    m_write.haveHeld = false;
    m_write.heldSinceSend = false;
    // One from before the write was shown shows nothing it did not.
    return older;
  }
  m_write.haveHeld = true;
  m_write.heldSinceSend =
      !m_write.haveBefore || !(scalar ? sameScalar(*scalar, m_write.beforeScalar)
                                      : sameValue(*record, m_write.beforeRecord));
  if (scalar)
    m_write.heldScalar = *scalar;
  else
    m_write.heldRecord = *record;
  return true;
}

bool epicspv::settleHold() {
  if (!m_hot.holding) return false;
  if (std::chrono::steady_clock::now() < m_write.until) return true;
  endHold();
  return false;
}

void epicspv::endHold() {
  m_hot.holding = false;
  if (!m_write.haveHeld) return;
  m_write.haveHeld = false;
  if (!m_hot.scalar) {
    // With the alarm the channel has now, as a number is shown: the post may
    // have come before a loss.
    markAlarm(m_write.heldRecord, channel());
    makeCurrent(m_write.heldRecord);
    return;
  }
  std::unique_ptr<gdd> made(makeRecord());
  putScalar(*made, m_write.heldScalar);
  markAlarm(*made, channel());
  makeCurrent(*made);
}

void epicspv::settleHolds() {
  holdset& held = holds();
  std::lock_guard<std::mutex> guard(held.lock);
  for (auto it = held.pvs.begin(); it != held.pvs.end();) {
    epicspv* pv = *it;
    bool holding = false;
    {
      std::lock_guard<std::mutex> value(pv->m_hot.lock);
      holding = pv->settleHold();
    }
    pv->reportDropped();
    it = holding ? std::next(it) : held.pvs.erase(it);
  }
}

void epicspv::showChannel() {
  channel_t* c = channel();
  if (c == nullptr) return;
  {
    // Without a subscriber the update was made current as it came.
    std::lock_guard<std::mutex> guard(m_hot.lock);
    if (!m_hot.interested) return;
  }
  std::unique_ptr<gdd> made(makeRecord());
  if (!fillValue(*made, *c)) return;
  markAlarm(*made, c);
  const aitTimeStamp now = epicsTime::getCurrent();
  made->setTimeStamp(&now);
  std::lock_guard<std::mutex> guard(m_hot.lock);
  if (!m_hot.interested) return;
  makeCurrent(*made);
}

void epicspv::makeCurrent(const gdd& record) {
  if (!m_hot.interested) {
    dropQueuedForGone();
    if (changed(record)) {
      m_state->current = record;
      m_hot.keptPending = false;
    }
    return;
  }
  replaceQueued(record);
  // Subscribers hear of it as of an update, queued under the value lock so
  // that no update checked before it is queued after it.
  queueSample(record);
  // Completions that waited for the samples dropped now wait for this one.
}

}  // namespace interpreter_X5
