/*
 * Stands for a host in either of two roles: on its own machine it runs the RPC service that
 * receives the devices' posts, elsewhere it holds a TCP client that sends posts to that service.
 * Posts are encoded, queued by QueuePost and sent in order by one thread, which joins waiting
 * posts and retries after a failed call. Apart from this it relays single commands:
 * ProcessSynchronousMessage registers a reply buffer and waits, and ProcessInMessage fills it.
 * m_clientMutex guards the client and the implementation, m_postMutex the post queue, m_replyMutex
 * the relay.
 */
#include "KELRPCHost.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "KELLoopMessage.h"
#include "KELShutdown.h"
#include "KELSubscriptionLists.h"
#include "KELSyncCompletion.h"
#include "KELSystem.h"
#include "LogStamp.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"
#include "KELRecordsXdr.h"
#include "rpc/KELRPCHostService.h"
#include "rpc/KELRpcClient.h"

SynchronizationLock KELRPCHost::_svcLock;
const int64_t KELRPCHost::RPCHOST_DEFAULT_TIMEOUT_MS = 50;
const int32_t KELRPCHost::RPCHOST_MAX_RETRIES = 16;

IRPCHostSync::~IRPCHostSync() = default;

namespace {

// The port word holds two values: the time-out in milliseconds in the upper 16 bits and the port
// in the lower. 0x01F41F90 is 500 ms and port 8080.
uint16_t timeoutOf(const IPConfiguration& c) { return static_cast<uint16_t>(c.port >> 16); }

// The whole array is cleared first because identical compares it with memcmp: leftovers behind the
// terminator would make equal names differ. A name too long for the array is cut.
void copyName(IPConfiguration* c, const char* name) {
  std::memset(c->name, 0, sizeof c->name);
  std::snprintf(c->name, sizeof c->name, "%s", name ? name : "");
}

bool identical(const IPConfiguration& a, const IPConfiguration& b) {
  return a.mode == b.mode && a.address == b.address && a.netmask == b.netmask && a.port == b.port &&
         a.gateway == b.gateway && a.syslogServer == b.syslogServer &&
         std::memcmp(a.name, b.name, sizeof a.name) == 0;
}

}  // namespace

// Starts with one configuration whose port is 0 until setRPCPort fills it in. An address that
// cannot be parsed is logged and kept as 0; the object is made all the same.
KELRPCHost::KELRPCHost(const char* ip, const char* name, KELSystem* system, KELDeviceTypes type)
    : KELHost(name, type, system) {
  IPConfiguration config;
  config.mode = 1;
  if (!devctl::osi::parseDotted(ip, &config.address)) {
    devctl::WriteStampedFormat(stderr, "KELRPCHost inet_pton: not an IPv4 address: %s", ip ? ip : "");
    config.address = 0;
  }
  devctl::osi::parseDotted("255.255.255.0", &config.netmask);
  config.port = uint32_t(kDefaultCommsTimeout) << 16;
  copyName(&config, name);
  _ipConfigurationList.push_back(config);
}

// The name array may be full and lack a terminator, so its length is bounded by the array before a
// string is made from it.
KELRPCHost::KELRPCHost(const IPConfiguration& configuration, KELSystem* system, KELDeviceTypes type)
    : KELHost(
          std::string(configuration.name, strnlen(configuration.name, sizeof configuration.name))
              .c_str(),
          type, system) {
  addIPConfiguration(configuration);
}

KELRPCHost::~KELRPCHost() {
  // First: the sender uses the client and the implementation.
  StopSending();
  KELSystem::ForgetRPCHost(this);
  Shutdown();
  CreateDeviceImpl(KEL_HostImplementationNone);
  // The lists hold arrays from realloc, as in Subscribe, which no destructor frees.
  FreeUpdateSubscriptionList(&m_subscriptions, false);
  for (auto& list : m_deviceSubscriptions) FreeUpdateSubscriptionList(&list.second, false);
}

// ---------------------------------------------------------------- addresses

