#ifndef TESTS_DEVCTL_RPC_TIRPCQ51_H
#define TESTS_DEVCTL_RPC_TIRPCQ51_H

// A libtirpc client of the Q51 program (20000004 version 3) over rpcgen's
// stubs of the library's interface definition, on 127.0.0.1:port over TCP.
// The version procedure of either version of the program: q85_version_call
// (TirpcQ85.h).

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

// A valid configuration (0 s and `nanoseconds`, one conversion) with the
// fields around the doubles and the last word set.
int q51_configuration(uint16_t port, uint32_t hash, int32_t nanoseconds, double currentRange,
                      double hccDouble, uint32_t analogConversions, uint32_t savedMarker,
                      struct dev_answer* answer);
int q51_dosimetry(uint16_t port, uint32_t hash, double targetDose, uint32_t optEnable,
                  struct dev_answer* answer);
// Unit gains everywhere but the HV DAC's.
int q51_calibration(uint16_t port, uint32_t hash, float hvDacGain, struct dev_answer* answer);
// Gains 1, offsets 0, then channel 127's offset and the HCC gain set.
int q51_compensation(uint16_t port, uint32_t hash, float offset127, float hccGain,
                     struct dev_answer* answer);
int q51_output(uint16_t port, uint32_t hash, uint32_t actuators, float dac1,
               struct dev_answer* answer);
int q51_calibrate(uint16_t port, uint32_t hash, int32_t channel, struct dev_answer* answer);
int q51_beam(uint16_t port, uint32_t hash, int on, struct dev_answer* answer);
int q51_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer);
// Procedure 15: the bytes read (at most cap) and their count.
int q51_read(uint16_t port, uint32_t hash, uint32_t count, uint8_t* out, uint32_t cap,
             uint32_t* got);
// Any procedure of version 3 with the given 32-bit words as its arguments,
// the result read as RPCResult.
int q51_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
            struct dev_answer* answer);

#ifdef __cplusplus
}
#endif

#endif
