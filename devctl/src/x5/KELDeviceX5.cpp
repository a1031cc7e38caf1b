// The networked device object: construction, the two factories, the
// implementation hook, start-up and shut-down of comms and of the messaging
// thread, the messaging loop and the tree accessors.
#include "KELDeviceX5.h"

#include <ace/Log_Msg.h>

#include <array>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "KELBoard.h"
#include "KELChannel.h"
#include "KELHost.h"
#include "KELLoop9Bit.h"
#include "KELRPCHost.h"
#include "KELRegistry.h"
#include "KELShutdown.h"
#include "LogStamp.h"
#include "KELSocket.h"
#include "KELSystem.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"
#include "rpc/KELDeviceService.h"
#include "rpc/KELRpcClient.h"
#include "system/KELLoadReport.h"

SynchronizationLock KELDeviceX5::_svcLock;
std::recursive_mutex KELDeviceX5::_hostCollectionLock;

namespace {

// The networked models, in the order their types are compared.
struct ModelEntry {
  const char* name;
  KELDeviceTypes type;
  unsigned loopsFromXML;
  unsigned loopsFromDeviceID;
  const char* nameFormat;  // a discovered device's name
};

const ModelEntry kModels[] = {
    {"K93", KEL_K93, 10, 5, "K93_%u"},   {"K71", KEL_K71, 2, 2, "K71_%u"},
    {"R88X", KEL_R88X, 2, 2, "R88X_%u"}, {"Q51", KEL_Q51, 2, 2, "Q51_%u"},
    {"J84", KEL_J84, 1, 1, "J84_%u"},    {"R36", KEL_R36, 1, 1, "R36_%u"},
    {"Q85", KEL_Q85, 2, 2, "Q85_%u"},
};

const ModelEntry* modelByName(const char* name) {
  for (const ModelEntry& model : kModels)
    if (std::strcmp(model.name, name) == 0) return &model;
  return nullptr;
}

const ModelEntry* modelByType(uint32_t type) {
  for (const ModelEntry& model : kModels)
    if (static_cast<uint32_t>(model.type) == type) return &model;
  return nullptr;
}

typedef KELRegistry<std::string, KELDeviceX5Model, KELRefuseDuplicates> Models;

Models& TheModels() {
  static Models* models = new Models;
  return *models;
}

std::array<std::atomic<KELDeviceX5::ImplementationFactory>, 3>& TheFactories() {
  static auto* factories = new std::array<std::atomic<KELDeviceX5::ImplementationFactory>, 3>();
  return *factories;
}

std::atomic<std::size_t> s_databaseMemoryLimit{std::size_t(256) << 20};

// Loop boards hand the types they do not know to the networked devices.
KELHardware* networkedFromXML(const XMLNode& element, KELHardware* parent) {
  return KELDeviceX5::CreateFromXML(element, parent);
}

const bool kNetworkedFactoryInstalled =
    (KELBoard::SetNetworkedDeviceFactory({&networkedFromXML, &KELDeviceX5::CreateFromDeviceID}),
     true);

uint32_t dottedOrZero(const char* text) {
  uint32_t address = 0;
  return text && devctl::osi::parseDotted(text, &address) ? address : 0;
}

// A run of post numbers no program before this one is likely to have
// drawn; never 0, which a post that is not numbered carries.
uint32_t newPostRun() {
  std::random_device source;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  uint32_t run = source() ^ static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
  return run != 0 ? run : 1;
}

// The running device's loops and boards, for StartUp and the like.
void startSubDevices(const std::vector<KELHardware*>& devices) {
  for (KELHardware* device : devices) device->StartUp();
}

}  // namespace

// ---------------------------------------------------------------- construction

KELDeviceX5::KELDeviceX5(const char* ip, const char* name, KELDeviceTypes type, unsigned loops,
                         KELHardware* parent, KELSystem* system)
    : KELHardware(name, type, loops, parent, system),
      m_updateMessages(16 * loops + 1),
      m_postRun(newPostRun()) {
  (void)kNetworkedFactoryInstalled;
  std::memcpy(m_serialNumber, "0000000000", sizeof m_serialNumber);
  std::memcpy(m_baseboardSerialNumber, "0000000000", sizeof m_baseboardSerialNumber);
  uint32_t address = 0;
  if (!ip || !devctl::osi::parseDotted(ip, &address)) {
    std::perror("KELDeviceX5 inet_pton");
    address = 0;
  }
  m_ipConfiguration.address = address;
  m_ipConfiguration.netmask = dottedOrZero("255.255.255.0");
  if (name) std::snprintf(m_ipConfiguration.name, sizeof m_ipConfiguration.name, "%s", name);
}

