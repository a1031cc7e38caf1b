/*
 * Keeps a device's map, the rows collected for it, a ring of time slices and a diagnostics record,
 * all behind one recursive mutex. SetMap fixes the row count, AllocateRows builds that many
 * buffers, AddRow fills them in order and NextRow hands them out. Time slices need
 * AllocateTimesliceDatabase first; then PushTimeslice queues them, and LendTimeslice and
 * ReturnTimeslice pass them to a reader and back. Rows and slices are handed out as pointers into
 * storage owned here, so freeing or reallocating that storage invalidates them.
 */
#include "KELRTDatabases.h"

#include <cstring>
#include <new>

#include "KELByteOrder.h"

using Guard = std::lock_guard<std::recursive_mutex>;

KELRTDatabases::~KELRTDatabases() = default;

// Decodes four little-endian words, 16 bytes in all, without a length check, so callers test the
// size first. The length and values members are left alone; AddRow relies on this, because
// AllocateRows has already set them.
void KELRTDatabases::ReadHeader(const uint8_t* bytes, RTDatabase* record) {
  record->time.tv_sec = static_cast<int32_t>(kelbytes::GetLE32(bytes));
  record->time.tv_nsec = static_cast<int32_t>(kelbytes::GetLE32(bytes + 4));
  record->word = static_cast<int32_t>(kelbytes::GetLE32(bytes + 8));
  record->count = kelbytes::GetLE32(bytes + 12);
}

// Map -------------------------------------------------------------------------

bool KELRTDatabases::SetMap(const uint32_t* entries, uint32_t count, uint32_t channels) {
  Guard g(m_lock);
  // Testing channels for zero first avoids a division by zero. With 4 channels, 12 entries make 3
  // rows; 10 entries make 0 rows and return false, though the entries are still stored.
  bool whole = channels == 0 || count % channels == 0;
  m_mapRows = (channels == 0 || count == 0 || !whole) ? 0 : count / channels;
  m_rowCounter = 0;
  m_readCursor = 0;
  m_mapValues.assign(entries, entries + count);
  m_map.count = count;
  // Points into m_mapValues, so it has to be set again after each assign, which may move the
  // storage.
  m_map.entries = count ? m_mapValues.data() : nullptr;
  m_mapChanged = true;
  return whole;
}

void KELRTDatabases::ClearMap() {
  Guard g(m_lock);
  FreeRows();
  m_mapValues.clear();
  m_map = RTMap();
  m_mapRows = 0;
  m_mapChanged = true;
}

uint32_t KELRTDatabases::mapRows() const {
  Guard g(m_lock);
  return m_mapRows;
}

uint32_t KELRTDatabases::mapEntryCount() const {
  Guard g(m_lock);
  return m_map.count;
}

bool KELRTDatabases::TakeMapChanged() {
  Guard g(m_lock);
  // Reading and clearing under one lock means a change marked by another thread is either reported
  // now or left for the next call, not lost in between.
  bool changed = m_mapChanged;
  m_mapChanged = false;
  return changed;
}

void KELRTDatabases::MarkMapChanged() {
  Guard g(m_lock);
  m_mapChanged = true;
}

bool KELRTDatabases::mapChanged() const {
  Guard g(m_lock);
  return m_mapChanged;
}

// Map rows ----------------------------------------------------------------------

void KELRTDatabases::FreeRows() {
  // The records go together with the buffers they point into. m_mapRows is kept, since
  // AllocateRows calls this and then sizes the new rows from it.
  m_rows.clear();
  m_rowData.clear();
  m_rowCounter = 0;
  m_readCursor = 0;
}

void KELRTDatabases::ClearRows() {
  Guard g(m_lock);
  FreeRows();
}

KEL_Error KELRTDatabases::AllocateRows(int rows, uint32_t channels, std::size_t capacityBytes) {
  Guard g(m_lock);
  // The request can only lower the row count; zero, a negative number or a larger one leaves it as
  // it is. With 100 map rows, asking for 10 gives 10 and asking for 500 gives 100.
  if (rows > 0 && static_cast<uint32_t>(rows) < m_mapRows) m_mapRows = static_cast<uint32_t>(rows);
  FreeRows();
  if (channels == 0 || m_mapRows == 0) return None;
  const std::size_t rowBytes = static_cast<std::size_t>(channels) * 4;
  // Dividing instead of multiplying rules out overflow. For 5 channels a row takes 20 bytes, so a
  // capacity of 1000 allows 50 rows and refuses 51.
  if (capacityBytes / rowBytes < m_mapRows) return KEL_AllocationFailed;
  try {
    m_rows.resize(m_mapRows);
    m_rowData.reserve(m_mapRows);
    for (uint32_t r = 0; r < m_mapRows; ++r) {
      // The earlier reserve keeps emplace_back from growing the vector, which could throw while
      // the new array had no owner yet. The trailing parentheses zero the buffer.
      m_rowData.emplace_back(new uint8_t[rowBytes]());
      m_rows[r].length = static_cast<uint32_t>(rowBytes);
      m_rows[r].values = m_rowData.back().get();
    }
  } catch (const std::bad_alloc&) {
    FreeRows();
    return KEL_AllocationFailed;
  }
  return None;
}

