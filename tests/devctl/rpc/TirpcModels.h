#ifndef TESTS_DEVCTL_RPC_TIRPCMODELS_H
#define TESTS_DEVCTL_RPC_TIRPCMODELS_H

// A libtirpc client of the model programs (K93: 20000006 version 1, K71:
// 20000007 version 1) over rpcgen's stubs of the library's interface
// definition, on 127.0.0.1:port over TCP.

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

// Procedure 1 by the stub (no header at all).
int model_version(uint16_t port, uint32_t program, struct dev_answer* answer);
// Procedure 0.
int model_null(uint16_t port, uint32_t program);
int k93_interlock(uint16_t port, uint32_t hash, uint32_t loop, uint32_t command,
                  struct dev_answer* answer);
int k93_clear(uint16_t port, uint32_t hash, struct dev_answer* answer);
// The bytes read (at most cap) and their count.
int k93_read(uint16_t port, uint32_t hash, uint32_t length, uint8_t* out, uint32_t cap,
             uint32_t* got);
// Any procedure with the given 32-bit words as its arguments, the result
// read as RPCResult.
int model_raw(uint16_t port, uint32_t program, uint32_t proc, const uint32_t* words, uint32_t count,
              struct dev_answer* answer);

// A persistent client for the benchmark: `calls` interlock commands.
void* k93_bench_open(uint16_t port);
int k93_bench_calls(void* client, uint32_t hash, int calls);
// `calls` null procedures of the K93 program.
int k93_bench_nulls(void* client, int calls);
void k93_bench_close(void* client);

#ifdef __cplusplus
}
#endif

#endif
