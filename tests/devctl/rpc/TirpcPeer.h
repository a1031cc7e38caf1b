#ifndef TESTS_DEVCTL_RPC_TIRPCPEER_H
#define TESTS_DEVCTL_RPC_TIRPCPEER_H

// The libtirpc side of the tests, in C files of their own: rpcgen's records
// and libtirpc's headers never meet the library's in one translation unit.
// Everything crosses as bytes and numbers.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// rpcgen's in-memory size of a record; 0 when unknown.
uint32_t peer_record_size(const char* name);
// Fills a fixed record from the seed, passes it once through rpcgen's
// encoder and decoder (so booleans are 0 or 1) and hands out its encoding
// and the memory image of the decoded record. 1 on success.
int peer_canonical(const char* name, unsigned seed, uint8_t* wire, uint32_t wireCap,
                   uint32_t* wireLen, uint8_t* image, uint32_t imageCap);
// Decodes the bytes with rpcgen's routine and encodes the result again.
// 1 on success, 0 when decoding failed, -1 when encoding failed; *consumed
// says how many input bytes decoding took.
int peer_reencode(const char* name, const uint8_t* in, uint32_t inLen, uint8_t* out,
                  uint32_t outCap, uint32_t* outLen, uint32_t* consumed);
// Decodes a fixed record with rpcgen's routine: its memory image and its
// encoding again. 1 on success.
int peer_decode_image(const char* name, const uint8_t* in, uint32_t inLen, uint8_t* image,
                      uint32_t imageCap, uint8_t* out, uint32_t outCap, uint32_t* outLen);
// Encodes an RPCResult with a message of that many 'x'; 1 on success.
int peer_encode_result(uint32_t messageLength, uint8_t* out, uint32_t cap, uint32_t* outLen);
// Encodes a loop message of that many bytes; 1 on success.
int peer_encode_loop_message(uint32_t length, uint8_t* out, uint32_t cap, uint32_t* outLen);

#ifdef __cplusplus
}
#endif

#endif
