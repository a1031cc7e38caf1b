#include "instruments/epics/epicspv.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/active_object.h"
#include "communication/ca/epicsTime.h"
#include "core/engineX5.h"
#include "instruments/epics/epicscas.h"
#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

const char* const kResetChannel = "ostro_reset";
// The refusal of a number outside a channel's limits, the text the
// channel's own soft-limit check gives an analog write.
const char* const kOutsideLimits = "Data outside of soft limits";

// The refusal of a number outside the channel's soft limits; the limits
// are named only where the channel's description sets them.
std::string outsideLimits(const interpreterchnhandler::channel_t* c) {
  if (c == nullptr || (c->limitLow() == -FLT_MAX && c->limitHigh() == FLT_MAX))
    return kOutsideLimits;
  std::ostringstream why;
  why << kOutsideLimits << " (limitLow: " << c->limitLow() << " limitHigh: " << c->limitHigh()
      << ")";
  return why.str();
}

// A whole decimal number, signs and surrounding blanks allowed.
bool wholeNumber(const std::string& text, long long& out) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0') return false;
  // Too large for any channel: its limits refuse it.
  out = errno == ERANGE ? (v < 0 ? INT64_MIN : INT64_MAX) : v;
  return true;
}
// The content of a variant record of a fixed size before its first sample.
constexpr aitFloat64 kNoSample = -30000.0;

}  // namespace

gddAppFuncTable<epicspv> epicspv::s_funcTable;
std::atomic<uint32_t> epicspv::s_bMax{10};
unsigned epicspv::s_waitCounter = 0;
std::atomic<long> epicspv::s_notifyJobs{0};
writehandover<epicspv::writejob> epicspv::s_writes(&epicspv::applyJob, &epicspv::refuseJob,
                                                   &epicspv::laneOf, &epicspv::unreachableOf,
                                                   &epicspv::refuseUnreachable);
std::mutex epicspv::s_notifyLock;
std::shared_ptr<vantor::active_object> epicspv::s_notifyWorker;

epicspv::epicspv(epicscas& server, KELChannelDataType type, uint32_t aMax, bool monitorOnlyChange,
                 int arraySize)
    : m_state(new epicspvstate), m_aMax(aMax), m_type(type), m_arraySize(std::max(arraySize, 0)) {
  m_state->owner = this;
  m_state->server = &server;
  m_hot.monitorOnlyChange = monitorOnlyChange;
  m_hot.scalar =
      type == KEL_ChannelDigital || type == KEL_ChannelAnalog || type == KEL_ChannelInteger;
  std::unique_ptr<gdd> empty(makeRecord());
  m_state->current = *empty;
  m_fresh = *empty;
}

epicspv::~epicspv() {
  // Once removed, the channel never calls this handler again.
  if (m_channelRef) m_channelRef->removeClientHandler(this);
  holdset& held = holds();
  std::lock_guard<std::mutex> guard(held.lock);
  held.pvs.erase(this);
}

epicspv::holdset& epicspv::holds() {
  static holdset* const set = new holdset;
  return *set;
}

gdd* epicspv::makeRecord() const {
  switch (m_type) {
    case KEL_ChannelDigital:
      return new gddScalar(gddAppType_value, aitEnumUint32);
    case KEL_ChannelAnalog:
      return new gddScalar(gddAppType_value, aitEnumFloat64);
    case KEL_ChannelString:
      return new gddScalar(gddAppType_value, aitEnumString);
    case KEL_ChannelInteger:
      return new gddScalar(gddAppType_value, aitEnumInt32);
    case KEL_ChannelVariant: {
      auto* record = new gddArray(gddAppType_value, aitEnumFloat64, 1);
      if (m_arraySize == 1) {
        record->setBound(0, 0, 0);
      } else {
        const aitUint32 n = static_cast<aitUint32>(m_arraySize);
        record->setBound(0, 0, n);
        const std::vector<aitFloat64> initial(n, kNoSample);
        record->put(initial.data());
      }
      return record;
    }
    default:
      return new gddScalar(gddAppType_value, aitEnumInvalid);
  }
}

