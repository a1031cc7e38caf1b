#ifndef DEVCTL_KELDEVICERECORDS_H
#define DEVCTL_KELDEVICERECORDS_H

// Records exchanged between hardware nodes, networked devices, their hosts
// and their observers, in wire order (the XDR routines live with the RPC
// layer, devctl/rpc). Counted items are a count and a pointer; memory behind
// the pointers of a decoded record belongs to the decoder and is released
// with xdr_free of the record's routine.

#include <cstdint>

#include "KELModelRecords.h"
#include "KELRecordTypes.h"
#include "KELTypes.h"

// Begins every argument record: the addressed device's ID hash, then, in a
// device's post, the post's number and the run of numbers it belongs to
// (both 0 in a command, and in a post that is not numbered). A device
// numbers its posts from 1, rising by one a post, in a run drawn afresh each
// time its program starts, so that a host tells a post sent again from one
// it has not taken, and a program started again from a late post.
struct RPCDeviceHeader {
  uint32_t deviceIDHash = 0;
  uint32_t postNumber = 0;
  uint32_t postRun = 0;
};

// Result of every command procedure: a KEL_Error code and its text. A
// model's command taken answers in `reserved` the number of the device's
// newest post whose records were read before the command was applied (0:
// none, or a device that does not say): a host that takes that post later
// knows it holds none of what the command wrote.
struct RPCResult {
  int32_t status = 0;
  char* message = nullptr;  // at most 65536 characters; null is sent as ""
  int32_t reserved = 0;
};

// Identity of a node: model type, then loop number and address (a device
// itself has its own; a board behind it its loop and board address).
struct DeviceID {
  KELDeviceTypes type = KEL_DeviceUnknown;
  uint32_t loopNumber = 0;
  uint32_t address = 0;
};

// Status report of a device; the low byte of `status` is a node's status byte,
// bits 16 to 23 belong to the model, bit 0x100 marks a firmware update.
struct DeviceStatus {
  uint32_t status = 0;
  int32_t state = 0;  // ControllerState
  uint32_t reserved0 = 0;
  int32_t reserved1 = 0;
  uint32_t errorLength = 0;  // length of errorText + 1, or 0
  char* errorText = nullptr;
};

enum ControllerState : int32_t {
  KEL_ControllerUnknown = 0,
  KEL_ControllerStopped = 1,
  KEL_ControllerStarted = 2,
  KEL_ControllerConfiguring = 3,  // configuration or discovery in progress
  KEL_ControllerConfigured = 4,
  KEL_ControllerMapLoaded = 5,
  KEL_ControllerMapArmed = 7,
  KEL_ControllerMapRunning = 8,
  KEL_ControllerDraining = 10,  // map ended, timeslice database still draining
};

// Update periods in milliseconds; -1: whenever the record changed.
enum UpdateRates : int32_t {
  KEL_RateOnChange = -1,
  KEL_Rate1ms = 1,
  KEL_Rate5ms = 5,
  KEL_Rate10ms = 10,
  KEL_Rate50ms = 50,
  KEL_Rate100ms = 100,
  KEL_Rate500ms = 500,
  KEL_Rate1000ms = 1000,
};

// A network setting of a device or host.
struct IPConfiguration {
  int32_t mode = 0;  // 0 static address, 1 DHCPv4
  uint32_t address = 0;
  uint32_t netmask = 0;
  // Low 16 bits: the host service's port as ServerPortTCP gives it (network
  // byte order read as a host-order number); high 16 bits: the time-out in
  // milliseconds, 0 standing for 50.
  uint32_t port = 0;
  uint32_t gateway = 0;
  uint32_t syslogServer = 0;
  char name[50] = {};
};

struct RegisterValue {
  uint32_t reg = 0;
  uint32_t value = 0;
};

struct RegisterContents {
  uint32_t count = 0;
  RegisterValue* entries = nullptr;
};

// The map uploaded by UploadMap.
struct RTMap {
  uint32_t count = 0;
  uint32_t* entries = nullptr;
};

// A firmware image with its block header, or bytes read from NVRAM.
struct FirmwareUpdate {
  uint32_t length = 0;
  uint8_t* data = nullptr;
};

// The buffer a ReadNVRAM caller (K93, Q51) hands in the result's data pointer.
struct KELNVRAMBuffer {
  uint32_t size;  // capacity in bytes on entry, bytes written on return
  unsigned char* data;
};

// One loop message, at most 1500 bytes.
struct KELLegacyLoopMessage {
  uint32_t length = 0;
  uint8_t* data = nullptr;
};

struct RTDatabase {
  KEL_RPC::timespec time = {};
  int32_t word = 0;
  uint32_t count = 0;   // number of 32-bit values
  uint32_t length = 0;  // bytes behind values
  uint8_t* values = nullptr;
};

struct KEL_DeviceDiagnostics {
  KEL_RPC::timespec time1 = {};
  KEL_RPC::timespec time2 = {};
  int32_t value1 = 0;
  int32_t value2 = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
};

enum DeviceEventType : int32_t {
  DeviceEventError = 0,
  DeviceEventInformation = 1,
};

struct DeviceEvent {
  DeviceEventType kind = DeviceEventError;
  char text[80] = {};  // always 80 characters on the wire
};

struct MemChannelArgs {
  int32_t channel = 0;
  float value = 0;
};

struct InterlockCommand {
  uint32_t loop = 0;
  uint32_t command = 0;
};

struct DataUpdateSubscription {
  KEL_DataTypes dataType = KEL_DataNone;
  UpdateRates rate = KEL_RateOnChange;
};

// The subscriptions of one node (a device or a board behind it).
struct DeviceSubscription {
  DeviceID id;
  uint32_t subscriptionCount = 0;
  DataUpdateSubscription* subscriptions = nullptr;
};

struct UpdateSubscriptionList {
  uint32_t count = 0;
  DeviceSubscription* devices = nullptr;
};

// One data item of a device update, tagged by its data type. Scalars sit in
// the value word; record types point to their record (null when absent);
// opaque types carry a byte length in the value word and the bytes; type 119
// is one register pair in place; type 120 keeps the pair count in the value
// word and the pairs (RegisterValue) in `bytes`.
struct DeviceData {
  KEL_DataTypes type = KEL_DataNone;
  union {
    KELBool32 boolean;
    char character;
    uint16_t ushort;
    int16_t sshort;
    uint32_t ulong;
    int32_t slong;
    float real;
    void* pointer;    // record types
    uint32_t length;  // opaque types, and the pair count of type 120
    RegisterValue registerValue;
  } value{};
  void* bytes = nullptr;  // opaque types; the pairs of type 120
};

// One node's update as a device posts it: the posting device's header, the
// node the items belong to, its status and the items.
struct DeviceMessage {
  RPCDeviceHeader header;
  DeviceID id;
  DeviceStatus status;
  uint32_t dataCount = 0;
  DeviceData* data = nullptr;  // dataCount items
};

struct HostUpdateMessage {
  uint32_t count = 0;
  DeviceMessage* messages = nullptr;
};

#endif
