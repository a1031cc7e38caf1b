#ifndef DEVCTL_KELTYPES_H
#define DEVCTL_KELTYPES_H

// Value sets shared by every device class of the library and by the server.

#include <cstdint>

// Result code of every command and update. Travels as a signed 16-bit value
// inside loop replies. Only `None` is fixed by name; the other names are ours.
enum KEL_Error : int32_t {
  None = 0,
  KEL_BadChecksum = 1,       // checksum failed; out-message shorter than its header
  KEL_BadTag = 2,            // reply tag differs from the command's tag
  KEL_Timeout = 4,           // cancelled, node stopped, no answer, no data
  KEL_FileError = 5,         // file or XML unreadable, element or attribute missing
  KEL_VersionMismatch = 6,   // firmware version not listed as compatible
  KEL_IdentityMismatch = 7,  // device type, IP address or firmware block mismatch
  KEL_Pending = 12,          // queued, reply not yet arrived
  KEL_OutOfLimits = 13,
  KEL_VerifyFailed = 14,
  KEL_NotHandled = 16,
  KEL_NoDevice = 17,  // no such device, or no RPC client
  KEL_RPCCallFailed = 18,  // the RPC call itself failed (no answer, refused, broken)
  KEL_NotSupported = 19,
  KEL_MoreQueued = 20,
  KEL_ConfigurationError = 21,
  KEL_UndefinedHeader = -113,
  KEL_CommunicationFailure = -200,
  KEL_NotPermitted = -203,
  KEL_CalibrationOutOfRange = -222,
  KEL_IllegalParameter = -224,
  KEL_CorruptMessage = -230,
  KEL_AllocationFailed = -291,
  KEL_Busy = -311,
  KEL_DataNotCollected = -401,
  KEL_MessageLengthError = -904,
  KEL_BlockCRCError = -906,
  KEL_FlashFault = -908,
  KEL_InvalidLoop = -910,
  KEL_DevicePending = -912,  // a device reply carried 12 in its error field
  KEL_NotYetSupported = -913,
  KEL_InvalidConfiguration = -914,
};

// Payload tag of a KEL_Return. Models add their own structure codes; these are
// the ones the core itself reads.
enum KEL_DataTypes : uint32_t {
  KEL_DataNone = 0,
  KEL_DataBool = 1,
  KEL_DataChar = 2,
  KEL_DataUShort = 3,
  KEL_DataShort = 4,
  KEL_DataULong = 5,
  KEL_DataLong = 6,
  KEL_DataFloat = 9,
  KEL_DataShort2 = 10,
  KEL_DataString = 45,  // NUL-terminated text in the data pointer
  KEL_DataDeviceEvent = 121,
  KEL_DataRTMap = 124,
  KEL_DataRTDatabase = 125,
  KEL_DataTimesliceRTDatabase = 126,
  KEL_DataDeviceDiagnostics = 127,
};

// Out-queue of a command; 0 is served first, anything above 2 is queued as 1.
enum KELMessagePriority : uint8_t {
  KEL_PriorityHigh = 0,
  KEL_PriorityNormal = 1,
  KEL_PriorityLow = 2,
};

enum KELMessageType : uint8_t {
  KEL_MessageUnknown = 0,
  KEL_MessageControllerSystem = 1,  // loop 0, command >= 239
  KEL_MessageControllerDevice = 2,  // loop 0, command < 239
  KEL_MessageBoardSystem = 3,       // loop > 0, command >= 177
  KEL_MessageBoardDevice = 4,       // loop > 0, command < 177
  KEL_MessageUnsolicited = 5,
};

enum KELMessageTransport : uint8_t {
  KEL_Transport9Bit = 1,
};

enum KELDeviceTypes : int32_t {
  KEL_DeviceUnknown = 0,
  KEL_Q13 = 1,
  KEL_Y8 = 2,
  KEL_N7 = 3,
  KEL_Z3 = 4,
  KEL_Q77 = 5,
  KEL_R14 = 6,
  KEL_W41 = 7,
  KEL_Y2 = 8,
  KEL_Q24 = 9,
  KEL_W5 = 10,
  KEL_P66 = 11,
  KEL_R88 = 12,
  KEL_L3 = 13,
  KEL_Q19 = 14,
  KEL_QD9 = 15,
  KEL_L6 = 16,
  KEL_SerialLoop = 192,
  KEL_K22 = 241,
  KEL_K22_V8U8 = 242,
  KEL_K22_N7 = 243,
  KEL_K22_GC = 244,
  KEL_RPCHost = 245,
  KEL_R88X = 246,
  KEL_Q51 = 247,
  KEL_K93 = 248,
  KEL_J84 = 249,
  KEL_K6 = 250,
  KEL_K71 = 251,
  KEL_R36 = 252,
  KEL_Q85 = 253,
};

#endif