void epicspv::configureFromChannel() {
  channel_t* c = channel();
  if (c == nullptr) logException("error - EPICS PV without a channel");
  const std::string name = channelName();
  std::string text;
  if (c->attribute("aMax", text)) {
    uint32_t value = 0;
    if (!util::fromString(text, value))
      logException(
          "error - channel XML configuration - cannot understand attribute aMax in "
          "channel: " +
          name);
    m_aMax = value;
  }
  if (c->attribute("monitorOnlyChange", text)) {
    if (text == "true")
      m_hot.monitorOnlyChange = true;
    else if (text == "false")
      m_hot.monitorOnlyChange = false;
    else
      logException(
          "error - channel XML configuration - cannot understand attribute "
          "monitorOnlyChange in channel: " +
          name);
  }
  // Clients read a channel's units, limits and precision from its
  // description; limits it does not give read as equal (unset), as clients
  // take them.
  m_units.clear();
  c->attribute("units", m_units);
  std::string low, high;
  double l = 0, h = 0;
  if (c->attribute("limitLow", low) && c->attribute("limitHigh", high) &&
      util::fromString(low, l) && util::fromString(high, h) && l < h) {
    m_lowLimit = l;
    m_highLimit = h;
  } else {
    m_lowLimit = m_highLimit = 0;
  }
  if (c->attribute("precision", text)) {
    int precision = 0;
    if (!util::fromString(text, precision) || precision < 0 || precision > 17)
      logException(
          "error - channel XML configuration - cannot understand attribute precision in "
          "channel: " +
          name);
    m_precision = static_cast<int16_t>(precision);
  }
  const size_t length = std::min(name.size(), nameLength);
  std::memcpy(m_name, name.data(), length);
  m_name[length] = '\0';
  m_hot.isLog = name == engineX5::logChannelName;

  m_samples.buffer(m_aMax != 0);
  m_samples.maxSize(m_aMax != 0 ? m_aMax : 1);
  // Counted wide: an aMax near the top of its range must not wrap the pool.
  const uint64_t records = uint64_t(m_aMax) + bMax() + 1;
  m_pool.buffer(true);
  m_pool.maxSize(static_cast<uint32_t>(std::min<uint64_t>(records, 0xFFFFFFFFu)));
  m_records.clear();
  m_records.reserve(records);
  for (uint64_t i = 0; i < records; ++i) {
    m_records.emplace_back(makeRecord());
    m_pool.addElement(m_records.back().get());
  }

  // A channel nothing updates before a client subscribes (a memory cell no
  // one wrote yet) is served with what it holds, stamped when it began to
  // be served: a client's first event always carries a time.
  std::unique_ptr<gdd> first(makeRecord());
  if (fillValue(*first, *c)) {
    markAlarm(*first, c);
    m_state->current = *first;
  }
  const aitTimeStamp now = epicsTime::getCurrent();
  m_state->current.setTimeStamp(&now);
}

// --- workers and the attribute table ---------------------------------------

void epicspv::initFunctionTable() {
  static std::once_flag s_installed;
  std::call_once(s_installed, [] {
    s_funcTable.installReadFunc("value", &epicspv::readValue);
    s_funcTable.installReadFunc("precision", &epicspv::readPrecision);
    s_funcTable.installReadFunc("graphicHigh", &epicspv::readHigh);
    s_funcTable.installReadFunc("graphicLow", &epicspv::readLow);
    s_funcTable.installReadFunc("controlHigh", &epicspv::readHigh);
    s_funcTable.installReadFunc("controlLow", &epicspv::readLow);
    s_funcTable.installReadFunc("alarmHigh", &epicspv::readNoLimit);
    s_funcTable.installReadFunc("alarmLow", &epicspv::readNoLimit);
    s_funcTable.installReadFunc("alarmHighWarning", &epicspv::readNoLimit);
    s_funcTable.installReadFunc("alarmLowWarning", &epicspv::readNoLimit);
    s_funcTable.installReadFunc("units", &epicspv::readUnits);
    s_funcTable.installReadFunc("enums", &epicspv::readEnums);
  });
  s_writes.start();
  std::lock_guard<std::mutex> guard(s_notifyLock);
  if (!s_notifyWorker) {
    s_notifyWorker = std::make_shared<vantor::active_object>(1);
    s_notifyWorker->start();
    s_notifyWorker->schedule([] { settleHolds(); }, holdTick);
  }
}

void epicspv::reportStoppedWrites() { s_writes.report(); }

void epicspv::stopWorkers() {
  std::shared_ptr<vantor::active_object> notify;
  {
    // Taken out before the writes drain: updates their writes cause reach
    // no worker being drained. A later initialisation makes a fresh one.
    std::lock_guard<std::mutex> guard(s_notifyLock);
    notify.swap(s_notifyWorker);
  }
  // Writes still waiting are refused and the ones being applied finish
  // before this returns, so the stop's last pass answers them all.
  s_writes.stop();
  if (notify) {
    notify->releaseWork();
    notify->join();
  }
}

std::shared_ptr<vantor::active_object> epicspv::notifyWorker() {
  std::lock_guard<std::mutex> guard(s_notifyLock);
  return s_notifyWorker;
}

// --- library callbacks (server worker, server lock held) --------------------

