// The device record's side of a wire: what the device took through the
// gate (taken), the writes refused unanswered that it may still apply
// (mayApply, takeApplied), the channels held in alarm until the device
// shows their value (endHeldAlarms, stillHeld, showSampledSetPoint), the
// entries read from disk at the start (fromDisk), and the record's changes
// on disk (recordchanges, keepOnDisk). The restore's use of them is
// kelwirerestore.cpp's.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "KELBoard.h"
#include "core/PropertyChannel.h"
#include "core/keptwrites.h"
#include "wires/kelwireinternal.h"

namespace interpreter_X5 {

namespace {

// Orders the writes taken across every wire when the server keeps no record.
std::atomic<uint64_t> s_writeOrder{0};

}  // namespace

namespace kelwireinternal {

// A value the device shows is the one written: floats within their
// precision, the rest as written.
bool sameValue(const VantorDDS::PropertyValue& shown, const VantorDDS::PropertyValue& written) {
  double a = 0, b = 0;
  if (numberOf(shown, a) && numberOf(written, b))
    return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
  return shown._d() == written._d() && describeWritten(shown) == describeWritten(written);
}

// Whether an initiate's value starts the acquisition.
bool isOn(const VantorDDS::PropertyValue& v) {
  if (v._d() == VantorDDS::kind::Boolean) return v.booleanValue();
  VantorDDS::PropertyValue zero;
  zero.intValue(0);
  return v._d() != 0 && !sameValue(v, zero);
}

// The entry, a write the device took or shows it applied, as the record's
// value of its channel in its place among the writes; an initiate's start
// or stop goes to the runs too. The caller holds the record's lock.
void takeInto(devicerecord& r, const devicerecord::entry& e, recordchanges& changes) {
  wire::channel* const c = e.point.c;
  devicerecord::entry& t = r.taken[c];
  t = e;
  t.point.order = nextWriteOrder();
  changes.set(*c, recordchanges::kind::value, t.point.value, t.point.order);
  if (c->wireName() != "digital_out_initiate") return;
  auto& running = r.running;
  running.erase(std::remove(running.begin(), running.end(), c), running.end());
  if (isOn(t.point.value)) {
    running.push_back(c);
    changes.set(*c, recordchanges::kind::running, t.point.value, t.point.order);
  } else {
    changes.erase(*c, recordchanges::kind::running, t.point.order);
  }
}

bool dropIfStale(devicerecord& r, flightmap::iterator& flight, recordchanges& changes) {
  wire::channel* const c = flight->second.point.c;
  const auto done = r.taken.find(c);
  if (done == r.taken.end() || done->second.point.order < flight->second.point.order) return false;
  // A write taken after it ended it, whatever the device shows.
  changes.erase(*c, recordchanges::kind::inflight, done->second.point.order);
  flight = r.pending.erase(flight);
  return true;
}

flightmap::iterator currentFlight(devicerecord& r, const wire::channel* c, recordchanges& changes) {
  auto flight = r.pending.find(c);
  if (flight != r.pending.end() && dropIfStale(r, flight, changes)) return r.pending.end();
  return flight;
}

}  // namespace kelwireinternal

using kelwireinternal::dropIfStale;
using kelwireinternal::isOn;
using kelwireinternal::sameValue;
using kelwireinternal::takeInto;

bool kelwire::heldInAlarm(const channel* c) const {
  std::lock_guard<std::mutex> hold(m_record->lock);
  return m_record->unrestored.count(c) != 0 || m_record->unknownRun.count(c) != 0;
}

// ------------------------------------------------------------ the record on disk

namespace {

bool sameKey(const operatorrecord::entry& e, const std::string& channel, operatorrecord::kind k) {
  return e.channel == channel && e.k == k;
}

bool sameKey(const operatorrecord::removal& r, const std::string& channel, operatorrecord::kind k) {
  return r.channel == channel && r.k == k;
}

template <class List>
void dropKey(List& list, const std::string& channel, operatorrecord::kind k) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& item) { return sameKey(item, channel, k); }),
             list.end());
}

}  // namespace

void recordchanges::set(const wire::channel& c, kind k, const VantorDDS::PropertyValue& v,
                        uint64_t order) {
  const std::string name = c.name();
  dropKey(erases, name, k);
  dropKey(puts, name, k);
  operatorrecord::entry e;
  e.channel = name;
  e.k = k;
  e.value = v;
  e.order = order;
  puts.push_back(std::move(e));
}

void recordchanges::erase(const wire::channel& c, kind k, uint64_t order) {
  const std::string name = c.name();
  dropKey(puts, name, k);
  dropKey(erases, name, k);
  erases.push_back({name, k, order});
}