void KELRPCHost::addIPConfiguration(const IPConfiguration& configuration) {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  for (IPConfiguration& entry : _ipConfigurationList) {
    if (identical(entry, configuration)) return;
    // An address stands in the list once. A new configuration for it replaces the old one in
    // place, which keeps its position; this matters because the first entry supplies the port,
    // time-out, address and hash for the whole host.
    if (entry.address == configuration.address) {
      entry = configuration;
      return;
    }
  }
  _ipConfigurationList.push_back(configuration);
}

void KELRPCHost::clearIPConfiguration() {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  _ipConfigurationList.clear();
}

std::vector<IPConfiguration> KELRPCHost::ipConfigurations() const {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  return _ipConfigurationList;
}

const IPConfiguration* KELRPCHost::getIPConfiguration(const IPConfiguration& other) const {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  for (const IPConfiguration& entry : _ipConfigurationList) {
    const uint32_t mask = other.netmask | entry.netmask;
    if ((entry.address & mask) == (other.address & mask)) return &entry;
  }
  return nullptr;
}

// Without a match the caller still gets a usable record: this host's name, address 0, and the port
// and time-out of the first entry.
void KELRPCHost::getIPConfiguration(const IPConfiguration& other, IPConfiguration* out) const {
  if (!out) return;
  if (const IPConfiguration* match = getIPConfiguration(other)) {
    std::lock_guard<std::mutex> guard(m_configurationMutex);
    *out = *match;
    return;
  }
  *out = IPConfiguration{};
  copyName(out, deviceName());
  devctl::osi::parseDotted("255.255.255.0", &out->netmask);
  out->mode = 1;
  out->address = 0;
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  if (!_ipConfigurationList.empty()) {
    const IPConfiguration& first = _ipConfigurationList.front();
    uint16_t timeout = timeoutOf(first);
    if (timeout == 0) timeout = kDefaultCommsTimeout;
    out->port = (first.port & 0xFFFF) | (uint32_t(timeout) << 16);
  }
}

// The time-out half of the word is masked out, so changing the time-out leaves the hash alone
// while changing the port does not. Address 0x0A000001 with port 0x1F90 gives 0x0A001F91.
unsigned int KELRPCHost::deviceIDHashFromIPConfiguration(const IPConfiguration& configuration) {
  return configuration.address ^ (configuration.port & 0xFFFF);
}

ACE_Time_Value KELRPCHost::CommsTimeout() const {
  uint16_t ms = 0;
  {
    std::lock_guard<std::mutex> guard(m_configurationMutex);
    assert(!_ipConfigurationList.empty() && "!_ipConfigurationList.empty()");
    if (!_ipConfigurationList.empty()) ms = timeoutOf(_ipConfigurationList.front());
  }
  // A stored 0 means that no time-out was set, and 50 ms is used; an empty list ends here too when
  // asserts are compiled out.
  if (ms == 0) ms = static_cast<uint16_t>(RPCHOST_DEFAULT_TIMEOUT_MS);
  ACE_Time_Value timeout;
  timeout.msec(static_cast<long>(ms));
  return timeout;
}

// Applies to each address and leaves the port half as it is. The value is widened before the
// shift, since a uint16_t of 0x8000 or more would otherwise be shifted into the sign bit of an
// int.
void KELRPCHost::setCommsTimeout(uint16_t ms) {
  if (ms == 0) ms = kDefaultCommsTimeout;
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  for (auto& config : _ipConfigurationList)
    config.port = (config.port & 0xFFFF) | (uint32_t(ms) << 16);
}

uint16_t KELRPCHost::getRPCPort() const {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  assert(!_ipConfigurationList.empty() && "!_ipConfigurationList.empty()");
  // The cast to 16 bits drops the time-out half.
  return _ipConfigurationList.empty() ? 0
                                      : static_cast<uint16_t>(_ipConfigurationList.front().port);
}

void KELRPCHost::setRPCPort(uint16_t port) {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  // Keeps the time-out half, as setCommsTimeout keeps the port half.
  for (auto& config : _ipConfigurationList) config.port = (config.port & 0xFFFF0000u) | port;
}

