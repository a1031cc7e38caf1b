/*
 * Declares the numbers, stub, handler and dispatcher through which a client can ask for the K71's
 * interface version; no device header is involved.
 */
#ifndef DEVCTL_RPC_K71PROGRAM_H
#define DEVCTL_RPC_K71PROGRAM_H

// Program 20000007 version 1, the K71's: its version procedure only.

#include "KELDeviceRecords.h"
#include "KELModelProgram.h"

namespace KEL_RPC {

constexpr unsigned long kK71Program = 20000007;
constexpr unsigned long kK71Version = 1;
constexpr uint32_t kK71VersionProcedure = 1;

clnt_stat k71_version_1(RPCResult* result, CLIENT* client);
bool k71_version_1_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);

}  // namespace KEL_RPC

void k71_service_program_1(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif
