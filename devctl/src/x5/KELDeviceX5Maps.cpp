// The map of a real-time controller and the databases its real-time side
// reports while the map runs.
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "KELMapFile.h"
#include "LogStamp.h"

namespace {
// Must stay equal to kAbortMap in KELDeviceX5Routing.cpp, since ProcessGenericOutMessage picks
// AbortMap by this number.
constexpr unsigned char kAbortMapCommand = 245;

}  // namespace

// Takes the column types from the configured map XML, reads the file at path against them and
// passes the values to the RTMap overload. The result pointer must not be null. When the device is
// not running, false comes back with the result untouched.
bool KELDeviceX5::UploadMap(const char* path, KEL_Return* result) {
  if (!isRunning()) return false;
  if (bufferMode()) {
    static const char kText[] = "Can not Upload Map in buffer mode.";
    result->Status = KEL_NotYetSupported;
    result->Message = kText;
    LogEvent(DeviceEventError, kText);
    return false;
  }
  *result = KEL_Return();
  XMLNode map;
  {
    // Held for the copy only: the timeslice endpoint and PostUpdate take the same lock and would
    // otherwise wait while the file is read.
    std::lock_guard<std::recursive_mutex> g(m_rtData.lock());
    map = m_mapXML;
  }
  if (map.isEmpty()) {
    result->Status = KEL_MissingBuffer;
    result->Message = "Map has not been configured.";
    return false;
  }
  std::vector<int> types;
  std::string text;
  KEL_Error code = KELMapFile::ParseMapXML(map, &types, &text);
  std::vector<uint32_t> values;
  uint32_t rows = 0;
  // Skipped when the types did not parse, so the first failure is the one reported.
  if (code == None) code = KELMapFile::Read(path, types, &values, &rows, &text);
  if (code != None) {
    result->Status = code;
    result->Message = text;
    return false;
  }
  // The record borrows the storage of values, which ends with this function. Its count is the
  // number of values, not the rows figure.
  RTMap record;
  record.count = static_cast<uint32_t>(values.size());
  record.entries = values.empty() ? nullptr : values.data();
  return UploadMap(record, result);
}

void KELDeviceX5::AbortMapAfterCorruption(const char* text) {
  LogEvent(DeviceEventError, text);
  QueueAbortMap();
}

void KELDeviceX5::QueueAbortMap() {
  // The asynchronous AbortMap: queued first, nobody waits for it.
  KELLoopOutMessage* message =
      GetLoopOutMessage(this, address(), kAbortMapCommand, "DeviceService_AbortMap", nullptr, 0,
                        KEL_MessageControllerSystem, KEL_PriorityHigh);
  // A false return leaves the message with this function, which must then delete it.
  if (message && !ProcessOutMessage(message)) delete message;
}

void KELDeviceX5::ProcessRTDatabase(KELLoopInMessage* message) {
  const KELLoopMessage::Message data = message->GetData();
  uint32_t expected = 0;
  switch (m_rtData.AddRow(data.data, data.length, &expected)) {
    case KELRTDatabases::RowStored:
    case KELRTDatabases::RowIgnored:
      return;
    case KELRTDatabases::RowNoHeader:
      AbortMapAfterCorruption("Map row database corrupt (no header).");
      return;
    case KELRTDatabases::RowBadLength:
      AbortMapAfterCorruption("Map row database corrupt (bad length).");
      return;
    case KELRTDatabases::RowOverflow:
      AbortMapAfterCorruption("Map row database overflow.");
      return;
    case KELRTDatabases::RowWrongSize:
      AbortMapAfterCorruption("Map row database corrupt (wrong size).");
      // The figure leaves out 16 bytes of the message: a length of 56 is logged as 40.
      devctl::WriteStampedLine(stderr, ("db length error 2: got " + std::to_string(data.length - 16) +
                                " bytes. expected: " + std::to_string(expected))
                                   .c_str());
      return;
  }
}

// A bad header or length aborts the map in any controller state, a wrong size only outside states
// 2 and 3.
void KELDeviceX5::ProcessRTTimesliceDatabase(KELLoopInMessage* message) {
  const KELLoopMessage::Message data = message->GetData();
  const int32_t controllerState = state();
  uint32_t entries = 0;
  const KELRTDatabases::SliceCheck check = m_rtData.CheckTimeslice(data.length, &entries);
  if (check == KELRTDatabases::SliceNoHeader) {
    AbortMapAfterCorruption("Timeslice database corrupt (no header).");
    return;
  }
  if (check == KELRTDatabases::SliceBadLength) {
    AbortMapAfterCorruption("Timeslice database corrupt (bad length).");
    return;
  }
  // Must come before the size test: in these two states a slice of the wrong size is dropped
  // without an abort.
  if (controllerState == 2 || controllerState == 3) return;
  if (check == KELRTDatabases::SliceWrongSize) {
    AbortMapAfterCorruption("Timeslice database corrupt (wrong size).");
    devctl::WriteStampedLine(stderr, ("db length error 2: got " + std::to_string(entries) +
                              " entries. expected: " + std::to_string(m_rtData.timesliceChannels()))
                                 .c_str());
    return;
  }
  if (check == KELRTDatabases::SliceNoDatabase) return;

  const bool keep = (data.data[12] & KELRTDatabases::KEEP_FLAG) != 0;
  bool post = !keep;
  if (!post) {
    // Released before the store's lock is taken. PostUpdate locks the store first and the hosts
    // later, so holding both here in the opposite order could deadlock.
    std::lock_guard<std::recursive_mutex> g(_hostCollectionLock);
    post = !m_subscribedHosts.empty();
  }
  // Held from the full test to the push, so that no other holder of the lock can fill the store in
  // between. PostUpdate locks it again, which the recursive mutex allows.
  std::lock_guard<std::recursive_mutex> g(m_rtData.lock());
  if (post && m_rtData.TimesliceFull()) {
    PostUpdate(KEL_Rate100ms);
    if (m_rtData.TimesliceFull()) {
      LogEvent(DeviceEventError, "Timeslice database overflow.");
      // A slice with the keep flag lets the map run on after an overflow; the push below is made
      // in either case.
      if (!keep) QueueAbortMap();
    }
  }
  m_rtData.PushTimeslice(data.data, data.length);
  // Posts at once when this slice was the one that filled the store, so the next one finds room if
  // the post drains it.
  if (post && m_rtData.TimesliceFull()) PostUpdate(KEL_Rate100ms);
}

void KELDeviceX5::ProcessDeviceDiagnostics(const KEL_DeviceDiagnostics& record) {
  m_rtData.SetDiagnostics(record);
}
