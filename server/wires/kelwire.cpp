#include "wires/kelwire.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>

#include "KELBoard.h"
#include "KELDeviceRecords.h"
#include "KELDeviceX5.h"
#include "KELShutdown.h"
#include "KELTimer.h"
#include "KELWriteVerdict.h"
#include "KELXML.h"
#include "core/PropertyChannel.h"
#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

const uint64_t kStatusSeen = uint64_t(1) << 32;
const char* const kConfigurationFileError = "Error - could not process XML configuration file";

// The networked device a node is reached through: the outermost one above
// it or itself.
KELDeviceX5* linkOf(KELHardware* device) {
  KELDeviceX5* link = nullptr;
  for (KELHardware* node = device; node; node = node->parent())
    if (auto* x = dynamic_cast<KELDeviceX5*>(node)) link = x;
  return link;
}

}  // namespace

std::string secondsText(unsigned long ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lu", ms % 1000);
    std::string f(fraction);
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + " s";
}

const char* const kMayStillApply = "the device may still apply it";

namespace {

using Clock = std::chrono::steady_clock;

// The networked device a gate's write goes through and when the gate took
// the write, while it applies it: an unanswered command names the device,
// its deadline and how long the write waited.
struct gatewrite {
  const KELHardware* link;
  Clock::time_point began;
};
thread_local const gatewrite* t_write = nullptr;

// The wire whose set points this thread writes again: its gate lets them
// through while its device is still out of service.
thread_local const void* t_writingAgain = nullptr;

// Orders the writes taken across every wire.
std::atomic<uint64_t> s_writeOrder{0};

struct linkscope {
  explicit linkscope(const KELHardware* link) : m_write{link, Clock::now()}, m_outer(t_write) {
    t_write = &m_write;
  }
  ~linkscope() { t_write = m_outer; }
  const gatewrite m_write;
  const gatewrite* const m_outer;
};

// "2.0 s".
std::string tenths(std::chrono::milliseconds ms) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.1f s", ms.count() / 1000.0);
  return figure;
}

// A command that went out and was not answered: how it ended (its deadline
// after it went, its connection failing, the stop) and how long the write
// waited in all, whatever held it up before its command went.
std::string noAnswer(const KEL_Return& result) {
  std::string text = "no answer";
  if (t_write == nullptr || t_write->link == nullptr)
    return text + "; " + kMayStillApply;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_write->began);
  text += std::string(" from ") + t_write->link->deviceName();
  const auto* x5 = dynamic_cast<const KELDeviceX5*>(t_write->link);
  const std::chrono::milliseconds deadline(x5 ? x5->CommsTimeout().msec() : 0);
  // A stop gives a call in flight a grace of its own, shorter than the
  // device's deadline.
  if (KELGivenUpAtStop(result) || (KELShutdown::Begun() && waited < deadline)) {
    text += " before the server stopped";
  } else if (KELUnansweredAtDeadline(result) && deadline.count() > 0) {
    // The deadline counts from the command's going out, which may have
    // waited for the connection.
    text += " in the " + secondsText(deadline.count()) + " after its command went out";
  } else {
    text += ", its connection failed";
  }
  return text + " (the write waited " + tenths(waited) + "); " + kMayStillApply;
}

}  // namespace

std::string commandFailure(const KEL_Return& result) {
  const std::string code = std::to_string(static_cast<int>(result.Status));
  const std::string text = util::trimmedEnd(result.Message);
  // A board error without a text of its own carries "ERROR: <code>": the
  // code is said in words.
  if (text.empty() || text == "ERROR: " + code) {
    const char* words = KELErrorWords(result.Status);
    return code + " " + (words ? words : "(no text came with the code)");
  }
  return code + " " + text;
}

