// A libtirpc client of the model programs (see TirpcModels.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcModels.h"

// Calls the K71 and K93 model programs, both at version 1, over a fresh connection for each call
// except in the bench functions. Those keep one client open across many calls, from k93_bench_open
// to k93_bench_close, so that connecting is not part of the measured loop. The other functions
// pass their client to a finishing helper, apart from model_null, which has no result to report
// and destroys it directly.
int model_version(uint16_t port, uint32_t program, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, program, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  // Every program other than K71 goes through the K93 stub. The program number itself was fixed
  // when the client was opened.
  enum clnt_stat stat = program == K71_SERVICE ? k71_version_1(&r, c) : k93_version_1(&r, c);
  return tirpc_finish(c, stat, &r, answer);
}

int model_null(uint16_t port, uint32_t program) {
  CLIENT* c = tirpc_open(port, program, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return RPC_FAILED;
  struct timeval wait = {30, 0};
  enum clnt_stat stat = clnt_call(c, 0, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, wait);
  clnt_destroy(c);
  return stat;
}

int k93_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, K93_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  InterlockCommand ic;
  ic.loop = loop;
  ic.command = command;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, k93_sendinterlockcommand_1(tirpc_header(hash), ic, &r, c), &r, answer);
}

int k93_clear(uint16_t port, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, K93_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, k93_clearnvram_1(tirpc_header(hash), &r, c), &r, answer);
}

// Sets got to 0 before connecting, so a failed open reports no bytes; cap is passed along as the
// room in out.
int k93_read(uint16_t port, uint32_t hash, uint32_t length, uint8_t* out, uint32_t cap,
             uint32_t* got) {
  *got = 0;
  CLIENT* c = tirpc_open(port, K93_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return RPC_FAILED;
  FirmwareUpdate r;
  memset(&r, 0, sizeof r);
  return tirpc_finish_bytes(c, k93_readnvram_1(tirpc_header(hash), length, &r, c), &r, out, cap,
                            got);
}

int model_raw(uint16_t port, uint32_t program, uint32_t proc, const uint32_t* words, uint32_t count,
              struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, program, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  return tirpc_raw(c, proc, words, count, answer);
}

// May return NULL, which the caller has to check before using the other bench functions.
void* k93_bench_open(uint16_t port) {
  return tirpc_open(port, K93_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
}

// Stops with -1 at the first call that fails as an RPC. The result's own status is not looked at,
// so a refusal by the device still counts as a completed call.
int k93_bench_calls(void* client, uint32_t hash, int calls) {
  CLIENT* c = (CLIENT*)client;
  InterlockCommand ic;
  ic.loop = 99;  // refused by the device's check: the call's cost alone
  ic.command = 33;
  for (int i = 0; i < calls; ++i) {
    RPCResult r;
    memset(&r, 0, sizeof r);
    if (k93_sendinterlockcommand_1(tirpc_header(hash), ic, &r, c) != RPC_SUCCESS) return -1;
    // Needed in every round, because each decoded reply may own memory.
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)&r);
  }
  return 0;
}

// Procedure 0 carries no arguments or result, which gives the bare round-trip cost to set against
// k93_bench_calls.
int k93_bench_nulls(void* client, int calls) {
  CLIENT* c = (CLIENT*)client;
  struct timeval wait = {30, 0};
  for (int i = 0; i < calls; ++i)
    if (clnt_call(c, 0, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, wait) != RPC_SUCCESS)
      return -1;
  return 0;
}

void k93_bench_close(void* client) { clnt_destroy((CLIENT*)client); }
