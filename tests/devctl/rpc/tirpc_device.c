// libtirpc peers of the device service (see TirpcDevice.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>

#include "tirpc_common.h"

// Makes single calls to the device service as a libtirpc client. Each one-shot function opens its
// own client with a ten-second wait, sends its arguments, copies the answer out and destroys the
// client, returning the clnt_stat. If no client can be opened it returns RPC_FAILED. The bench
// functions instead keep one TCP client across many loop messages: open, loop as often as wanted,
// then close.
static CLIENT* open_device(uint16_t port, int udp) {
  return tirpc_open(port, DEVICE_SERVICE, DEVICE_SERVICE_V4, udp, 10);
}

int dev_version(uint16_t port, int udp, struct dev_answer* answer) {
  CLIENT* c = open_device(port, udp);
  // Only stat is written on this path; status and text keep their old contents.
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  // The null message pointer tells the decoder to allocate the string, which tirpc_finish later
  // frees.
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, interfaceversion_4(&r, c), &r, answer);
}

// Suits procedures that take just a device header and answer an RPCResult; proc is not checked.
int dev_header_call(uint16_t port, uint32_t proc, uint32_t hash, struct dev_answer* answer) {
  CLIENT* c = open_device(port, 0);
  if (!c) return answer->stat = RPC_FAILED;
  RPCDeviceHeader h = tirpc_header(hash);
  RPCResult r;
  memset(&r, 0, sizeof r);
  // The client's own timeout, set in open_device, takes precedence over this one, so change both
  // together.
  struct timeval wait = {10, 0};
  enum clnt_stat stat = clnt_call(c, proc, (xdrproc_t)xdr_RPCDeviceHeader, (caddr_t)&h,
                                  (xdrproc_t)xdr_RPCResult, (caddr_t)&r, wait);
  return tirpc_finish(c, stat, &r, answer);
}

int dev_announce(uint16_t port, int udp, uint32_t hash, const char* xml,
                 struct dev_answer* answer) {
  CLIENT* c = open_device(port, udp);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, announce_4(tirpc_header(hash), (char*)xml, &r, c), &r, answer);
}

// The address and port word go in as given, while the netmask is put in network order here: on a
// little-endian host the field holds 0x00FFFFFF. Callers choose the byte order of the other two.
static IPConfiguration config_of(uint32_t address, uint32_t portWord) {
  IPConfiguration ip;
  memset(&ip, 0, sizeof ip);
  ip.mode = 1;
  ip.address = address;
  ip.netmask = htonl(0xFFFFFF00u);
  ip.port = portWord;
  strcpy(ip.name, "tirpc host");
  return ip;
}

int dev_add_host(uint16_t port, uint32_t hash, uint32_t address, uint32_t portWord,
                 struct dev_answer* answer) {
  CLIENT* c = open_device(port, 0);
  if (!c) return answer->stat = RPC_FAILED;
  DataUpdateSubscription subs[2] = {{121, -1}, {127, 50}};
  DeviceSubscription device;
  // Clears the identity fields not set below, so they go out as zeros.
  memset(&device, 0, sizeof device);
  device.id.type = 248;
  device.subscriptions.subscriptions_len = 2;
  device.subscriptions.subscriptions_val = subs;
  // The list points to device, which points to subs, all on this stack frame. That works because
  // the call returns only once it is finished; none of it may be passed to an XDR free routine.
  UpdateSubscriptionList list;
  list.UpdateSubscriptionList_len = 1;
  list.UpdateSubscriptionList_val = &device;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(
      c, addhosttoupdatelist_4(tirpc_header(hash), config_of(address, portWord), list, &r, c), &r,
      answer);
}

// Sends the same configuration as dev_add_host, but with a port word of 0.
int dev_remove_host(uint16_t port, uint32_t hash, uint32_t address, struct dev_answer* answer) {
  CLIENT* c = open_device(port, 0);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(
      c, removehostfromupdatelist_4(tirpc_header(hash), config_of(address, 0), &r, c), &r, answer);
}

