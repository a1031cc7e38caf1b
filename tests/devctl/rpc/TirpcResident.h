#ifndef TESTS_DEVCTL_RPC_TIRPCRESIDENT_H
#define TESTS_DEVCTL_RPC_TIRPCRESIDENT_H

// A libtirpc client of the commands a device-resident server carries out:
// firmware uploads (240, 261 to 263), configuration (251) and the map
// (252, 254), over rpcgen's stubs.

#include <stdint.h>

#include "TirpcDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calls `proc` with {hash, 0, 0} and the image on 127.0.0.1:port over TCP.
int dev_upload_firmware(uint16_t port, uint32_t proc, uint32_t hash, const uint8_t* image,
                        uint32_t length, struct dev_answer* answer);

int dev_configure(uint16_t port, uint32_t hash, const char* xml, struct dev_answer* answer);
int dev_upload_map(uint16_t port, uint32_t hash, const uint32_t* values, uint32_t count,
                   struct dev_answer* answer);
int dev_initiate_map(uint16_t port, uint32_t hash, int first, int second,
                     struct dev_answer* answer);

#ifdef __cplusplus
}
#endif

#endif