std::string commandReason(const KEL_Return& result) {
  if (result.Status == None) return "the device did not take the command";
  if (KELUnanswered(result)) return noAnswer(result);
  // Caught by a stop before it went: said without its code.
  if (result.Status == KEL_Timeout && result.Message == KELNotSentAtStop) return result.Message;
  // Refused unsent: the library's text says why (the device not reachable).
  if (result.Status == KEL_NoDevice && !util::trimmedEnd(result.Message).empty()) {
    const std::string text = util::trimmedEnd(result.Message);
    // A model call without a connected client: the library's text names
    // no device.
    if (text != "Client not initialized.") return text;
    const KELHardware* device = t_write && t_write->link ? t_write->link : result.Source;
    const std::string name = device ? device->deviceName() : "";
    return (name.empty() ? std::string("the device") : name) + " is not connected (" +
           commandFailure(result) + ")";
  }
  return commandFailure(result);
}

std::string commandRefusal(const std::string& what, bool answered, const KEL_Return& result) {
  if (answered && result.Status == None) return "";
  return what + ": " + commandReason(result);
}

bool commandTaken(const std::string& what, bool answered, const KEL_Return& result) {
  const std::string why = commandRefusal(what, answered, result);
  if (why.empty()) return true;
  refuseWrite(why);
  return false;
}

// ------------------------------------------------------------ handler

bool kelwire::handler::ProcessUpdates(KEL_Return* record) {
  KELApplication::ProcessUpdates(record);
  m_owner->countSample(record);
  for (const auto& entry : m_owner->m_wireMap) {
    auto* sub = dynamic_cast<kelupdatehandler*>(entry.second.get());
    if (!sub) continue;
    if (KELApplication* observer = sub->kelapplication()) observer->ProcessUpdates(record);
  }
  return true;
}

bool kelwire::handler::ProcessSingleUpdate(const KEL_Return* record) {
  KELApplication::ProcessSingleUpdate(record);
  for (const auto& entry : m_owner->m_wireMap) {
    auto* sub = dynamic_cast<kelupdatehandler*>(entry.second.get());
    if (!sub) continue;
    if (KELApplication* observer = sub->kelapplication()) observer->ProcessSingleUpdate(record);
  }
  return true;
}

bool kelwire::handler::ProcessStatus(DeviceStatus status) {
  kelwire& w = *m_owner;
  w.restartStatusTimer();
  w.m_statusWord.store(status.status);
  w.m_statusCount.fetch_add(1);
  const bool error = (status.status & 4) != 0 || status.reserved1 != 0;
  const std::string name = w.device()->deviceName();
  std::string alert;
  {
    std::lock_guard<std::mutex> hold(w.m_errorLock);
    const kelwirestate current = w.state();
    if (current == inerror && !error) {
      alert = "[ALERT] Device " + name + " has recovered";
      w.state(reconfigure);
      // A wire whose device is lost or not restored keeps its alarm until
      // the restore ends; a channel the record holds keeps its own.
      if (!w.m_record->lost.load()) {
        for (channel* c : w.m_channels) {
          if (w.heldInAlarm(c)) continue;
          c->errorDescription("");
          c->error(false);
        }
      }
    } else if (current != inerror && error) {
      alert = "[ALERT] Device " + name + " in error";
      w.state(inerror);
      w.updateChannelErrors(true, alert);
    }
  }
  if (!alert.empty()) logMessage(alert);
  w.endHeldAlarms();
  w.takeApplied();
  w.updateStatus(status);
  return true;
}

bool kelwire::handler::ProcessDeviceEvent(DeviceEvent* event) {
  return m_owner->ProcessDeviceEvent(event);
}

// ------------------------------------------------------------ write gate

