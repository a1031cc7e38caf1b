// A libtirpc client of the J84 program (see TirpcJ84.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcJ84.h"

// Calls the procedures of the J84 program, one connection per call. Each function opens a client,
// makes the call through a generated stub or as raw words, and hands the client, status and result
// to a shared finishing helper that takes the answer structure. If no client can be opened,
// RPC_FAILED is both stored in the answer and returned.
int j84_version(uint16_t port, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, J84_SERVICE, J84_SERVICE_V2, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, j84_version_2(&r, c), &r, answer);
}

// Covers the procedures whose only argument is the device header.
int j84_header_call(uint16_t port, uint32_t proc, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, J84_SERVICE, J84_SERVICE_V2, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  // Stays RPC_FAILED for a procedure number not listed below, in which case nothing is sent but
  // the client still goes through tirpc_finish.
  enum clnt_stat stat = RPC_FAILED;
  switch (proc) {
    case 3:
      stat = j84_saveconfiguration_2(tirpc_header(hash), &r, c);
      break;
    case 6:
      stat = j84_zeroencoder_2(tirpc_header(hash), &r, c);
      break;
    case 10:
      stat = j84_clearcalibration_2(tirpc_header(hash), &r, c);
      break;
    default:
      break;
  }
  return tirpc_finish(c, stat, &r, answer);
}

// Same scheme as j84_header_call, for procedures that take one integer after the header.
int j84_int_call(uint16_t port, uint32_t proc, uint32_t hash, int value,
                 struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, J84_SERVICE, J84_SERVICE_V2, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = RPC_FAILED;
  switch (proc) {
    case 7:
      stat = j84_calibratediscriminators_2(tirpc_header(hash), value, &r, c);
      break;
    case 8:
      stat = j84_calibratehv_2(tirpc_header(hash), value, &r, c);
      break;
    case 11:
      stat = j84_clearoverflow_2(tirpc_header(hash), value, &r, c);
      break;
    default:
      break;
  }
  return tirpc_finish(c, stat, &r, answer);
}

// Sends a whole record given as bytes. The size must equal that of the structure the procedure
// takes; a wrong size or another procedure number sends nothing and ends as RPC_FAILED.
int j84_record_call(uint16_t port, uint32_t proc, uint32_t hash, const void* record, uint32_t size,
                    struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, J84_SERVICE, J84_SERVICE_V2, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat = RPC_FAILED;
  if (proc == 2 && size == sizeof(J84VariableConfiguration)) {
    J84VariableConfiguration v;
    // Copying into a typed local avoids any alignment demand on the caller's buffer, and the size
    // test above keeps the copy within v.
    memcpy(&v, record, size);
    stat = j84_setconfiguration_2(tirpc_header(hash), v, &r, c);
  } else if (proc == 4 && size == sizeof(J84EncoderConfiguration)) {
    J84EncoderConfiguration v;
    memcpy(&v, record, size);
    stat = j84_setencoderconfiguration_2(tirpc_header(hash), v, &r, c);
  } else if (proc == 5 && size == sizeof(J84TestPulseConfiguration)) {
    J84TestPulseConfiguration v;
    memcpy(&v, record, size);
    stat = j84_settestpulseconfiguration_2(tirpc_header(hash), v, &r, c);
  } else if (proc == 9 && size == sizeof(J84Calibrations)) {
    J84Calibrations v;
    memcpy(&v, record, size);
    stat = j84_setcalibration_2(tirpc_header(hash), v, &r, c);
  }
  return tirpc_finish(c, stat, &r, answer);
}

// Passes the procedure number and words on unchecked, so a test can send arguments the typed stubs
// could not produce.
int j84_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
            struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, J84_SERVICE, J84_SERVICE_V2, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  return tirpc_raw(c, proc, words, count, answer);
}
