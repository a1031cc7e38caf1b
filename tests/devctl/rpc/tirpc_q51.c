// A libtirpc client of the Q51 program (see TirpcQ51.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcQ51.h"

// Calls the Q51 program at version 3, with this helper opening a new client for each call. The
// typed functions fill a structure, mostly with fixed values plus the few the caller chooses, send
// it through a generated stub and let a shared helper finish the client and fill the answer. When
// no client can be opened they return RPC_FAILED, and those with an answer store it there too.
static CLIENT* q51_open(uint16_t port) {
  return tirpc_open(port, Q51_SERVICE, Q51_SERVICE_V3, 0, TIRPC_WAIT_SECONDS);
}

int q51_configuration(uint16_t port, uint32_t hash, int32_t nanoseconds, double currentRange,
                      double hccDouble, uint32_t analogConversions, uint32_t savedMarker,
                      struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  Q51VariableConfiguration q;
  // Fields not set below go out as zero, so a receiver sees the same record each time apart from
  // the caller's values.
  memset(&q, 0, sizeof q);
  q.integrationTime.tv_nsec = nanoseconds;
  q.conversionsPerSample = 1;
  q.currentRange = currentRange;
  // Distinct values are spread over the record, so that a field decoded at the wrong offset or
  // with the wrong type would show.
  q.triggerExtension.words[4] = 0xA5A5A5A5;
  q.hcc.int1 = -7;
  q.hcc.double1 = hccDouble;
  q.hcc.monitorCharge = 0.25f;
  q.fit.curveFitChamberType = 3;
  q.analogConversionsPerSample = analogConversions;
  q.savedMarker = savedMarker;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_setconfiguration_3(tirpc_header(hash), q, &r, c), &r, answer);
}

// Neither value is checked here, so out-of-range doses reach the device unchanged.
int q51_dosimetry(uint16_t port, uint32_t hash, double targetDose, uint32_t optEnable,
                  struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  Q51DosimetrySettings d;
  d.targetDose = targetDose;
  d.optEnable = optEnable;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_setdosimetry_3(tirpc_header(hash), d, &r, c), &r, answer);
}

int q51_calibration(uint16_t port, uint32_t hash, float hvDacGain, struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  Q51Calibrations q;
  memset(&q, 0, sizeof q);
  // Unity gains for the first channel set only; any further elements of channels keep the zeros
  // from memset.
  for (int i = 0; i < 128; ++i) q.channels[0].gain[i] = 1.0f;
  for (int i = 0; i < 4; ++i) q.hcc[i].gain[0] = 1.0f;
  // The one value the caller controls; the rest of the calibration is the same on every call.
  q.hvDac.gain[0] = hvDacGain;
  q.hvAdc[0].gain[0] = q.hvAdc[1].gain[0] = 1.0f;
  q.adc.gain[0] = q.adc.gain[1] = q.dac.gain[0] = q.dac.gain[1] = 1.0f;
  // A negative offset at index 1 checks sign and position together, as its neighbours are zero.
  q.dac.offset[1] = -0.5f;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_setcalibration_3(tirpc_header(hash), q, &r, c), &r, answer);
}

int q51_compensation(uint16_t port, uint32_t hash, float offset127, float hccGain,
                     struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  Q51Compensation q;
  memset(&q, 0, sizeof q);
  for (int i = 0; i < 128; ++i) q.gain[i] = 1.0f;
  // Index 127 is the last one filled by the gain loop, so this value shows whether the array
  // arrives at full length.
  q.offset[127] = offset127;
  q.hccGain = hccGain;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_setcompensation_3(tirpc_header(hash), q, &r, c), &r, answer);
}

// The caller sets the digital word and dac[1]; outputFloat4 has a fixed 4.5, and the remaining
// fields are zero.
int q51_output(uint16_t port, uint32_t hash, uint32_t actuators, float dac1,
               struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  Q51Output o;
  memset(&o, 0, sizeof o);
  o.actuatorDigitals = actuators;
  o.dac[1] = dac1;
  o.outputFloat4 = 4.5f;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_setoutput_3(tirpc_header(hash), o, &r, c), &r, answer);
}

// The channel is signed and passed on as given, so negative numbers can be tried too.
int q51_calibrate(uint16_t port, uint32_t hash, int32_t channel, struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_calibrate_3(tirpc_header(hash), channel, &r, c), &r, answer);
}

int q51_beam(uint16_t port, uint32_t hash, int on, struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  // Any nonzero on is sent as TRUE, so 5 and 1 make the same call.
  return tirpc_finish(c, q51_setbeamenable_3(tirpc_header(hash), on ? TRUE : FALSE, &r, c), &r,
                      answer);
}

int q51_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  InterlockCommand ic;
  ic.loop = loop;
  ic.command = command;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, q51_sendinterlockcommand_3(tirpc_header(hash), ic, &r, c), &r, answer);
}

// got is cleared first, so it is valid even when the open fails. count is what the device is asked
// for, while cap is the room in out.
int q51_read(uint16_t port, uint32_t hash, uint32_t count, uint8_t* out, uint32_t cap,
             uint32_t* got) {
  *got = 0;
  CLIENT* c = q51_open(port);
  if (!c) return RPC_FAILED;
  FirmwareUpdate r;
  memset(&r, 0, sizeof r);
  return tirpc_finish_bytes(c, q51_readnvram_3(tirpc_header(hash), count, &r, c), &r, out, cap,
                            got);
}

// Skips the typed stubs: procedure and argument words go out as the caller gives them.
int q51_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
            struct dev_answer* answer) {
  CLIENT* c = q51_open(port);
  if (!c) return answer->stat = RPC_FAILED;
  return tirpc_raw(c, proc, words, count, answer);
}