// Serves a sub-wire's channel on the device's lane: a write waits on the
// node, so it holds up no write but those of the same node.
class kelwire::writegate : public KELServiceHandler<wire::channel> {
 public:
  writegate(const kelwire& owner, wire& sub) : m_owner(owner), m_sub(sub) {}
  void serviceSet(wire::channel& c) override {
    // The losses counted before the check: a loss found after it refuses
    // every command the write makes, wherever it waits (KELDeviceX5::WriteEra).
    // A restore's write again counts those its restore began with.
    const uint32_t losses = m_owner.m_link ? m_owner.m_link->lossesSeen() : 0;
    const std::string why = unreachable(c);
    if (!why.empty()) {
      refuseWrite(why);
      return;
    }
    KELDeviceX5::WriteEra era(m_owner.m_link, losses);
    KELWriteVerdict* verdict = KELWriteVerdict::current();
    const size_t mark = verdict ? verdict->mark() : 0;
    const bool refusedBefore = verdict && verdict->refused();
    const uint32_t breaks = m_owner.m_link ? m_owner.m_link->linkBreaks() : 0;
    linkscope through(m_owner.link());
    m_sub.serviceSet(c);
    if (!verdict || !verdict->refused()) m_owner.taken(c);
    // A client's write the device may still apply is the operator's once
    // the device shows it.
    else if (t_writingAgain != &m_owner &&
             verdict->why().find(kMayStillApply, refusedBefore ? mark : 0) != std::string::npos)
      m_owner.mayApply(c);
    // Refused because a call found the program gone or restarted under the
    // write: that is the reason, not the failed call's code or text. (An
    // unanswered write keeps its own reason: the device may still apply it.)
    if (!verdict || !verdict->refused() || (refusedBefore && verdict->mark() == mark)) return;
    if (!m_owner.m_link || m_owner.m_link->linkBreaks() == breaks) return;
    verdict->restate(mark, m_owner.notReachable());
  }
  const void* writeLane(const wire::channel& c) const override { return m_sub.writeLane(c); }
  // Lost from the moment its link counts the loss, before the manager's
  // flags reach this wire; a set point written again by the restore goes.
  std::string unreachable(const wire::channel&) const override {
    if (t_writingAgain == &m_owner) return std::string();
    std::string why = m_owner.unreachable();
    if (why.empty() && m_owner.m_link && m_owner.m_link->lost()) why = m_owner.notReachable();
    return why;
  }

 private:
  const kelwire& m_owner;
  wire& m_sub;
};

// ------------------------------------------------------------ shown values

// Counts each new value of a set point or initiate channel: a restore tells
// from the counts what the device showed since it began.
class kelwire::shownwatch : public KELClientHandler<wire::channel> {
 public:
  explicit shownwatch(kelwire& owner) : m_owner(owner) {}
  void clientUpdate(wire::channel& c) override {
    const auto found = m_owner.m_shown.find(&c);
    if (found != m_owner.m_shown.end()) found->second.fetch_add(1);
  }

 private:
  kelwire& m_owner;
};

// ------------------------------------------------------------ kelwire

kelwire::kelwire(KELHardware* device)
    : mainwire(device ? device->deviceName() : ""),
      m_record(std::make_shared<devicerecord>()),
      m_device(device),
      m_link(linkOf(device)),
      m_clock(&CurrentTimeMilliseconds),
      m_statusPeriod(kStatusPeriodMs),
      m_state(notconnected),
      m_shownWatch(std::make_unique<shownwatch>(*this)),
      m_handler(this) {
  assert(device);
  // A write waits on the device: it holds up that device's writes alone.
  setWriteLane(device);
}

kelwire::kelwire(KELHardware* device, KELChannelDataType type, KELChannelDataDirection direction)
    : mainwire(device ? device->deviceName() : "", type, direction),
      m_record(std::make_shared<devicerecord>()),
      m_device(device),
      m_link(linkOf(device)),
      m_clock(&CurrentTimeMilliseconds),
      m_statusPeriod(1),
      m_state(notconnected),
      m_shownWatch(std::make_unique<shownwatch>(*this)),
      m_handler(this) {
  assert(device);
  // A write waits on the device: it holds up that device's writes alone.
  setWriteLane(device);
}

kelwire::~kelwire() = default;

