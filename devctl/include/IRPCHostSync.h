#ifndef DEVCTL_IRPCHOSTSYNC_H
#define DEVCTL_IRPCHOSTSYNC_H

#include "KELDeviceRecords.h"
#include "KEL_Return.h"

// The host interface through which a networked device posts its updates: on
// the device a post travels by RPC to the host; on the host the received post
// is applied to the library's nodes.
class IRPCHostSync {
 public:
  // sender: the IPv4 address (network byte order) of the posting device.
  virtual bool PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) = 0;
  virtual ~IRPCHostSync();
};

#endif
