#include "communication/dds/ddsservice.h"

#include <chrono>
#include <mutex>
#include <string>

#include "core/active_object.h"
#include "core/interpreterlog.h"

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

void ddsservice::update(VantorDDS::Channel* sample) {
  logMessage(kChannelLine);
  if (_state.load() != 1) return;
  channelPtr c;
  if (!channel(sample->name, c)) return;
  std::lock_guard<SynchronizationLock> guard(_lock);
  updateChannel(c, *sample);
}

void ddsservice::update(VantorDDS::Channel_seq* sample) {
  logMessage(kChannelSeqLine);
  if (_state.load() != 1) return;
  logMessage(kChannelSeqLine);
  {
    std::lock_guard<SynchronizationLock> guard(_lock);
    for (const auto& element : sample->channels) {
      channelPtr c;
      if (channel(element.name, c)) updateChannel(c, element);
    }
  }
  logMessage(kChannelSeqDoneLine);
}

void ddsservice::update(VantorDDS::Command*) { logMessage(kCommandLine); }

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
  logMessage("[OSTRO][DSS SERVICE SET]");
  VantorDDS::Command command;
  command.key = 0;
  command.issuer_id = VantorDDS::eAPP_BCS;
  command.room_id = 0;
  command.command = VantorDDS::eCMD_BCS_DEVICE_CHN;
  command.items.push_back(VantorDDS::Property{c.setPoint(), VantorDDS::U_DIMENSIONLESS, c.name()});
  command.op = VantorDDS::OP_REQUEST;
  std::shared_ptr<application> app = std::atomic_load(&_ddsApp);
  // Before the first start there is nothing to publish through.
  if (!app || !app->publish(command)) logMessage("Error - DDS command publish fail");
}

void ddsservice::processTimer() {
  // A timeout of 0 (nothing in the system sets one) means no watchdog: with
  // it every channel would count as expired at every tick.
  if (engineX5::channelTimeout() == 0) return;
  // The timer runs while start brings up the DDS layer, which can take
  // longer than the timeout; no sample can arrive before then, and start
  // resets every channel's timer when it is done.
  if (_state.load() != 1) return;
  for (auto& entry : channelMap()) {
    std::lock_guard<SynchronizationLock> guard(_lock);
    const channelPtr& c = entry.second;
    if (!c->checkUpdateTimerExpired()) continue;
    if (!c->error()) {
      c->errorDescription(kUpdateTimeout);
      c->error(true);
    }
    c->update(c->value());
  }
}

ddswire::~ddswire() = default;

}  // namespace interpreter_X5
