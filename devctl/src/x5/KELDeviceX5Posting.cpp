// Host updates from the device side: the merge of the hosts' subscription
// lists into the device's table, and PostUpdate, which collects the due data
// of every subscribed node into one message and queues it for every host.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELRPCHost.h"

namespace {

// Soft limits: at or beyond them a type with more data waiting is not
// drained further in this post.
const unsigned kSoftItems = 93;
const unsigned kSoftBytes = 23500;

}  // namespace

unsigned KELDeviceX5::maxUpdateRecords() const { return 16 * numberOfLoops() + 1; }

int KELDeviceX5::MergeHostSubscriptions(const KELRPCHost* added) {
  std::lock_guard<std::recursive_mutex> hosts(_hostCollectionLock);
  std::lock_guard<std::mutex> guard(m_subscriptionLock);
  int32_t minimum = 1000;
  bool none = true;
  // What was owed and not yet posted stays owed.
  std::vector<HardwareSubscriptions> before;
  before.swap(m_subscriptions);
  for (KELRPCHost* host : m_subscribedHosts) {
    if (!host) continue;
    const UpdateSubscriptionList& list = host->subscriptionList(this);
    for (uint32_t e = 0; e < list.count; ++e) {
      const DeviceSubscription& entry = list.devices[e];
      KELHardware* hardware = GetBoard(static_cast<unsigned char>(entry.id.loopNumber),
                                       static_cast<unsigned char>(entry.id.address));
      if (!hardware) continue;
      HardwareSubscriptions* record = nullptr;
      for (HardwareSubscriptions& r : m_subscriptions)
        if (r.device == hardware) record = &r;
      if (!record) {
        if (m_subscriptions.size() >= maxUpdateRecords()) continue;
        m_subscriptions.push_back(HardwareSubscriptions());
        record = &m_subscriptions.back();
        record->device = hardware;
      }
      for (uint32_t s = 0; s < entry.subscriptionCount && entry.subscriptions; ++s) {
        const DataUpdateSubscription& wanted = entry.subscriptions[s];
        auto same = std::find_if(
            record->subscriptions.begin(), record->subscriptions.end(),
            [&](const DataUpdateSubscription& d) { return d.dataType == wanted.dataType; });
        if (same == record->subscriptions.end())
          record->subscriptions.push_back(wanted);
        else if (wanted.rate != 0 && wanted.rate < same->rate)
          same->rate = wanted.rate;
        none = false;
        if (wanted.rate != 0 && wanted.rate != KEL_RateOnChange && wanted.rate < minimum)
          minimum = wanted.rate;
      }
      // Every subscribed node also sends its events, at the fastest period
      // seen so far (one entry of them, not one per host).
      auto events = std::find_if(
          record->subscriptions.begin(), record->subscriptions.end(),
          [](const DataUpdateSubscription& d) { return d.dataType == KEL_DataDeviceEvent; });
      if (events == record->subscriptions.end())
        record->subscriptions.push_back(
            DataUpdateSubscription{KEL_DataDeviceEvent, static_cast<UpdateRates>(minimum)});
      else if (events->rate > 0 && minimum < events->rate)
        events->rate = static_cast<UpdateRates>(minimum);
      // Only a networked device's records are owed: a board's on-change
      // kinds include its samples, which a host would take for new ones.
      if (host == added && dynamic_cast<KELDeviceX5*>(hardware)) {
        for (uint32_t s = 0; s < entry.subscriptionCount && entry.subscriptions; ++s)
          if (entry.subscriptions[s].rate == KEL_RateOnChange)
            owe(record, entry.subscriptions[s].dataType);
      }
    }
  }
  for (const HardwareSubscriptions& old : before)
    for (HardwareSubscriptions& record : m_subscriptions)
      if (record.device == old.device)
        for (KEL_DataTypes type : old.owed) owe(&record, type);
  return none ? 0 : minimum;
}

