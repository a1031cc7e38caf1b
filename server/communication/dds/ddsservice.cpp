#include "communication/dds/ddsservice.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "communication/dds/ddslog.h"
#include "communication/dds/ddsmirror.h"
#include "core/PropertyChannel.h"
#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "core/util.h"
#include "core/wire.h"

namespace interpreter_X5 {

namespace {

// initialize hands the engine its framework argument untyped.
const engineX5::engineregistration s_ddsEngine(
    engineX5::ENGINE_DDS, [](const std::filesystem::path&, void* framework) {
      std::shared_ptr<engineX5> engine = ddsservice::createservice();
      static_cast<ddsservice*>(engine.get())
          ->setDDSFramework(static_cast<ospl_dds::DDSFramework*>(framework));
      return engine;
    });

const char* const kUpdateTimeout = "DDS channel update timeout";

// The lines logged for every received sample, made once rather than per line.
const std::string kChannelLine = "[OSTRO][DSS UPDATE] 'Channel'";
const std::string kChannelSeqLine = "[OSTRO][DSS UPDATE] 'Channel_seq'";
const std::string kChannelSeqDoneLine = "[OSTRO][DSS UPDATE] 'Channel_seq' update channels";
const std::string kCommandLine = "[OSTRO][DSS UPDATE] 'Command'";

}  // namespace

std::shared_ptr<engineX5> ddsservice::createservice() { return std::make_shared<ddsservice>(); }

ddsservice::ddsservice() : engineX5(ENGINE_DDS) {}

ddsservice::~ddsservice() {
  // The application delivers on its own thread into this object: it goes
  // before anything it reaches.
  std::atomic_store(&_ddsApp, std::shared_ptr<application>());
  worker().stop();
  worker().join();
}

void ddsservice::initialize() {
  INTERPRETER_LOG_CONFIG(3, "interpreter.log");
  logMessage("OSTRO DDS service initialized");
  for (auto& entry : channelMap()) {
    entry.second->clearServiceHandlers();
    entry.second->addServiceHandler(this);
    // Every value here is a peer's: none until its first sample.
    if (entry.first != logChannelName) entry.second->awaitsSource(true);
  }
  logMessage("OSTRO DDS service channel srvice handlers added");
  worker().schedule([this] { processTimer(); }, std::chrono::milliseconds(100));
  logMessage("OSTRO DDS service active object timer set");
}

// IDevices stay inactive on a "dds" node, but a node whose mirrored channels
// reach no client would be of no use: the Channel Access adapter is served.
void ddsservice::startClientAdapters() {
  for (auto& entry : ideviceMap()) {
    if (entry.second->itype() != interpreterdevice::EPICSCAS) continue;
    entry.second->initialize();
    entry.second->start();
  }
}

void ddsservice::stopClientAdapters() {
  for (auto& entry : ideviceMap())
    if (entry.second->itype() == interpreterdevice::EPICSCAS) entry.second->stop();
}

bool ddsservice::start() {
  routeDdsLog();
  logMessage("OSTRO DDS service started");
  startClientAdapters();
  std::shared_ptr<application> app = std::make_shared<application>();
  std::atomic_store(&_ddsApp, app);
  logMessage("OSTRO DDS service DDS reset");
  worker().start();
  logMessage("OSTRO DDS service active object started");
  app->m_domain_id = _domainId;
  if (_framework != nullptr) {
    logMessage("OSTRO DDS service framework not NULL");
    app->m_framework = _framework;
    logMessage("OSTRO DDS service framework set");
    if (app->create_app_listeners(this) != 0 || app->create_app_topics() != 0)
      logException("Error initializing DDS layer");
    logMessage("DDS system successfully initialized");
  } else {
    logMessage("OSTRO DDS service framework is NULL");
    if (!app->init(this, "interpreter_log", _partitions))
      logException("Error initializing DDS layer");
    logMessage("DDS system successfully initialized");
  }
  for (auto& entry : channelMap()) entry.second->resetUpdateTimer();
  // Counted from here like a tick: a first tick held up (the server paused
  // right after its start) judges nothing silent either.
  _lastTick = std::chrono::steady_clock::now();
  logMessage("OSTRO DDS service channels resest update timers");
  _state = 1;
  return true;
}

bool ddsservice::stop() {
  stopClientAdapters();
  worker().stop();
  worker().join();
  _state = 2;
  return true;
}

void ddsservice::configure(const XMLNode& system) {
  _logSamples = util::getAttribute<bool>(system, "logSamples", false);
}

void ddsservice::update(VantorDDS::Channel* sample) {
  if (_logSamples) logMessage(kChannelLine);
  if (_state.load() != 1) return;
  channelPtr c;
  if (!channel(sample->name, c)) return;
  std::lock_guard<SynchronizationLock> guard(_lock);
  updateChannel(c, *sample);
}

void ddsservice::update(VantorDDS::Channel_seq* sample) {
  if (_logSamples) logMessage(kChannelSeqLine);
  if (_state.load() != 1) return;
  if (_logSamples) logMessage(kChannelSeqLine);
  {
    std::lock_guard<SynchronizationLock> guard(_lock);
    for (const auto& element : sample->channels) {
      channelPtr c;
      if (channel(element.name, c)) updateChannel(c, element);
    }
  }
  if (_logSamples) logMessage(kChannelSeqDoneLine);
}

void ddsservice::update(VantorDDS::Command*) {
  if (_logSamples) logMessage(kCommandLine);
}

void ddsservice::update(VantorDDS::Command* sample, int64_t sentNs, int64_t arrivedNs) {
  // Its writer refused a command nobody acknowledged within the window; one
  // that reaches this node later still (it was paused, or the command was
  // held up on the way) must not be acted on. Its age when it came, not when
  // the dispatch thread gets to it: one acknowledged in time and queued
  // behind others on a loaded machine is still to be acted on.
  const int64_t age = arrivedNs - sentNs;
  if (age > vantor_dds::command_qos::kAckWindow) {
    std::string items;
    for (uint32_t i = 0; i < sample->items.size() && i < 4; ++i)
      items += std::string(i ? ", " : "") + sample->items[i].name + " = " +
               describeWritten(sample->items[i].value);
    if (sample->items.size() > 4) items += ", ...";
    logMessage("DDS: command dropped, sent " + std::to_string(age / DDS_MSECS(1)) +
               " ms ago, past the " +
               std::to_string(vantor_dds::command_qos::kAckWindow / DDS_MSECS(1)) +
               " ms acknowledgement window (its writer refused it): " + items);
    return;
  }
  update(sample);
}

void ddsservice::updateChannel(const channelPtr& c, const VantorDDS::Channel& sample) {
  c->resetUpdateTimer();
  // Back from a silence, told here and not only by the watchdog: a tick
  // held up past the timeout would otherwise find it silent still and never
  // raise the alarm of its next silence.
  if (_silent.erase(c->name()) != 0) _back.push_back(c->name());
  const VantorDDS::PropertyValue& value = sample.data.value;
  VantorDDS::PropertyValue converted;
  std::string why;
  const ddsmirror::fit fit = ddsmirror::convert(c->type(), value, converted, why);
  const VantorDDS::PropertyValue* shown =
      fit == ddsmirror::fit::same ? &value : fit == ddsmirror::fit::converted ? &converted : nullptr;
  // A channel's first value may meet a write that gives it one (keepWritten).
  const bool first = !c->hasValue();
  bool error = true;
  // A value and the alarm it ends or starts reach the clients together: one
  // event, never the old value with the new alarm state first.
  if (sample.dataStatus != VantorDDS::DataValid) {
    // Only a text value carries an error text; any other kind gives none.
    c->errorDescription(value._d() == VantorDDS::kind::String ? value.stringValue() : "");
    // A value the channel cannot show (an error text on an analog channel)
    // leaves the last one it showed.
    if (shown != nullptr)
      c->update(*shown, true);
    else
      c->error(true);
  } else if (shown == nullptr) {
    misfit(c, value._d(), why);
    return;
  } else {
    timespec stamp;
    stamp.tv_sec = static_cast<time_t>(static_cast<int64_t>(sample.timestamp.tv_sec));
    stamp.tv_nsec = sample.timestamp.tv_nsec;
    c->update(stamp);
    c->unitString(sample.data.name);
    if (!_misfits.empty()) _misfits.erase(c->name());
    error = false;
    c->update(*shown, false);
  }
  // After the value: a write that found none gave it one (keepWritten),
  // marked under _writtenLock. A write that checked before this value came
  // and showed its own after it is undone: the node's value stands. The
  // channel's update is not made under _writtenLock, which a write holds
  // inside the channel's service loop.
  if (first || _anyWritten.load()) {
    bool marked;
    {
      std::lock_guard<std::mutex> guard(_writtenLock);
      marked = _written.erase(c->name()) != 0;
    }
    if (marked && first && shown != nullptr && c->value() != *shown) c->update(*shown, error);
  }
}

void ddsservice::misfit(const channelPtr& c, VantorDDS::ValueKind kind, const std::string& why) {
  const std::string type = ddsmirror::typeName(c->type());
  const std::string what = "a sample of kind " + ddsmirror::kindName(kind) +
                           (why.empty() ? std::string() : " (" + why + ")");
  c->errorDescription("DDS: " + what + " cannot be shown as " + type);
  c->error(true);
  // One line per kind until a sample it can show, not one per sample: the
  // reason names the value, which may change with every sample.
  if (!_misfits[c->name()].insert(kind).second) return;
  logMessage("DDS: channel " + c->name() + " (" + type + ") cannot show " + what +
             ": in alarm until a sample it can show");
}

void ddsservice::serviceSet(channels::channel& c) {
  if (_logSamples) logMessage("[OSTRO][DSS SERVICE SET]");
  VantorDDS::Command command;
  command.key = 0;
  command.issuer_id = VantorDDS::eAPP_BCS;
  command.room_id = 0;
  command.command = VantorDDS::eCMD_BCS_DEVICE_CHN;
  command.items.push_back(VantorDDS::Property{c.setPoint(), VantorDDS::U_DIMENSIONLESS, c.name()});
  command.op = VantorDDS::OP_REQUEST;
  std::shared_ptr<application> app = std::atomic_load(&_ddsApp);
  // Before the first start there is nothing to publish through.
  const std::string why = app ? app->deliver(command) : std::string("DDS is not started");
  if (!why.empty()) {
    refuseWrite(why);
    return;
  }
  keepWritten(c);
}

void ddsservice::keepWritten(channels::channel& c) {
  VantorDDS::PropertyValue converted;
  std::string why;
  const VantorDDS::PropertyValue written = c.setPoint();
  const ddsmirror::fit fit = ddsmirror::convert(c.type(), written, converted, why);
  if (fit == ddsmirror::fit::refused) return;
  // Checked, marked and shown under one lock: a first sample that comes
  // meanwhile has either given the value already (nothing is shown here) or
  // finds the mark after its own value and shows that value again should
  // this one have come after it (updateChannel). In the channel's service
  // loop its update never waits for the client mutex.
  std::lock_guard<std::mutex> guard(_writtenLock);
  if (c.hasValue()) return;
  _written.insert(c.name());
  _anyWritten.store(true);
  c.update(fit == ddsmirror::fit::same ? written : converted);
}

namespace {

std::string silenceLine(const std::vector<std::string>& names, const std::string& what) {
  std::string line = "DDS: " + std::to_string(names.size()) + " channel" +
                     (names.size() == 1 ? "" : "s") + " " + what + ":";
  const size_t shown = std::min<size_t>(names.size(), 10);
  for (size_t i = 0; i < shown; ++i) line += " " + names[i];
  if (shown < names.size()) line += " ...";
  return line;
}

}  // namespace

bool ddsservice::writtenOnly(const std::string& name) {
  if (!_anyWritten.load()) return false;
  std::lock_guard<std::mutex> guard(_writtenLock);
  return _written.count(name) != 0;
}

void ddsservice::processTimer() {
  const unsigned long timeout = updateTimeout();
  // A timeout of 0 means no watchdog: with it every channel would count as
  // expired at every tick.
  if (timeout == 0) return;
  // The timer runs while start brings up the DDS layer, which can take
  // longer than the timeout; no sample can arrive before then, and start
  // resets every channel's timer when it is done.
  if (_state.load() != 1) return;
  // A tick held up past half the time-out (the server itself paused or
  // starved) says nothing of the publishers: their samples may be waiting
  // for this process to take them. The channels are judged afresh from
  // now, rather than declared silent (and back a moment later, the alarm
  // overtaken by the value before a subscriber was told of it).
  const auto now = std::chrono::steady_clock::now();
  const auto halfTimeout = std::chrono::milliseconds(timeout / 2);
  bool heldUp =
      _lastTick != std::chrono::steady_clock::time_point{} && now - _lastTick > halfTimeout;
  _lastTick = now;
  std::vector<std::string> silenced, back, unheard;
  for (auto& entry : channelMap()) {
    // The node's own log channel has no publisher to fall silent.
    if (entry.first == logChannelName) continue;
    std::lock_guard<SynchronizationLock> guard(_lock);
    const channelPtr& c = entry.second;
    const bool expired = c->checkUpdateTimerExpired();
    // Held up in the middle of the tick as well, judged after the hold: the
    // samples that waited for this process come right after.
    if (!heldUp && std::chrono::steady_clock::now() - now > halfTimeout) heldUp = true;
    if (!expired) {
      // A sample came since the channel fell silent.
      if (_silent.erase(entry.first) != 0) back.push_back(entry.first);
      continue;
    }
    if (heldUp) {
      // Silent already, it stays so until a sample comes.
      if (_silent.count(entry.first) == 0) c->resetUpdateTimer();
      continue;
    }
    // Valued only by a write: no node publishes it, so none fell silent.
    if (writtenOnly(entry.first)) continue;
    // Never given a value: it reads undefined already, and nothing fell
    // silent; said once.
    if (!c->hasValue()) {
      if (_unheard.insert(entry.first).second) unheard.push_back(entry.first);
      continue;
    }
    if (!_silent.insert(entry.first).second) continue;
    silenced.push_back(entry.first);
    // The change is what clients are told, once: an alarm event stamped
    // with its time. Nothing more while the channel stays silent; its next
    // sample clears the alarm. Told as the value with its alarm, in one
    // event queued in order with the samples: a sample that ends the
    // silence at once (the server itself was held up, and samples waited
    // for it) comes after it, rather than taking the alarm back before a
    // subscriber was told of it.
    if (!c->error()) {
      c->errorDescription(kUpdateTimeout);
      timespec now{};
      std::timespec_get(&now, TIME_UTC);
      c->update(now);
      c->update(c->value(), true);
    }
  }
  {
    std::lock_guard<SynchronizationLock> guard(_lock);
    back.insert(back.end(), _back.begin(), _back.end());
    _back.clear();
  }
  std::sort(back.begin(), back.end());
  back.erase(std::unique(back.begin(), back.end()), back.end());
  // One line for what a tick found, not one per channel and tick; a return
  // before a silence found in the same tick, as they came.
  if (!unheard.empty())
    logMessage(
        silenceLine(unheard, "had no value " + std::to_string(timeout) + " ms after the start"));
  if (!back.empty()) logMessage(silenceLine(back, "updating again"));
  if (!silenced.empty())
    logMessage(silenceLine(
        silenced, "silent past " + std::to_string(timeout) + " ms (" + kUpdateTimeout + ")"));
}

ddswire::~ddswire() = default;

}  // namespace interpreter_X5
