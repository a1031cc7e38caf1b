#include "communication/dds/ddsservice.h"

#include <chrono>
#include <mutex>
#include <string>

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

void ddsservice::updateChannel(const channelPtr& c, const VantorDDS::Channel& sample) {
  c->resetUpdateTimer();
  const VantorDDS::PropertyValue& value = sample.data.value;
  if (sample.dataStatus != VantorDDS::DataValid) {
    // Only a text value carries an error text; any other kind gives none.
    c->errorDescription(value._d() == VantorDDS::kind::String ? value.stringValue() : "");
    c->error(true);
  } else {
    timespec stamp;
    stamp.tv_sec = static_cast<time_t>(static_cast<int64_t>(sample.timestamp.tv_sec));
    stamp.tv_nsec = sample.timestamp.tv_nsec;
    c->update(stamp);
    c->unitString(sample.data.name);
    c->error(false);
  }
  c->update(value);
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
  if (!why.empty()) refuseWrite(why);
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

void ddsservice::processTimer() {
  const unsigned long timeout = updateTimeout();
  // A timeout of 0 means no watchdog: with it every channel would count as
  // expired at every tick.
  if (timeout == 0) return;
  // The timer runs while start brings up the DDS layer, which can take
  // longer than the timeout; no sample can arrive before then, and start
  // resets every channel's timer when it is done.
  if (_state.load() != 1) return;
  std::vector<std::string> silenced, back;
  for (auto& entry : channelMap()) {
    // The node's own log channel has no publisher to fall silent.
    if (entry.first == logChannelName) continue;
    std::lock_guard<SynchronizationLock> guard(_lock);
    const channelPtr& c = entry.second;
    if (!c->checkUpdateTimerExpired()) {
      // A sample came since the channel fell silent.
      if (_silent.erase(entry.first) != 0) back.push_back(entry.first);
      continue;
    }
    if (_silent.insert(entry.first).second) silenced.push_back(entry.first);
    if (!c->error()) {
      c->errorDescription(kUpdateTimeout);
      c->error(true);
    }
    c->update(c->value());
  }
  // One line for what a tick found, not one per channel and tick.
  if (!silenced.empty())
    logMessage(silenceLine(
        silenced, "silent past " + std::to_string(timeout) + " ms (" + kUpdateTimeout + ")"));
  if (!back.empty()) logMessage(silenceLine(back, "updating again"));
}

ddswire::~ddswire() = default;

}  // namespace interpreter_X5
