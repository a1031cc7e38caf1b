// A libtirpc client of the R36 program (see TirpcR36.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcR36.h"

// Calls the R36 program at version 1, opening a client for every call and leaving it with the
// shared finishing helper. Without a client, RPC_FAILED goes into the answer and is returned.
int r36_version(uint16_t port, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R36_SERVICE, R36_SERVICE_V1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r36_version_1(&r, c), &r, answer);
}

// Period and mode are sent unchecked, so a test can try invalid ones such as a negative nsec.
int r36_configure(uint16_t port, uint32_t hash, int32_t sec, int32_t nsec, int32_t mode,
                  struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R36_SERVICE, R36_SERVICE_V1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  R36VariableConfiguration k;
  memset(&k, 0, sizeof k);
  k.period.tv_sec = sec;
  k.period.tv_nsec = nsec;
  k.triggerMode = mode;
  // The record was zeroed, so without this loop the four output scales would be sent as 0.
  for (int i = 0; i < 4; ++i) k.outputScale[i] = 1.0f;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r36_setconfiguration_1(tirpc_header(hash), k, &r, c), &r, answer);
}

// The command number is not interpreted here, so unknown ones are sent too.
int r36_calibrate(uint16_t port, uint32_t hash, int32_t command, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R36_SERVICE, R36_SERVICE_V1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r36_calibrate_1(tirpc_header(hash), command, &r, c), &r, answer);
}

int r36_compensate(uint16_t port, uint32_t hash, float gain, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R36_SERVICE, R36_SERVICE_V1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  R36Compensations k;
  memset(&k, 0, sizeof k);
  // 15 has bits 0 to 3 set, one for each of the four gains filled below.
  k.channelMask = 15;
  for (int i = 0; i < 4; ++i) k.gain[i] = gain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r36_setcompensation_1(tirpc_header(hash), k, &r, c), &r, answer);
}

// Takes only the header, so hash is the sole thing that selects the device.
int r36_save(uint16_t port, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, R36_SERVICE, R36_SERVICE_V1, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, r36_saveconfiguration_1(tirpc_header(hash), &r, c), &r, answer);
}