KELRTDatabases::RowResult KELRTDatabases::AddRow(const uint8_t* bytes, uint32_t length,
                                                 uint32_t* expected) {
  if (length < DATABASE_HEADER_SIZE) return RowNoHeader;
  if (length % 4 != 0) return RowBadLength;
  // A negative third header word marks a record that is not stored as a row. This needs no lock,
  // as only the caller's bytes are read.
  if (static_cast<int32_t>(kelbytes::GetLE32(bytes + 8)) < 0) return RowIgnored;
  Guard g(m_lock);
  if (m_rowCounter >= m_rows.size()) return RowOverflow;
  RTDatabase& row = m_rows[m_rowCounter];
  // The subtraction cannot wrap, because shorter input was turned away above. The match also
  // bounds the copy below to the allocated buffer.
  if (length - DATABASE_HEADER_SIZE != row.length) {
    if (expected) *expected = row.length;
    return RowWrongSize;
  }
  ReadHeader(bytes, &row);
  std::memcpy(row.values, bytes + DATABASE_HEADER_SIZE, row.length);
  ++m_rowCounter;
  return RowStored;
}

uint32_t KELRTDatabases::rowCount() const {
  Guard g(m_lock);
  return static_cast<uint32_t>(m_rows.size());
}

uint32_t KELRTDatabases::rowsReceived() const {
  Guard g(m_lock);
  return m_rowCounter;
}

// Hands out rows in order through a cursor separate from the one AddRow uses. With 3 rows, the
// fourth call reports no data while running is true; otherwise it starts again at the first row.
KEL_Error KELRTDatabases::NextRow(bool running, RTDatabase** row) {
  Guard g(m_lock);
  *row = nullptr;
  if (m_rows.empty()) return KEL_DataNotCollected;
  if (m_readCursor >= m_rows.size()) {
    if (running) return KEL_DataNotCollected;
    m_readCursor = 0;
  }
  *row = &m_rows[m_readCursor++];
  return None;
}

// Time slices -------------------------------------------------------------------

KEL_Error KELRTDatabases::AllocateTimesliceDatabase(uint32_t channels, std::size_t capacityBytes) {
  Guard g(m_lock);
  DeleteTimesliceDatabase();
  const std::size_t sliceBytes = static_cast<std::size_t>(channels) * 4;
  // Zero channels would divide by zero here, so that case skips the capacity test.
  if (sliceBytes && capacityBytes / sliceBytes < MAX_DATABASE_DATA_BUFFER)
    return KEL_AllocationFailed;
  try {
    // Everything is built in locals and moved into the members only after each step has succeeded,
    // so an early return leaves no half-built database.
    auto slices = std::make_unique<CircularBuffer<RTDatabase>>(MAX_DATABASE_DATA_BUFFER);
    auto pool = std::make_unique<CircularBuffer<uint8_t*>>(MAX_DATABASE_DATA_BUFFER);
    if (!slices->Allocated() || !pool->Allocated()) return KEL_AllocationFailed;
    // One allocation holds all the buffers, one after another, not one each.
    const std::size_t bufferBytes = sliceBytes ? sliceBytes : 1;
    std::vector<std::unique_ptr<uint8_t[]>> data;
    data.emplace_back(new uint8_t[bufferBytes * MAX_DATABASE_DATA_BUFFER]());
    for (unsigned i = 0; i < MAX_DATABASE_DATA_BUFFER; ++i)
      if (!pool->PushBack(data.front().get() + bufferBytes * i)) return KEL_AllocationFailed;
    m_slices = std::move(slices);
    m_pool = std::move(pool);
    m_poolData = std::move(data);
    m_sliceChannels = channels;
  } catch (const std::bad_alloc&) {
    DeleteTimesliceDatabase();
    return KEL_AllocationFailed;
  }
  return None;
}

void KELRTDatabases::DeleteTimesliceDatabase() {
  Guard g(m_lock);
  m_slices.reset();
  m_pool.reset();
  m_poolData.clear();
  m_sliceChannels = 0;
}

KELRTDatabases::SliceCheck KELRTDatabases::CheckTimeslice(uint32_t length,
                                                          uint32_t* entries) const {
  if (length < DATABASE_HEADER_SIZE) return SliceNoHeader;
  if (length % 4 != 0) return SliceBadLength;
  Guard g(m_lock);
  // Counts the 4-byte values after the header: 12 bytes of data make 3 entries. The count is
  // passed back only when it differs from the allocated channels.
  uint32_t count = (length - DATABASE_HEADER_SIZE) / 4;
  if (count != m_sliceChannels) {
    if (entries) *entries = count;
    return SliceWrongSize;
  }
  if (!m_slices) return SliceNoDatabase;
  return SliceOk;
}

