// A libtirpc client of the device-resident commands (see TirpcResident.h).
#include <string.h>

#include "tirpc_common.h"
#include "TirpcResident.h"

// Sends the device-resident commands of service version 4: an XML configuration, a map upload, a
// map start and firmware images. Each function opens its own client, makes one call with a header
// built from hash and leaves the outcome to tirpc_finish. Without a client it stores RPC_FAILED in
// answer->stat and returns it.
int dev_configure(uint16_t port, uint32_t hash, const char* xml, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, DEVICE_SERVICE, DEVICE_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, configurexml_4(tirpc_header(hash), (char*)xml, &r, c), &r, answer);
}

int dev_upload_map(uint16_t port, uint32_t hash, const uint32_t* values, uint32_t count,
                   struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, DEVICE_SERVICE, DEVICE_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RTMap map;
  // The map borrows the caller's array, so values must stay valid until the call returns. The
  // length counts 32-bit values, not bytes: count 3 means 12 bytes of data.
  map.RTMap_len = count;
  map.RTMap_val = (u_int*)values;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, uploadmap_4(tirpc_header(hash), map, &r, c), &r, answer);
}

int dev_initiate_map(uint16_t port, uint32_t hash, int first, int second,
                     struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, DEVICE_SERVICE, DEVICE_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCResult r;
  memset(&r, 0, sizeof r);
  return tirpc_finish(c, initiatemap_4(tirpc_header(hash), first, second, &r, c), &r, answer);
}

int dev_upload_firmware(uint16_t port, uint32_t proc, uint32_t hash, const uint8_t* image,
                        uint32_t length, struct dev_answer* answer) {
  CLIENT* c = tirpc_open(port, DEVICE_SERVICE, DEVICE_SERVICE_V4, 0, TIRPC_WAIT_SECONDS);
  if (!c) return answer->stat = RPC_FAILED;
  RPCDeviceHeader header = tirpc_header(hash);
  FirmwareUpdate firmware;
  // Here the length is in bytes, and the image is likewise borrowed and not copied before the
  // call.
  firmware.FirmwareUpdate_len = length;
  firmware.FirmwareUpdate_val = (char*)image;
  RPCResult r;
  memset(&r, 0, sizeof r);
  enum clnt_stat stat;
  // All four uploads take the same arguments and differ only in the stub called. Any number other
  // than 261, 262 and 263 goes to the secondary FPGA.
  switch (proc) {
    case 261:
      stat = uploadfpgafirmware_4(header, firmware, &r, c);
      break;
    case 262:
      stat = uploadosfirmware_4(header, firmware, &r, c);
      break;
    case 263:
      stat = uploadrealtimeapplication_4(header, firmware, &r, c);
      break;
    default:
      stat = uploadsecondaryfpgafirmware_4(header, firmware, &r, c);
      break;
  }
  return tirpc_finish(c, stat, &r, answer);
}
