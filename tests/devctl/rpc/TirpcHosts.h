#ifndef TESTS_DEVCTL_RPC_TIRPCHOSTS_H
#define TESTS_DEVCTL_RPC_TIRPCHOSTS_H

// Several libtirpc hosts of the host service (program 20000002 version 3)
// on 127.0.0.1, one TCP port each, served by one thread: the stand-ins a
// device posts its updates to. Each host keeps what it received in order.
// One set at a time per process (libtirpc's registry is global).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts n hosts (at most 8); their ports (host order) go to ports[]. 1 on success.
int hosts_start(int n, uint16_t* ports);
void hosts_stop(void);
// A mute host reads posts but never answers (the poster times out).
void hosts_set_mute(int host, int mute);
// With decodeOnly the host counts posts and keeps nothing (benchmarks).
void hosts_set_decode_only(int decodeOnly);
// What host `host` received: posts, device messages, items.
void hosts_counts(int host, uint32_t* posts, uint32_t* messages, uint32_t* items);
// Item `index` of everything host `host` received, in order: its message's
// hash, node (type, loop, address), the item's type and a word of it (the
// scalar, the byte length of opaque data, the first 4 text bytes of an
// event as a little-endian word, diagnostics word 5). 1 when it exists.
int hosts_item(int host, uint32_t index, uint32_t* hash, int32_t* nodeType, uint32_t* loop,
               uint32_t* address, int32_t* itemType, uint32_t* word);
// Forgets what every host received.
void hosts_clear(void);

// A libtirpc poster for the benchmarks: one post of `items` u32 items in
// messages of 7, as a device with 15 subscribed boards makes them.
void* hosts_bench_poster(uint16_t port, uint32_t items);
int hosts_bench_post(void* poster);
void hosts_bench_close(void* poster);

#ifdef __cplusplus
}
#endif

#endif