// Set before the library reads the first value of a subscription, so an
// update either lands before that read or goes on to the subscriber.
caStatus epicspv::interestRegister() {
  const channel_t* c = channel();
  std::lock_guard<std::mutex> guard(m_hot.lock);
  m_hot.interested = true;
  // The subscription's first read shows the alarm as it is now.
  m_state->shownInError = alarmed(c);
  return S_casApp_success;
}

void epicspv::interestDelete() {
  std::lock_guard<std::mutex> guard(m_hot.lock);
  m_hot.interested = false;
}

caStatus epicspv::read(const casCtx&, gdd& prototype) { return s_funcTable.read(*this, prototype); }

aitEnum epicspv::bestExternalType() const {
  switch (m_type) {
    case KEL_ChannelDigital:
      return aitEnumUint32;
    case KEL_ChannelAnalog:
      return aitEnumFloat64;
    case KEL_ChannelString:
      return aitEnumString;
    case KEL_ChannelInteger:
      return aitEnumInt32;
    case KEL_ChannelVariant:
      return aitEnumFloat64;
    default:
      return aitEnumString;
  }
}

unsigned epicspv::maxDimension() const { return m_type == KEL_ChannelVariant ? 1 : 0; }

aitIndex epicspv::maxBound(unsigned dimension) const {
  if (m_type != KEL_ChannelVariant || dimension != 0) return 0;
  std::lock_guard<std::mutex> guard(m_hot.lock);
  aitIndex first = 0, count = 0;
  if (m_state->current.getBound(0, first, count)) return 0;
  return count;
}

void epicspv::destroy() {}

const char* epicspv::getName() const { return m_name; }

gdd epicspv::currentValue() {
  gdd value;
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    settleHold();
    settleKept();
    value = m_state->current;
  }
  reportDropped();
  return value;
}

gddAppFuncTableStatus epicspv::readValue(gdd& value) {
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    settleHold();
    settleKept();
    if (gddApplicationTypeTable::app_table.smartCopy(&value, &m_state->current))
      return S_cas_noConvert;
  }
  reportDropped();
  markAlarm(value, channel());
  return S_casApp_success;
}

// A channel in error (its device silent or in error) reads as a
// communication alarm of invalid severity beside its last value; clients
// cannot tell a stale value from a live one otherwise. A channel that waits
// for an outside source which never gave it a value reads as an IOC's record
// before its first one: undefined, of invalid severity, not as a valid 0.
void epicspv::markAlarm(gdd& record, const channel_t* c) {
  if (c != nullptr && c->undefined()) {
    record.setStatSevr(kUndefinedAlarm, kInvalidSeverity);
    return;
  }
  markAlarm(record, c != nullptr && c->error());
}

void epicspv::markAlarm(gdd& record, bool error) {
  record.setStatSevr(error ? kCommAlarm : 0, error ? kInvalidSeverity : 0);
}

bool epicspv::inError(const gdd& record) { return record.getSevr() != 0; }

bool epicspv::alarmed(const channel_t* c) { return c != nullptr && (c->error() || c->undefined()); }