KELDeviceX5::~KELDeviceX5() {
  if (isRunning() || isStarting()) {
    Shutdown();
  } else {
    KELHardware::Shutdown();
    ShutdownComms();
  }
  // Commands still queued hear 4.
  CancelQueuedMessages();
  {
    std::lock_guard<std::recursive_mutex> guard(_clientLock);
    delete _impl.exchange(nullptr);
    _implKind = NoImplementation;
  }
  DeleteTimesliceDatabase();
  // The registry is process-wide: whatever names this device goes.
  KELSystem::GetLock();
  KELSystem::UnmapDevice(this);
  KELSystem::ReleaseLock();
  ClearSubscribedHosts();
}

// ---------------------------------------------------------------- registries

bool KELDeviceX5::RegisterModel(const KELDeviceX5Model& model) {
  if (!model.name || !model.create || !modelByName(model.name)) return false;
  return TheModels().Add(model.name, model);
}

bool KELDeviceX5::UnregisterModel(const char* name) {
  if (!name) return false;
  return TheModels().Remove(name);
}

bool KELDeviceX5::GetModel(const char* name, KELDeviceX5Model* model) {
  if (!name || !model) return false;
  std::optional<KELDeviceX5Model> found = TheModels().Get(name);
  if (!found) return false;
  *model = *found;
  return true;
}

KELDeviceX5::ImplementationFactory KELDeviceX5::SetImplementationFactory(
    KELDeviceX5Implementation kind, ImplementationFactory factory) {
  if (kind != ClientImplementation && kind != ServerImplementation) return nullptr;
  return TheFactories()[kind].exchange(factory);
}

void KELDeviceX5::SetDatabaseMemoryLimit(std::size_t bytes) { s_databaseMemoryLimit.store(bytes); }

std::size_t KELDeviceX5::DatabaseMemoryLimit() { return s_databaseMemoryLimit.load(); }

namespace {
std::atomic<long long> s_serviceRecordTimeoutMs{0};
std::atomic<unsigned short> s_serviceTcpPort{0};
std::atomic<unsigned short> s_serviceUdpPort{0};
}  // namespace

void KELDeviceX5::SetServicePorts(unsigned short tcp, unsigned short udp) {
  s_serviceTcpPort.store(tcp);
  s_serviceUdpPort.store(udp);
}

void KELDeviceX5::SetServiceRecordTimeout(std::chrono::milliseconds timeout) {
  s_serviceRecordTimeoutMs.store(timeout.count());
}

void KELDeviceX5::ApplyServiceRecordTimeout(KEL_RPC::Service& service) {
  const long long ms = s_serviceRecordTimeoutMs.load();
  if (ms <= 0) return;
  ACE_Time_Value timeout;
  timeout.msec(static_cast<long>(ms));
  service.SetRecordTimeout(timeout);
}

// ---------------------------------------------------------------- factories