unsigned int KELRPCHost::IPAddress() const {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  assert(!_ipConfigurationList.empty() && "!_ipConfigurationList.empty()");
  return _ipConfigurationList.empty() ? 0 : _ipConfigurationList.front().address;
}

unsigned int KELRPCHost::deviceIDHash() const {
  std::lock_guard<std::mutex> guard(m_configurationMutex);
  assert(!_ipConfigurationList.empty() && "!_ipConfigurationList.empty()");
  return _ipConfigurationList.empty()
             ? 0
             : deviceIDHashFromIPConfiguration(_ipConfigurationList.front());
}

// ---------------------------------------------------------------- implementation

void KELRPCHost::setThisDevice(bool thisDevice) {
  KELHardware::setThisDevice(thisDevice);
  if (thisDevice) {
    // The server implementation exists before the system learns of this host, so a post that comes
    // through the system finds it in place.
    CreateDeviceImpl(KEL_HostImplementationServer);
    KELSystem::SetRPCHost(this);
  } else {
    KELSystem::ForgetRPCHost(this);
    std::lock_guard<std::recursive_mutex> guard(m_clientMutex);
    // Only a server implementation is removed; a client that StartUpComms made stays in use.
    if (dynamic_cast<KELRPCHost_Server*>(_impl)) CreateDeviceImpl(KEL_HostImplementationNone);
  }
}

// Asking for the kind already in place changes nothing, so the call can be repeated; another kind
// replaces it. The mutex is recursive because setThisDevice and StartUpComms call this while they
// hold it.
void KELRPCHost::CreateDeviceImpl(KELHostImplementation kind) {
  std::lock_guard<std::recursive_mutex> guard(m_clientMutex);
  switch (kind) {
    case KEL_HostImplementationNone:
      delete _impl;
      _impl = nullptr;
      return;
    case KEL_HostImplementationClient:
      if (dynamic_cast<KELRPCHost_Client*>(_impl)) return;
      delete _impl;
      _impl = new KELRPCHost_Client(this);
      return;
    case KEL_HostImplementationServer:
      if (dynamic_cast<KELRPCHost_Server*>(_impl)) return;
      delete _impl;
      _impl = new KELRPCHost_Server(this, kelSystem());
      return;
  }
}

bool KELRPCHost::PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) {
  // Held for the whole post: the implementation may be replaced meanwhile.
  std::lock_guard<std::recursive_mutex> guard(m_clientMutex);
  if (!_impl) {
    // A host whose comms are down: the device counts it as a failed post.
    if (result) {
      result->Status = KEL_RPCCallFailed;
      result->Message = "Client not initialized.";
    }
    return false;
  }
  return _impl->PostUpdate(message, sender, result);
}

// For callers that want only the status; the text of a failure is dropped.
int16_t KELRPCHost::PostUpdate(HostUpdateMessage& message, unsigned long sender) {
  KEL_Return result;
  PostUpdate(message, sender, &result);
  return static_cast<int16_t>(result.Status);
}

// ---------------------------------------------------------------- posts (device side)

KELRPCHost::EncodedPost KELRPCHost::EncodePost(const HostUpdateMessage& message) {
  // The bytes are shared, so one encoding can wait in the queues of several hosts without being
  // copied. Null means the message could not be encoded, and QueuePost ignores it.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (!KEL_RPC::EncodeHostUpdate(message, bytes.get())) return nullptr;
  return bytes;
}

