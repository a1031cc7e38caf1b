#ifndef DEVCTL_KELDEVICERECORDS_H
#define DEVCTL_KELDEVICERECORDS_H

// Records exchanged between hardware nodes, networked devices and their
// observers. Only the fields the library core reads are fixed here; the
// networked-device layer owns the payload records declared at the end.

#include <cstdint>

#include "KELTypes.h"

// Identity of a node: model type, then two words (loop number and address for
// loop hardware).
struct DeviceID {
  KELDeviceTypes type = KEL_DeviceUnknown;
  uint32_t loopNumber = 0;
  uint32_t address = 0;
};

// Status report of a device; the low byte of `status` is a node's status byte.
struct DeviceStatus {
  uint32_t status = 0;
  int32_t state = 0;
  uint32_t reserved0 = 0;
  int32_t reserved1 = 0;
  uint32_t errorLength = 0;  // length of errorText + 1, or 0
  const char* errorText = nullptr;
};

// One data item of a device update, tagged by its data type. Scalars sit in
// the value word; structure types point to their record; other types carry a
// byte length and a pointer to the bytes.
struct DeviceData {
  KEL_DataTypes type = KEL_DataNone;
  union {
    bool boolean;
    char character;
    uint16_t ushort;
    int16_t sshort;
    uint32_t ulong;
    int32_t slong;
    float real;
    void* pointer;    // structure types
    uint32_t length;  // opaque types
  } value{};
  void* bytes = nullptr;  // opaque types
};

enum DeviceEventType : int32_t {
  DeviceEventError = 0,
  DeviceEventInformation = 1,
};

struct DeviceEvent {
  DeviceEventType kind = DeviceEventError;
  char text[80] = {};
};

// An update posted by a networked device: its status and its data items.
struct DeviceMessage {
  DeviceStatus status;
  uint32_t dataCount = 0;
  DeviceData* data = nullptr;  // dataCount items
};

struct RTMap;
struct RTDatabase;
struct KEL_DeviceDiagnostics;

#endif