KELDeviceX5* KELDeviceX5::CreateFromXML(const XMLNode& element, KELHardware* parent) {
  const char* type = element.getAttribute("type");
  const char* name = element.getAttribute("name");
  const char* ip = element.getAttribute("ip");
  const char* timeout = element.getAttribute("timeout");
  const char* localhost = element.getAttribute("localhost");
  const char* sn = element.getAttribute("sn");
  const char* address = element.getAttribute("address");

  std::string ipText = ip ? ip : "0.0.0.0";
  if (KELHardware* grandparent = parent ? parent->parent() : nullptr) {
    // A device behind another is reached through that device's address.
    auto* controller = dynamic_cast<KELDeviceX5*>(grandparent);
    if (controller) ipText = controller->IPAddressText();
    localhost = grandparent->isThisDevice() ? "true" : nullptr;
  }
  if (!type || !name) return nullptr;
  const ModelEntry* entry = modelByName(type);
  // A copy: a test may unregister the model while the device is made.
  std::optional<KELDeviceX5Model> found;
  if (entry) found = TheModels().Get(type);
  if (!found) {
    // Behind a loop the board factory says why.
    const char* tag = element.getName();
    if (!parent)
      kelload::fail("cannot create " + kelload::named(tag ? tag : "device", name) + " (type " +
                    kelload::quoted(type) + "): no model is registered for this type");
    return nullptr;
  }
  KELDeviceX5* device =
      found->create(ipText.c_str(), name, parent, parent ? parent->kelSystem() : nullptr,
                    entry->loopsFromXML, element);
  if (!device) return nullptr;
  if (address) device->setAddress(static_cast<unsigned char>(std::strtoul(address, nullptr, 10)));
  if (timeout) device->setCommsTimeout(static_cast<unsigned>(std::strtoul(timeout, nullptr, 10)));
  if (localhost && (std::strstr(localhost, "true") || std::strstr(localhost, "1")))
    device->setThisDevice(true);
  if (sn) device->setSerialNumber(sn);

  auto refuse = [&](const std::string& why) {
    if (!parent)
      kelload::fail("cannot create " + kelload::named("loopcontroller", name) + ": " + why);
    delete device;
    return nullptr;
  };
  XMLNode loops = element.getChildNode("loops");
  for (XMLNode loopNode = loops.firstChild("loop"); !loopNode.isEmpty();
       loopNode = loopNode.nextSibling("loop")) {
    const char* numberText = loopNode.getAttribute("number");
    const unsigned long number = numberText ? std::strtoul(numberText, nullptr, 10) : 0;
    if (!numberText || number < 1 || number > device->numberOfLoops())
      return refuse("loop number " + kelload::quoted(numberText) + " is not between 1 and " +
                    std::to_string(device->numberOfLoops()));
    KELLoop9Bit* loop = KELLoop9Bit::CreateFromXML(loopNode, device);
    if (!loop) return refuse("loop " + std::to_string(number) + " cannot be built");
    if (!device->AddSubDevice(loop, static_cast<unsigned>(number - 1))) {
      delete loop;
      return refuse("loop " + std::to_string(number) + " is given twice");
    }
  }
  try {
    KELChannel::CreateChannelFromXml(device, element);
  } catch (...) {
    delete device;  // a channel the model refuses: the caller gets the text, nothing is kept
    throw;
  }
  return device;
}

KELHardware* KELDeviceX5::CreateFromDeviceID(const DeviceID& id, KELHardware* parent) {
  std::string ipText = "0.0.0.0";
  bool thisDevice = false;
  if (KELHardware* grandparent = parent ? parent->parent() : nullptr) {
    if (auto* controller = dynamic_cast<KELDeviceX5*>(grandparent)) {
      ipText = controller->IPAddressText();
      thisDevice = controller->isThisDevice();
    }
  }
  const ModelEntry* entry = modelByType(static_cast<uint32_t>(id.type));
  if (!entry) return nullptr;
  std::optional<KELDeviceX5Model> found = TheModels().Get(entry->name);
  if (!found) return nullptr;
  char name[15];
  std::snprintf(name, sizeof name, entry->nameFormat, static_cast<unsigned>(id.address));
  KELDeviceX5* device =
      found->create(ipText.c_str(), name, parent, parent ? parent->kelSystem() : nullptr,
                    entry->loopsFromDeviceID, XMLNode());
  if (!device) return nullptr;
  device->setAddress(static_cast<unsigned char>(id.address & 0xFF));
  device->setThisDevice(thisDevice);
  return device;
}

// ---------------------------------------------------------------- implementation

void KELDeviceX5::CreateDeviceImpl(KELDeviceX5Implementation kind) {
  std::lock_guard<std::recursive_mutex> guard(_clientLock);
  switch (kind) {
    case NoImplementation:
      delete _impl.exchange(nullptr);
      _implKind = NoImplementation;
      return;
    case ClientImplementation:
    case ServerImplementation: {
      if (_impl.load() && _implKind == kind) return;
      delete _impl.exchange(nullptr);
      _implKind = NoImplementation;
      ImplementationFactory factory = TheFactories()[kind].load();
      AbstractDeviceX5* made = factory ? factory(this) : nullptr;
      if (made) {
        _impl.store(made);
        _implKind = kind;
      }
      return;
    }
    default:
      return;
  }
}

void KELDeviceX5::setThisDevice(bool thisDevice) {
  KELHardware::setThisDevice(thisDevice);
  if (thisDevice) {
    CreateDeviceImpl(ServerImplementation);
    if (kelSystem()) {
      KELSystem::GetLock();
      KELSystem::MapDevice(deviceIDHash(), this);
      KELSystem::ReleaseLock();
    }
  } else if (_implKind == ServerImplementation) {
    CreateDeviceImpl(NoImplementation);
  }
}

