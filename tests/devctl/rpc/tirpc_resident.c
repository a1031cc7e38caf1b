// A libtirpc client of the device-resident commands (see TirpcResident.h).
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string.h>

#include "KELInterface.h"
#include "TirpcResident.h"

static CLIENT* open_tcp(uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  CLIENT* c = clnttcp_create(&a, DEVICE_SERVICE, DEVICE_SERVICE_V4, &sock, 0, 0);
  if (c) {
    struct timeval wait = {30, 0};
    clnt_control(c, CLSET_TIMEOUT, (char*)&wait);
  }
  return c;
}

static int finish(CLIENT* c, enum clnt_stat stat, RPCResult* r, struct dev_answer* answer) {
  answer->stat = stat;
  answer->status = 0;
  answer->text[0] = 0;
  if (stat == RPC_SUCCESS) {
    answer->status = r->status;
    if (r->message) {
      strncpy(answer->text, r->message, sizeof answer->text - 1);
      answer->text[sizeof answer->text - 1] = 0;
    }
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)r);
  }
  clnt_destroy(c);
  return stat;
}

static RPCDeviceHeader header_for(uint32_t hash) {
  RPCDeviceHeader h;
  memset(&h, 0, sizeof h);
  h.deviceIDHash = hash;
  return h;
}

int dev_configure(uint16_t port, uint32_t hash, const char* xml, struct dev_answer* answer) {
  CLIENT* c = open_tcp(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, configurexml_4(header_for(hash), (char*)xml, &r, c), &r, answer);
}

int dev_upload_map(uint16_t port, uint32_t hash, const uint32_t* values, uint32_t count,
                   struct dev_answer* answer) {
  CLIENT* c = open_tcp(port);
  if (!c) return answer->stat = RPC_FAILED;
  RTMap map;
  map.RTMap_len = count;
  map.RTMap_val = (u_int*)values;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, uploadmap_4(header_for(hash), map, &r, c), &r, answer);
}

int dev_initiate_map(uint16_t port, uint32_t hash, int first, int second,
                     struct dev_answer* answer) {
  CLIENT* c = open_tcp(port);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return finish(c, initiatemap_4(header_for(hash), first, second, &r, c), &r, answer);
}

int dev_upload_firmware(uint16_t port, uint32_t proc, uint32_t hash, const uint8_t* image,
                        uint32_t length, struct dev_answer* answer) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int sock = RPC_ANYSOCK;
  answer->status = 0;
  answer->text[0] = 0;
  CLIENT* c = clnttcp_create(&a, DEVICE_SERVICE, DEVICE_SERVICE_V4, &sock, 0, 0);
  if (!c) return answer->stat = RPC_FAILED;
  struct timeval wait = {30, 0};
  clnt_control(c, CLSET_TIMEOUT, (char*)&wait);
  struct {
    RPCDeviceHeader header;
    FirmwareUpdate image;
  } args;
  memset(&args, 0, sizeof args);
  args.header.deviceIDHash = hash;
  args.image.FirmwareUpdate_len = length;
  args.image.FirmwareUpdate_val = (char*)image;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat;
  switch (proc) {
    case 261:
      stat = uploadfpgafirmware_4(args.header, args.image, &r, c);
      break;
    case 262:
      stat = uploadosfirmware_4(args.header, args.image, &r, c);
      break;
    case 263:
      stat = uploadrealtimeapplication_4(args.header, args.image, &r, c);
      break;
    default:
      stat = uploadsecondaryfpgafirmware_4(args.header, args.image, &r, c);
      break;
  }
  answer->stat = stat;
  if (stat == RPC_SUCCESS) {
    answer->status = r.status;
    if (r.message) {
      strncpy(answer->text, r.message, sizeof answer->text - 1);
      answer->text[sizeof answer->text - 1] = 0;
    }
    clnt_freeres(c, (xdrproc_t)xdr_RPCResult, (caddr_t)&r);
  }
  clnt_destroy(c);
  return stat;
}
