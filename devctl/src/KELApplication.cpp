#include "KELApplication.h"

KELApplication::~KELApplication() = default;

bool KELApplication::ProcessUpdates(KEL_Return* record) {
  if (!record) return false;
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
        ProcessDeviceDiagnostics(static_cast<KEL_DeviceDiagnostics*>(payload));
        break;
    }
  }
  updateProcessed();
  return true;
}

bool KELApplication::ProcessSingleUpdate(const KEL_Return* record) {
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