KEL_RPC::Client* KELDeviceX5::rpcClient() const { return _RPC_client; }

// ---------------------------------------------------------------- life cycle

bool KELDeviceX5::StartUp() {
  std::lock_guard<std::recursive_mutex> hardware(nodeMutex());
  if (isRunning()) return true;
  const bool wasStarting = m_starting.exchange(true);
  CreateDeviceImpl(isThisDevice() ? ServerImplementation : ClientImplementation);
  if (!StartUpComms() && isThisDevice()) {
    m_starting.store(false);
    setRunning(false);
    return false;
  }
  // On a host an unreachable device is no failure: the messaging loop
  // reconnects.
  if (AbstractDeviceX5* impl = _impl.load()) impl->StartUp();
  startSubDevices(GetPresentSubDevices());
  StartUpThreads();
  devctl::WriteStampedLine(stdout, "KELDeviceX5 Started.");
  if (!wasStarting) {
    m_starting.store(false);
    setRunning(true);
    setControllerState(KEL_ControllerStarted);
  }
  return true;
}

bool KELDeviceX5::StartUpThreads() {
  setMessagingThreadActive(false);
  setMessaging(true);
  SpawnMessagingThread();
  WaitForMessagingThreadActive();
  if (!m_starting.load()) setRunning(true);
  return true;
}

bool KELDeviceX5::ShutdownThreads() { return KELHardware::Shutdown(); }

bool KELDeviceX5::Shutdown() {
  std::lock_guard<std::recursive_mutex> hardware(nodeMutex());
  setRunning(false);
  // The messaging thread is joined before the client lock is taken: a
  // command it runs may be waiting for that lock. The comms go before it is
  // taken: a model's ShutdownComms waits for the model's lock, which is
  // never taken under the client lock.
  bool result = ShutdownThreads();
  ShutdownComms();
  {
    std::lock_guard<std::recursive_mutex> client(_clientLock);
    if (AbstractDeviceX5* impl = _impl.load()) result = impl->Shutdown() && result;
  }
  m_configurationHash.store(0);
  setControllerState(KEL_ControllerStopped);
  return result;
}

bool KELDeviceX5::StartUpComms() {
  std::unique_lock<std::recursive_mutex> hardware(nodeMutex(), std::try_to_lock);
  if (!hardware.owns_lock()) return false;
  if (isThisDevice()) {
    _svcLock.GetLock();
    std::shared_ptr<DeviceService> service = deviceService();
    _svc = service;
    bool ok = true;
    switch (service->state()) {
      case KEL_RPC::Service::NotConfigured:
        service->SetSocketRecvBufferSize(0x8000);
        service->SetSocketSendBufferSize(0x8000);
        service->SetName("device service");
        service->SetRole("the devices' generic commands: identity, configuration, subscriptions");
        ApplyServiceRecordTimeout(*service);
        service->SetPorts(s_serviceTcpPort.load(), s_serviceUdpPort.load());
        ok = service->Configure() && service->RunAsync();
        break;
      case KEL_RPC::Service::Running:
        break;
      default:
        ACE_ERROR((LM_ERROR, ACE_TEXT("%s: RPC svc in invalid state: %d\n"), deviceName(),
                   static_cast<int>(service->state())));
        ok = false;
        break;
    }
    _svcLock.ReleaseLock();
    if (!ok) {
      ShutdownComms();
      return false;
    }
    return true;
  }
  bool configured;
  {
    std::lock_guard<std::recursive_mutex> client(_clientLock);
    // Every path that ends a connection deletes the client.
    assert(_RPC_client == nullptr && "_RPC_client == NULL");
    delete _RPC_client;
    auto* rpc = new KEL_RPC::TCPClient(IPAddress(), kDeviceServiceProgram, kDeviceServiceVersion);
    rpc->SetPeer(std::string(deviceName()) + " device service");
    rpc->SetRole("its generic commands: identity, configuration, this host's subscription");
    rpc->SetSocketRecvBufferSize(0x8000);
    rpc->SetSocketSendBufferSize(0x8000);
    rpc->SetTimeout(CommsTimeout());
    watchLink(rpc, 0);
    _RPC_client = rpc;
    configured = rpc->Configure();
    {
      std::lock_guard<std::mutex> guard(m_linkBreakLock);
      m_unreachedWhy = configured ? std::string() : rpc->unreachedWhy();
    }
    if (configured || !KELShutdown::Begun()) m_connectFailed.store(!configured);
    if (configured) {
      linkConfigured(rpc, 0);
      setConnected(true);
    }
  }
  // Let go of first: a model's ShutdownComms takes its own lock, never
  // under the client lock (a reset that holds it has the model defer it).
  if (!configured) ShutdownComms();
  return configured;
}

