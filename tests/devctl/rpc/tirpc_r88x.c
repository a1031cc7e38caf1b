// A libtirpc client of the R88X program (see TirpcR88X.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcR88X.h"

// Sends single R88X version 4 procedures over libtirpc. The functions that take a port open a
// client of their own, make one call and pass the client, its status and the result to
// tirpc_finish or tirpc_raw, whose return value becomes theirs. If no client can be opened,
// answer->stat is set to RPC_FAILED and that value is returned. The typed calls that take a hash
// send a header made from it first. r88x_calibrate_xdr needs no connection and only encodes
// arguments.
int r88x_version(uint16_t port, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  // XDR decoding allocates where a pointer is null and writes through one that is not, so the
  // result must start zeroed.
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r88x_version_4(&r, c), &r, answer);
}

int r88x_configure(uint16_t port, uint32_t hash, uint32_t adcRate, uint32_t channelMask,
                   int32_t mode, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  R88XVariableConfiguration v;
  // Fields not set below go out as zero, not as stack contents.
  memset(&v, 0, sizeof v);
  v.adcRate = adcRate;
  v.conversionsPerSample = 1;
  v.channelMask = channelMask;
  v.acquisition.mode = mode;
  // Only mode 6 fills the sweep arm of the union; for other modes the arm stays zero from the
  // memset.
  if (mode == 6) {
    v.acquisition.R88XAcquisition_u.sweep.sweepLength = 3;
    v.acquisition.R88XAcquisition_u.sweep.sweepAveraging = 1;
  }
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r88x_setconfiguration_4(tirpc_header(hash), v, &r, c), &r, answer);
}

int r88x_output(uint16_t port, uint32_t hash, float analog1, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  R88XOutput o;
  memset(&o, 0, sizeof o);
  // Only the output at index 1 carries a value; the rest of the structure is sent as zero.
  o.analogOut[1] = analog1;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r88x_setoutput_4(tirpc_header(hash), o, &r, c), &r, answer);
}

int r88x_compensate(uint16_t port, uint32_t hash, float gain, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  R88XCompensation k;
  memset(&k, 0, sizeof k);
  for (int i = 0; i < 32; ++i) k.gain[i] = gain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r88x_setcompensation_4(tirpc_header(hash), k, &r, c), &r, answer);
}

int r88x_calibrate(uint16_t port, uint32_t hash, int32_t argument, int32_t range,
                   struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r88x_calibrate_4(tirpc_header(hash), argument, range, &r, c), &r, answer);
}

int r88x_plain(uint16_t port, uint32_t hash, uint32_t proc, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat;
  // Any number other than 3 and 8 zeroes the encoder, so callers must pass the procedure they
  // mean.
  switch (proc) {
    case 3:
      stat = r88x_saveconfiguration_4(tirpc_header(hash), &r, c);
      break;
    case 8:
      stat = r88x_clearcalibration_4(tirpc_header(hash), &r, c);
      break;
    default:
      stat = r88x_zeroencoder_4(tirpc_header(hash), &r, c);
      break;
  }
  return tirpc_finish(c, stat, &r, answer);
}

int r88x_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
             struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R88X_SERVICE, R88X_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  // No header is added, so words must hold the complete argument, including a header where the
  // procedure takes one.
  return tirpc_raw(c, proc, words, count, answer);
}

// Returns the number of bytes written to out, or 0 if the arguments do not fit in cap. The header,
// argument and range are the ones r88x_calibrate gives its stub, in the same order.
uint32_t r88x_calibrate_xdr(uint32_t hash, int32_t argument, int32_t range, uint8_t* out,
                            uint32_t cap) {
  r88x_calibrate_4_argument args;
  args.arg1 = tirpc_header(hash);
  args.arg2 = argument;
  args.arg3 = range;
  XDR x;
  xdrmem_create(&x, (char*)out, cap, XDR_ENCODE);
  if (!xdr_r88x_calibrate_4_argument(&x, &args)) return 0;
  return xdr_getpos(&x);
}
