// A PV itself: its record made from the channel, its workers started and
// stopped, and the server's calls (read, attach, write) taken in; a write
// is queued here and applied in epicspvwrites.cpp, and nothing here posts
// to subscribers (epicspvposting.cpp) or holds a device's posts back.
#include "instruments/epics/epicspv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/active_object.h"
#include "communication/ca/epicsTime.h"
#include "core/engineX5.h"
#include "instruments/epics/epicscas.h"
#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

// The content of a variant record of a fixed size before its first sample.
constexpr aitFloat64 kNoSample = -30000.0;

}  // namespace

gddAppFuncTable<epicspv> epicspv::s_funcTable;

std::atomic<uint32_t> epicspv::s_bMax{10};

unsigned epicspv::s_waitCounter = 0;

std::atomic<long> epicspv::s_notifyJobs{0};

writehandover<epicspv::writejob, epicspv::writerounds> epicspv::s_writes(
    &epicspv::applyJob, &epicspv::refuseJob, &epicspv::laneOf, &epicspv::unreachableOf,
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
  m_hot.type = static_cast<uint8_t>(type);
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
  // Then the completions that wait for the operator's record.
  awaitKeptAnswers();
  if (notify) {
    notify->releaseWork();
    notify->join();
  }
}

std::shared_ptr<vantor::active_object> epicspv::notifyWorker() {
  std::lock_guard<std::mutex> guard(s_notifyLock);
  return s_notifyWorker;
}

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

}  // namespace interpreter_X5
