/*
 * Sorts data records arriving from a device to the handler for their type. ProcessUpdates uses a
 * fixed set of types and the Process methods, while the two Dispatch methods look the type up in a
 * table of KELUpdateHandler rows. Handlers run first and updateProcessed follows, but a record
 * whose type is not recognized returns false without that call.
 */
#include "KELApplication.h"

KELApplication::~KELApplication() = default;

bool KELApplication::ProcessUpdates(KEL_Return* record) {
  if (!record) return false;
  // Filters on type before Data is read as DeviceData, which is valid only for these types.
  switch (record->DataType) {
    case KEL_DataDeviceEvent:
    case KEL_DataRTMap:
    case KEL_DataRTDatabase:
    case KEL_DataTimesliceRTDatabase:
    case KEL_DataDeviceDiagnostics:
      break;
    default:
      return false;
  }
  auto* item = static_cast<DeviceData*>(record->Data);
  // A missing item or payload skips the handler, yet the record still counts as processed and the
  // result is true.
  void* payload = item ? item->value.pointer : nullptr;
  if (payload) {
    switch (record->DataType) {
      case KEL_DataDeviceEvent:
        ProcessDeviceEvent(static_cast<DeviceEvent*>(payload));
        break;
      case KEL_DataRTMap:
        ProcessMap(static_cast<RTMap*>(payload));
        break;
      case KEL_DataRTDatabase:
        ProcessDatabase(static_cast<RTDatabase*>(payload));
        break;
      case KEL_DataTimesliceRTDatabase:
        ProcessTimesliceDatabase(static_cast<RTDatabase*>(payload));
        break;
      default:
        // The first switch let five types through, so only diagnostics are left here.
        ProcessDeviceDiagnostics(static_cast<KEL_DeviceDiagnostics*>(payload));
        break;
    }
  }
  updateProcessed();
  return true;
}

bool KELApplication::ProcessSingleUpdate(const KEL_Return* record) {
  // Runs even for a null record, which then yields false.
  updateProcessed();
  return record && record->Status == None;
}

bool KELApplication::ProcessStatus(DeviceStatus) {
  updateProcessed();
  return false;
}

bool KELApplication::ProcessDeviceEvent(DeviceEvent* event) {
  return event && (event->kind == DeviceEventError || event->kind == DeviceEventInformation);
}

bool KELApplication::ProcessDatabase(RTDatabase*) { return false; }

bool KELApplication::ProcessTimesliceDatabase(RTDatabase* database) {
  return ProcessDatabase(database);
}

bool KELApplication::ProcessMap(RTMap*) { return false; }

bool KELApplication::ProcessDeviceDiagnostics(KEL_DeviceDiagnostics*) { return false; }

namespace {

const KELUpdateHandler* FindHandler(KEL_DataTypes type, const KELUpdateHandler* handlers,
                                    size_t count) {
  // The first matching row wins, so a later duplicate is never reached. A count of zero finds
  // nothing.
  for (size_t i = 0; i < count; ++i)
    if (handlers[i].type == type) return &handlers[i];
  return nullptr;
}

}  // namespace

bool KELApplication::DispatchSingleUpdate(const KEL_Return* record,
                                          const KELUpdateHandler* handlers, size_t count) {
  if (!record) return false;
  // A failed record is marked processed but reaches no handler.
  if (record->Status != None) {
    updateProcessed();
    return false;
  }
  const KELUpdateHandler* handler = FindHandler(record->DataType, handlers, count);
  if (!handler) return false;
  handler->call(this, record->Data);
  updateProcessed();
  return true;
}

bool KELApplication::DispatchUpdates(KEL_Return* record, const KELUpdateHandler* handlers,
                                     size_t count) {
  if (!record) return false;
  auto* item = static_cast<DeviceData*>(record->Data);
  // Device events are taken before the table is searched, so a row for that type has no effect
  // here.
  if (record->DataType == KEL_DataDeviceEvent) {
    if (item && item->value.pointer) ProcessDeviceEvent(static_cast<DeviceEvent*>(item->value.pointer));
    updateProcessed();
    return true;
  }
  const KELUpdateHandler* handler = FindHandler(record->DataType, handlers, count);
  if (!handler) return false;
  // The length must match exactly: with a handler size of 16, a 12-byte item is skipped, though it
  // is still marked processed and the result is true.
  if (item && item->bytes && item->value.length == handler->size) handler->call(this, item->bytes);
  updateProcessed();
  return true;
}
