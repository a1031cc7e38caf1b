/*
 * Deep-copies and frees subscription lists kept in calloc/free memory: a list owns an array of
 * device entries, and an entry owns an array of subscriptions. The copy functions fill a struct
 * the caller supplies, while the New functions allocate the struct too and return null if any
 * allocation fails. The Free functions release the inner arrays first and the outer struct only on
 * request, so they serve entries inside an array as well as single ones.
 */
#include "KELSubscriptionLists.h"

#include <cstdlib>
#include <cstring>
#include <new>

void InitUpdateSubscription(DeviceSubscription* entry) {
  if (!entry) return;
  entry->id = DeviceID{};
  entry->subscriptionCount = 0;
  entry->subscriptions = nullptr;
}

bool CopyUpdateSubscription(DeviceSubscription* to, const DeviceSubscription& from) {
  if (!to) return false;
  to->id = from.id;
  // The target stays a valid empty entry until its new array is complete, so a failed copy leaves
  // nothing in it to free. An array it held before is not released.
  to->subscriptionCount = 0;
  to->subscriptions = nullptr;
  if (from.subscriptionCount == 0 || !from.subscriptions) return true;
  auto* items = static_cast<DataUpdateSubscription*>(
      std::calloc(from.subscriptionCount, sizeof(DataUpdateSubscription)));
  if (!items) return false;
  for (uint32_t i = 0; i < from.subscriptionCount; ++i) items[i] = from.subscriptions[i];
  to->subscriptions = items;
  to->subscriptionCount = from.subscriptionCount;
  return true;
}

DeviceSubscription* NewUpdateSubscription() {
  auto* entry = static_cast<DeviceSubscription*>(std::calloc(1, sizeof(DeviceSubscription)));
  InitUpdateSubscription(entry);
  return entry;
}

DeviceSubscription* NewUpdateSubscription(const DeviceSubscription& from) {
  DeviceSubscription* entry = NewUpdateSubscription();
  if (entry && !CopyUpdateSubscription(entry, from)) {
    std::free(entry);
    return nullptr;
  }
  return entry;
}

void FreeUpdateSubscription(DeviceSubscription* entry, bool deleteEntry) {
  if (!entry) return;
  std::free(entry->subscriptions);
  entry->subscriptions = nullptr;
  entry->subscriptionCount = 0;
  if (deleteEntry) std::free(entry);
}

bool CopyUpdateSubscriptionList(UpdateSubscriptionList* to, const UpdateSubscriptionList& from) {
  if (!to) return false;
  to->count = 0;
  to->devices = nullptr;
  if (from.count == 0 || !from.devices) return true;
  auto* entries =
      static_cast<DeviceSubscription*>(std::calloc(from.count, sizeof(DeviceSubscription)));
  if (!entries) return false;
  for (uint32_t i = 0; i < from.count; ++i) {
    if (!CopyUpdateSubscription(&entries[i], from.devices[i])) {
      // Entry i failed and holds no array, so only those before it are released: with i = 2,
      // entries 0 and 1.
      for (uint32_t j = 0; j < i; ++j) FreeUpdateSubscription(&entries[j], false);
      std::free(entries);
      return false;
    }
  }
  to->devices = entries;
  to->count = from.count;
  return true;
}

UpdateSubscriptionList* NewUpdateSubscriptionList(const UpdateSubscriptionList& from) {
  auto* list = static_cast<UpdateSubscriptionList*>(std::calloc(1, sizeof(UpdateSubscriptionList)));
  if (list && !CopyUpdateSubscriptionList(list, from)) {
    std::free(list);
    return nullptr;
  }
  return list;
}

void FreeUpdateSubscriptionList(UpdateSubscriptionList* list, bool deleteList) {
  if (!list) return;
  if (list->devices)
    for (uint32_t i = 0; i < list->count; ++i) FreeUpdateSubscription(&list->devices[i], false);
  std::free(list->devices);
  list->devices = nullptr;
  list->count = 0;
  if (deleteList) std::free(list);
}
