// A libtirpc client of the R88X program (see TirpcR88X.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>

#include "KELInterface.h"
#include "TirpcR88X.h"

static CLIENT* open_r88x(uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, R88X_SERVICE, R88X_SERVICE_V4, &sock, 0, 0);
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

int r88x_version(uint16_t port, struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, r88x_version_4(&r, c), &r, answer);
}

int r88x_configure(uint16_t port, uint32_t hash, uint32_t adcRate, uint32_t channelMask,
                   int32_t mode, struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  R88XVariableConfiguration v;
  memset(&v, 0, sizeof v);
  v.adcRate = adcRate;
  v.conversionsPerSample = 1;
  v.channelMask = channelMask;
  v.acquisition.mode = mode;
  if (mode == 6) {
    v.acquisition.R88XAcquisition_u.sweep.sweepLength = 3;
    v.acquisition.R88XAcquisition_u.sweep.sweepAveraging = 1;
  }
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, r88x_setconfiguration_4(header_for(hash), v, &r, c), &r, answer);
}

int r88x_output(uint16_t port, uint32_t hash, float analog1, struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  R88XOutput o;
  memset(&o, 0, sizeof o);
  o.analogOut[1] = analog1;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, r88x_setoutput_4(header_for(hash), o, &r, c), &r, answer);
}

int r88x_compensate(uint16_t port, uint32_t hash, float gain, struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  R88XCompensation k;
  memset(&k, 0, sizeof k);
  for (int i = 0; i < 32; ++i) k.gain[i] = gain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, r88x_setcompensation_4(header_for(hash), k, &r, c), &r, answer);
}

int r88x_calibrate(uint16_t port, uint32_t hash, int32_t argument, int32_t range,
                   struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, r88x_calibrate_4(header_for(hash), argument, range, &r, c), &r, answer);
}

int r88x_plain(uint16_t port, uint32_t hash, uint32_t proc, struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat;
  switch (proc) {
    case 3:
      stat = r88x_saveconfiguration_4(header_for(hash), &r, c);
      break;
    case 8:
      stat = r88x_clearcalibration_4(header_for(hash), &r, c);
      break;
    default:
      stat = r88x_zeroencoder_4(header_for(hash), &r, c);
      break;
  }
  return finish(c, stat, &r, answer);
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

int r88x_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
             struct dev_answer* answer) {
  CLIENT* c = open_r88x(port);
  if (!c) return answer->stat = RPC_FAILED;
  struct raw_words args = {words, count};
  RPCResult r;
  memset(&r, 0, sizeof r);
  struct timeval wait = {30, 0};
  enum clnt_stat stat = clnt_call(c, proc, (xdrproc_t)xdr_raw_words, (caddr_t)&args,
                                  (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  return finish(c, stat, &r, answer);
}

uint32_t r88x_calibrate_xdr(uint32_t hash, int32_t argument, int32_t range, uint8_t* out,
                            uint32_t cap) {
  r88x_calibrate_4_argument args;
  args.arg1 = header_for(hash);
  args.arg2 = argument;
  args.arg3 = range;
  XDR x;
  xdrmem_create(&x, (char*)out, cap, XDR_ENCODE);
  if (!xdr_r88x_calibrate_4_argument(&x, &args)) return 0;
  return xdr_getpos(&x);
}
