#ifndef TESTS_DEVCTL_RPC_TIRPCR88X_H
#define TESTS_DEVCTL_RPC_TIRPCR88X_H

// A libtirpc client of the R88X program (20000003 version 4) over rpcgen's
// stubs of the library's interface definition, on 127.0.0.1:port over TCP.

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

// Procedure 1 by the stub (no header at all).
int r88x_version(uint16_t port, struct dev_answer* answer);
// SetConfiguration of a configuration valid in every other field.
int r88x_configure(uint16_t port, uint32_t hash, uint32_t adcRate, uint32_t channelMask,
                   int32_t mode, struct dev_answer* answer);
// SetOutput with the second analog output at `analog1`.
int r88x_output(uint16_t port, uint32_t hash, float analog1, struct dev_answer* answer);
// SetCompensation with every gain at `gain`.
int r88x_compensate(uint16_t port, uint32_t hash, float gain, struct dev_answer* answer);
int r88x_calibrate(uint16_t port, uint32_t hash, int32_t argument, int32_t range,
                   struct dev_answer* answer);
// SaveConfiguration (3), ClearCalibration (8) or ZeroEncoder (9) by their stubs.
int r88x_plain(uint16_t port, uint32_t hash, uint32_t proc, struct dev_answer* answer);
// Any procedure with the given 32-bit words as its arguments, the result
// read as RPCResult.
int r88x_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
             struct dev_answer* answer);
// The bytes rpcgen's routine makes of Calibrate's arguments; their count.
uint32_t r88x_calibrate_xdr(uint32_t hash, int32_t argument, int32_t range, uint8_t* out,
                            uint32_t cap);

#ifdef __cplusplus
}
#endif

#endif