void kelwire::bindRecord(std::shared_ptr<devicerecord> record) {
  if (record) m_record = std::move(record);
}

void kelwire::countSample(const KEL_Return* record) {
  const int32_t type = m_sampleType.load();
  if (type < 0 || !record || static_cast<int32_t>(record->DataType) != type || !record->Data)
    return;
  const auto* item = static_cast<const DeviceData*>(record->Data);
  if (!item->bytes || item->value.length < samplegate::kBoardHead) return;
  if (!m_sampleGate.freshBoard(static_cast<const unsigned char*>(item->bytes))) return;
  // The first head after start may be an old sample: only a change counts.
  if (m_firstSamplePassed.exchange(true)) m_samples.fetch_add(1);
}

void kelwire::addChannel(channel* c) {
  if (m_wireMap.empty()) {
    mainwire::addChannel(c);
    return;
  }
  std::shared_ptr<wire> sub = subwire(c->wireName());
  sub->addChannel(c);
  if (sub->lane() == nullptr) sub->setWriteLane(m_lane);
  // Applied without a lane, a write that waits on the device would hold up
  // every other client's: a fault of the wire, not to be run with.
  if (sub->writeLane(*c) == nullptr)
    logException("error - channel " + c->name() + " of device " + name() +
                 " has no write lane of its device");
  m_gates.push_back(std::make_unique<writegate>(*this, *sub));
  c->addServiceHandler(m_gates.back().get());
  if (c->direction() == KEL_ChannelOut && isRecorded(c->wireName())) {
    m_shown.emplace(std::piecewise_construct, std::forward_as_tuple(c), std::forward_as_tuple(0u));
    c->addClientHandler(m_shownWatch.get());
  }
  c->arraySize(sub->arraySize());
  wire::addChannel(c);
}

KELHardware* kelwire::link() const { return m_link ? m_link : m_device; }

std::string kelwire::unreachable() const {
  const bool broken = m_link && m_link->linkBreaks() != m_record->breaksSeen.load();
  if (!m_record->lost.load() && !broken) return "";
  return notReachable();
}

std::string kelwire::notReachable() const {
  // A loop board is reached through the networked device it hangs behind.
  return std::string("Device ") + link()->deviceName() + " is not reachable";
}

void kelwire::restartStatusTimer() { m_statusStart.store(kStatusSeen | m_clock.load()()); }

bool kelwire::statusExpired() const {
  const uint64_t start = m_statusStart.load();
  if (!(start & kStatusSeen)) return true;
  const uint32_t elapsed = m_clock.load()() - static_cast<uint32_t>(start);
  return elapsed > m_statusPeriod.load();
}

uint32_t kelwire::sinceStatus() const {
  const uint64_t start = m_statusStart.load();
  if (!(start & kStatusSeen)) return UINT32_MAX;
  return m_clock.load()() - static_cast<uint32_t>(start);
}

void kelwire::resetState() {
  m_state.store(connected);
  restartStatusTimer();
}

void kelwire::state(kelwirestate s) { m_state.store(s); }

kelwire::kelwirestate kelwire::state() {
  int32_t current = m_state.load();
  if (current == reconfigure || current == inerror) return static_cast<kelwirestate>(current);
  const int32_t refreshed = statusExpired() ? notconnected : connected;
  // A status or the manager may have moved the state meanwhile: theirs wins.
  if (m_state.compare_exchange_strong(current, refreshed))
    return static_cast<kelwirestate>(refreshed);
  return static_cast<kelwirestate>(current);
}

void kelwire::linkErrors(bool lost, const std::string& text, uint32_t breaks) {
  if (!lost) m_record->breaksSeen.store(breaks);
  m_record->lost.store(lost);
  // What waits for the device is refused now, not sent when its turn
  // comes after the loss is known.
  if (m_link && lost) m_link->foundLost(notReachable());
  if (m_link && !lost) m_link->foundReachable();
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (m_state.load() == inerror) return;
  // A channel the record holds in an alarm of its own keeps it.
  for (channel* c : m_channels) {
    if (!lost && heldInAlarm(c)) continue;
    c->errorDescription(text);
    c->error(lost);
  }
}