void KELDeviceX5::owe(HardwareSubscriptions* record, KEL_DataTypes type) {
  bool onChange = false;
  for (const DataUpdateSubscription& s : record->subscriptions)
    onChange = onChange || (s.dataType == type && s.rate == KEL_RateOnChange);
  if (onChange && std::find(record->owed.begin(), record->owed.end(), type) == record->owed.end())
    record->owed.push_back(type);
}

bool KELDeviceX5::AddSubscribedHost(KELRPCHost* host) {
  if (!host) return false;
  std::lock_guard<std::recursive_mutex> hosts(_hostCollectionLock);
  if (std::find(m_subscribedHosts.begin(), m_subscribedHosts.end(), host) !=
      m_subscribedHosts.end())
    return false;
  m_subscribedHosts.push_back(host);
  return true;
}

bool KELDeviceX5::RemoveSubscribedHost(const KELRPCHost* host) {
  std::lock_guard<std::recursive_mutex> hosts(_hostCollectionLock);
  auto it = std::find(m_subscribedHosts.begin(), m_subscribedHosts.end(), host);
  if (it == m_subscribedHosts.end()) return false;
  (*it)->Forget(this);
  m_subscribedHosts.erase(it);
  return true;
}

void KELDeviceX5::ClearSubscribedHosts() {
  std::lock_guard<std::recursive_mutex> hosts(_hostCollectionLock);
  for (KELRPCHost* host : m_subscribedHosts) {
    if (!host) continue;
    if (host->creationSource() == CreatedByCreator)
      delete host;
    else
      host->Forget(this);
  }
  m_subscribedHosts.clear();
}

std::vector<KELRPCHost*> KELDeviceX5::subscribedHosts() const {
  std::lock_guard<std::recursive_mutex> hosts(_hostCollectionLock);
  return m_subscribedHosts;
}

IPConfiguration KELDeviceX5::updateListEntry(const KELRPCHost& host) const {
  IPConfiguration configuration;
  host.getIPConfiguration(ipConfiguration(), &configuration);
  if (configuration.address == 0) configuration.address = host.IPAddress();
  return configuration;
}

int16_t KELDeviceX5::RemoveHostFromUpdateList(const KELRPCHost* host) {
  if (!host) return KEL_IdentityMismatch;
  KEL_Return result;
  RemoveHostFromUpdateList(updateListEntry(*host), &result);
  return static_cast<int16_t>(result.Status);
}

