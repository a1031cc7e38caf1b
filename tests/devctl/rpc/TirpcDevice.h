#ifndef TESTS_DEVCTL_RPC_TIRPCDEVICE_H
#define TESTS_DEVCTL_RPC_TIRPCDEVICE_H

// libtirpc peers of the device service (program 20000001 version 4), over
// rpcgen's stubs of the library's interface definition: a client that calls
// a device service, and a stand-in device that answers a device proxy.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One answer of the device service as the client saw it.
struct dev_answer {
  int stat;        // clnt_stat
  int status;      // RPCResult status
  char text[512];  // RPCResult text, cut to fit
};

// Calls on 127.0.0.1:port (TCP, or UDP when udp is set). Each returns the
// clnt_stat and fills *answer.
int dev_version(uint16_t port, int udp, struct dev_answer* answer);
// A procedure with the header alone; the result read as RPCResult.
int dev_header_call(uint16_t port, uint32_t proc, uint32_t hash, struct dev_answer* answer);
int dev_announce(uint16_t port, int udp, uint32_t hash, const char* xml, struct dev_answer* answer);
int dev_add_host(uint16_t port, uint32_t hash, uint32_t address, uint32_t portWord,
                 struct dev_answer* answer);
int dev_remove_host(uint16_t port, uint32_t hash, uint32_t address, struct dev_answer* answer);
int dev_set_memory_channel(uint16_t port, uint32_t hash, int channel, float value,
                           struct dev_answer* answer);
// 243: *count registers in, the reply's pairs out (at most cap).
int dev_get_registers(uint16_t port, uint32_t hash, const uint32_t* regs, uint32_t count,
                      uint32_t* outRegs, uint32_t* outValues, uint32_t cap, uint32_t* outCount);
// 256: the raw loop message in, the raw reply out.
int dev_loop_message(uint16_t port, uint32_t hash, const uint8_t* message, uint32_t length,
                     uint8_t* reply, uint32_t cap, uint32_t* replyLength);

// A persistent TCP client for the benchmarks: 256 round trips.
void* dev_bench_open(uint16_t port);
int dev_bench_loop(void* client, uint32_t hash, const uint8_t* message, uint32_t length);
void dev_bench_close(void* client);

// A stand-in device: a libtirpc TCP server of the device service on
// 127.0.0.1, registered with the portmapper of the calling thread's network
// namespace, served on a thread of its own. Every procedure answering
// RPCResult answers {status, text}; 241 and 257 answer the description as
// their text when the status is 0; 243 answers `shortfall` pairs fewer than
// asked, each value the register times 3; 256 answers the command with
// status "connected", its tag and the payload {command + 1}. A mute device
// reads calls and never answers. Returns the port (host order) or 0.
uint16_t devsrv_start(void);
void devsrv_stop(void);
void devsrv_set_answer(int status, const char* text);
void devsrv_set_description(const char* xml);
void devsrv_set_shortfall(uint32_t shortfall);
void devsrv_set_mute(int mute);
// The last call: procedure, header hash and, for 241, 251 and 244, the text
// or the configuration's name (cut to cap).
void devsrv_last(uint32_t* proc, uint32_t* hash, char* text, uint32_t cap);
uint32_t devsrv_calls(void);

#ifdef __cplusplus
}
#endif

#endif