int dev_set_memory_channel(uint16_t port, uint32_t hash, int channel, float value,
                           struct dev_answer* answer) {
  CLIENT* c = open_device(port, 0);
  if (!c) return answer->stat = RPC_FAILED;
  MemChannelArgs args;
  args.channel = channel;
  args.value = value;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, setmemorychannelvalue_4(tirpc_header(hash), args, &r, c), &r, answer);
}

// *outCount is what the device answered, which may differ from count and exceed cap: five pairs
// answered with cap 3 gives 5, with three pairs copied.
int dev_get_registers(uint16_t port, uint32_t hash, const uint32_t* regs, uint32_t count,
                      uint32_t* outRegs, uint32_t* outValues, uint32_t cap, uint32_t* outCount) {
  CLIENT* c = open_device(port, 0);
  if (!c) return RPC_FAILED;
  // Asks for at least one element, as calloc of zero may return NULL. The values go out as zeros;
  // only the register numbers matter in the request.
  RegisterValue* pairs = calloc(count ? count : 1, sizeof(RegisterValue));
  for (uint32_t i = 0; i < count; ++i) pairs[i].reg = regs[i];
  RegisterContents in;
  in.RegisterContents_len = count;
  in.RegisterContents_val = pairs;
  RegisterContents out;
  memset(&out, 0, sizeof out);
  enum clnt_stat stat = getregistercontents_4(tirpc_header(hash), in, &out, c);
  *outCount = 0;
  if (stat == RPC_SUCCESS) {
    *outCount = out.RegisterContents_len;
    for (uint32_t i = 0; i < out.RegisterContents_len && i < cap; ++i) {
      outRegs[i] = out.RegisterContents_val[i].reg;
      outValues[i] = out.RegisterContents_val[i].value;
    }
    clnt_freeres(c, (xdrproc_t)xdr_RegisterContents, (caddr_t)&out);
  }
  // Freed on success and failure alike, and only after the call has encoded it.
  free(pairs);
  clnt_destroy(c);
  return stat;
}

// *replyLength is the full reply length even when cap cuts the copy short, and 0 when the call
// fails. It stays untouched if no client could be opened.
int dev_loop_message(uint16_t port, uint32_t hash, const uint8_t* message, uint32_t length,
                     uint8_t* reply, uint32_t cap, uint32_t* replyLength) {
  CLIENT* c = open_device(port, 0);
  if (!c) return RPC_FAILED;
  KELLegacyLoopMessage in;
  in.KELLegacyLoopMessage_len = length;
  // The cast drops const only to fit the generated struct; encoding just reads the bytes.
  in.KELLegacyLoopMessage_val = (char*)message;
  KELLegacyLoopMessage out;
  memset(&out, 0, sizeof out);
  enum clnt_stat stat = loopmessage_4(tirpc_header(hash), in, &out, c);
  *replyLength = 0;
  if (stat == RPC_SUCCESS) {
    uint32_t n = out.KELLegacyLoopMessage_len < cap ? out.KELLegacyLoopMessage_len : cap;
    memcpy(reply, out.KELLegacyLoopMessage_val, n);
    *replyLength = out.KELLegacyLoopMessage_len;
    clnt_freeres(c, (xdrproc_t)xdr_KELLegacyLoopMessage, (caddr_t)&out);
  }
  clnt_destroy(c);
  return stat;
}

// The caller owns the returned client and must check it for NULL, since the other bench functions
// do not.
void* dev_bench_open(uint16_t port) { return open_device(port, 0); }

// The reply is decoded and freed on each round but its contents are dropped, so success says
// nothing about what came back.
int dev_bench_loop(void* client, uint32_t hash, const uint8_t* message, uint32_t length) {
  CLIENT* c = (CLIENT*)client;
  KELLegacyLoopMessage in;
  in.KELLegacyLoopMessage_len = length;
  in.KELLegacyLoopMessage_val = (char*)message;
  KELLegacyLoopMessage out;
  memset(&out, 0, sizeof out);
  enum clnt_stat stat = loopmessage_4(tirpc_header(hash), in, &out, c);
  if (stat == RPC_SUCCESS) clnt_freeres(c, (xdrproc_t)xdr_KELLegacyLoopMessage, (caddr_t)&out);
  return stat;
}

// Call once, after the last loop message; the handle is gone afterwards.
void dev_bench_close(void* client) { clnt_destroy((CLIENT*)client); }
