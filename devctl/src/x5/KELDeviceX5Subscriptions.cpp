// The subscription table of a device, the registration of this host for
// its updates, and the application of a posted update.
#include <cassert>
#include <vector>

#include "KELApplication.h"
#include "KELDeviceX5.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "rpc/KELRpcClient.h"

// Keeps a table of the data types wanted for each device, sends it with this host's address to the
// device, and takes in the updates posted back. Boards pass additions and removals on to their
// parent controller, which holds the table under m_subscriptionLock. takePost, answeredAfterPost
// and postedBeforeAnswer order posts against each other and against answers, sharing their gate
// state under m_postGateLock. A message is applied by giving its status to the device and then to
// the application, and its data records to the application alone.
void KELDeviceX5::ProcessRPCUpdateMessage(DeviceMessage* message) {
  if (!message) return;
  ProcessStatus(message->status);
  KELApplication* application = applicationSubscriber();
  if (application) application->ProcessStatus(message->status);
  if (!application || !message->data) return;
  for (uint32_t i = 0; i < message->dataCount; ++i) {
    // Each element goes out as a record of its own, with its own type and this device as the
    // source.
    KEL_Return record(&message->data[i], message->data[i].type, None);
    record.Source = this;
    application->ProcessUpdates(&record);
  }
}

// Tells whether a post is to be applied. A post without number or run passes and leaves the gate
// alone, and a new run restarts the numbering. With the newest at 5, number 3 gives -2 and is
// refused, while 5 again is taken. With the newest at 0xFFFFFFFF, number 1 gives 2 and is taken.
bool KELDeviceX5::takePost(const RPCDeviceHeader& header) {
  if (header.postNumber == 0 || header.postRun == 0) return true;
  std::lock_guard<std::mutex> guard(m_postGateLock);
  // The numbers wrap: older is behind by less than half their range.
  if (m_postTaken && header.postRun == m_postGateRun &&
      static_cast<int32_t>(header.postNumber - m_postNewest) < 0)
    return false;
  m_postTaken = true;
  m_postGateRun = header.postRun;
  m_postNewest = header.postNumber;
  return true;
}

namespace {

bool sameNode(const DeviceID& a, const DeviceID& b) {
  return a.type == b.type && a.loopNumber == b.loopNumber && a.address == b.address;
}

}  // namespace

// Notes the post number that came with an answer for one node and data type, for
// postedBeforeAnswer to compare with. There is at most one gate per node and type: a later number
// or a changed run overwrites it, and an older number is dropped.
void KELDeviceX5::answeredAfterPost(const DeviceID& id, KEL_DataTypes type, uint32_t number) {
  if (number == 0) return;
  std::lock_guard<std::mutex> guard(m_postGateLock);
  // The answer names no run: it is the run of the posts taken, as the device
  // answers and posts from one program. Before any post is taken none is
  // known, and nothing is held back.
  if (!m_postTaken) return;
  for (AnswerGate& gate : m_answerGates) {
    if (!sameNode(gate.id, id) || gate.type != type) continue;
    // Answers of writes that overlapped may come in either order.
    if (gate.run != m_postGateRun || static_cast<int32_t>(number - gate.number) > 0) {
      gate.run = m_postGateRun;
      gate.number = number;
    }
    return;
  }
  m_answerGates.push_back(AnswerGate{id, type, m_postGateRun, number});
}

// True when a post is no newer than the last answer noted for the same node and type. With the
// gate at 10, posts 9 and 10 give true and 11 gives false. A post of another run, or one without
// numbers, gives false.
bool KELDeviceX5::postedBeforeAnswer(const RPCDeviceHeader& header, const DeviceID& id,
                                     KEL_DataTypes type) {
  if (header.postNumber == 0 || header.postRun == 0) return false;
  std::lock_guard<std::mutex> guard(m_postGateLock);
  for (const AnswerGate& gate : m_answerGates)
    if (sameNode(gate.id, id) && gate.type == type && gate.run == header.postRun)
      return static_cast<int32_t>(header.postNumber - gate.number) <= 0;
  return false;
}

uint32_t KELDeviceX5::postsRead() const {
  // A board's posts are its controller's.
  if (const KELDeviceX5* controller = parentController()) return controller->postsRead();
  // The acquire load keeps the caller's later reads from moving ahead of it.
  return m_postsRead.load(std::memory_order_acquire);
}

void KELDeviceX5::AddSubscription(DataUpdateSubscription subscription) {
  AddSubscription(this, subscription);
}