bool kelwire::heldInAlarm(const channel* c) const {
  std::lock_guard<std::mutex> hold(m_record->lock);
  return m_record->unrestored.count(c) != 0 || m_record->unknownRun.count(c) != 0;
}

namespace {

// A value the device shows is the one written: floats within their
// precision, the rest as written.
bool sameValue(const VantorDDS::PropertyValue& shown, const VantorDDS::PropertyValue& written) {
  namespace kind = VantorDDS::kind;
  const auto number = [](const VantorDDS::PropertyValue& v, double& out) {
    switch (v._d()) {
      case kind::Float: out = v.floatValue(); return true;
      case kind::Double: out = v.doubleValue(); return true;
      case kind::Int: out = v.intValue(); return true;
      case kind::Long: out = static_cast<double>(v.longValue()); return true;
      case kind::Short: out = v.shortValue(); return true;
      default: return false;
    }
  };
  double a = 0, b = 0;
  if (number(shown, a) && number(written, b))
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
    changes.erase(*c, recordchanges::kind::running);
  }
}

}  // namespace

// ------------------------------------------------------------ the record on disk

namespace {

bool sameKey(const operatorrecord::entry& e, const std::string& channel, operatorrecord::kind k) {
  return e.channel == channel && e.k == k;
}

}  // namespace

void recordchanges::set(const wire::channel& c, kind k, const VantorDDS::PropertyValue& v,
                        uint64_t order) {
  const std::string name = c.name();
  erases.erase(std::remove(erases.begin(), erases.end(), std::make_pair(name, k)), erases.end());
  puts.erase(std::remove_if(puts.begin(), puts.end(),
                            [&](const operatorrecord::entry& e) { return sameKey(e, name, k); }),
             puts.end());
  operatorrecord::entry e;
  e.channel = name;
  e.k = k;
  e.value = v;
  e.order = order;
  puts.push_back(std::move(e));
}

void recordchanges::erase(const wire::channel& c, kind k) {
  const std::string name = c.name();
  puts.erase(std::remove_if(puts.begin(), puts.end(),
                            [&](const operatorrecord::entry& e) { return sameKey(e, name, k); }),
             puts.end());
  if (std::find(erases.begin(), erases.end(), std::make_pair(name, k)) == erases.end())
    erases.emplace_back(name, k);
}

void recordchanges::add(const recordchanges& more) {
  for (const auto& e : more.erases) {
    puts.erase(std::remove_if(
                   puts.begin(), puts.end(),
                   [&](const operatorrecord::entry& p) { return sameKey(p, e.first, e.second); }),
               puts.end());
    if (std::find(erases.begin(), erases.end(), e) == erases.end()) erases.push_back(e);
  }
  for (const operatorrecord::entry& p : more.puts) {
    erases.erase(std::remove(erases.begin(), erases.end(), std::make_pair(p.channel, p.k)),
                 erases.end());
    puts.erase(
        std::remove_if(puts.begin(), puts.end(),
                       [&](const operatorrecord::entry& q) { return sameKey(q, p.channel, p.k); }),
        puts.end());
    puts.push_back(p);
  }
}

