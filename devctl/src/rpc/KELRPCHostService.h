#ifndef DEVCTL_RPC_KELRPCHOSTSERVICE_H
#define DEVCTL_RPC_KELRPCHOSTSERVICE_H

// Both ends of a device's update post: KELRPCHost_Client sends it from the
// device to a host's service; the host service (program 20000002 version 3,
// dispatcher host_service_program_3) answers it and KELRPCHost_Server
// applies it to the library's nodes. A device encodes each post once, for
// all its hosts (EncodeHostUpdate); a host that fell behind is sent the
// posts it is owed joined into one (JoinHostUpdates).

#include <cstdint>
#include <memory>
#include <vector>

#include "IRPCHostSync.h"
#include "rpc/KELRpcService.h"

class KELRPCHost;
class KELSystem;

namespace KEL_RPC {

constexpr unsigned long kHostServiceProgram = 20000002;
constexpr unsigned long kHostServiceVersion = 3;
constexpr uint32_t kHostPostUpdate = 2;

// Largest encoding of one post's arguments.
constexpr uint32_t kMaxHostUpdateBytes = 4u << 20;

// The arguments of procedure 2 (the header {0, 0, 0}, then the message) into
// *out; false when the message does not encode.
bool EncodeHostUpdate(const HostUpdateMessage& message, std::vector<uint8_t>* out);
// Encoded posts as one: their messages in order, under one header. Each
// must come from EncodeHostUpdate.
std::vector<uint8_t> JoinHostUpdates(const std::vector<const std::vector<uint8_t>*>& posts);

}  // namespace KEL_RPC

void host_service_program_3(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

typedef KEL_RPC::Service_T<KEL_RPC::kHostServiceProgram, KEL_RPC::kHostServiceVersion,
                           host_service_program_3>
    HostService;
// The process's host service, made when none is alive.
std::shared_ptr<HostService> hostService();

// Applies posts on this machine's host. A message goes to the node its
// header's hash names, or to the board of that node its DeviceID names, and
// only when the post came from that node's own address.
class KELRPCHost_Server : public IRPCHostSync {
 public:
  KELRPCHost_Server(KELRPCHost* owner, KELSystem* system);
  bool PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) override;

 private:
  KELRPCHost* m_owner;
  KELSystem* m_system;
};

// Sends posts to a remote host through the owner's RPC client.
class KELRPCHost_Client : public IRPCHostSync {
 public:
  explicit KELRPCHost_Client(KELRPCHost* owner);
  bool PostUpdate(HostUpdateMessage& message, unsigned long sender, KEL_Return* result) override;
  // A post encoded by EncodeHostUpdate (or several joined), sent as it is.
  bool PostEncoded(const std::vector<uint8_t>& arguments, KEL_Return* result);

 private:
  bool Call(KEL_RPC::xdrproc_t encode, void* arguments, KEL_Return* result);
  KELRPCHost* m_owner;
};

#endif