// Returns without waiting for the host: the device's thread only queues, and the call is made by
// the sender thread.
void KELRPCHost::QueuePost(const void* from, unsigned long sender, EncodedPost post) {
  if (!post) return;
  size_t dropped = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(m_postMutex);
    if (m_stopSending) return;
    m_posts.push_back(QueuedPost{m_nextPost++, from, sender, std::move(post)});
    m_postBytes += m_posts.back().bytes->size();
    // The oldest posts go first, but the newest stays even if it alone exceeds the limit;
    // otherwise an oversized post could never be sent.
    while (m_postBytes > kQueuedPostBytes && m_posts.size() > 1) {
      m_postBytes -= m_posts.front().bytes->size();
      m_posts.pop_front();
      ++dropped;
    }
    if (dropped) {
      // True only for the post that starts a run of drops. SendPosts clears m_droppingPosts after
      // an answered call, and the next overflow is then logged again.
      first = !m_droppingPosts;
      m_droppingPosts = true;
    }
    // The thread starts with the first post, so a host that gets none has none. It is started
    // under the lock and after the test of m_stopSending, so StopSending cannot miss a thread
    // started late.
    if (!m_sender.joinable()) m_sender = std::thread([this] { SendPosts(); });
  }
  m_postCond.notify_all();
  // One line a run: the host answers nothing, or too slowly for the posts.
  if (first)
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("%IHost %s: %u bytes of posts wait for it; its oldest are dropped until "
                        "it answers\n"),
               deviceName(), static_cast<unsigned>(kQueuedPostBytes)));
}

// Lets go of a device: its own subscriptions and its queued posts. The pointer serves only as a
// key and is not followed. A post already in a call can still go out, because the sender works on
// its own copies.
void KELRPCHost::Forget(const void* device) {
  auto list = m_deviceSubscriptions.find(device);
  if (list != m_deviceSubscriptions.end()) {
    FreeUpdateSubscriptionList(&list->second, false);
    m_deviceSubscriptions.erase(list);
  }
  std::lock_guard<std::mutex> guard(m_postMutex);
  const auto kept = std::remove_if(m_posts.begin(), m_posts.end(), [&](const QueuedPost& post) {
    if (post.from != device) return false;
    m_postBytes -= post.bytes->size();
    return true;
  });
  m_posts.erase(kept, m_posts.end());
}

// m_sending counts as well, because an overflow or Forget may empty the queue while its posts are
// still under way.
bool KELRPCHost::postsPending() const {
  std::lock_guard<std::mutex> guard(m_postMutex);
  return !m_posts.empty() || m_sending;
}

// False while no service is held. The lock keeps StartUpComms and ShutdownComms from replacing the
// service during the question.
bool KELRPCHost::postsWaitingHere() const {
  _svcLock.GetLock();
  const bool waiting = _svc && _svc->CallsWaiting();
  _svcLock.ReleaseLock();
  return waiting;
}

bool KELRPCHost::behindHere(uint64_t* seen) const {
  _svcLock.GetLock();
  const bool behind = _svc && _svc->BehindSince(seen);
  _svcLock.ReleaseLock();
  return behind;
}

// Set under the lock, so the sender cannot test the flag and then sleep through the notify. Posts
// still queued are not sent, and QueuePost takes no more from here on. A second call finds nothing
// to join.
void KELRPCHost::StopSending() {
  {
    std::lock_guard<std::mutex> guard(m_postMutex);
    m_stopSending = true;
  }
  m_postCond.notify_all();
  // Waits for a call under way: at most the host's time-out.
  if (m_sender.joinable()) m_sender.join();
}

