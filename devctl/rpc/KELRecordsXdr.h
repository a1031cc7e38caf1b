#ifndef DEVCTL_RPC_KELRECORDSXDR_H
#define DEVCTL_RPC_KELRECORDSXDR_H

// XDR routines of the framework records (KELDeviceRecords.h) and of the
// argument records of the host service; the model records' routines are in
// KELModelRecordsXdr.h.

#include "KELDeviceRecords.h"
#include "KELModelRecordsXdr.h"
#include "KELXdr.h"

namespace KEL_RPC {

constexpr uint32_t kMaxRPCMessage = 65536;
constexpr uint32_t kMaxLoopMessage = 1500;

bool_t xdr_RPCDeviceHeader(XDR* xdrs, RPCDeviceHeader* objp);
bool_t xdr_RPCResult(XDR* xdrs, RPCResult* objp);
bool_t xdr_DeviceID(XDR* xdrs, DeviceID* objp);
bool_t xdr_DeviceStatus(XDR* xdrs, DeviceStatus* objp);
bool_t xdr_IPConfiguration(XDR* xdrs, IPConfiguration* objp);
bool_t xdr_RegisterValue(XDR* xdrs, RegisterValue* objp);
bool_t xdr_RegisterContents(XDR* xdrs, RegisterContents* objp);
bool_t xdr_RTMap(XDR* xdrs, RTMap* objp);
bool_t xdr_FirmwareUpdate(XDR* xdrs, FirmwareUpdate* objp);
bool_t xdr_KELLegacyLoopMessage(XDR* xdrs, KELLegacyLoopMessage* objp);
bool_t xdr_RTDatabase(XDR* xdrs, RTDatabase* objp);
bool_t xdr_KEL_DeviceDiagnostics(XDR* xdrs, KEL_DeviceDiagnostics* objp);
bool_t xdr_DeviceEvent(XDR* xdrs, DeviceEvent* objp);
bool_t xdr_MemChannelArgs(XDR* xdrs, MemChannelArgs* objp);
bool_t xdr_InterlockCommand(XDR* xdrs, InterlockCommand* objp);
bool_t xdr_DataUpdateSubscription(XDR* xdrs, DataUpdateSubscription* objp);
bool_t xdr_DeviceSubscription(XDR* xdrs, DeviceSubscription* objp);
bool_t xdr_UpdateSubscriptionList(XDR* xdrs, UpdateSubscriptionList* objp);
bool_t xdr_DeviceData(XDR* xdrs, DeviceData* objp);
bool_t xdr_DeviceMessage(XDR* xdrs, DeviceMessage* objp);
bool_t xdr_HostUpdateMessage(XDR* xdrs, HostUpdateMessage* objp);
// An argument that is a string of its own (the XML of Announce, ConfigureXML).
bool_t xdr_wrapstring(XDR* xdrs, char** sp);

// How a DeviceData item of a data type travels.
enum class DeviceDataArm {
  Void,
  Bool,
  Char,
  UShort,
  Short,
  ULong,
  Long,
  Float,
  Opaque,            // the item's in-memory image
  Record,            // optional record: `routine` over `size` bytes
  RegisterValue,     // one pair in place
  RegisterContents,  // counted pairs
};
struct DeviceDataArmInfo {
  DeviceDataArm arm;
  xdrproc_t routine;
  uint32_t size;
};
DeviceDataArmInfo deviceDataArm(KEL_DataTypes type);

// Procedure 2 of the host service: the poster's header and its message.
struct HostUpdateArgs {
  RPCDeviceHeader header;
  HostUpdateMessage message;
};
bool_t xdr_HostUpdateArgs(XDR* xdrs, HostUpdateArgs* objp);

}  // namespace KEL_RPC

#endif
