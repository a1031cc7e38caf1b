#ifndef TESTS_DEVCTL_RPC_TIRPC_COMMON_H
#define TESTS_DEVCTL_RPC_TIRPC_COMMON_H

// What every libtirpc client peer of these tests shares: a client of
// 127.0.0.1:port, the device header of a hash, an RPCResult taken into a
// dev_answer, and a call whose arguments are bare 32-bit words. C only, over
// rpcgen's header.

#include <rpc/rpc.h>
#include <stdint.h>

#include "KELInterface.h"
#include "TirpcDevice.h"

// How long a peer waits for an answer, unless it says otherwise.
#define TIRPC_WAIT_SECONDS 30

// A client of prog/vers on 127.0.0.1:port: TCP with a send buffer of sendSize
// (0: the library's own), or UDP retrying every half second. Calls wait as
// long as each call says.
CLIENT* tirpc_client(uint16_t port, uint32_t prog, uint32_t vers, int udp, unsigned sendSize);
// The same with every call waiting `seconds` for its answer.
CLIENT* tirpc_open(uint16_t port, uint32_t prog, uint32_t vers, int udp, long seconds);

RPCDeviceHeader tirpc_header(uint32_t hash);

// Fills *answer from the call's outcome, frees the result and destroys the
// client. Returns stat.
int tirpc_finish(CLIENT* c, enum clnt_stat stat, RPCResult* r, struct dev_answer* answer);

// Takes an opaque byte string answered by a call (the NVRAM reads): its
// count into *got and up to cap of its bytes into out; frees the result and
// destroys the client. Returns stat.
int tirpc_finish_bytes(CLIENT* c, enum clnt_stat stat, FirmwareUpdate* r, uint8_t* out,
                       uint32_t cap, uint32_t* got);

// Procedure proc with the given words as its arguments, answered as an
// RPCResult; destroys the client. Returns the clnt_stat.
int tirpc_raw(CLIENT* c, uint32_t proc, const uint32_t* words, uint32_t count,
              struct dev_answer* answer);

#endif
