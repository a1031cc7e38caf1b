#ifndef DEVCTL_CLIENT_KELRPCCLIENTUTIL_H
#define DEVCTL_CLIENT_KELRPCCLIENTUTIL_H

// What every RPC proxy of the library does with a failed call.

#include "KEL_Return.h"
#include "rpc/KELRpcClient.h"

// Error 18 with the handle's error text behind the prefix (the form of
// clnt_sperror), also logged at LM_DEBUG. The caller decides about the
// node's connection.
void reportRPCFailure(KEL_RPC::CLIENT* handle, KEL_Return* result, const char* prefix);

#endif
