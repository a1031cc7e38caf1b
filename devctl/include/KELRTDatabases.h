#ifndef DEVCTL_KELRTDATABASES_H
#define DEVCTL_KELRTDATABASES_H

// The map and the real-time databases of a networked device: the device's
// copy of the uploaded map, one map-row record per map row, the ring of time
// slices with its pool of preallocated data buffers, and the diagnostics
// record.
//
// The real-time endpoint writes rows and slices, the device-service commands
// replace the map and the row records, and the update poster reads them: all
// of it happens under the store's lock, which the poster holds for a whole
// post so that nothing it lent is freed or overwritten meanwhile. The lock is
// recursive: the endpoint posts from inside its own store operation when the
// ring fills. Take it before the host collection lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CircularBuffer.h"
#include "KELDeviceRecords.h"

// Result codes of the map commands beside KEL_Error's names.
constexpr KEL_Error KEL_InvalidState = static_cast<KEL_Error>(-909);  // refused in this state
constexpr KEL_Error KEL_MissingBuffer = static_cast<KEL_Error>(15);  // no buffer, no map configured

class KELRTDatabases {
 public:
  enum : unsigned {
    MAX_DATABASE_DATA_BUFFER = 5000,  // time slices held and data buffers pooled
    DATABASE_HEADER_SIZE = 16,        // four words before the values of a row or slice
    KEEP_FLAG = 0x10,                 // in header word 3 of a slice
  };

  // What became of one reported map row.
  enum RowResult { RowStored, RowIgnored, RowNoHeader, RowBadLength, RowOverflow, RowWrongSize };
  // What became of one reported time slice (before it is stored).
  enum SliceCheck { SliceOk, SliceNoHeader, SliceBadLength, SliceWrongSize, SliceNoDatabase };

  KELRTDatabases() = default;
  KELRTDatabases(const KELRTDatabases&) = delete;
  KELRTDatabases& operator=(const KELRTDatabases&) = delete;
  ~KELRTDatabases();

  std::recursive_mutex& lock() const { return m_lock; }

  // Map ---------------------------------------------------------------------
  // Keeps a copy of the values as the device's map (rows of `channels`
  // values) and marks it changed; the row and read counters restart. False
  // when the count is not a whole number of rows: the map then has no rows.
  bool SetMap(const uint32_t* entries, uint32_t count, uint32_t channels);
  // Empties the map and the row records and marks the (empty) map changed.
  void ClearMap();
  uint32_t mapRows() const;
  uint32_t mapEntryCount() const;
  // The map record; it and its entries stay valid while the lock is held.
  RTMap* map() { return &m_map; }
  // True once per change.
  bool TakeMapChanged();
  void MarkMapChanged();
  bool mapChanged() const;

  // Map-row records ------------------------------------------------------------
  // Frees every row record (ArmMap).
  void ClearRows();
  // One zeroed record per map row, each with room for `channels` values; a
  // positive `rows` first limits the map's rows. -291 and nothing allocated
  // when their values would pass `capacityBytes`.
  KEL_Error AllocateRows(int rows, uint32_t channels, std::size_t capacityBytes);
  // Takes one reported row {16-byte header, values}; *expected gets the
  // record's size for RowWrongSize.
  RowResult AddRow(const uint8_t* bytes, uint32_t length, uint32_t* expected);
  uint32_t rowCount() const;  // records allocated
  uint32_t rowsReceived() const;
  // The next row record to post. While the map is not running the cursor
  // wraps to the first row; running, it ends with -401. -401 without rows.
  KEL_Error NextRow(bool running, RTDatabase** row);

  // Time slices -------------------------------------------------------------
  // The ring and the pool of buffers for slices of `channels` values; -291
  // and nothing held when the buffers would pass `capacityBytes` or cannot be
  // had.
  KEL_Error AllocateTimesliceDatabase(uint32_t channels, std::size_t capacityBytes);
  void DeleteTimesliceDatabase();
  bool hasTimesliceDatabase() const { return m_slices != nullptr; }
  uint32_t timesliceChannels() const { return m_sliceChannels; }
  // Checks one reported slice against the database; *entries gets its value
  // count for SliceWrongSize.
  SliceCheck CheckTimeslice(uint32_t length, uint32_t* entries) const;
  bool TimesliceFull() const;
  unsigned TimesliceCount() const;
  // Copies a checked slice into the next pool buffer and pushes its record;
  // a full ring drops its oldest. A slice the ring has no memory for is
  // dropped and counted.
  void PushTimeslice(const uint8_t* bytes, uint32_t length);
  uint64_t TimeslicesLost() const;
  void ClearTimeslices();
  // Lends the oldest slice: 0 when it was the last, 20 when more wait, -401
  // when there is none.
  KEL_Error LendTimeslice(RTDatabase** slice);
  // Gives the slice just lent back; false (and it is dropped) when the ring
  // filled meanwhile.
  bool ReturnTimeslice(const RTDatabase* slice);

  // Diagnostics ---------------------------------------------------------------
  // Stores the record when it differs; word 5 always stays the device's own
  // retry count, so an incoming non-zero word 5 counts as a change.
  void SetDiagnostics(const KEL_DeviceDiagnostics& record);
  KEL_DeviceDiagnostics diagnostics() const;
  // The stored record; valid while the lock is held.
  KEL_DeviceDiagnostics* diagnosticsRecord() { return &m_diagnostics; }
  void MarkDiagnosticsChanged();
  void SetRetryCount(uint32_t count);
  bool TakeDiagnosticsChanged();
  bool diagnosticsChanged() const;

  static void ReadHeader(const uint8_t* bytes, RTDatabase* record);

 private:
  void FreeRows();

  mutable std::recursive_mutex m_lock;

  std::vector<uint32_t> m_mapValues;
  RTMap m_map;
  uint32_t m_mapRows = 0;
  bool m_mapChanged = false;

  std::vector<RTDatabase> m_rows;
  std::vector<std::unique_ptr<uint8_t[]>> m_rowData;
  uint32_t m_rowCounter = 0;
  uint32_t m_readCursor = 0;

  uint32_t m_sliceChannels = 0;
  std::unique_ptr<CircularBuffer<RTDatabase>> m_slices;
  std::unique_ptr<CircularBuffer<uint8_t*>> m_pool;
  std::vector<std::unique_ptr<uint8_t[]>> m_poolData;
  RingLoss m_sliceLoss;

  KEL_DeviceDiagnostics m_diagnostics;
  bool m_diagnosticsChanged = false;
};

#endif
