// A libtirpc client of the Q85 program (see TirpcQ85.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>

#include "KELInterface.h"
#include "TirpcQ85.h"

static CLIENT* open_q85(uint16_t port, uint32_t version) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, Q85_SERVICE, version, &sock, 0, 0);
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

int q85_version_call(uint16_t port, uint32_t version, struct dev_answer* answer, uint32_t* low,
                     uint32_t* high) {
  CLIENT* c = open_q85(port, version);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  struct timeval wait = {30, 0};
  enum clnt_stat stat =
      clnt_call(c, 1, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  if (stat == RPC_PROGVERSMISMATCH) {
    struct rpc_err err;
    clnt_geterr(c, &err);
    *low = (uint32_t)err.re_vers.low;
    *high = (uint32_t)err.re_vers.high;
  }
  return finish(c, stat, &r, answer);
}

int q85_configuration(uint16_t port, uint32_t hash, int32_t capacitor, double hccDouble,
                      uint32_t conversions, uint32_t lastWord, struct dev_answer* answer) {
  CLIENT* c = open_q85(port, 1);
  if (!c) return answer->stat = RPC_FAILED;
  Q85VariableConfiguration q;
  memset(&q, 0, sizeof q);
  q.integrationTime.tv_sec = 1;
  q.configCount = 1;
  q.capacitor = capacitor;
  q.hcc.double1 = hccDouble;
  q.analogConversionsPerSample = conversions;
  q.configWords[3] = lastWord;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, q85_setconfiguration_1(header_for(hash), q, &r, c), &r, answer);
}

int q85_compensation(uint16_t port, uint32_t hash, float offset63, float hccGain,
                     struct dev_answer* answer) {
  CLIENT* c = open_q85(port, 1);
  if (!c) return answer->stat = RPC_FAILED;
  Q85Compensation q;
  memset(&q, 0, sizeof q);
  for (int i = 0; i < 64; ++i) q.gain[i] = 1.0f;
  q.offset[63] = offset63;
  q.hccGain = hccGain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, q85_setcompensation_1(header_for(hash), q, &r, c), &r, answer);
}

int q85_calibrate(uint16_t port, uint32_t hash, int32_t channel, int32_t capacitor,
                  struct dev_answer* answer) {
  CLIENT* c = open_q85(port, 1);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, q85_calibrate_1(header_for(hash), channel, capacitor, &r, c), &r, answer);
}

int q85_beam(uint16_t port, uint32_t hash, int on, struct dev_answer* answer) {
  CLIENT* c = open_q85(port, 1);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, q85_setbeamenable_1(header_for(hash), on ? TRUE : FALSE, &r, c), &r, answer);
}

int q85_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer) {
  CLIENT* c = open_q85(port, 1);
  if (!c) return answer->stat = RPC_FAILED;
  InterlockCommand ic;
  ic.loop = loop;
  ic.command = command;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, q85_sendinterlockcommand_1(header_for(hash), ic, &r, c), &r, answer);
}
