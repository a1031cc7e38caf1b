// A libtirpc client of the R36 program (see TirpcR36.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>

#include "KELInterface.h"
#include "TirpcR36.h"

static CLIENT* open_r36(uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, R36_SERVICE, R36_SERVICE_V1, &sock, 0, 0);
  if (c) {
    struct timeval wait = {30, 0};
    clnt_control(c, CLSET_TIMEOUT, (char*)&wait);
  }
  return c;
}

static int done(CLIENT* c, enum clnt_stat stat, RPCResult* r, struct dev_answer* answer) {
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

static RPCDeviceHeader header(uint32_t hash) {
  RPCDeviceHeader h;
  memset(&h, 0, sizeof h);
  h.deviceIDHash = hash;
  return h;
}

int r36_version(uint16_t port, struct dev_answer* answer) {
  CLIENT* c = open_r36(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return done(c, r36_version_1(&r, c), &r, answer);
}

int r36_configure(uint16_t port, uint32_t hash, int32_t sec, int32_t nsec, int32_t mode,
                  struct dev_answer* answer) {
  CLIENT* c = open_r36(port);
  if (!c) return answer->stat = RPC_FAILED;
  R36VariableConfiguration k;
  memset(&k, 0, sizeof k);
  k.period.tv_sec = sec;
  k.period.tv_nsec = nsec;
  k.triggerMode = mode;
  for (int i = 0; i < 4; ++i) k.outputScale[i] = 1.0f;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return done(c, r36_setconfiguration_1(header(hash), k, &r, c), &r, answer);
}

int r36_calibrate(uint16_t port, uint32_t hash, int32_t command, struct dev_answer* answer) {
  CLIENT* c = open_r36(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return done(c, r36_calibrate_1(header(hash), command, &r, c), &r, answer);
}

int r36_compensate(uint16_t port, uint32_t hash, float gain, struct dev_answer* answer) {
  CLIENT* c = open_r36(port);
  if (!c) return answer->stat = RPC_FAILED;
  R36Compensations k;
  memset(&k, 0, sizeof k);
  k.channelMask = 15;
  for (int i = 0; i < 4; ++i) k.gain[i] = gain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return done(c, r36_setcompensation_1(header(hash), k, &r, c), &r, answer);
}

int r36_save(uint16_t port, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = open_r36(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return done(c, r36_saveconfiguration_1(header(hash), &r, c), &r, answer);
}
