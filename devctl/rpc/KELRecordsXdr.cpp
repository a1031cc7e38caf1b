/*
 * Translates the device records to and from XDR. Each routine serves encoding, decoding and
 * freeing alike, with xdrs->x_op choosing, so the order of its calls is the wire layout and also
 * the way nested memory is released. Larger messages are built from smaller routines, down from
 * HostUpdateMessage through DeviceMessage to DeviceData, whose type number picks the layout of its
 * value through deviceDataArm. Decoding allocates, and the owner releases the record by running
 * the same routine with XDR_FREE.
 */
#include "KELRecordsXdr.h"

namespace KEL_RPC {

namespace {

// Pairs a record's routine with its size, so that xdr_DeviceData can allocate and decode a record
// without knowing its type.
template <typename T, bool_t (*F)(XDR*, T*)>
DeviceDataArmInfo record() {
  return {DeviceDataArm::Record, &xdr_untyped<T, F>, static_cast<uint32_t>(sizeof(T))};
}

bool_t xdr_u_int32(XDR* xdrs, uint32_t* p) { return xdr_u_int(xdrs, p); }

}  // namespace

// Three units, 12 bytes on the wire.
bool_t xdr_RPCDeviceHeader(XDR* xdrs, RPCDeviceHeader* objp) {
  return xdr_u_int(xdrs, &objp->deviceIDHash) && xdr_u_int(xdrs, &objp->postNumber) &&
         xdr_u_int(xdrs, &objp->postRun);
}

bool_t xdr_RPCResult(XDR* xdrs, RPCResult* objp) {
  if (!xdr_int(xdrs, &objp->status)) return false;
  // A null message, such as ModelResultText gives when out of memory, is sent as an empty string.
  // The substitute lives in a local pointer so the record stays unchanged and later freeing never
  // meets a stack address.
  if (xdrs->x_op == XDR_ENCODE && !objp->message) {
    char empty[1] = {0};
    char* text = empty;
    if (!xdr_string(xdrs, &text, kMaxRPCMessage)) return false;
  } else if (!xdr_string(xdrs, &objp->message, kMaxRPCMessage)) {
    return false;
  }
  return xdr_int(xdrs, &objp->reserved);
}

// The cast hands the enum's storage to xdr_enum directly, so the enum must stay as wide as enum_t.
bool_t xdr_DeviceID(XDR* xdrs, DeviceID* objp) {
  return xdr_enum(xdrs, reinterpret_cast<enum_t*>(&objp->type)) &&
         xdr_u_int(xdrs, &objp->loopNumber) && xdr_u_int(xdrs, &objp->address);
}

// The error text is sent as a count followed by one whole XDR unit per character, not as an XDR
// string: a text of 3 takes 4 + 12 bytes. Replacing this with xdr_string would change the wire
// format.
bool_t xdr_DeviceStatus(XDR* xdrs, DeviceStatus* objp) {
  if (!xdr_u_int(xdrs, &objp->status) || !xdr_int(xdrs, &objp->state) ||
      !xdr_u_int(xdrs, &objp->reserved0) || !xdr_int(xdrs, &objp->reserved1))
    return false;
  switch (xdrs->x_op) {
    case XDR_FREE:
      std::free(objp->errorText);
      objp->errorText = nullptr;
      return true;
    case XDR_ENCODE: {
      uint32_t n = objp->errorLength;
      // A length without a text cannot be sent; failing here keeps xdr_run from reading through
      // null.
      if (n && !objp->errorText) return false;
      if (!xdr_u_int(xdrs, &n)) return false;
      return xdr_run(xdrs, objp->errorText, n, xdr_char);
    }
    case XDR_DECODE: {
      uint32_t n = 0;
      // The count comes from the wire, so it is held against the bytes left before anything is
      // allocated: with 40 bytes left, at most 10 characters can follow. Dividing the remainder,
      // instead of multiplying n, avoids overflow.
      if (!xdr_u_int(xdrs, &n) || n > xdr_remaining(xdrs) / BYTES_PER_XDR_UNIT) return false;
      objp->errorLength = n;
      if (n == 0) {
        objp->errorText = nullptr;
        return true;
      }
      // One more than the wire carries: the text is terminated whatever the
      // device sent.
      objp->errorText = static_cast<char*>(std::calloc(size_t(n) + 1, 1));
      if (!objp->errorText) return false;
      // If this fails, the buffer stays in errorText, where a following XDR_FREE finds it.
      return xdr_run(xdrs, objp->errorText, n, xdr_char);
    }
  }
  return false;
}

// The name is a fixed run of 50 characters with no count ahead of it, each in its own unit, so the
// record takes 24 + 200 bytes however short the name is.
bool_t xdr_IPConfiguration(XDR* xdrs, IPConfiguration* objp) {
  return xdr_int(xdrs, &objp->mode) && xdr_u_int(xdrs, &objp->address) &&
         xdr_u_int(xdrs, &objp->netmask) && xdr_u_int(xdrs, &objp->port) &&
         xdr_u_int(xdrs, &objp->gateway) && xdr_u_int(xdrs, &objp->syslogServer) &&
         xdr_run(xdrs, objp->name, 50, xdr_char);
}

bool_t xdr_RegisterValue(XDR* xdrs, RegisterValue* objp) {
  return xdr_u_int(xdrs, &objp->reg) && xdr_u_int(xdrs, &objp->value);
}

bool_t xdr_RegisterContents(XDR* xdrs, RegisterContents* objp) {
  return xdr_array(xdrs, &objp->entries, &objp->count, kUnbounded, xdr_RegisterValue);
}

bool_t xdr_RTMap(XDR* xdrs, RTMap* objp) {
  return xdr_array(xdrs, &objp->entries, &objp->count, kUnbounded, xdr_u_int32);
}

bool_t xdr_FirmwareUpdate(XDR* xdrs, FirmwareUpdate* objp) {
  return xdr_bytes(xdrs, &objp->data, &objp->length, kUnbounded);
}

// Unlike the firmware bytes, this message has an upper limit, and a longer one makes the routine
// fail in either direction.
bool_t xdr_KELLegacyLoopMessage(XDR* xdrs, KELLegacyLoopMessage* objp) {
  return xdr_bytes(xdrs, &objp->data, &objp->length, kMaxLoopMessage);
}

// Only length governs how many bytes of values travel; count is carried as a separate number.
bool_t xdr_RTDatabase(XDR* xdrs, RTDatabase* objp) {
  return xdr_timespec(xdrs, &objp->time) && xdr_int(xdrs, &objp->word) &&
         xdr_u_int(xdrs, &objp->count) && xdr_bytes(xdrs, &objp->values, &objp->length, kUnbounded);
}

bool_t xdr_KEL_DeviceDiagnostics(XDR* xdrs, KEL_DeviceDiagnostics* objp) {
  return xdr_timespec(xdrs, &objp->time1) && xdr_timespec(xdrs, &objp->time2) &&
         xdr_int(xdrs, &objp->value1) && xdr_int(xdrs, &objp->value2) &&
         xdr_u_int(xdrs, &objp->word1) && xdr_u_int(xdrs, &objp->word2);
}

// Fixed size: one unit for the kind and 80 for the text, 324 bytes in all.
bool_t xdr_DeviceEvent(XDR* xdrs, DeviceEvent* objp) {
  return xdr_enum(xdrs, reinterpret_cast<enum_t*>(&objp->kind)) &&
         xdr_run(xdrs, objp->text, 80, xdr_char);
}

bool_t xdr_MemChannelArgs(XDR* xdrs, MemChannelArgs* objp) {
  return xdr_int(xdrs, &objp->channel) && xdr_float(xdrs, &objp->value);
}

bool_t xdr_InterlockCommand(XDR* xdrs, InterlockCommand* objp) {
  return xdr_u_int(xdrs, &objp->loop) && xdr_u_int(xdrs, &objp->command);
}

bool_t xdr_DataUpdateSubscription(XDR* xdrs, DataUpdateSubscription* objp) {
  return xdr_enum(xdrs, reinterpret_cast<enum_t*>(&objp->dataType)) &&
         xdr_enum(xdrs, reinterpret_cast<enum_t*>(&objp->rate));
}

// The inner array belongs to each device entry, so freeing an UpdateSubscriptionList also releases
// every device's subscriptions through this routine.
bool_t xdr_DeviceSubscription(XDR* xdrs, DeviceSubscription* objp) {
  return xdr_DeviceID(xdrs, &objp->id) &&
         xdr_array(xdrs, &objp->subscriptions, &objp->subscriptionCount, kUnbounded,
                   xdr_DataUpdateSubscription);
}

bool_t xdr_UpdateSubscriptionList(XDR* xdrs, UpdateSubscriptionList* objp) {
  return xdr_array(xdrs, &objp->devices, &objp->count, kUnbounded, xdr_DeviceSubscription);
}

// Decides from the type number alone how a value is laid out, for sender and receiver alike. Both
// ends must therefore hold the same mapping: moving a type to another arm makes existing peers
// misread that value and whatever follows it.
DeviceDataArmInfo deviceDataArm(KEL_DataTypes type) {
  const uint32_t t = type;
  // clang-format off
  switch (t) {
    // These types have no value on the wire; the type number is the whole item.
    case 0: case 7: case 8: case 11: case 12: case 13:
    case 42: case 43: case 44: case 45: case 46: case 47: case 48: case 49:
    case 92: case 101: case 102: case 103: case 104:
      return {DeviceDataArm::Void, nullptr, 0};
    case 1: return {DeviceDataArm::Bool, nullptr, 0};
    case 2: return {DeviceDataArm::Char, nullptr, 0};
    case 3: return {DeviceDataArm::UShort, nullptr, 0};
    case 4: case 10: return {DeviceDataArm::Short, nullptr, 0};
    case 5: return {DeviceDataArm::ULong, nullptr, 0};
    case 6: return {DeviceDataArm::Long, nullptr, 0};
    case 9: return {DeviceDataArm::Float, nullptr, 0};
    case 112: return record<IPConfiguration, xdr_IPConfiguration>();
    case 113: return record<K93HardwareConfiguration, xdr_K93HardwareConfiguration>();
    case 114: return record<K93AuxiliaryReadbacks, xdr_K93AuxiliaryReadbacks>();
    case 115: return record<K71HardwareConfiguration, xdr_K71HardwareConfiguration>();
    case 117: return record<R88XOutput, xdr_R88XOutput>();
    case 118: return record<R88XCompensation, xdr_R88XCompensation>();
    // A register pair is stored inside the value union and sent without a presence flag, unlike
    // the records, which hang on a pointer.
    case 119: return {DeviceDataArm::RegisterValue, nullptr, 0};
    case 120: return {DeviceDataArm::RegisterContents, nullptr, 0};
    case 121: return record<DeviceEvent, xdr_DeviceEvent>();
    case 124: return record<RTMap, xdr_RTMap>();
    case 125: case 126: return record<RTDatabase, xdr_RTDatabase>();
    case 127: return record<KEL_DeviceDiagnostics, xdr_KEL_DeviceDiagnostics>();
    case 129: return record<R88XEncoderConfiguration, xdr_R88XEncoderConfiguration>();
    case 130: return record<R88XVariableConfiguration, xdr_R88XVariableConfiguration>();
    case 131: return record<R88XCalibrations, xdr_R88XCalibrations>();
    case 132: return record<R88XHardwareConfiguration, xdr_R88XHardwareConfiguration>();
    case 133: return record<R88XSweepData, xdr_R88XSweepData>();
    case 134: return record<R88XAuxiliaryReadbacks, xdr_R88XAuxiliaryReadbacks>();
    case 135: return record<R88XAnalogOutputWaveform, xdr_R88XAnalogOutputWaveform>();
    case 137: return record<Q51ICReadbacks, xdr_Q51ICReadbacks>();
    case 138: return record<Q51VariableConfiguration, xdr_Q51VariableConfiguration>();
    case 139: return record<Q51Calibrations, xdr_Q51Calibrations>();
    case 140: return record<Q51HardwareConfiguration, xdr_Q51HardwareConfiguration>();
    case 141: return record<Q51AuxiliaryReadbacks, xdr_Q51AuxiliaryReadbacks>();
    case 142: return record<Q51Output, xdr_Q51Output>();
    case 143: return record<Q51Compensation, xdr_Q51Compensation>();
    case 144: return record<J84Data, xdr_J84Data>();
    case 145: return record<J84VariableConfiguration, xdr_J84VariableConfiguration>();
    case 146: return record<J84EncoderConfiguration, xdr_J84EncoderConfiguration>();
    case 147: return record<J84HardwareConfiguration, xdr_J84HardwareConfiguration>();
    case 148: return record<J84AuxiliaryReadbacks, xdr_J84AuxiliaryReadbacks>();
    case 149: return record<J84TestPulseConfiguration, xdr_J84TestPulseConfiguration>();
    case 150: return record<J84Calibrations, xdr_J84Calibrations>();
    case 163: return record<R36VariableConfiguration, xdr_R36VariableConfiguration>();
    case 164: return record<R36Calibrations, xdr_R36Calibrations>();
    case 165: return record<R36HardwareConfiguration, xdr_R36HardwareConfiguration>();
    case 166: return record<R36AuxiliaryReadbacks, xdr_R36AuxiliaryReadbacks>();
    case 167: return record<R36Output, xdr_R36Output>();
    case 168: return record<R36Compensations, xdr_R36Compensations>();
    case 169: return record<R36PidSetup, xdr_R36PidSetup>();
    case 177: return record<Q85AuxiliaryReadbacks, xdr_Q85AuxiliaryReadbacks>();
    case 178: return record<Q85VariableConfiguration, xdr_Q85VariableConfiguration>();
    case 179: return record<Q85Calibrations, xdr_Q85Calibrations>();
    case 180: return record<Q85HardwareConfiguration, xdr_Q85HardwareConfiguration>();
    case 181: return record<Q85Output, xdr_Q85Output>();
    case 182: return record<Q85Compensation, xdr_Q85Compensation>();
    // An unlisted type still travels, because opaque bytes carry their own length and the reader
    // can get past them to the next item.
    default:
      // 14-41, 50-91, 93-100, 105-111, 116, 122, 123, 128, 136, 151-162,
      // 170-176, 183-188 and everything above.
      return {DeviceDataArm::Opaque, nullptr, 0};
  }
  // clang-format on
}

// Sends the type number first, then the value in the layout that number selects. A Float (type 9)
// takes 8 bytes: 4 for the type, 4 for the number. An IPConfiguration (type 112) takes the type, a
// presence flag and then its 224 bytes.
bool_t xdr_DeviceData(XDR* xdrs, DeviceData* objp) {
  // When freeing, xdr_int leaves this copy as it is, so the arm still follows from the stored
  // type.
  int32_t type = static_cast<int32_t>(objp->type);
  if (!xdr_int(xdrs, &type)) return false;
  // Checked before the write-back, so a refused negative number never reaches objp->type.
  if (type < 0) return false;
  objp->type = static_cast<KEL_DataTypes>(type);
  auto& v = objp->value;
  const DeviceDataArmInfo info = deviceDataArm(objp->type);
  switch (info.arm) {
    case DeviceDataArm::Void:
      return true;
    case DeviceDataArm::Bool:
      return xdr_bool(xdrs, &v.boolean);
    case DeviceDataArm::Char:
      return xdr_char(xdrs, &v.character);
    case DeviceDataArm::UShort:
      return xdr_u_short(xdrs, &v.ushort);
    case DeviceDataArm::Short:
      return xdr_short(xdrs, &v.sshort);
    case DeviceDataArm::ULong:
      return xdr_u_int(xdrs, &v.ulong);
    case DeviceDataArm::Long:
      return xdr_int(xdrs, &v.slong);
    case DeviceDataArm::Float:
      return xdr_float(xdrs, &v.real);
    case DeviceDataArm::Opaque: {
      auto** bytes = reinterpret_cast<uint8_t**>(&objp->bytes);
      // xdr_bytes allocates only when the pointer is null and otherwise writes to where it points,
      // so leftover contents must be cleared before decoding. The length sits in the value union
      // and the pointer in objp->bytes, and the two must be kept in step.
      if (xdrs->x_op == XDR_DECODE) {
        v.length = 0;
        *bytes = nullptr;
      }
      return xdr_bytes(xdrs, bytes, &v.length, kUnbounded);
    }
    case DeviceDataArm::RegisterValue:
      return xdr_RegisterValue(xdrs, &v.registerValue);
    // Here v.length counts register pairs, not bytes.
    case DeviceDataArm::RegisterContents: {
      auto** pairs = reinterpret_cast<RegisterValue**>(&objp->bytes);
      if (xdrs->x_op == XDR_DECODE) {
        v.length = 0;
        *pairs = nullptr;
      }
      return xdr_array(xdrs, pairs, &v.length, kUnbounded, xdr_RegisterValue);
    }
    case DeviceDataArm::Record: {
      // Cleared before the first read that can fail, so that freeing after a broken decode finds
      // null and not a stray pointer.
      if (xdrs->x_op == XDR_DECODE) v.pointer = nullptr;
      // When encoding or freeing, the flag follows from the pointer; when decoding, the wire
      // overwrites it. An absent record is valid and leaves the pointer null.
      bool_t present = v.pointer != nullptr;
      if (!xdr_bool(xdrs, &present)) return false;
      if (!present) return true;
      if (xdrs->x_op == XDR_DECODE) {
        // Every record takes at least one unit on the wire.
        if (xdr_remaining(xdrs) < BYTES_PER_XDR_UNIT) return false;
        // Zeroed memory matters: the record's own pointers start as null, so its routine allocates
        // for them, and a decode that stops halfway can still be freed.
        v.pointer = std::calloc(1, info.size);
        if (!v.pointer) return false;
      }
      bool_t ok = info.routine(xdrs, v.pointer);
      // The record's routine has already run and released what the record points to; freeing the
      // record first would lose those pointers.
      if (xdrs->x_op == XDR_FREE) {
        std::free(v.pointer);
        v.pointer = nullptr;
      }
      return ok;
    }
  }
  return false;
}

// The data array comes last and each item names its own type, so one message can mix values of
// different layouts.
bool_t xdr_DeviceMessage(XDR* xdrs, DeviceMessage* objp) {
  return xdr_RPCDeviceHeader(xdrs, &objp->header) && xdr_DeviceID(xdrs, &objp->id) &&
         xdr_DeviceStatus(xdrs, &objp->status) &&
         xdr_array(xdrs, &objp->data, &objp->dataCount, kUnbounded, xdr_DeviceData);
}

bool_t xdr_HostUpdateMessage(XDR* xdrs, HostUpdateMessage* objp) {
  return xdr_array(xdrs, &objp->messages, &objp->count, kUnbounded, xdr_DeviceMessage);
}

// The two-argument form of xdr_string, usable where a plain element routine is expected; it sets
// no length limit of its own.
bool_t xdr_wrapstring(XDR* xdrs, char** sp) { return xdr_string(xdrs, sp, kUnbounded); }

// The same leading header as in the command records, followed by the whole batch of device
// messages.
bool_t xdr_HostUpdateArgs(XDR* xdrs, HostUpdateArgs* objp) {
  return xdr_RPCDeviceHeader(xdrs, &objp->header) && xdr_HostUpdateMessage(xdrs, &objp->message);
}

}  // namespace KEL_RPC
