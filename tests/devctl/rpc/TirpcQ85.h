#ifndef TESTS_DEVCTL_RPC_TIRPCQ85_H
#define TESTS_DEVCTL_RPC_TIRPCQ85_H

// A libtirpc client of the Q85 program (20000004 version 1) over rpcgen's
// stubs of the library's interface definition, on 127.0.0.1:port over TCP.

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

// Procedure 1 of program 20000004 in `version`; on a version mismatch the
// versions the service reported.
int q85_version_call(uint16_t port, uint32_t version, struct dev_answer* answer, uint32_t* low,
                     uint32_t* high);
// A valid configuration (1 s, one count) with these fields set: the first
// and last words, one in the middle behind the HCC's double, the double.
int q85_configuration(uint16_t port, uint32_t hash, int32_t capacitor, double hccDouble,
                      uint32_t conversions, uint32_t lastWord, struct dev_answer* answer);
// Gains 1, offsets 0, then channel 63's offset and the HCC gain set.
int q85_compensation(uint16_t port, uint32_t hash, float offset63, float hccGain,
                     struct dev_answer* answer);
int q85_calibrate(uint16_t port, uint32_t hash, int32_t channel, int32_t capacitor,
                  struct dev_answer* answer);
int q85_beam(uint16_t port, uint32_t hash, int on, struct dev_answer* answer);
int q85_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer);

#ifdef __cplusplus
}
#endif

#endif