bool keepOnDisk(const recordchanges& changes) {
  operatorrecord* const disk = operatorrecord::active();
  if (disk == nullptr || changes.empty()) return true;
  return disk->apply(changes.puts, changes.erases);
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

void kelwire::mayApply(const channel& c) const {
  if (!isRecorded(c.wireName())) return;
  recordchanges changes;
  const uint64_t order = nextWriteOrder();
  {
    std::lock_guard<std::mutex> hold(m_record->lock);
    devicerecord::entry& e = m_record->pending[&c];
    e.owner = this;
    e.point.c = const_cast<channel*>(&c);
    e.point.value = c.setPoint();
    e.point.order = order;
    e.samplesAt = samples();
    changes.set(c, recordchanges::kind::inflight, e.point.value, order);
  }
  // On disk before the refusal is answered: a server started again knows
  // the device may hold it.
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
      // the writes as it shows.
      takeInto(*m_record, e, changes);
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
  static const char* const kNotSettings[] = {
      "_initiate", "clear_", "calibrat", "recall_", "save_", "_command", "configure_xml",
      "register_", "base_address"};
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
    if (isRecorded(c.wireName())) {
      devicerecord::entry e;
      e.owner = this;
      e.point.c = const_cast<channel*>(&c);
      e.point.value = c.setPoint();
      takeInto(*m_record, e, changes);
    }
    if (m_record->pending.erase(&c) != 0) changes.erase(c, recordchanges::kind::inflight);
    held = m_record->unrestored.erase(&c) + m_record->unknownRun.erase(&c) != 0;
  }
  // On disk before the write is answered done.
  keepOnDisk(changes);
  if (!held) return;
  // Taken now: its alarm goes, unless the device's own state holds one.
  std::lock_guard<std::mutex> hold(m_errorLock);
  if (!m_record->lost.load() && m_state.load() != inerror) {
    auto& shown = const_cast<channel&>(c);
    shown.errorDescription("");
    shown.error(false);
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

namespace {

// A write of the server's own through the channel as a client's goes; ""
// when it was taken, else why. Its refusal comes back here as the line a
// client's would make, not logged on its own.
std::string writtenAgain(const void* wire, wire::channel& c, const VantorDDS::PropertyValue& v) {
  KELWriteVerdict outer;
  t_writingAgain = wire;
  const bool done = c.setValue(v);
  t_writingAgain = nullptr;
  if (done) return "";
  std::string why;
  for (std::string line : outer.inner()) {
    // "channel: NAME - value: V - why": the why alone.
    const size_t value = line.find(" - value: ");
    const size_t rest = value == std::string::npos ? value : line.find(" - ", value + 10);
    if (rest != std::string::npos) line = line.substr(rest + 3);
    why += (why.empty() ? "" : "; ") + line;
  }
  return why.empty() ? std::string("refused") : why;
}

}  // namespace

std::string kelwire::writeAgain(const setpoint& s) {
  const std::string why = writtenAgain(this, *s.c, s.value);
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

bool kelwire::stillHeld(const channel* c) {
  std::lock_guard<std::mutex> hold(m_record->lock);
  const auto held = m_record->unrestored.find(c);
  if (held == m_record->unrestored.end()) return false;
  // Shown all the same: its alarm goes with the device's.
  if (!c->hasValue() || !sameValue(c->value(), held->second)) return true;
  m_record->unrestored.erase(held);
  return false;
}

void kelwire::noteAcquisitions(recordchanges& changes) {
  std::shared_ptr<wire> sub;
  if (!subwire("digital_out_initiate", sub)) return;
  std::lock_guard<std::mutex> hold(m_record->lock);
  std::vector<channel*>& running = m_record->running;
  for (channel* c : sub->channelList()) {
    // A run the device ended shows stopped, where the wire follows it.
    if (!c->hasValue() || c->type() != KEL_ChannelDigital || c->booleanValue()) continue;
    const auto at = std::find(running.begin(), running.end(), c);
    if (at == running.end()) continue;
    running.erase(at);
    changes.erase(*c, recordchanges::kind::running);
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
    } else {
      refused.push_back(c->name() + ": " + why);
      // Not running: the channel shows it.
      sub->updateChannels(false);
    }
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
      const auto flight = m_record->pending.find(c);
      if (flight != m_record->pending.end()) {
        if (isOn(flight->second.point.value) == bit) takeInto(*m_record, flight->second, changes);
        changes.erase(*c, recordchanges::kind::inflight);
        m_record->pending.erase(flight);
      }
      auto& runs = m_record->running;
      const bool ran = std::find(runs.begin(), runs.end(), c) != runs.end();
      if (bit && !ran) {
        recordRun(c, changes);
      } else if (!bit && ran && how == runstate::pending) {
        // Told stopped after all: the device ended it.
        runs.erase(std::find(runs.begin(), runs.end(), c));
        changes.erase(*c, recordchanges::kind::running);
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
      const auto flight = m_record->pending.find(c);
      const auto rec = m_record->taken.find(c);
      if (shown) {
        bool kept = false;
        if (flight != m_record->pending.end()) {
          // A write in flight the device shows is the operator's; one it
          // shows otherwise went.
          kept = sameValue(value, flight->second.point.value);
          if (kept) takeInto(*m_record, flight->second, back.changes);
          back.changes.erase(*c, recordchanges::kind::inflight);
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

void kelwire::askOutputs() {
  if (auto* board = dynamic_cast<KELBoard*>(m_device)) {
    KEL_Return result;
    board->GetOutput(&result);
  }
}

KELApplication* kelwire::kelapplication() { return &m_handler; }

bool kelwire::ProcessDeviceEvent(DeviceEvent*) { return false; }

void kelwire::stopWorker() {}

void kelwire::settle(std::chrono::milliseconds) {}

void kelwire::updateStatus(DeviceStatus) {}

bool kelwire::oktoset() const { return m_device->isConnected(); }

bool kelwire::config(const std::string& name, channelPtr& out) const {
  const auto found = m_configurations.find(name);
  if (found == m_configurations.end()) return false;
  out = found->second;
  return true;
}

bool kelwire::findNode(const std::string& name, const XMLNode& from, XMLNode& out) const {
  const char* own = from.getAttribute("name");
  if (name == (own ? own : "")) {
    out = from;
    return true;
  }
  for (XMLNode child = from.firstChild(); !child.isEmpty(); child = child.nextSibling()) {
    // Only elements carry attributes; text and comments have no name.
    if (!child.getName()) continue;
    if (findNode(name, child, out)) return true;
  }
  return false;
}

void kelwire::loadConfigurations(const std::string& path) {
  const XMLNode document = XMLNode::parseFile(path.c_str());
  if (document.isEmpty()) logException(kConfigurationFileError);
  const std::string deviceName = m_device->deviceName();
  XMLNode element;
  if (!findNode(deviceName, document, element)) logException(kConfigurationFileError);

  const XMLNode configurations = element.getChildNode("configurations");
  if (configurations.isEmpty()) return;
  for (XMLNode entry = configurations.firstChild("configuration"); !entry.isEmpty();
       entry = entry.nextSibling("configuration")) {
    const char* name = entry.getAttribute("name");
    const char* value = entry.getAttribute("value");
    if (!name || !value)
      logException("Error - missing attributes in <configuration> node in : " + deviceName +
                   " node");
    const auto found = m_configurations.find(name);
    if (found == m_configurations.end())
      logException(
          std::string("Error - <configuration> node contains invalid configuration parameter : ") +
          name + " (" + deviceName + " has no such parameter)");
    if (!found->second) logException("Error - <configuration> node contains invalid channel : BUG");
    writeConfiguration(found->second, value);
  }
}

void kelwire::writeConfiguration(const channelPtr& channel, const std::string& value) {
  switch (channel->type()) {
    case KEL_ChannelDigital:
      channel->setBooleanValue(KELXML::GetBooleanXMLAttribute(value.c_str()));
      break;
    case KEL_ChannelAnalog:
      // A value outside the channel's limits is dropped, as for every client.
      channel->setFloatValue(util::stringToValue<float>(value));
      break;
    case KEL_ChannelInteger:
      channel->setIntValue(util::stringToValue<int32_t>(value));
      break;
    default:
      logException("Error - <configuration> node contains invalid type : BUG");
  }
}

}  // namespace interpreter_X5
