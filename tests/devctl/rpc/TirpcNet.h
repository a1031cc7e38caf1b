#ifndef TESTS_DEVCTL_RPC_TIRPCNET_H
#define TESTS_DEVCTL_RPC_TIRPCNET_H

// libtirpc peers on loopback: a server of the host program and clients that
// call a service (see TirpcPeer.h for why these live in C files).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A libtirpc TCP server of program `prog` version `vers` on 127.0.0.1:0,
// served on a thread of its own until peer_server_stop. Procedures: 0 null;
// 1 answers RPCResult {7, "peer"}; 2 takes a post (rpcgen's routine) and
// answers RPCResult {peer_server_status, ""}; 9 never answers; 10 closes the
// connection; any other is unavailable. Returns the port (host order) or 0.
uint16_t peer_server_start(uint32_t prog, uint32_t vers);
void peer_server_stop(void);
// Answer of procedure 2.
void peer_server_set_status(int status);
// Counts of what procedure 2 received: posts, messages, items; and the hash,
// type and first item value of the last message.
void peer_server_received(uint32_t* posts, uint32_t* messages, uint32_t* items, uint32_t* hash,
                          int32_t* type, uint32_t* firstValue);

// One message of a post made by peer_post: its header hash, DeviceID and one
// item of type 5 (u_int) with `value`.
struct peer_message {
  uint32_t hash;
  int32_t type;
  int32_t loop;
  int32_t address;
  uint32_t value;
};

// Posts to program prog version 3 (a host service) on 127.0.0.1:port with a libtirpc TCP client
// whose record buffer is `sendSize` (small sizes give small fragments), AUTH_SYS credentials when
// authSys is set. Returns the clnt_stat; *status gets the host's answer.
int peer_post(uint16_t port, uint32_t prog, const struct peer_message* messages, uint32_t count,
              int authSys, unsigned sendSize, int* status);
// The same as one post of a device: each message carries the post's number
// and run.
int peer_post_numbered(uint16_t port, uint32_t prog, const struct peer_message* messages,
                       uint32_t count, uint32_t number, uint32_t run, int authSys,
                       unsigned sendSize, int* status);
// Calls procedure `proc` (no arguments, RPCResult or no result for 0) of
// prog/vers on 127.0.0.1:port over TCP or UDP; returns the clnt_stat and
// the version bounds of a mismatch.
int peer_call(uint16_t port, int udp, uint32_t prog, uint32_t vers, uint32_t proc, int authSys,
              uint32_t* low, uint32_t* high);
// Opens a TCP client for the benchmark and makes NULL calls on it.
void* peer_bench_open(uint16_t port, uint32_t prog, uint32_t vers);
int peer_bench_null(void* client);
void peer_bench_close(void* client);

#ifdef __cplusplus
}
#endif

#endif