bool KELDeviceX5::ShutdownComms() {
  std::unique_lock<std::recursive_mutex> hardware(nodeMutex(), std::try_to_lock);
  if (!hardware.owns_lock()) return false;
  setConnected(false);
  {
    std::lock_guard<std::recursive_mutex> client(_clientLock);
    delete _RPC_client;
    _RPC_client = nullptr;
  }
  _svcLock.GetLock();
  if (_svc && _svc.use_count() == 1) {
    _svc->Stop();
    _svc->Shutdown();
  }
  _svc.reset();
  _svcLock.ReleaseLock();
  return true;
}

std::string KELDeviceX5::lastLinkBreak() const {
  std::lock_guard<std::mutex> guard(m_linkBreakLock);
  return m_lastLinkBreak;
}

std::string KELDeviceX5::unreachedWhy() const {
  std::lock_guard<std::mutex> guard(m_linkBreakLock);
  return m_unreachedWhy;
}

unsigned short KELDeviceX5::programPort() {
  std::lock_guard<std::recursive_mutex> client(_clientLock);
  return _RPC_client ? _RPC_client->ServerPort() : 0;
}

void KELDeviceX5::acceptProgram() {
  for (std::atomic<unsigned short>& port : m_knownPorts) port.store(0);
}

void KELDeviceX5::linkConfigured(KEL_RPC::Client* client, int which) {
  if (client && which >= 0 && which < 2) m_knownPorts[which].store(client->ServerPort());
}

void KELDeviceX5::watchLink(KEL_RPC::Client* client, int which) {
  if (!client || which < 0 || which > 1) return;
  client->ExpectPort(m_knownPorts[which].load());
  client->SetServerWatch([this](const char* why) {
    {
      std::lock_guard<std::mutex> guard(m_linkBreakLock);
      m_lastLinkBreak = why;
    }
    m_linkBreaks.fetch_add(1);
  });
}

void KELDeviceX5::foundLost(const std::string& why, bool again) {
  {
    std::lock_guard<std::mutex> guard(m_lossLock);
    if (m_lost && !again) return;
    m_lost = true;
    m_lossWhy = why;
    // Counted under the lock: a waiter that sees the new count finds the
    // reason beside it.
    m_losses.fetch_add(1);
  }
  KEL_Return refusal;
  lossRefusal(&refusal);
  // Completed on this thread: the messaging thread may be in a call that
  // waits out its deadline.
  for (KELLoopOutMessage* message : TakeOutMessages()) CompleteOutMessage(message, refusal);
}

void KELDeviceX5::foundReachable() {
  std::lock_guard<std::mutex> guard(m_lossLock);
  m_lost = false;
}

void KELDeviceX5::lossRefusal(KEL_Return* result) const {
  result->Status = KEL_NoDevice;
  std::lock_guard<std::mutex> guard(m_lossLock);
  result->Message =
      m_lossWhy.empty() ? "Device " + std::string(deviceName()) + " is not reachable" : m_lossWhy;
}

namespace {
thread_local const KELDeviceX5::WriteEra* t_era = nullptr;
}  // namespace

KELDeviceX5::WriteEra::WriteEra(const KELDeviceX5* device, uint32_t losses)
    : m_device(device), m_losses(losses), m_outer(t_era) {
  t_era = this;
}

KELDeviceX5::WriteEra::~WriteEra() { t_era = m_outer; }

uint32_t KELDeviceX5::lossesSeen() const {
  return t_era != nullptr && t_era->m_device == this ? t_era->m_losses : losses();
}

bool KELDeviceX5::ThreadEraLost(KEL_Return* result) {
  const WriteEra* era = t_era;
  if (era == nullptr || era->m_device == nullptr) return false;
  if (era->m_device->losses() == era->m_losses) return false;
  if (result != nullptr) era->m_device->lossRefusal(result);
  return true;
}

