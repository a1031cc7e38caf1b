// What the libtirpc client peers share (see tirpc_common.h).
#include "tirpc_common.h"

#include <netinet/in.h>
#include <string.h>

// Opens libtirpc clients on the loopback address and winds up their calls. A caller opens a
// client, makes one call and passes the outcome to a finishing function, which copies the result
// out, frees it and destroys the client. The raw call does the last two steps itself. Opening can
// yield NULL, which callers must catch before calling.
CLIENT* tirpc_client(uint16_t port, uint32_t prog, uint32_t vers, int udp, unsigned sendSize) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  if (udp) {
    struct timeval retry = {0, 500000};
    return clntudp_create(&a, prog, vers, retry, &sock);
  }
  return clnttcp_create(&a, prog, vers, &sock, sendSize, 0);
}

CLIENT* tirpc_open(uint16_t port, uint32_t prog, uint32_t vers, int udp, long seconds) {
  CLIENT* c = tirpc_client(port, prog, vers, udp, 0);
  if (c) {
    struct timeval wait = {seconds, 0};
    // Once set here, this timeout overrides whatever clnt_call is given.
    clnt_control(c, CLSET_TIMEOUT, (char*)&wait);
  }
  return c;
}

RPCDeviceHeader tirpc_header(uint32_t hash) {
  RPCDeviceHeader h;
  memset(&h, 0, sizeof h);
  h.deviceIDHash = hash;
  return h;
}

// After a failed call, status is 0 and text empty, just like a blank success, so look at stat
// first.
int tirpc_finish(CLIENT* c, enum clnt_stat stat, RPCResult* r, struct dev_answer* answer) {
  answer->stat = stat;
  answer->status = 0;
  answer->text[0] = 0;
  if (stat == RPC_SUCCESS) {
    answer->status = r->status;
    if (r->message) {
      strncpy(answer->text, r->message, sizeof answer->text - 1);
      answer->text[sizeof answer->text - 1] = 0;
    }
    // Must follow the copy, since r->message is freed here, and precede clnt_destroy, which ends
    // the handle.
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)r);
  }
  clnt_destroy(c);
  return stat;
}

// *got is the full length, even past cap: 100 bytes answered with cap 64 gives *got 100 and 64
// bytes copied.
int tirpc_finish_bytes(CLIENT* c, enum clnt_stat stat, FirmwareUpdate* r, uint8_t* out,
                       uint32_t cap, uint32_t* got) {
  *got = 0;
  if (stat == RPC_SUCCESS) {
    *got = r->FirmwareUpdate_len;
    if (r->FirmwareUpdate_len)
      memcpy(out, r->FirmwareUpdate_val, r->FirmwareUpdate_len < cap ? r->FirmwareUpdate_len : cap);
    clnt_freeres(c, (xdrproc_t)xdr_FirmwareUpdate, (caddr_t)r);
  }
  clnt_destroy(c);
  return stat;
}

struct raw_words {
  const uint32_t* words;
  uint32_t count;
};

// Writes no count ahead of the words, so three words make exactly 12 bytes of arguments.
static bool_t xdr_raw_words(XDR* x, struct raw_words* w) {
  for (uint32_t i = 0; i < w->count; ++i) {
    u_int v = w->words[i];
    if (!xdr_u_int(x, &v)) return FALSE;
  }
  return TRUE;
}

int tirpc_raw(CLIENT* c, uint32_t proc, const uint32_t* words, uint32_t count,
              struct dev_answer* answer) {
  struct raw_words args = {words, count};
  RPCResult r;
  memset(&r, 0, sizeof r);
  struct timeval wait = {TIRPC_WAIT_SECONDS, 0};
  enum clnt_stat stat = clnt_call(c, proc, (xdrproc_t)xdr_raw_words, (caddr_t)&args,
                                  (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  return tirpc_finish(c, stat, &r, answer);
}