// When forwarded to the controller, device still names the original object, so the entry is filed
// under the board. Adding a type again changes only its rate: 100 and then 50 leaves one entry at
// 50.
void KELDeviceX5::AddSubscription(KELHardware* device, DataUpdateSubscription subscription) {
  if (KELDeviceX5* controller = parentController()) {
    controller->AddSubscription(device, subscription);
    return;
  }
  assert(device != nullptr && "device != NULL");
  if (!device) return;
  std::lock_guard<std::mutex> guard(m_subscriptionLock);
  HardwareSubscriptions* record = nullptr;
  for (HardwareSubscriptions& entry : m_subscriptions)
    if (entry.device == device) record = &entry;
  if (!record) {
    m_subscriptions.push_back(HardwareSubscriptions());
    record = &m_subscriptions.back();
    record->device = device;
  }
  for (DataUpdateSubscription& existing : record->subscriptions) {
    if (existing.dataType == subscription.dataType) {
      existing.rate = subscription.rate;
      return;
    }
  }
  record->subscriptions.push_back(subscription);
}

void KELDeviceX5::ClearSubscriptions() { ClearSubscriptions(this); }

void KELDeviceX5::ClearSubscriptions(KELHardware* device) {
  if (KELDeviceX5* controller = parentController()) {
    controller->ClearSubscriptions(device);
    return;
  }
  std::lock_guard<std::mutex> guard(m_subscriptionLock);
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
    if (it->device == device) {
      // The erase invalidates the iterator, and AddSubscription keeps one record per device, so
      // the search can end here.
      m_subscriptions.erase(it);
      return;
    }
  }
}

void KELDeviceX5::ClearSubDeviceSubscriptions() {
  std::lock_guard<std::mutex> guard(m_subscriptionLock);
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();)
    it = it->device != this ? m_subscriptions.erase(it) : std::next(it);
}

namespace {

// This host's configuration on the device's subnet (else its first one).
bool hostConfiguration(const KELRPCHost* host, const IPConfiguration& device,
                       IPConfiguration* out) {
  const std::vector<IPConfiguration>& configurations = host->ipConfigurations();
  if (configurations.empty()) return false;
  *out = configurations.front();
  for (const IPConfiguration& configuration : configurations) {
    // A netmask of 0 makes both sides 0, so the first configuration counts as a match.
    const uint32_t mask = device.netmask;
    if ((configuration.address & mask) == (device.address & mask)) {
      *out = configuration;
      break;
    }
  }
  return true;
}

}  // namespace

// Works out the address the device should post to, copies the table, and passes both to the
// overload that takes them as arguments. A device that is not running gives false with result
// untouched.
bool KELDeviceX5::AddHostToUpdateList(KEL_Return* result) {
  if (KELDeviceX5* controller = parentController()) return controller->AddHostToUpdateList(result);
  if (!isRunning()) return false;
  KEL_Return local;
  if (!result) result = &local;
  KELRPCHost* host = KELSystem::RPCHost();
  IPConfiguration configuration;
  if (!host || !hostConfiguration(host, ipConfiguration(), &configuration)) {
    result->Status = KEL_NoDevice;
    result->Message = "RPC Host not configured for this system.";
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> client(_clientLock);
    // The interface that reaches the device is the one it should post to.
    if (_RPC_client && _RPC_client->LocalIPAddress() != 0)
      configuration.address = _RPC_client->LocalIPAddress();
  }
  if (configuration.address == 0) {
    result->Status = KEL_NoDevice;
    result->Message = "RPC Host not configured correctly for this system.";
    return false;
  }
  std::vector<DeviceSubscription> entries;
  std::vector<std::vector<DataUpdateSubscription>> subscriptions;
  {
    // The table is copied under the lock and the lock is released before the request is made, so a
    // slow device does not hold up changes to the subscriptions.
    std::lock_guard<std::mutex> guard(m_subscriptionLock);
    for (const HardwareSubscriptions& record : m_subscriptions) {
      assert(record.device && "(*updateSubscriptionListIter).device != NULL");
      if (!record.device) continue;
      DeviceSubscription entry;
      entry.id = record.device->deviceID();
      entries.push_back(entry);
      subscriptions.push_back(record.subscriptions);
    }
  }
  // The pointers are set once both vectors are complete. They lead into these local vectors, which
  // must therefore live until the call below has returned.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].subscriptionCount = static_cast<uint32_t>(subscriptions[i].size());
    entries[i].subscriptions = subscriptions[i].empty() ? nullptr : subscriptions[i].data();
  }
  UpdateSubscriptionList list;
  list.count = static_cast<uint32_t>(entries.size());
  list.devices = entries.empty() ? nullptr : entries.data();
  return AddHostToUpdateList(configuration, list, result);
}

bool KELDeviceX5::RemoveHostFromUpdateList(KEL_Return* result) {
  if (!isRunning()) return false;
  KEL_Return local;
  if (!result) result = &local;
  IPConfiguration configuration;
  KELRPCHost* host = KELSystem::RPCHost();
  // Unlike in AddHostToUpdateList, a missing host configuration is no error, since the address is
  // set to zero below in either case.
  if (host) hostConfiguration(host, ipConfiguration(), &configuration);
  // A zero address stands for the caller's.
  configuration.address = 0;
  return RemoveHostFromUpdateList(configuration, result);
}