void recordchanges::add(const recordchanges& more) {
  for (const operatorrecord::removal& e : more.erases) {
    dropKey(puts, e.channel, e.k);
    dropKey(erases, e.channel, e.k);
    erases.push_back(e);
  }
  for (const operatorrecord::entry& p : more.puts) {
    dropKey(erases, p.channel, p.k);
    dropKey(puts, p.channel, p.k);
    puts.push_back(p);
  }
}

void keepOnDisk(const recordchanges& changes) {
  operatorrecord* const disk = operatorrecord::active();
  if (disk == nullptr || changes.empty()) return;
  keptwrites::add(disk->submit(changes.puts, changes.erases));
}

uint64_t nextWriteOrder() {
  operatorrecord* const disk = operatorrecord::active();
  return disk ? disk->nextOrder() : ++s_writeOrder;
}

std::vector<operatorrecord::entry> recordAtStart() {
  operatorrecord* const disk = operatorrecord::active();
  return disk ? disk->atStart() : std::vector<operatorrecord::entry>();
}

void kelwire::endHeldAlarms() {
  if (m_record->lost.load()) return;
  std::vector<channel*> shown;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    if (m_record->unrestored.empty()) return;
    for (channel* c : m_channels) {
      const auto held = m_record->unrestored.find(c);
      if (held == m_record->unrestored.end() || !c->hasValue()) continue;
      if (!sameValue(c->value(), held->second)) continue;
      m_record->unrestored.erase(held);
      shown.push_back(c);
    }
  }
  if (shown.empty()) return;
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (m_state.load() == inerror || m_record->lost.load()) return;
  for (channel* c : shown) {
    c->errorDescription("");
    c->error(false);
  }
}

void kelwire::mayApply(const channel& c, const VantorDDS::PropertyValue& written) const {
  recordchanges changes;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    // Its place among the writes taken under the lock that orders them: a
    // write taken meanwhile is older or newer than this one as the record
    // has them.
    const uint64_t order = nextWriteOrder();
    devicerecord::entry& e = m_record->pending[&c];
    e.owner = this;
    e.point.c = const_cast<channel*>(&c);
    e.point.value = written;
    e.point.order = order;
    e.samplesAt = samples();
    changes.set(c, recordchanges::kind::inflight, e.point.value, order);
  }
  // On disk before the refusal is answered (its answerer waits for it): a
  // server started again knows the device may hold it.
  keepOnDisk(changes);
}

bool kelwire::showsRunning(uint32_t samplesAt) const {
  if (statusCount() == 0 || (m_statusWord.load() & kRunningBit) == 0) return false;
  return !dynamic_cast<KELBoard*>(m_device) || samples() != samplesAt;
}

void kelwire::takeApplied() {
  recordchanges changes;
  std::vector<std::pair<channel*, bool>> runs;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    for (auto at = m_record->pending.begin(); at != m_record->pending.end();) {
      if (at->second.owner == this && dropIfStale(*m_record, at, changes)) continue;
      const devicerecord::entry& e = at->second;
      channel* const c = e.point.c;
      bool shown = false;
      if (e.owner != this) {
      } else if (c->wireName() == "digital_out_initiate") {
        // An initiate shows the command it took: what the device does
        // tells whether it took one in flight.
        if (reportsRunState() && trustsRunState() && statusCount() != 0) {
          const bool on = isOn(e.point.value);
          shown = on ? showsRunning(e.samplesAt) : (m_statusWord.load() & kRunningBit) == 0;
          if (shown) runs.emplace_back(c, on);
        }
      } else {
        shown = c->hasValue() && sameValue(c->value(), e.point.value);
      }
      if (!shown) {
        ++at;
        continue;
      }
      // Applied after all: the operator's from now on, in its place among
      // the writes as it shows; no longer in flight, on disk too.
      takeInto(*m_record, e, changes);
      changes.erase(*c, recordchanges::kind::inflight, m_record->taken[c].point.order);
      at = m_record->pending.erase(at);
    }
  }
  if (changes.empty()) return;
  std::shared_ptr<wire> sub;
  if (!runs.empty() && subwire("digital_out_initiate", sub))
    for (const auto& run : runs) sub->updateChannels(run.second);
  keepOnDisk(changes);
}

bool kelwire::isSetPoint(const std::string& wireName) {
  if (wireName.find("_out_") == std::string::npos) return false;
  // Commands, and what the device keeps in its own memory: sent again they
  // would act a second time or wear the memory out, not restore a setting.
  static const char* const kNotSettings[] = {"_initiate",     "clear_",    "calibrat",
                                             "recall_",       "save_",     "_command",
                                             "configure_xml", "register_", "base_address"};
  for (const char* part : kNotSettings)
    if (wireName.find(part) != std::string::npos) return false;
  return true;
}

bool kelwire::isRecorded(const std::string& wireName) {
  return isSetPoint(wireName) || wireName == "digital_out_initiate";
}