bool KELRTDatabases::TimesliceFull() const {
  Guard g(m_lock);
  return m_slices && m_slices->Size() >= m_slices->Capacity();
}

unsigned KELRTDatabases::TimesliceCount() const {
  Guard g(m_lock);
  return m_slices ? m_slices->Size() : 0;
}

void KELRTDatabases::PushTimeslice(const uint8_t* bytes, uint32_t length) {
  Guard g(m_lock);
  // This and the size test below drop the slice without a report; CheckTimeslice is the call that
  // tells a caller the reason.
  if (!m_slices || !m_pool || m_pool->Empty()) return;
  const uint32_t dataLength = length - DATABASE_HEADER_SIZE;
  if (dataLength != m_sliceChannels * 4) return;
  // A slice the ring has no room for is not copied: the buffer it would
  // take may still hold a slice the ring keeps.
  if (!m_sliceLoss.Note(m_slices->ReserveNext(), "time-slice database", "time slices")) return;
  // The pool hands its buffers out in turn: the one taken now goes back to
  // the tail, and comes round again only after all the others. The pool is
  // always full: the push refills the slot just emptied and cannot fail.
  uint8_t* target = *m_pool->Loan();
  (void)m_pool->PushBack(target);
  std::memcpy(target, bytes + DATABASE_HEADER_SIZE, dataLength);
  RTDatabase record;
  ReadHeader(bytes, &record);
  record.length = dataLength;
  record.values = target;
  // Reserved above: the push cannot fail.
  (void)m_slices->PushBack(record);
}

uint64_t KELRTDatabases::TimeslicesLost() const {
  Guard g(m_lock);
  return m_sliceLoss.Count();
}

void KELRTDatabases::ClearTimeslices() {
  Guard g(m_lock);
  if (m_slices) m_slices->Clear();
}

// Both None and KEL_MoreQueued come with a valid slice; the second only says that others are
// waiting. The slice stays the ring's property and goes back through ReturnTimeslice.
KEL_Error KELRTDatabases::LendTimeslice(RTDatabase** slice) {
  Guard g(m_lock);
  *slice = m_slices ? m_slices->Loan() : nullptr;
  if (!*slice) return KEL_DataNotCollected;
  return m_slices->Empty() ? None : KEL_MoreQueued;
}

bool KELRTDatabases::ReturnTimeslice(const RTDatabase* slice) {
  Guard g(m_lock);
  return m_slices && m_slices->ReturnLoan(slice);
}

// Diagnostics ---------------------------------------------------------------------

namespace {
bool SameDiagnostics(const KEL_DeviceDiagnostics& a, const KEL_DeviceDiagnostics& b) {
  // Compares member by member, since a raw memory comparison would also see any padding bytes.
  return a.time1.tv_sec == b.time1.tv_sec && a.time1.tv_nsec == b.time1.tv_nsec &&
         a.time2.tv_sec == b.time2.tv_sec && a.time2.tv_nsec == b.time2.tv_nsec &&
         a.value1 == b.value1 && a.value2 == b.value2 && a.word1 == b.word1 && a.word2 == b.word2;
}
}  // namespace

void KELRTDatabases::SetDiagnostics(const KEL_DeviceDiagnostics& record) {
  Guard g(m_lock);
  // Word 5 is the host retry count of this device, never the reporter's.
  const int32_t retries = m_diagnostics.value2;
  // Zeroed for the comparison so that the host's own count does not make an otherwise equal record
  // look new. It is put back at the end, whichever record is kept.
  m_diagnostics.value2 = 0;
  if (!SameDiagnostics(record, m_diagnostics)) {
    m_diagnostics = record;
    // Raised only when the record differs, and it stays up until TakeDiagnosticsChanged collects
    // it, so several changes in between are reported once.
    m_diagnosticsChanged = true;
  }
  m_diagnostics.value2 = retries;
}

KEL_DeviceDiagnostics KELRTDatabases::diagnostics() const {
  Guard g(m_lock);
  return m_diagnostics;
}

void KELRTDatabases::SetRetryCount(uint32_t count) {
  Guard g(m_lock);
  // Does not raise the changed flag, so a new retry count alone is not announced as new
  // diagnostics.
  m_diagnostics.value2 = static_cast<int32_t>(count);
}

bool KELRTDatabases::TakeDiagnosticsChanged() {
  Guard g(m_lock);
  bool changed = m_diagnosticsChanged;
  m_diagnosticsChanged = false;
  return changed;
}

void KELRTDatabases::MarkDiagnosticsChanged() {
  Guard g(m_lock);
  m_diagnosticsChanged = true;
}

bool KELRTDatabases::diagnosticsChanged() const {
  Guard g(m_lock);
  return m_diagnosticsChanged;
}