bool KELDeviceX5::lost() const {
  std::lock_guard<std::mutex> guard(m_lossLock);
  return m_lost;
}

bool KELDeviceX5::enqueueUnlessLost(KELLoopOutMessage* message) {
  {
    // Under the loss lock: either foundLost takes it off the queue, or it
    // is found stale here; it never waits in the queue behind a call that
    // waits out its deadline.
    std::lock_guard<std::mutex> guard(m_lossLock);
    if (message->LossMark() == m_losses.load() + 1) {
      message->TrackSending();
      return EnqueueOutMessage(message);
    }
  }
  KEL_Return refusal;
  lossRefusal(&refusal);
  CompleteOutMessage(message, refusal);
  return true;
}

bool KELDeviceX5::withdrawnUnsent(KELLoopOutMessage* message) {
  if (message->MarkSent()) return false;
  KEL_Return dropped(nullptr, KEL_DataNone, KEL_Timeout);
  dropped.Message = KELNotSentAtStop;
  CompleteOutMessage(message, dropped);
  return true;
}

bool KELDeviceX5::refuseIfLost(KELLoopOutMessage* message) {
  const uint32_t mark = message ? message->LossMark() : 0;
  if (mark == 0 || mark == m_losses.load() + 1) return false;
  KEL_Return refusal;
  lossRefusal(&refusal);
  CompleteOutMessage(message, refusal);
  return true;
}

