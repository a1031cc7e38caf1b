// A libtirpc client of the model programs (see TirpcModels.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>

#include "KELInterface.h"
#include "TirpcModels.h"

static CLIENT* open_tcp(uint16_t port, uint32_t program) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, program, 1, &sock, 0, 0);
  if (c) {
    struct timeval wait = {30, 0};
    clnt_control(c, CLSET_TIMEOUT, (char*)&wait);
  }
  return c;
}

static int finish(CLIENT* c, enum clnt_stat stat, RPCResult* r, struct dev_answer* answer) {
  answer->stat = stat;
  answer->status = 0;
  answer->text[0] = 0;
  if (stat == RPC_SUCCESS) {
    answer->status = r->status;
    if (r->message) {
      strncpy(answer->text, r->message, sizeof answer->text - 1);
      answer->text[sizeof answer->text - 1] = 0;
    }
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)r);
  }
  clnt_destroy(c);
  return stat;
}

static RPCDeviceHeader header_for(uint32_t hash) {
  RPCDeviceHeader h;
  memset(&h, 0, sizeof h);
  h.deviceIDHash = hash;
  return h;
}

int model_version(uint16_t port, uint32_t program, struct dev_answer* answer) {
  CLIENT* c = open_tcp(port, program);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = program == K71_SERVICE ? k71_version_1(&r, c) : k93_version_1(&r, c);
  return finish(c, stat, &r, answer);
}

int model_null(uint16_t port, uint32_t program) {
  CLIENT* c = open_tcp(port, program);
  if (!c) return RPC_FAILED;
  struct timeval wait = {30, 0};
  enum clnt_stat stat = clnt_call(c, 0, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, wait);
  clnt_destroy(c);
  return stat;
}

int k93_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer) {
  CLIENT* c = open_tcp(port, K93_SERVICE);
  if (!c) return answer->stat = RPC_FAILED;
  InterlockCommand ic;
  ic.loop = loop;
  ic.command = command;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, k93_sendinterlockcommand_1(header_for(hash), ic, &r, c), &r, answer);
}

int k93_clear(uint16_t port, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = open_tcp(port, K93_SERVICE);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, k93_clearnvram_1(header_for(hash), &r, c), &r, answer);
}

int k93_read(uint16_t port, uint32_t hash, uint32_t length, uint8_t* out, uint32_t cap,
             uint32_t* got) {
  *got = 0;
  CLIENT* c = open_tcp(port, K93_SERVICE);
  if (!c) return RPC_FAILED;
  FirmwareUpdate r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = k93_readnvram_1(header_for(hash), length, &r, c);
  if (stat == RPC_SUCCESS) {
    *got = r.FirmwareUpdate_len;
    if (r.FirmwareUpdate_len)
      memcpy(out, r.FirmwareUpdate_val, r.FirmwareUpdate_len < cap ? r.FirmwareUpdate_len : cap);
    clnt_freeres(c, (xdrproc_t)xdr_FirmwareUpdate, (caddr_t)&r);
  }
  clnt_destroy(c);
  return stat;
}

struct raw_words {
  const uint32_t* words;
  uint32_t count;
};

static bool_t xdr_raw_words(XDR* x, struct raw_words* w) {
  for (uint32_t i = 0; i < w->count; ++i) {
    u_int v = w->words[i];
    if (!xdr_u_int(x, &v)) return FALSE;
  }
  return TRUE;
}

int model_raw(uint16_t port, uint32_t program, uint32_t proc, const uint32_t* words, uint32_t count,
              struct dev_answer* answer) {
  CLIENT* c = open_tcp(port, program);
  if (!c) return answer->stat = RPC_FAILED;
  struct raw_words args = {words, count};
  RPCResult r;
  memset(&r, 0, sizeof r);
  struct timeval wait = {30, 0};
  enum clnt_stat stat = clnt_call(c, proc, (xdrproc_t)xdr_raw_words, (caddr_t)&args,
                                  (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  return finish(c, stat, &r, answer);
}

void* k93_bench_open(uint16_t port) { return open_tcp(port, K93_SERVICE); }

int k93_bench_calls(void* client, uint32_t hash, int calls) {
  CLIENT* c = (CLIENT*)client;
  InterlockCommand ic;
  ic.loop = 99;  // refused by the device's check: the call's cost alone
  ic.command = 33;
  for (int i = 0; i < calls; ++i) {
    RPCResult r;
    memset(&r, 0, sizeof r);
    if (k93_sendinterlockcommand_1(header_for(hash), ic, &r, c) != RPC_SUCCESS) return -1;
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)&r);
  }
  return 0;
}

int k93_bench_nulls(void* client, int calls) {
  CLIENT* c = (CLIENT*)client;
  struct timeval wait = {30, 0};
  for (int i = 0; i < calls; ++i)
    if (clnt_call(c, 0, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_void, NULL, wait) != RPC_SUCCESS)
      return -1;
  return 0;
}

void k93_bench_close(void* client) { clnt_destroy((CLIENT*)client); }