// Posts stay in the queue while they are being sent and leave it only after an answer, so a failed
// call loses none. The lock is released for the call itself, and QueuePost does not wait for a
// slow host.
void KELRPCHost::SendPosts() {
  std::unique_lock<std::mutex> lock(m_postMutex);
  for (;;) {
    // After a failed call, the next try waits for a post queued since it
    // began: retries go at the pace of the posts, as each was once tried.
    m_postCond.wait(
        lock, [&] { return m_stopSending || (!m_posts.empty() && m_nextPost > m_retryAfter); });
    if (m_stopSending) return;
    // The host applies a call's posts before it reads the next call: one
    // call holds no more than a full post might. After a failure the oldest
    // post goes alone, so that a host still busy with the call that failed
    // answers the next in time.
    std::vector<QueuedPost> posts;
    size_t bytes = 0;
    for (const QueuedPost& post : m_posts) {
      // The first post is taken whatever its size; the limit only decides whether another may join
      // it.
      if (!posts.empty() && (m_retryAfter != 0 || bytes + post.bytes->size() > kJoinedPostBytes))
        break;
      bytes += post.bytes->size();
      // A copy that shares the bytes, so they stay valid even if the queue drops the post during
      // the call.
      posts.push_back(post);
    }
    // The number the next post will get. With posts 5 and 6 queued it is 7; after a failure the
    // wait tests 7 > 7 and holds, until post 7 is queued and m_nextPost becomes 8.
    const uint64_t began = m_nextPost;
    m_sending = true;
    lock.unlock();
    KEL_Return result;
    SendPost(posts, &result);
    // Only a call that did not get through is retried. An answer that reports some other error
    // would be the same again, and retrying it would block the queue.
    const bool failed = result.Status == KEL_RPCCallFailed;
    if (failed)
      incrementRetryCounter();
    else
      resetRetryCounter();
    lock.lock();
    m_sending = false;
    if (failed) {
      m_retryAfter = began;
      continue;
    }
    // Any other answer counts as delivered; the queue may have lost some of
    // these meanwhile (overflow, a device that let the host go).
    m_retryAfter = 0;
    m_droppingPosts = false;
    // Compared by number, not counted: if 5, 6 and 7 were sent and an overflow dropped 5
    // meanwhile, this removes 6 and 7 and leaves 8.
    while (!m_posts.empty() && m_posts.front().number <= posts.back().number) {
      m_postBytes -= m_posts.front().bytes->size();
      m_posts.pop_front();
    }
  }
}

// The caller passes at least one post. A single one goes out in the bytes it was queued with;
// several are joined first, before the client lock is taken.
bool KELRPCHost::SendPost(const std::vector<QueuedPost>& posts, KEL_Return* result) {
  std::vector<uint8_t> joined;
  if (posts.size() > 1) {
    std::vector<const std::vector<uint8_t>*> parts;
    for (const QueuedPost& post : posts) parts.push_back(post.bytes.get());
    joined = KEL_RPC::JoinHostUpdates(parts);
  }
  // Held for the whole call, so the client cannot be deleted under it; ShutdownComms waits here
  // until the call ends.
  std::lock_guard<std::recursive_mutex> guard(m_clientMutex);
  if (auto* client = dynamic_cast<KELRPCHost_Client*>(_impl))
    return client->PostEncoded(posts.size() > 1 ? joined : *posts.front().bytes, result);
  if (!_impl) {
    // A host whose comms are down: the device counts it as a failed post.
    result->Status = KEL_RPCCallFailed;
    result->Message = "Client not initialized.";
    return false;
  }
  // This machine's own host applies each post as it came.
  for (const QueuedPost& post : posts) {
    KEL_RPC::HostUpdateArgs args;
    KEL_RPC::XDR x;
    // The XDR stream takes a writable buffer for both directions; decoding only reads it, so the
    // shared bytes stay unchanged.
    KEL_RPC::xdrmem_create(&x, const_cast<uint8_t*>(post.bytes->data()),
                           static_cast<uint32_t>(post.bytes->size()), KEL_RPC::XDR_DECODE);
    if (KEL_RPC::xdr_HostUpdateArgs(&x, &args))
      _impl->PostUpdate(args.message, post.sender, result);
    // Frees what decoding allocated, and runs after a failed decode too, which may have filled in
    // part of the record. A post that fails to decode is skipped and the others still apply.
    KEL_RPC::xdr_free(&KEL_RPC::xdr_HostUpdateArgs, &args);
  }
  return true;
}

// ---------------------------------------------------------------- life cycle