bool KELDeviceX5::lockUnlessLost(std::unique_lock<std::recursive_mutex>& lock, uint32_t losses) {
  // The holder may be a call that waits out its whole deadline: the waiter
  // looks for a loss between tries rather than blocking behind it. Counted
  // while it waits for the client: between two of its tries the messaging
  // thread would take the client again for its next command, and a queue
  // of commands to a program that does not answer would keep it out.
  struct awaited {
    std::atomic<int>* count;
    ~awaited() {
      if (count) --*count;
    }
  } waiting{lock.mutex() == &_clientLock ? &m_clientWaiters : nullptr};
  if (waiting.count) ++*waiting.count;
  for (;;) {
    if (m_losses.load() != losses) return false;
    if (lock.try_lock()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Found lost while the lock was taken: not sent.
  if (m_losses.load() == losses) return true;
  lock.unlock();
  return false;
}

bool KELDeviceX5::ResetComms() { return resetComms(nullptr); }

bool KELDeviceX5::keptForTheStop() {
  if (!KELShutdown::Begun()) return false;
  std::lock_guard<std::recursive_mutex> client(_clientLock);
  return _RPC_client && _RPC_client->ConnectionStands();
}

bool KELDeviceX5::resetComms(bool* busy) {
  if (busy) *busy = false;
  if (!isRunning()) return false;
  if (!KELSocket::PingHost(IPAddressText().c_str())) return false;
  std::unique_lock<std::recursive_mutex> hardware(nodeMutex(), std::try_to_lock);
  if (!hardware.owns_lock()) {
    // Not tried: another thread starts, stops or replaces the comms.
    if (busy) *busy = true;
    return false;
  }
  return ReplaceComms();
}

bool KELDeviceX5::ReplaceComms() {
  // One replacement under the client lock: a call waiting for the client
  // gets the old connection or the new one, never the moment between with
  // none, which it would report as a device no connection could be made to.
  std::lock_guard<std::recursive_mutex> client(_clientLock);
  return ShutdownComms() && StartUpComms();
}

// ---------------------------------------------------------------- messaging thread

void KELDeviceX5::MessagingLoop() {
  while (isMessaging()) {
    setMessagingThreadActive(true);
    bool busy = false;
    // A stop makes no new connection (it asks no portmapper): a reset would
    // only close the one a call the stop cut left standing, which still
    // carries the stop's word to the device that this host goes.
    if (isThisDevice() || isConnected() || (!keptForTheStop() && resetComms(&busy))) {
      WaitForOutMessage();
      if (!isMessaging()) break;
      // The device may have gone while the thread waited (a call that failed
      // marked it): reconnect before the command is taken, not after.
      if (!isThisDevice() && !isConnected()) continue;
      KELLoopOutMessage* message = DequeueOutMessage();
      if (!message) continue;
      KELHardware* destination = message->GetDestination();
      // A host holds commands back while their destination is busy; the
      // device's own server marks the device busy only before it queues.
      if (!isThisDevice() && destination && destination->isBusy() && destination->isConnected()) {
        message->ResetTag();
        EnqueueOutMessage(message);
        std::this_thread::sleep_for(sleep10Millisecond);
        continue;
      }
      DoProcessOutMessage(message);
    } else {
      // A reset another thread holds the node for is no failed attempt of
      // this one: what it finds decides, and the queue waits for it rather
      // than being refused now and again at the next attempt.
      if (!busy) CancelQueuedMessages();
      std::this_thread::sleep_for(sleep100Millisecond);
    }
  }
  setMessagingThreadActive(false);
}

void KELDeviceX5::CancelQueuedMessages() {
  if (!isMessaging()) return;
  // All of them: the next attempt is a while away, and each would wait for
  // it only to be refused in turn.
  std::deque<KELLoopOutMessage*> messages = TakeOutMessages();
  if (messages.empty()) return;
  // A time-out, with why: not sent, as no connection to the device could be
  // made.
  KEL_Return refusal(nullptr, KEL_DataNone, KEL_Timeout);
  refusal.Message = "not sent: no connection to " + std::string(deviceName()) + " could be made";
  for (KELLoopOutMessage* message : messages) CompleteOutMessage(message, refusal);
}

void KELDeviceX5::CompleteOutMessage(KELLoopOutMessage* message, const KEL_Return& result) {
  if (!message) return;
  if (auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(message)) {
    // Through a reply, so that callback objects hear it like any other.
    KELLoopInMessage9Bit reply(
        command, KELLoopInMessage9Bit::HEADERS_SIZE + KELLoopInMessage9Bit::ERROR_ROOM);
    if (result.Status != None) reply.SetError(static_cast<short>(result.Status));
    reply.ProcessCallback(result, 0);
    return;  // the reply owns and deletes the command
  }
  message->ProcessCallback(result, 0);
  delete message;
}

// ---------------------------------------------------------------- state and tree

unsigned KELDeviceX5::status() const {
  unsigned value = KELHardware::status();
  if (m_firmwareUpdate.load()) value += 0x100;
  if (m_starting.load()) value += 0x200;
  return value;
}

bool KELDeviceX5::setControllerState(ControllerState state) {
  m_controllerState.store(state);
  return true;
}

unsigned char KELDeviceX5::loopNumber() const {
  const auto* loop = dynamic_cast<const KELLoop9Bit*>(parent());
  return loop ? loop->loopNumber() : 0;
}

DeviceID KELDeviceX5::deviceID() {
  DeviceID id;
  id.type = deviceType();
  id.loopNumber = loopNumber();
  id.address = address();
  return id;
}

bool KELDeviceX5::operator==(const DeviceID& id) const {
  return id.type == deviceType() && id.address == address() && id.loopNumber == loopNumber();
}

KELHardware* KELDeviceX5::GetLoop(unsigned char loop) const {
  if (loop == 0) return const_cast<KELDeviceX5*>(this);
  return GetSubDevice(static_cast<unsigned>(loop - 1));
}

KELHardware* KELDeviceX5::GetBoard(unsigned char loop, unsigned char address) {
  if (loop == 0) return this;
  KELHardware* node = GetLoop(loop);
  return node ? node->GetSubDevice(static_cast<unsigned>(address)) : nullptr;
}

KELDeviceX5* KELDeviceX5::parentController() const {
  const KELHardware* up = parent();
  return up ? dynamic_cast<KELDeviceX5*>(const_cast<KELHardware*>(up->parent())) : nullptr;
}

KELLoopOutMessage* KELDeviceX5::GetLoopOutMessage(KELHardware* source, unsigned char address,
                                                  unsigned char command, const char* name,
                                                  const unsigned char* data, unsigned length,
                                                  KELMessageType type,
                                                  KELMessagePriority priority) {
  return new KELLoopOutMessage9Bit(source, loopNumber(), address, command, name, data, length, type,
                                   priority);
}

void KELDeviceX5::ClearLoops() {
  // Cancelled messages call back through their source board: end them while
  // the boards still exist.
  ClearOutQueue();
  ClearInQueue();
  // A post or a simulator pass still using a board ends first; the records
  // go under the same lock, so the next post no longer names the boards.
  std::unique_lock<std::shared_mutex> boards(m_boardsLock);
  ClearSubDeviceSubscriptions();
  for (KELHardware* loop : GetPresentSubDevices()) {
    loop->Shutdown();
    loop->ClearSubDevices();
  }
  ClearSubDevices();
}
