#ifndef TESTS_DEVCTL_RPC_TIRPCR36_H
#define TESTS_DEVCTL_RPC_TIRPCR36_H

// A libtirpc client of the R36 program (20000008 version 1) over rpcgen's
// stubs of the library's interface definition, on 127.0.0.1:port over TCP.

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

int r36_version(uint16_t port, struct dev_answer* answer);
// A configuration of the given period and trigger mode, everything else 0
// and output scales 1.0.
int r36_configure(uint16_t port, uint32_t hash, int32_t sec, int32_t nsec, int32_t mode,
                  struct dev_answer* answer);
int r36_calibrate(uint16_t port, uint32_t hash, int32_t command, struct dev_answer* answer);
// A compensation with all four gains at `gain`.
int r36_compensate(uint16_t port, uint32_t hash, float gain, struct dev_answer* answer);
int r36_save(uint16_t port, uint32_t hash, struct dev_answer* answer);

#ifdef __cplusplus
}
#endif

#endif
