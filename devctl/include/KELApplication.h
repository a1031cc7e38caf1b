#ifndef DEVCTL_KELAPPLICATION_H
#define DEVCTL_KELAPPLICATION_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KELDeviceRecords.h"
#include "KEL_Return.h"

class KELApplication;

// One typed handler of a board model's observer: the data type, the size of
// its record, and the call (the model's handler with the record).
struct KELUpdateHandler {
  KEL_DataTypes type;
  unsigned size;
  bool (*call)(KELApplication* application, void* record);
};

// Observer through which the library hands command replies and device updates
// to the application. Called on the library's threads; several nodes may share
// one observer, so derived classes that keep state guard it.
class KELApplication {
 public:
  KELApplication() = default;
  KELApplication(const KELApplication& other) : m_updateCount(other.GetUpdateCount()) {}
  KELApplication& operator=(const KELApplication& other) {
    m_updateCount.store(other.GetUpdateCount());
    return *this;
  }
  virtual ~KELApplication();

  // One data item of a device update: the record's data points to a
  // DeviceData whose value word points to the payload.
  virtual bool ProcessUpdates(KEL_Return* record);
  // The result of every command reply of a node this observer subscribes to.
  virtual bool ProcessSingleUpdate(const KEL_Return* record);
  virtual bool ProcessStatus(DeviceStatus status);
  virtual bool ProcessDeviceEvent(DeviceEvent* event);

  int32_t GetUpdateCount() const { return m_updateCount.load(std::memory_order_relaxed); }
  void ClearUpdateCount() { m_updateCount.store(0, std::memory_order_relaxed); }

 protected:
  virtual bool ProcessDatabase(RTDatabase* database);
  virtual bool ProcessTimesliceDatabase(RTDatabase* database);
  virtual bool ProcessMap(RTMap* map);
  virtual bool ProcessDeviceDiagnostics(KEL_DeviceDiagnostics* diagnostics);

  void updateProcessed() { m_updateCount.fetch_add(1, std::memory_order_relaxed); }

  // The board observers' dispatch by a table of their typed handlers.
  // A reply: Status 0 and a listed type call the handler with the data
  // pointer, count and answer true; another type answers false uncounted; a
  // non-zero Status counts and answers false.
  bool DispatchSingleUpdate(const KEL_Return* record, const KELUpdateHandler* handlers,
                            size_t count);
  // A pushed item (Data points to a DeviceData): a listed type calls its
  // handler only when the bytes are there and of the record's size, counts
  // and answers true either way; 121 hands the event on; others are false.
  bool DispatchUpdates(KEL_Return* record, const KELUpdateHandler* handlers, size_t count);
  template <size_t N>
  bool DispatchSingleUpdate(const KEL_Return* record, const KELUpdateHandler (&handlers)[N]) {
    return DispatchSingleUpdate(record, handlers, N);
  }
  template <size_t N>
  bool DispatchUpdates(KEL_Return* record, const KELUpdateHandler (&handlers)[N]) {
    return DispatchUpdates(record, handlers, N);
  }

 private:
  std::atomic<int32_t> m_updateCount{0};
};

#endif