void KELDeviceX5::PostUpdate(UpdateRates rate) {
  // Two posters (the real-time loop, a filling timeslice database) never
  // overlap: the buffers and the loans belong to one post at a time. The
  // real-time records stay in place while the post lends them; the store's
  // lock comes first, as the timeslice endpoint posts while it holds it.
  std::unique_lock<std::recursive_mutex> records(m_rtData.lock());
  std::unique_lock<std::mutex> post(m_postLock);
  // The items point into the boards until they are encoded or given back.
  auto boards = HoldBoards();
  const int32_t argument = rate;
  uint32_t messages = 0;
  unsigned items = 0, bytes = 0;
  const ControllerState ownState = state();
  const uint32_t ownHash = deviceIDHash();
  // Each of the post's messages carries its number (0 is for posts not
  // numbered: skipped when the count wraps).
  if (++m_postNumber == 0) m_postNumber = 1;
  const uint32_t number = m_postNumber;
  {
    std::lock_guard<std::mutex> guard(m_subscriptionLock);
    if (m_updateMessages.size() < m_subscriptions.size())
      m_updateMessages.resize(m_subscriptions.size());
    if (m_postErrorTexts.size() < m_updateMessages.size())
      m_postErrorTexts.resize(m_updateMessages.size());
    for (HardwareSubscriptions& record : m_subscriptions) {
      if (items >= MAX_LENGTH_UPDATE_MESSAGE || bytes >= MAX_SIZE_UPDATE_MESSAGE) break;
      if (messages >= m_updateMessages.size()) break;
      KELHardware* source = record.device;
      DeviceMessage& message = m_updateMessages[messages];
      message = DeviceMessage();
      message.header = RPCDeviceHeader{ownHash, number, m_postRun};
      message.id = source->deviceID();
      message.status.status = source->status();
      message.status.state = ownState;
      std::string& text = m_postErrorTexts[messages];
      text = source->lastError();
      if (!text.empty()) {
        message.status.errorLength = static_cast<uint32_t>(text.size() + 1);
        message.status.errorText = &text[0];
      }
      const unsigned first = items;
      for (const DataUpdateSubscription& subscription : record.subscriptions) {
        if (items >= MAX_LENGTH_UPDATE_MESSAGE || bytes >= MAX_SIZE_UPDATE_MESSAGE) break;
        const int32_t r = subscription.rate;
        bool owed = false;
        if (r == KEL_RateOnChange) {
          auto it = std::find(record.owed.begin(), record.owed.end(), subscription.dataType);
          owed = it != record.owed.end();
          if (owed) record.owed.erase(it);
        }
        // The source's flag is taken whether or not the record is owed.
        const bool changed = r == KEL_RateOnChange && argument != KEL_RateOnChange &&
                             source->dataTypeChanged(subscription.dataType);
        const bool due = r != 0 && (argument == KEL_RateOnChange || changed || owed ||
                                    (r != KEL_RateOnChange && argument >= r));
        if (!due) continue;
        KEL_Error result;
        do {
          DeviceData& item = m_updateItems[items];
          item = DeviceData();
          item.type = subscription.dataType;
          unsigned size = 0;
          result = source->dataByType(&item, &size);
          if (result != None && result != KEL_MoreQueued) break;
          m_postItemSources[items] = source;
          ++items;
          bytes += size;
          if (items >= kSoftItems || bytes >= kSoftBytes) result = None;
        } while (result == KEL_MoreQueued && items < MAX_LENGTH_UPDATE_MESSAGE &&
                 bytes < MAX_SIZE_UPDATE_MESSAGE);
      }
      message.dataCount = items - first;
      message.data = message.dataCount ? &m_updateItems[first] : nullptr;
      ++messages;
    }
  }
  if (messages == 0) return;

  HostUpdateMessage update;
  update.count = messages;
  update.messages = m_updateMessages.data();
  // Encoded while the items are lent, once for every host: from here on the
  // post is the hosts' own, and the sources' loans are spent.
  const KELRPCHost::EncodedPost encoded = KELRPCHost::EncodePost(update);
  // Its records are read: a command applied from now on is newer than it.
  m_postsRead.store(number, std::memory_order_release);
  if (!encoded) {
    // Nothing went: everything goes back to its source, last taken first,
    // so that each queue finds its loans at its front again.
    std::lock_guard<std::mutex> guard(m_subscriptionLock);
    for (unsigned i = items; i-- > 0;) m_postItemSources[i]->returnDataByType(&m_updateItems[i]);
    return;
  }
  const unsigned long sender = IPAddress();
  std::vector<IPConfiguration> dropped;
  int failing = 0;
  {
    // Held only to queue: each host's own thread sends (KELRPCHost).
    std::lock_guard<std::recursive_mutex> hosts(_hostCollectionLock);
    for (KELRPCHost* host : m_subscribedHosts) {
      host->QueuePost(this, sender, encoded);
      const int retries = host->retryCounter();
      if (retries == 0) continue;
      failing = retries;
      if (retries >= KELRPCHost::maxRetries() && host->failingForMs() >= KELRPCHost::kDropAfterMs)
        dropped.push_back(updateListEntry(*host));
    }
  }
  // Word 5 of the diagnostics: the retries of the last host whose posts fail.
  if (failing != 0 && m_rtData.diagnostics().value2 != failing) {
    m_rtData.SetRetryCount(static_cast<uint32_t>(failing));
    m_rtData.MarkDiagnosticsChanged();
  }
  if (dropped.empty()) return;
  // A host leaves once its call under way is over: waited for with no lock
  // held that the next post or a registration needs.
  boards.unlock();
  post.unlock();
  records.unlock();
  for (const IPConfiguration& configuration : dropped) {
    m_rtData.SetRetryCount(0);
    m_rtData.MarkDiagnosticsChanged();
    KEL_Return result;
    RemoveHostFromUpdateList(configuration, &result);
  }
}