bool KELRPCHost::StartUpComms() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  // On this machine no client is made: the shared service is configured and started by the first
  // caller, and a caller that finds it running only takes a reference.
  if (isThisDevice()) {
    _svcLock.GetLock();
    std::shared_ptr<HostService> service = hostService();
    bool ok = true;
    switch (service->state()) {
      case KEL_RPC::Service::NotConfigured:
        service->SetSocketSendBufferSize(0x8000);
        service->SetSocketRecvBufferSize(0x8000);
        service->SetName("host service");
        service->SetRole("the devices' posts of their updates");
        service->SetPortmapRequired(false);
        // Behind by more than a post's deadline: the devices' posts waited.
        service->SetPace(std::chrono::milliseconds(25),
                         std::chrono::milliseconds(kDefaultCommsTimeout));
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
    if (ok) {
      _svc = service;
      // The service knows its port only once it runs. It is stored in each configuration's port
      // word, where a client for this host reads it.
      setRPCPort(service->ServerPortTCP());
    }
    _svcLock.ReleaseLock();
    // Called after the release because ShutdownComms takes _svcLock itself.
    if (!ok) ShutdownComms();
    return ok;
  }
  std::lock_guard<std::recursive_mutex> guard(m_clientMutex);
  // Every path that ends a connection deletes the client; one left over is
  // replaced rather than leaked.
  delete _RPC_client;
  auto* client = new KEL_RPC::TCPClient(IPAddress(), KEL_RPC::kHostServiceProgram,
                                        KEL_RPC::kHostServiceVersion);
  client->SetPeer(std::string(deviceName()) + " host service");
  client->SetRole("the devices' posts of their updates to that host");
  // The port word carries the port as the host's service gave it.
  client->SetServerPort(getRPCPort());
  client->SetSocketSendBufferSize(0x8000);
  client->SetSocketRecvBufferSize(0x8000);
  client->SetTimeout(CommsTimeout());
  // Stored before Configure, so that ShutdownComms can delete the client if that fails.
  _RPC_client = client;
  if (!client->Configure()) {
    ShutdownComms();
    return false;
  }
  // Made only once the client is configured; until then a host without an implementation answers
  // posts with KEL_RPCCallFailed.
  CreateDeviceImpl(KEL_HostImplementationClient);
  return true;
}

bool KELRPCHost::ShutdownComms() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  {
    std::lock_guard<std::recursive_mutex> guard(m_clientMutex);
    delete _RPC_client;
    _RPC_client = nullptr;
  }
  _svcLock.GetLock();
  if (_svc) {
    _svc->Stop();
    _svc->Shutdown();
    _svc.reset();
  }
  _svcLock.ReleaseLock();
  return true;
}

// Repeated starts return at once. The running flag goes up only after the comms are up, so a
// failed start can be tried again.
bool KELRPCHost::StartUp() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (isRunning()) return true;
  if (!StartUpComms()) {
    setLastError("The host RPC service could not be started.");
    return false;
  }
  setRunning(true);
  return true;
}

bool KELRPCHost::Shutdown() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  setRunning(false);
  KELHardware::Shutdown();
  // Not under the client lock: stopping the service joins its reactor, which
  // may be waiting for that lock in a post. ShutdownComms takes it itself to
  // delete the client.
  ShutdownComms();
  return true;
}

void KELRPCHost::toXML(XMLNode* node, int) const {
  if (!node) return;
  // Writes one element for each address. "ip", "name" and "localhost" are the attributes
  // KELHost::CreateFromXML reads back.
  for (const auto& config : ipConfigurations()) {
    XMLNode host = node->addChild("host");
    host.addAttribute("ip", devctl::osi::dotted(config.address).c_str());
    host.addAttribute("netmask", devctl::osi::dotted(config.netmask).c_str());
    host.addAttribute("name",
                      std::string(config.name, strnlen(config.name, sizeof config.name)).c_str());
    if (isThisDevice()) host.addAttribute("localhost", "true");
  }
}

// ---------------------------------------------------------------- subscriptions

void KELRPCHost::setSubscriptionList(const UpdateSubscriptionList& list) {
  UpdateSubscriptionList copy;
  // Copied before the old list is freed, so the host's own list may be passed in. The assignment
  // then hands the copied arrays to the member, which frees them later.
  CopyUpdateSubscriptionList(&copy, list);
  FreeUpdateSubscriptionList(&m_subscriptions, false);
  m_subscriptions = copy;
}

