#ifndef DEVCTL_KELSUBSCRIPTIONLISTS_H
#define DEVCTL_KELSUBSCRIPTIONLISTS_H

// Deep copies of the subscription records a host sends to a device. Arrays
// come from malloc, as the XDR decoder's do, so that a decoded list and a
// copied one are released alike. A count of 0 always goes with a null array.

#include "KELDeviceRecords.h"

// {no device, 0, null}.
void InitUpdateSubscription(DeviceSubscription* entry);
// *to becomes a copy of `from` (its old array is not released). False when
// the array cannot be allocated; *to is then empty.
bool CopyUpdateSubscription(DeviceSubscription* to, const DeviceSubscription& from);
// Heap copies (null when allocation fails); released with
// FreeUpdateSubscription(entry, true).
DeviceSubscription* NewUpdateSubscription();
DeviceSubscription* NewUpdateSubscription(const DeviceSubscription& from);
// Releases the entry's array; with deleteEntry also the entry.
void FreeUpdateSubscription(DeviceSubscription* entry, bool deleteEntry);

bool CopyUpdateSubscriptionList(UpdateSubscriptionList* to, const UpdateSubscriptionList& from);
UpdateSubscriptionList* NewUpdateSubscriptionList(const UpdateSubscriptionList& from);
// Every entry's array, the entry array, then, with deleteList, the list.
void FreeUpdateSubscriptionList(UpdateSubscriptionList* list, bool deleteList);

#endif
