#ifndef TESTS_DEVCTL_RPC_TIRPCJ84_H
#define TESTS_DEVCTL_RPC_TIRPCJ84_H

// A libtirpc client of the J84 program (20000005 version 2) over rpcgen's
// stubs of the library's interface definition, on 127.0.0.1:port over TCP.
// Records are handed over as the library's in-memory images (the rpcgen
// structures have the same 32-bit fields in the same order).

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

// Procedure 1 by its stub: no header at all.
int j84_version(uint16_t port, struct dev_answer* answer);
// Procedures 3, 6 and 10 (the header alone) by their stubs.
int j84_header_call(uint16_t port, uint32_t proc, uint32_t hash, struct dev_answer* answer);
// Procedures 7, 8 and 11 (one int) by their stubs.
int j84_int_call(uint16_t port, uint32_t proc, uint32_t hash, int value, struct dev_answer* answer);
// Procedures 2, 4, 5 and 9 by their stubs, the record as its memory image
// of 156, 20, 24 or 180 bytes.
int j84_record_call(uint16_t port, uint32_t proc, uint32_t hash, const void* record, uint32_t size,
                    struct dev_answer* answer);
// Any procedure of version 2 with the given 32-bit words as its arguments.
int j84_raw(uint16_t port, uint32_t proc, const uint32_t* words, uint32_t count,
            struct dev_answer* answer);

#ifdef __cplusplus
}
#endif

#endif