void kelwire::taken(const channel& c) const {
  recordchanges changes;
  bool held;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    m_record->pending.erase(&c);
    if (isRecorded(c.wireName())) {
      devicerecord::entry e;
      e.owner = this;
      e.point.c = const_cast<channel*>(&c);
      e.point.value = c.setPoint();
      takeInto(*m_record, e, changes);
      // Taken, it ends any write in flight of the channel, on disk too
      // whether or not this record still knew of one.
      changes.erase(c, recordchanges::kind::inflight, m_record->taken[&c].point.order);
    }
    held = m_record->unrestored.erase(&c) + m_record->unknownRun.erase(&c) != 0;
  }
  // Answered done once on disk (its answerer waits for it).
  keepOnDisk(changes);
  if (!held) return;
  // Taken now: its alarm goes, unless the device's own state holds one,
  // with the value the write shows: the wire's answer, or where it gave
  // none (the device posts it later), the value written, never the one
  // shown in alarm. Clients hear of both at once when the write's handlers
  // are done (the channel holds them back), so a loss that took the error
  // lock first still wins.
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (!m_record->lost.load() && m_state.load() != inerror) {
    auto& shown = const_cast<channel&>(c);
    shown.errorDescription("");
    if (shown.updatedInWrite())
      shown.error(false);
    else
      shown.update(shown.setPoint(), false);
  }
}

std::vector<kelwire::setpoint> kelwire::setPoints() const {
  std::vector<setpoint> out;
  std::lock_guard<std::mutex> hold(m_record->lock);
  for (const auto& entry : m_record->taken)
    if (entry.second.owner == this && isSetPoint(entry.second.point.c->wireName()))
      out.push_back(entry.second.point);
  return out;
}

bool kelwire::fromDisk(const std::string& name, operatorrecord::kind k,
                       const VantorDDS::PropertyValue& value, uint64_t order) {
  for (channel* c : m_channels) {
    if (c->name() != name || c->direction() != KEL_ChannelOut || !isRecorded(c->wireName()))
      continue;
    std::lock_guard<std::mutex> hold(m_record->lock);
    devicerecord::entry e;
    e.owner = this;
    e.point = {c, value, order};
    switch (k) {
      case operatorrecord::kind::value:
        m_record->taken[c] = e;
        break;
      case operatorrecord::kind::inflight:
        m_record->pending[c] = e;
        break;
      case operatorrecord::kind::running:
        if (c->wireName() == "digital_out_initiate" &&
            std::find(m_record->running.begin(), m_record->running.end(), c) ==
                m_record->running.end())
          m_record->running.push_back(c);
        break;
    }
    return true;
  }
  return false;
}

void kelwire::showSampledSetPoint(wire& sub, float value) {
  VantorDDS::PropertyValue shown;
  shown.floatValue(value);
  std::vector<channel*> leaving;
  recordchanges changes;
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    for (channel* c : sub.channelList()) {
      if (m_record->unknownRun.erase(c) != 0) {
        // None in the record: the device held it.
        devicerecord::entry e;
        e.owner = this;
        e.point = {c, shown, 0};
        takeInto(*m_record, e, changes);
        leaving.push_back(c);
        continue;
      }
      const auto held = m_record->unrestored.find(c);
      if (held == m_record->unrestored.end() || !sameValue(shown, held->second)) continue;
      m_record->unrestored.erase(held);
      leaving.push_back(c);
    }
  }
  if (leaving.empty()) {
    sub.updateChannels(value);
    return;
  }
  // Not waited for: the posts behind it wait on no disk.
  keepOnDisk(changes);
  std::lock_guard<std::mutex> flags(m_errorLock);
  // The device's own state holds an alarm of its own, as does its loss or
  // its restore under way, whose end clears it.
  const bool clear = m_state.load() != inerror && !m_record->lost.load();
  for (channel* c : sub.channelList()) {
    if (!clear || std::find(leaving.begin(), leaving.end(), c) == leaving.end()) {
      c->update(shown);
      continue;
    }
    c->errorDescription("");
    c->update(shown, false);
  }
}

bool kelwire::holdsInAlarm(const std::string& name) const {
  for (const channel* c : m_channels)
    if (c->name() == name && heldInAlarm(c)) return true;
  return false;
}

bool kelwire::stillHeld(const channel* c) {
  std::lock_guard<std::mutex> hold(m_record->lock);
  const auto held = m_record->unrestored.find(c);
  if (held == m_record->unrestored.end()) return false;
  // Shown all the same: its alarm goes with the device's.
  if (!c->hasValue() || !sameValue(c->value(), held->second)) return true;
  m_record->unrestored.erase(held);
  return false;
}

}  // namespace interpreter_X5
