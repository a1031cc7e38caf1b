// A libtirpc client of the J84 program (see TirpcJ84.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>

#include "KELInterface.h"
#include "TirpcJ84.h"

static CLIENT* open_j84(uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, J84_SERVICE, J84_SERVICE_V2, &sock, 0, 0);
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

int j84_version(uint16_t port, struct dev_answer* answer) {
  CLIENT* c = open_j84(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, j84_version_2(&r, c), &r, answer);
}

int j84_header_call(uint16_t port, uint32_t proc, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = open_j84(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = RPC_FAILED;
  switch (proc) {
    case 3:
      stat = j84_saveconfiguration_2(header_for(hash), &r, c);
      break;
    case 6:
      stat = j84_zeroencoder_2(header_for(hash), &r, c);
      break;
    case 10:
      stat = j84_clearcalibration_2(header_for(hash), &r, c);
      break;
    default:
      break;
  }
  return finish(c, stat, &r, answer);
}

int j84_int_call(uint16_t port, uint32_t proc, uint32_t hash, int value,
                 struct dev_answer* answer) {
  CLIENT* c = open_j84(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = RPC_FAILED;
  switch (proc) {
    case 7:
      stat = j84_calibratediscriminators_2(header_for(hash), value, &r, c);
      break;
    case 8:
      stat = j84_calibratehv_2(header_for(hash), value, &r, c);
      break;
    case 11:
      stat = j84_clearoverflow_2(header_for(hash), value, &r, c);
      break;
    default:
      break;
  }
  return finish(c, stat, &r, answer);
}

int j84_record_call(uint16_t port, uint32_t proc, uint32_t hash, const void* record, uint32_t size,
                    struct dev_answer* answer) {
  CLIENT* c = open_j84(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = RPC_FAILED;
  if (proc == 2 && size == sizeof(J84VariableConfiguration)) {
    J84VariableConfiguration v;
    memcpy(&v, record, size);
    stat = j84_setconfiguration_2(header_for(hash), v, &r, c);
  } else if (proc == 4 && size == sizeof(J84EncoderConfiguration)) {
    J84EncoderConfiguration v;
    memcpy(&v, record, size);
    stat = j84_setencoderconfiguration_2(header_for(hash), v, &r, c);
  } else if (proc == 5 && size == sizeof(J84TestPulseConfiguration)) {
    J84TestPulseConfiguration v;
    memcpy(&v, record, size);
    stat = j84_settestpulseconfiguration_2(header_for(hash), v, &r, c);
  } else if (proc == 9 && size == sizeof(J84Calibrations)) {
    J84Calibrations v;
    memcpy(&v, record, size);
    stat = j84_setcalibration_2(header_for(hash), v, &r, c);
  }
  return finish(c, stat, &r, answer);
}

struct j84_raw_words {
  const uint32_t* words;
  uint32_t count;
};

static bool_t xdr_j84_raw_words(XDR* x, struct j84_raw_words* w) {
  for (uint32_t i = 0; i < w->count; ++i) {
    u_int v = w->words[i];
    if (!xdr_u_int(x, &v)) return FALSE;
  }
  return TRUE;
}

int j84_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
            struct dev_answer* answer) {
  CLIENT* c = open_j84(port);
  if (!c) return answer->stat = RPC_FAILED;
  struct j84_raw_words args = {words, count};
  RPCResult r;
  memset(&r, 0, sizeof r);
  struct timeval wait = {30, 0};
  enum clnt_stat stat = clnt_call(c, proc, (xdrproc_t)xdr_j84_raw_words, (caddr_t)&args,
                                  (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  return finish(c, stat, &r, answer);
}
