// A libtirpc client of the Q85 program (see TirpcQ85.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcQ85.h"

// Calls the Q85 program, here at a version the caller picks and in the functions below at version
// 1. Each call opens its own client, builds its arguments on the stack and passes the status and
// result to a shared finishing helper. low and high are written only when the server reports a
// version mismatch, so the caller should preset them.
int q85_version_call(uint16_t port, uint32_t version, struct dev_answer* answer, uint32_t* low,
                     uint32_t* high) {
  CLIENT* c = tirpc_open(port, Q85_SERVICE, version, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  struct timeval wait = {30, 0};
  enum clnt_stat stat =
      clnt_call(c, 1, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  if (stat == RPC_PROGVERSMISMATCH) {
    struct rpc_err err;
    // Must come before tirpc_finish, which is handed the client that holds these error details.
    clnt_geterr(c, &err);
    *low = (uint32_t)err.re_vers.low;
    *high = (uint32_t)err.re_vers.high;
  }
  return tirpc_finish(c, stat, &r, answer);
}

// Sends a mostly zero record with a one-second integration time and a configuration count of 1.
// The caller's values land in separate places, configWords[3] among them.
int q85_configuration(uint16_t port, uint32_t hash, int32_t capacitor, double hccDouble,
                      uint32_t conversions, uint32_t lastWord, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, Q85_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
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
  return tirpc_finish(c, q85_setconfiguration_1(tirpc_header(hash), q, &r, c), &r, answer);
}

int q85_compensation(uint16_t port, uint32_t hash, float offset63, float hccGain,
                     struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, Q85_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  Q85Compensation q;
  memset(&q, 0, sizeof q);
  // Unity gain for 64 channels; offset63 then goes to the last index, 63, while the other offsets
  // stay zero.
  for (int i = 0; i < 64; ++i) q.gain[i] = 1.0f;
  q.offset[63] = offset63;
  q.hccGain = hccGain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q85_setcompensation_1(tirpc_header(hash), q, &r, c), &r, answer);
}

// Channel and capacitor are passed on unchecked, so invalid pairs can be sent as well.
int q85_calibrate(uint16_t port, uint32_t hash, int32_t channel, int32_t capacitor,
                  struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, Q85_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q85_calibrate_1(tirpc_header(hash), channel, capacitor, &r, c), &r,
                      answer);
}

int q85_beam(uint16_t port, uint32_t hash, int on, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, Q85_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  // Turns any nonzero on into TRUE before it is encoded.
  return tirpc_finish(c, q85_setbeamenable_1(tirpc_header(hash), on ? TRUE : FALSE, &r, c), &r,
                      answer);
}

// Loop and command go out as given; a refusal would come back in the result, not as an RPC error.
int q85_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, Q85_SERVICE, 1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  InterlockCommand ic;
  ic.loop = loop;
  ic.command = command;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q85_sendinterlockcommand_1(tirpc_header(hash), ic, &r, c), &r, answer);
}
