#ifndef DEVCTL_KELAPPLICATION_H
#define DEVCTL_KELAPPLICATION_H

#include <atomic>
#include <cstdint>

#include "KELDeviceRecords.h"
#include "KEL_Return.h"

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

 private:
  std::atomic<int32_t> m_updateCount{0};
};

#endif