// A device without a list of its own gets the host's general one. The reference points into this
// host and is good until that list is replaced or Forget removes it.
const UpdateSubscriptionList& KELRPCHost::subscriptionList(const void* device) const {
  const auto list = m_deviceSubscriptions.find(device);
  return list == m_deviceSubscriptions.end() ? m_subscriptions : list->second;
}

void KELRPCHost::setSubscriptionList(const void* device, const UpdateSubscriptionList& list) {
  UpdateSubscriptionList copy;
  CopyUpdateSubscriptionList(&copy, list);
  // The first use for a device adds an empty entry, so the free that follows is also right when
  // there was no list before.
  UpdateSubscriptionList& kept = m_deviceSubscriptions[device];
  FreeUpdateSubscriptionList(&kept, false);
  kept = copy;
}

// Finds or adds the device's entry, then the data type within it. Subscribing again to the same
// type changes the rate and adds no second entry.
bool KELRPCHost::Subscribe(KELHardware* hardware, KEL_DataTypes type, UpdateRates rate) {
  if (!hardware) return false;
  DeviceSubscription* entry = nullptr;
  for (uint32_t i = 0; i < m_subscriptions.count; ++i)
    if (*hardware == m_subscriptions.devices[i].id) {
      entry = &m_subscriptions.devices[i];
      break;
    }
  if (!entry) {
    auto* grown = static_cast<DeviceSubscription*>(std::realloc(
        m_subscriptions.devices, (m_subscriptions.count + 1) * sizeof(DeviceSubscription)));
    // A failed realloc leaves the old array valid and still in the list, and the count is raised
    // only after success. What was there before is thus kept.
    if (!grown) return false;
    m_subscriptions.devices = grown;
    entry = &grown[m_subscriptions.count++];
    // realloc leaves the added element uninitialised. It has to be cleared before the inner count
    // and pointer are read below.
    InitUpdateSubscription(entry);
    entry->id = hardware->deviceID();
  }
  DataUpdateSubscription* found = nullptr;
  for (uint32_t i = 0; i < entry->subscriptionCount; ++i)
    if (entry->subscriptions[i].dataType == type) {
      found = &entry->subscriptions[i];
      break;
    }
  if (!found) {
    auto* grown = static_cast<DataUpdateSubscription*>(std::realloc(
        entry->subscriptions, (entry->subscriptionCount + 1) * sizeof(DataUpdateSubscription)));
    if (!grown) return false;
    entry->subscriptions = grown;
    found = &grown[entry->subscriptionCount++];
  }
  found->dataType = type;
  found->rate = rate;
  return true;
}

// ---------------------------------------------------------------- relay

bool KELRPCHost::ProcessOutMessage(KELLoopOutMessage* message) {
  // The node has no queue of its own for commands: the target's answer decides who owns the
  // message, and without a target it stays with the caller.
  KELHardware* target = GetOutMessageTarget();
  return target ? target->ProcessOutMessage(message) : false;
}

