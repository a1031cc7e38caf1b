#ifndef DEVCTL_RPC_KELDEVICESERVICE_H
#define DEVCTL_RPC_KELDEVICESERVICE_H

// The device service (program 20000001 version 4) as a device serves it:
// one service per process, shared by every device object on the device,
// dispatching each call to the device its header's hash names. The
// dispatcher decodes, answers and frees; what a procedure does to a device
// goes through DeviceServiceBackend, which the device objects provide.
//
// Every procedure runs on the service's reactor thread, one at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "KELDeviceRecords.h"
#include "KEL_Return.h"
#include "rpc/KELRpcService.h"

class KELHardware;
class KELHost;
class XMLNode;

namespace KEL_RPC {

constexpr unsigned long kDeviceServiceProgram = 20000001;
constexpr unsigned long kDeviceServiceVersion = 4;

enum DeviceServiceProcedure : uint32_t {
  kDeviceSetMemoryChannelValue = 239,
  kDeviceUploadSecondaryFPGAFirmware = 240,
  kDeviceAnnounce = 241,
  kDeviceSetRegisterContents = 242,
  kDeviceGetRegisterContents = 243,
  kDeviceSetIPConfiguration = 244,
  kDeviceAbortMap = 245,
  kDeviceInitiate = 249,
  kDeviceAbort = 250,
  kDeviceConfigureXML = 251,
  kDeviceUploadMap = 252,
  kDeviceArmMap = 253,
  kDeviceInitiateMap = 254,
  kDeviceClearError = 255,
  kDeviceLegacyLoopMessage = 256,
  kDeviceDiscover = 257,
  kDeviceVersion = 258,
  kDeviceAddHostToUpdateList = 259,
  kDeviceRemoveHostFromUpdateList = 260,
  kDeviceUploadFPGAFirmware = 261,
  kDeviceUploadOSFirmware = 262,
  kDeviceUploadRealtimeApplication = 263,
};

// The interface version procedure 258 answers.
constexpr const char* kDeviceServiceInterfaceVersion = "0.0.4.7";
// Reply text buffers of Announce and Discover.
constexpr uint32_t kDeviceReplyTextSize = 65536;

// The decoded argument of any procedure: the header, then the fields that
// procedure carries (the others stay zero).
struct DeviceServiceArgs {
  RPCDeviceHeader header;
  MemChannelArgs memChannel;             // 239
  FirmwareUpdate firmware;               // 240, 261 to 263
  char* text = nullptr;                  // 241, 251
  RegisterContents registers;            // 242, 243
  IPConfiguration ipConfiguration;       // 244, 259, 260
  UpdateSubscriptionList subscriptions;  // 259
  RTMap map;                             // 252
  int32_t first = 0, second = 0;         // 254
  KELLegacyLoopMessage loopMessage;      // 256
};

// The routine that decodes (and frees) a procedure's argument; null for a
// procedure the service does not serve (246 to 248 included), and for 0 and
// 258, which take none.
xdrproc_t deviceServiceArgumentRoutine(uint32_t procedure);
// The routine that encodes a procedure's result.
xdrproc_t deviceServiceResultRoutine(uint32_t procedure);

}  // namespace KEL_RPC

// What the device service asks of the device objects of this process.
class DeviceServiceBackend {
 public:
  virtual ~DeviceServiceBackend();

  // The device operation of a server-call procedure (239, 240, 242, 244,
  // 245, 249 to 255, 259 to 263) through the device's synchronous form.
  // False, leaving *result alone, when no device has the hash.
  virtual bool Call(uint32_t procedure, const KEL_RPC::DeviceServiceArgs& args, KEL_Return* result,
                    bool* returned) = 0;
  // Announce on every device in the system's order; false when there is
  // none. *allTrue: every device's Announce returned true.
  virtual bool AnnounceAll(const XMLNode& node, KEL_Return* result, bool* allTrue) = 0;
  // Discover on one device; false when no device has the hash.
  virtual bool Discover(uint32_t hash, KEL_Return* result, bool* returned) = 0;
  // The registers' values by the device's blocking GetRegisterContents;
  // false when no device has the hash.
  virtual bool GetRegisterContents(uint32_t hash, const RegisterContents& request,
                                   std::vector<RegisterValue>* values) = 0;

  // Where a relayed loop message goes.
  struct Relay {
    KELHardware* device = nullptr;       // null: no device has the hash
    KELHardware* destination = nullptr;  // the addressed node behind it
    KELHost* host = nullptr;             // the caller's host node, or null
    std::chrono::milliseconds wait{5000};
  };
  virtual Relay FindRelay(uint32_t hash, uint32_t caller, unsigned char loop,
                          unsigned char address) = 0;
};

// The backend the dispatcher uses (the device objects' own, installed at
// load time); null answers every device procedure as if no device had the
// hash. Returns the one it replaces.
DeviceServiceBackend* SetDeviceServiceBackend(DeviceServiceBackend* backend);
DeviceServiceBackend* GetDeviceServiceBackend();

// When set, every loop message a host sends for a board behind a device is
// one stamped line on standard output as it arrives, "loop message for
// NAME: LENGTH bytes: HEX" (NAME the addressed node), so that what reached
// the device can be read from its own log.
void SetLoopMessageLog(bool on);

void device_service_program_4(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

typedef KEL_RPC::Service_T<KEL_RPC::kDeviceServiceProgram, KEL_RPC::kDeviceServiceVersion,
                           device_service_program_4>
    DeviceService;
// The process's device service, made when none is alive.
std::shared_ptr<DeviceService> deviceService();

// The result of procedure 256 for a call from `caller` (IPv4, network
// order): the raw reply or an error in-message, at most 1500 bytes. Shared
// by the dispatcher and its fuzz target.
void device_legacyloopmessage_4(const KEL_RPC::DeviceServiceArgs& args, uint32_t caller,
                                std::vector<uint8_t>* reply);

#endif