gddAppFuncTableStatus epicspv::readPrecision(gdd& value) {
  value.put(aitUint32(m_precision));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readHigh(gdd& value) {
  value.put(aitFloat64(m_highLimit));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readLow(gdd& value) {
  value.put(aitFloat64(m_lowLimit));
  return S_casApp_success;
}

// A description gives no alarm limits: none, as a record whose are unset.
gddAppFuncTableStatus epicspv::readNoLimit(gdd& value) {
  value.put(aitFloat64(0));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readUnits(gdd& value) {
  value.put(aitString(m_units.c_str()));
  return S_casApp_success;
}

gddAppFuncTableStatus epicspv::readEnums(gdd&) { return S_casApp_success; }

namespace {

// Offered to clients of an input channel: what they write would be refused.
class readonlychannel : public casChannel {
 public:
  using casChannel::casChannel;
  bool writeAccess() const override { return false; }
};

}  // namespace

casChannel* epicspv::createChannel(const casCtx& ctx, const char* const, const char* const) {
  channel_t* c = channel();
  if (c != nullptr && c->direction() == KEL_ChannelIn) return new readonlychannel(ctx);
  return new casChannel(ctx);
}

caStatus epicspv::write(const casCtx& ctx, const gdd& value) {
  writerecord record;
  if (!makeWriteRecord(value, record)) return S_casApp_writeRefused;
  std::lock_guard<std::mutex> guard(m_slotLock);
  if (m_openSlot) {
    // Still waiting: this value replaces the one there, so what waits for
    // one channel stays one value however fast its client writes.
    std::lock_guard<std::mutex> slot(m_openSlot->lock);
    if (!m_openSlot->begun) {
      m_openSlot->record = std::move(record);
      ++m_openSlot->writes;
      if (!ctx.completes()) return S_casApp_success;
      m_openSlot->done.emplace_back(ctx);
      return S_casApp_asyncCompletion;
    }
  }
  writejob job;
  job.pv = this;
  job.slot = std::make_shared<plainslot>();
  job.slot->record = std::move(record);
  const bool completes = ctx.completes();
  if (completes) job.slot->done.emplace_back(ctx);
  std::shared_ptr<plainslot> opened = job.slot;
  if (s_writes.accept(std::move(job))) m_openSlot = std::move(opened);
  return completes ? S_casApp_asyncCompletion : S_casApp_success;
}

caStatus epicspv::writeNotify(const casCtx& ctx, const gdd& value) {
  writejob job;
  job.pv = this;
  if (!makeWriteRecord(value, job.record)) return S_casApp_writeRefused;
  // Same order as plain writes; the answer follows the channel. A plain
  // write after this one waits behind it, in a slot of its own. How many
  // wait is the client's own bound (its circuit is read no further while it
  // has its share waiting), so no client's writes keep another's out.
  job.completion.emplace(ctx);
  std::lock_guard<std::mutex> guard(m_slotLock);
  // Stopping: refused at once, its completion answered so.
  if (s_writes.accept(std::move(job))) m_openSlot.reset();
  return S_casApp_asyncCompletion;
}

void epicspv::applyJob(writejob& job) {
  if (job.slot) {
    writerecord record;
    std::vector<casAsyncWriteIO> done;
    {
      std::lock_guard<std::mutex> slot(job.slot->lock);
      job.slot->begun = true;
      record = std::move(job.slot->record);
      done.swap(job.slot->done);
    }
    const bool taken = job.pv->applyShown(record);
    // Nothing goes to the client: its reads of the channel wait for these.
    for (casAsyncWriteIO& io : done)
      io.postIOCompletion(taken ? S_casApp_success : S_casApp_writeRefused);
    return;
  }
  const bool taken = job.pv->applyShown(job.record);
  if (job.completion)
    job.pv->answerAfterQueued(std::move(*job.completion),
                              taken ? S_casApp_success : S_casApp_writeRefused);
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
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    m_write.writer = std::this_thread::get_id();
    m_write.answeredOnWriter = false;
    m_write.postedMeanwhile = false;
    if (sent) holdFromSend(*sent);
  }
  const bool taken = applyWrite(this, record);
  std::unique_ptr<gdd> shown = taken ? writtenRecord(record) : nullptr;
  bool answered = false;
  {
    std::unique_lock<std::mutex> guard(m_hot.lock);
    m_write.writer = std::thread::id();
    if (!taken || !shown) {
      // Refused: the device's newest post held meanwhile is shown.
      if (sent) endHold();
      guard.unlock();
      reportDropped();
      return taken;
    }
    if (!device) {
      answered = m_write.answeredOnWriter || m_write.postedMeanwhile;
      if (!answered) makeCurrent(*shown);
    } else {
      if (m_write.answeredOnWriter) {
        if (m_hot.scalar) {
          putScalar(*shown, m_write.ownScalar);
          markAlarm(*shown, c);
        } else {
          *shown = m_write.ownRecord;
        }
      }
      showWritten(*shown);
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

epicspv::refusal epicspv::refuseJob(writejob& job) {
  writerecord record;
  std::vector<casAsyncWriteIO> done;
  refusal r;
  if (job.slot) {
    std::lock_guard<std::mutex> slot(job.slot->lock);
    job.slot->begun = true;
    record = job.slot->record;
    r.writes = job.slot->writes;
    done.swap(job.slot->done);
  } else {
    record = job.record;
  }
  if (job.completion) {
    done.push_back(std::move(*job.completion));
    ++r.writes;
  }
  for (casAsyncWriteIO& io : done) {
    r.told += io.reachesClient() ? 1 : 0;
    io.postIOCompletion(S_casApp_writeRefused);
  }
  // Plain writes collapsed into one value: named once, with their number.
  logRefusedWrite(job.pv->channelName(), describe(record),
                  r.writes > 1 ? "the server stopped (" + std::to_string(r.writes) + " puts)"
                               : std::string("the server stopped"));
  return r;
}

std::unique_ptr<gdd> epicspv::writtenRecord(const writerecord& record) const {
  std::unique_ptr<gdd> made(makeRecord());
  switch (m_type) {
    case KEL_ChannelDigital:
      made->put(aitUint32(record.integer != 0 ? 1 : 0));
      break;
    case KEL_ChannelAnalog:
      made->put(aitFloat32(record.real));
      break;
    case KEL_ChannelInteger:
      made->put(aitInt32(record.integer));
      break;
    case KEL_ChannelString:
      made->put(aitString(record.text));
      break;
    case KEL_ChannelVariant: {
      const aitUint32 n = static_cast<aitUint32>(record.values.size());
      made->setBound(0, 0, n);
      for (aitUint32 i = 0; i < n; ++i) made->putElement(i, record.values[i]);
      break;
    }
    default:
      return nullptr;
  }
  markAlarm(*made, channel());
  const aitTimeStamp now = epicsTime::getCurrent();
  made->setTimeStamp(&now);
  return made;
}

epicspv::scalarsample epicspv::toScalar(const gdd& record) const {
  scalarsample sample{};
  switch (m_type) {
    case KEL_ChannelDigital:
      record.get(sample.digital);
      break;
    case KEL_ChannelAnalog:
      record.get(sample.analog);
      break;
    default:
      record.get(sample.integer);
      break;
  }
  record.getTimeStamp(&sample.stamp);
  return sample;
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

void epicspv::holdFromSend(const gdd& sent) {
  // A post held for an earlier write stays held: it is the device's newest
  // other value, shown should this write be refused.
  if (m_hot.scalar)
    m_write.writtenScalar = toScalar(sent);
  else
    m_write.writtenRecord = sent;
  m_write.until = std::chrono::steady_clock::time_point::max();
  m_hot.holding = true;
}

void epicspv::showWritten(const gdd& record) {
  if (m_hot.scalar)
    m_write.writtenScalar = toScalar(record);
  else
    m_write.writtenRecord = record;
  // Another value the device posted since the write was sent is shown when
  // the hold ends without a newer one; the value shown itself is not.
  if (m_write.haveHeld && (m_hot.scalar ? sameScalar(m_write.heldScalar, m_write.writtenScalar)
                                        : sameValue(m_write.heldRecord, record)))
    m_write.haveHeld = false;
  m_write.until = std::chrono::steady_clock::now() + holdLimit;
  m_hot.holding = true;
  makeCurrent(record);
}

bool epicspv::noteWhileWriting(const scalarsample* scalar, const gdd* record) {
  if (m_write.writer == std::thread::id()) return false;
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
bool epicspv::holdsBack(const scalarsample* scalar, const gdd* record) {
  if (!m_hot.holding) return false;
  if (std::chrono::steady_clock::now() >= m_write.until) {
    m_hot.holding = false;
    m_write.haveHeld = false;
    return false;
  }
  if (scalar ? sameScalar(*scalar, m_write.writtenScalar)
             : sameValue(*record, m_write.writtenRecord)) {
    m_write.haveHeld = false;
    return false;
  }
  m_write.haveHeld = true;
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
  // Its sample is on its way to the subscribers: a read need not wait for it.
  std::lock_guard<std::mutex> guard(m_hot.lock);
  if (!m_hot.interested) return;
  std::swap(m_state->current, *made);
  m_hot.keptPending = false;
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
  // The samples still queued, and the one being posted, are older: they
  // must not take the place of what a read now answers.
  m_hot.mayBeQueued = true;
  ++m_kept;
  gdd* stale = nullptr;
  while (m_samples.nextElement(stale)) {
  }
  m_state->current = record;
  m_hot.keptPending = false;
  // Subscribers hear of it as of an update, queued under the value lock so
  // that no update checked before it is queued after it.
  queueSample(record);
  // Completions that waited for the samples dropped now wait for this one.
}

const void* epicspv::laneOf(const writejob& job) {
  const channel_t* c = job.pv->channel();
  return c != nullptr ? c->writeLane() : nullptr;
}

std::string epicspv::unreachableOf(const writejob& job) {
  const channel_t* c = job.pv->channel();
  return c != nullptr ? c->unreachable() : std::string();
}

std::string epicspv::describe(const writerecord& record) {
  VantorDDS::PropertyValue written;
  switch (record.type) {
    case KEL_ChannelDigital:
      written.booleanValue(record.integer != 0);
      break;
    case KEL_ChannelAnalog:
      written.floatValue(record.real);
      break;
    case KEL_ChannelString:
      written.stringValue(record.text);
      break;
    case KEL_ChannelVariant: {
      VantorDDS::FloatSeq values;
      values.length(static_cast<uint32_t>(record.values.size()));
      for (uint32_t i = 0; i < values.length(); ++i)
        values[i] = static_cast<float>(record.values[i]);
      written.floatValueSeq(std::move(values));
      break;
    }
    default:
      written.intValue(record.integer);
      break;
  }
  return describeWritten(written);
}

void epicspv::refuseUnreachable(writejob& job, const std::string& why) {
  writerecord record;
  std::vector<casAsyncWriteIO> done;
  if (job.slot) {
    // Plain writes: the value that stood for them, in one line.
    std::lock_guard<std::mutex> slot(job.slot->lock);
    job.slot->begun = true;
    record = job.slot->record;
    done.swap(job.slot->done);
  } else {
    record = job.record;
  }
  logRefusedWrite(job.pv->channelName(), describe(record), why);
  // Answered as a write the channel refused is.
  for (casAsyncWriteIO& io : done) io.postIOCompletion(S_casApp_writeRefused);
  if (job.completion)
    job.pv->answerAfterQueued(std::move(*job.completion), S_casApp_writeRefused);
}

bool epicspv::makeWriteRecord(const gdd& value, writerecord& record) const {
  record.type = m_type;
  const bool text =
      value.primitiveType() == aitEnumString || value.primitiveType() == aitEnumFixedString;
  const auto refuse = [&](const std::string& why) {
    std::string sent;
    value.getElement(0, sent);
    logRefusedWrite(channelName(), text ? "\"" + util::escapedControls(sent) + "\"" : sent, why);
    return false;
  };
  // A number the client sent, or the whole number its text gives.
  const auto number = [&](double& v, bool whole) {
    if (!text) return value.getElement(0, v) == 0;
    std::string sent;
    value.getElement(0, sent);
    if (!whole) return gdd::parseNumber(sent, v);
    // As an IOC takes a text for an integer field: a whole number in
    // decimal, nothing else ("nan", "1.5" and "" are refused).
    long long n = 0;
    if (!wholeNumber(sent, n)) return false;
    v = static_cast<double>(n);
    return true;
  };
  const channel_t* c = channel();
  switch (m_type) {
    case KEL_ChannelDigital: {
      double v = 0;
      if (!number(v, true)) return refuse(text ? "not a whole number" : "no number");
      if (!std::isfinite(v)) return refuse("not a finite number");
      // As an IOC's binary output: any number other than 0 (its fraction cut
      // off) drives it on.
      record.integer = std::trunc(v) != 0 ? 1 : 0;
      break;
    }
    case KEL_ChannelInteger: {
      double v = 0;
      if (!number(v, true)) return refuse(text ? "not a whole number" : "no number");
      // The channel's limits within the 32-bit range; a NaN is never inside.
      double low = INT32_MIN, high = INT32_MAX;
      if (c != nullptr) {
        low = std::max(low, static_cast<double>(c->limitLow()));
        high = std::min(high, static_cast<double>(c->limitHigh()));
      }
      if (!(v >= low && v <= high)) return refuse(outsideLimits(c));
      // A fraction is cut off, as an IOC converts a double for a long.
      record.integer = static_cast<int32_t>(v);
      break;
    }
    case KEL_ChannelAnalog: {
      double v = 0;
      if (!number(v, false)) return refuse(text ? "not a number" : "no number");
      // Checked here on the value as sent, so that its one line shows it so
      // (-1e39 is no float and would read as an infinity). NaN, infinities
      // and numbers beyond a float's range are outside any limits.
      const double low = c != nullptr ? c->limitLow() : -FLT_MAX;
      const double high = c != nullptr ? c->limitHigh() : FLT_MAX;
      if (!(v >= low && v <= high)) return refuse(outsideLimits(c));
      record.real = static_cast<float>(v);
      break;
    }
    case KEL_ChannelString: {
      char buffer[writeTextSize] = {};
      aitString text(buffer, 0, sizeof buffer);
      value.get(text);
      record.text = text.string();
      break;
    }
    case KEL_ChannelVariant: {
      if (value.primitiveType() != aitEnumFloat64) {
        logMessage("EPICS write unsupported type");
        return false;
      }
      record.values.resize(value.getDataSizeElements());
      value.get(record.values.data());
      // A channel value holds no more than this; the rest is cut off.
      if (record.values.size() > variantLimit) record.values.resize(variantLimit);
      break;
    }
    default:
      logMessage("EPICS write unsupported type");
      return false;
  }
  return true;
}

// --- write worker -------------------------------------------------------------

bool epicspv::applyWrite(epicspv* pv, const writerecord& record) {
  channel_t* c = pv->channel();
  if (c == nullptr) return false;
  // The value of a write the channel could not be asked to take, for its line.
  const auto written = [&record] {
    switch (record.type) {
      case KEL_ChannelAnalog:
        return std::to_string(record.real);
      case KEL_ChannelString:
        return "\"" + record.text + "\"";
      case KEL_ChannelVariant:
        return "(" + std::to_string(record.values.size()) + " values)";
      default:
        return std::to_string(record.integer);
    }
  };
  // Outside the soft limits nothing is stored, and a write the channel's
  // handlers refused was not applied: a client that awaits the completion
  // hears of either, and the channel's one line says which channel and why.
  try {
    switch (c->type()) {
      case KEL_ChannelDigital:
        return c->setBooleanValue(record.integer != 0);
      case KEL_ChannelAnalog:
        return c->setFloatValue(record.real).Status == None;
      case KEL_ChannelString:
        return c->setStringValue(record.text);
      case KEL_ChannelInteger:
        return c->setIntValue(record.integer);
      case KEL_ChannelVariant: {
        VantorDDS::FloatSeq values;
        values.length(static_cast<uint32_t>(record.values.size()));
        for (uint32_t i = 0; i < values.length(); ++i)
          values[i] = static_cast<float>(record.values[i]);
        VantorDDS::PropertyValue v;
        v.floatValueSeq(std::move(values));
        return c->setValue(v);
      }
      default:
        logRefusedWrite(pv->channelName(), written(), "no writable type");
        return false;
    }
  } catch (const std::string& e) {
    logRefusedWrite(pv->channelName(), written(), "wrong data type for the PV: " + e);
    return false;
  }
}

// --- updates ------------------------------------------------------------------

void epicspv::fillRecord(gdd& record, channel_t& c) {
  switch (c.type()) {
    case KEL_ChannelDigital:
      record.put(aitUint32(c.booleanValue() ? 1 : 0));
      break;
    case KEL_ChannelAnalog:
      record.put(aitFloat32(c.floatValue()));
      break;
    case KEL_ChannelString:
      record.put(aitString(c.stringValue()));
      break;
    case KEL_ChannelInteger:
      record.put(aitInt32(c.intValue()));
      break;
    default:
      break;
  }
}

void epicspv::putScalar(gdd& record, const scalarsample& sample) const {
  switch (m_type) {
    case KEL_ChannelDigital:
      record.put(sample.digital);
      break;
    case KEL_ChannelAnalog:
      record.put(sample.analog);
      break;
    case KEL_ChannelInteger:
      record.put(sample.integer);
      break;
    default:
      break;
  }
  record.setTimeStamp(&sample.stamp);
}

aitTimeStamp epicspv::takeStamp(channel_t& c) {
  if (!c.usingTimestamp()) return epicsTime::getCurrent();
  epicspvstate& st = *m_state;
  const timespec source = c.timestamp();
  if (!st.haveSourceStamp || source.tv_sec != st.sourceStamp.tv_sec ||
      source.tv_nsec != st.sourceStamp.tv_nsec) {
    st.haveSourceStamp = true;
    st.sourceStamp = source;
    st.epicsStamp = epicsTime::getCurrent();
  }
  return st.epicsStamp;
}

bool epicspv::fillValue(gdd& record, channel_t& c) {
  try {
    if (c.type() == KEL_ChannelVariant) {
      const VantorDDS::PropertyValue value = c.value();
      if (value._d() != VantorDDS::kind::FloatSeq) return false;
      const VantorDDS::FloatSeq& values = value.floatValueSeq();
      const aitUint32 n = std::min<aitUint32>(values.length(), variantLimit);
      record.setBound(0, 0, n);
      for (aitUint32 i = 0; i < n; ++i) record.putElement(i, values[i]);
    } else {
      fillRecord(record, c);
    }
  } catch (const std::string&) {
    // A value the channel cannot give in its own type is not published.
    return false;
  }
  return true;
}

bool epicspv::takeSample(channel_t& c) {
  if (!fillValue(m_fresh, c)) return false;
  markAlarm(m_fresh, &c);
  const aitTimeStamp stamp = takeStamp(c);
  m_fresh.setTimeStamp(&stamp);
  return true;
}

bool epicspv::takeScalar(channel_t& c, scalarsample& sample) {
  try {
    switch (m_type) {
      case KEL_ChannelDigital:
        sample.digital = c.booleanValue() ? 1 : 0;
        break;
      case KEL_ChannelAnalog:
        sample.analog = c.floatValue();
        break;
      default:
        sample.integer = c.intValue();
        break;
    }
  } catch (const std::string&) {
    return false;
  }
  sample.stamp = takeStamp(c);
  return true;
}

void epicspv::dropQueuedForGone() {
  if (!m_hot.mayBeQueued) return;
  m_hot.mayBeQueued = false;
  ++m_kept;
  gdd* stale = nullptr;
  while (m_samples.nextElement(stale)) {
  }
  // Nobody subscribes: the completions need no sample to go first.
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
  switch (m_type) {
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
      if (!noteWhileWriting(&sample, nullptr) && holdsBack(&sample, nullptr)) return;
      m_state->toldAlarm = alarmed(&c);
      if (keepScalar(sample)) return;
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
    if (!noteWhileWriting(nullptr, &m_fresh) && holdsBack(nullptr, &m_fresh)) return;
    m_state->toldAlarm = alarmed(&c);
    if (keepUnsubscribed()) return;
    queueFresh();
  }
  reportDropped();
}

void epicspv::clientErrorChange(channel_t& c) {
  if (m_hot.isLog) return;
  const bool error = alarmed(&c);
  // The value that came with the change carries it (the channel tells the
  // value first): its sample is the one event, with its own time stamp.
  if (error == m_state->toldAlarm) return;
  m_state->toldAlarm = error;
  const aitTimeStamp now = epicsTime::getCurrent();
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    epicspvstate& st = *m_state;
    st.errorChangeStamp = now;
    if (!m_hot.interested) {
      // Nobody to tell: what a read answers takes the time of the change
      // (the alarm itself a read takes from the channel).
      if (m_hot.keptPending) m_hot.kept.stamp = now;
      st.current.setTimeStamp(&now);
      markAlarm(st.current, &c);
      st.shownInError = error;
      return;
    }
  }
  m_errorChanged.store(true);
  scheduleNotify();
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
  postEvent(server.alarmEventMask(), st.current);
}

void epicspv::queueSample(const gdd& sample) {
  if (m_samples.maxedSizeReached()) {
    m_dropped.fetch_add(1);
    return;
  }
  gdd* record = nullptr;
  if (!m_pool.nextElement(record)) return;
  {
    std::lock_guard<std::mutex> guard(m_recordLock);
    *record = sample;
  }
  m_pool.addElement(record);
  if (m_samples.addElement(record)) ++m_samplesQueued;
  scheduleNotify();
}

void epicspv::answerAfterQueued(casAsyncWriteIO&& io, caStatus status) {
  std::vector<waitinganswer> due;
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    m_answers.push_back(waitinganswer{m_samplesQueued, std::move(io), status});
    takeDueAnswers(due);
  }
  answer(due);
}

void epicspv::takeDueAnswers(std::vector<waitinganswer>& due) {
  // The oldest sample still queued; the queue drops its oldest first.
  const uint64_t oldest = m_samplesQueued - m_samples.size() + 1;
  while (!m_answers.empty()) {
    const uint64_t after = m_answers.front().after;
    if (after >= oldest || (m_postingSample != 0 && m_postingSample <= after)) break;
    due.push_back(std::move(m_answers.front()));
    m_answers.pop_front();
  }
}

void epicspv::answer(std::vector<waitinganswer>& due) {
  for (waitinganswer& a : due) a.io.postIOCompletion(a.status);
  due.clear();
}

void epicspv::answerWaiting() {
  std::deque<waitinganswer> waiting;
  {
    std::lock_guard<std::mutex> guard(m_hot.lock);
    waiting.swap(m_answers);
  }
  for (waitinganswer& a : waiting) a.io.postIOCompletion(a.status);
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

// --- notify worker ------------------------------------------------------------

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
  {
    std::lock_guard<std::mutex> guard(pv->m_hot.lock);
    emptied = pv->m_kept != kept;
    kept = pv->m_kept;
    if (!pv->m_samples.nextElement(record)) record = nullptr;
    if (record != nullptr) pv->m_postingSample = pv->m_samplesQueued - pv->m_samples.size();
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
  // Posted (or found older) once this returns: the completions it kept
  // waiting go after it, under the server lock as the event does.
  struct answered {
    epicspv* pv;
    ~answered() {
      pv->m_postingSample = 0;
      std::vector<waitinganswer> due;
      pv->takeDueAnswers(due);
      answer(due);
    }
  } after{pv};
  // A value kept since is newer than this sample.
  if (pv->m_kept != kept) return;
  const bool error = inError(pv->m_posting);
  const bool alarm = error != st.shownInError;
  const bool change = pv->changed(pv->m_posting);
  if (!change && !alarm) return;
  std::swap(st.current, pv->m_posting);
  pv->m_hot.keptPending = false;
  st.shownInError = error;
  // Without deadbands every change is also an archive event; an alarm
  // change that comes with the sample goes with it, as one event.
  casEventMask mask;
  if (change) mask = server.valueEventMask() | server.logEventMask();
  if (alarm) mask = mask | server.alarmEventMask();
  pv->postEvent(mask, st.current);
}

}  // namespace interpreter_X5