// True means that the command was accepted and either its reply is in the buffer or none is
// expected. After false, failure holds the reason. kept tells who owns the message in both cases:
// true leaves it with the caller, false means the target has it.
bool KELRPCHost::ProcessSynchronousMessage(KELLoopOutMessage* message, KELLegacyLoopMessage* reply,
                                           std::chrono::milliseconds wait, KEL_Return* failure,
                                           bool* kept) {
  assert(message && "message != NULL");
  assert((!message || message->GetDestination()) && "message->GetDestination() != NULL");
  assert(GetOutMessageTarget() && "GetOutMessageTarget() != NULL");
  KELHardware* target = GetOutMessageTarget();
  KEL_Return local;
  if (!failure) failure = &local;
  bool keptLocal = false;
  if (!kept) kept = &keptLocal;
  *kept = true;
  if (!message || !message->GetDestination() || !target || !reply) {
    failure->Status = KEL_InvalidConfiguration;
    return false;
  }
  const bool expected = message->GetDestination()->ResponseExpected(message);

  // The record the routing completes; abandoned before it goes out of scope,
  // so a late answer writes nothing.
  KEL_Return user;
  auto state = std::make_shared<KELSyncCompletion>();
  message->SetUserReturn(&user);
  message->AttachSyncCompletion(state);
  {
    // The buffer is registered before the command is handed on, because the reply may arrive on
    // another thread before ProcessOutMessage returns.
    std::lock_guard<std::mutex> guard(m_replyMutex);
    reply->length = 0;
    m_pendingReply = reply;
    m_replyArrived = false;
    m_replyTooLong = false;
  }
  const bool accepted = target->ProcessOutMessage(message);
  *kept = !accepted;
  // The wait is for the reply's bytes, not for the command's completion: the
  // destination completes the command before it passes the reply on to this
  // node, so a completed command may not have its reply here yet. A
  // cancelled command (dropped, timed out) sends none.
  auto cancelled = [&] {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->completed && state->cancelled;
  };
  bool arrived, tooLong;
  {
    std::unique_lock<std::mutex> lock(m_replyMutex);
    if (accepted && expected) {
      // The sleep is cut into 2 ms steps because a cancelled command does not signal m_replyCond,
      // and because a stop of the program can shorten the deadline during the wait.
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (!m_replyArrived && !m_replyTooLong && !cancelled() &&
             std::chrono::steady_clock::now() < KELShutdown::Bounded(deadline))
        m_replyCond.wait_for(lock, std::chrono::milliseconds(2));
    }
    // Read and reset under one lock. Once m_pendingReply is null, a late reply can no longer write
    // into the caller's buffer.
    arrived = m_replyArrived;
    tooLong = m_replyTooLong;
    m_pendingReply = nullptr;
    m_replyArrived = false;
    m_replyTooLong = false;
  }
  bool completed = false;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    completed = state->completed;
    state->abandoned = true;
  }
  if (!accepted) {
    // Refused: the caller keeps the message and learns why.
    message->SetUserReturn(nullptr);
    message->AttachSyncCompletion(nullptr);
    // A refusal that gave no reason may leave the status pending, which is passed on as None; the
    // false result and kept still show that nothing was sent.
    failure->Status = user.Status == KEL_Pending ? None : user.Status;
    failure->Message = user.Message;
    return false;
  }
  if (!expected) return true;
  if (tooLong) {
    reply->length = 0;
    failure->Status = KEL_MessageLengthError;
    failure->Message = "Reply longer than a loop message.";
    return false;
  }
  if (arrived) return true;
  // A command that ended with an error passes that error on. One that is still open, or that
  // completed without its bytes arriving in time, counts as a time-out.
  if (completed && user.Status != None) {
    failure->Status = user.Status;
    failure->Message = user.Message;
  } else {
    failure->Status = KEL_Timeout;
    failure->Message = "Timeout";
  }
  return false;
}

bool KELRPCHost::ProcessInMessage(KELLoopInMessage* message) {
  if (!message) return false;
  {
    std::lock_guard<std::mutex> guard(m_replyMutex);
    // No relay waits (it gave up): the late reply goes nowhere. Taken and
    // freed here, since the nodes that pass replies on do not keep them.
    if (m_pendingReply) {
      KELLoopMessage::Message raw = message->GetRawMessage();
      // A reply of exactly the maximum length is still copied. One byte more copies nothing and
      // only sets the flag, which the relay turns into KEL_MessageLengthError.
      if (raw.length > KELLoopInMessage9Bit::maxSizeEthernetMessage) {
        m_replyTooLong = true;
      } else {
        std::memcpy(m_pendingReply->data, raw.data, raw.length);
        m_pendingReply->length = raw.length;
        m_replyArrived = true;
      }
      // Wakes the relay in both cases, so that it does not wait out its time for a reply it cannot
      // take.
      m_replyCond.notify_all();
    }
  }
  // Wakes the relay; deleting the reply deletes the answered command.
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  if (message->GetErrorMessage()) result.Message = message->GetErrorMessage();
  message->ProcessCallback(result, 0);
  delete message;
  return true;
}
