// The board's side of the data-log download and the data collection.

#include <ace/Log_Msg.h>

#include <thread>

#include "KELBoard.h"
#include "LogLimit.h"

// Outside buffered mode this just stores the flag. In buffered mode it may start a log download,
// driven by m_boardState: 0 is idle, 1 means statistics were requested, 2 means entries are being
// transferred.
void KELBoard::SetDataAvailable(bool available) {
  if (!m_bufferedMode.load()) {
    m_dataAvailable.store(available);
    return;
  }
  uint32_t now = CurrentTimeMilliseconds();
  // The signed difference stays right when the 32-bit clock wraps: with a last poll at 4294967290
  // and now at 10, it gives 16.
  if (static_cast<int32_t>(now - m_lastPollTime.load()) < static_cast<int32_t>(kDataPollInterval))
    return;
  m_lastPollTime.store(now);
  // Without an entry size the log cannot be sized: such a board never downloads.
  if (!available || m_database.GetEntriesPerPacket() == 0) return;
  uint32_t idle = 0;
  // Only the caller that moves the state from 0 to 1 sends the request, so concurrent
  // announcements cannot start two downloads.
  if (!m_boardState.compare_exchange_strong(idle, 1)) return;
  if (!GetDatabaseStatistics()) {
    // Goes back to idle only if the state is still 1, so a change made meanwhile by another thread
    // is kept.
    uint32_t requested = 1;
    m_boardState.compare_exchange_strong(requested, 0);
  }
}

bool KELBoard::GetDataAvailable() {
  if (m_bufferedMode.load()) return m_database.GetUserQueueCount() > 0;
  return m_dataAvailable.load();
}

void KELBoard::ProcessDatabasePacket(const void* data, unsigned length) {
  m_database.ProcessMessage(data, length);
}

// Starts the transfer when a reply of the right size arrives in state 1 and there are entries to
// fetch. Any other outcome ends in state 0, from which a later announcement can ask again.
void KELBoard::ProcessDatabaseStatistics(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length == KELDatabase::kStatisticsSize && m_boardState.load() == 1) {
    KELDatabase::DatabaseStatistics statistics = KELDatabase::DecodeStatistics(payload.data);
    if (statistics.totalEntries != 0 && m_database.GetEntriesPerPacket() != 0) {
      m_database.InitializeTransfer();
      m_database.SetDatabaseStatistics(&statistics);
      m_database.SetStarted();
      m_boardState.store(2);
      RequestSegment();
      return;
    }
  }
  m_boardState.store(0);
}

// Asks for the next segment from the current index, cut to what is left: with 500 entries to a
// segment, 1200 remaining asks for 500 and 200 remaining asks for 200. The timer restarts with
// each request, and its expiry makes ProcessKELBoardStates ask again.
void KELBoard::RequestSegment() {
  unsigned remaining = m_database.GetRemainingEntries();
  unsigned segment = KELDatabase::kSegmentPackets * m_database.GetEntriesPerPacket();
  GetDatabase(m_database.GetIndex(), remaining < segment ? remaining : segment);
  m_database.ResetTimer();
}

// One step of a running download, to be called repeatedly; it does nothing unless the state is 2.
void KELBoard::ProcessKELBoardStates() {
  if (m_boardState.load() != 2) return;
  switch (m_database.GetState()) {
    case KELDatabase::DatabaseReceiving: {
      int slots = 0;
      int entries = 0;
      if (m_database.GetSegmentFinished(&slots, &entries)) {
        // The index must move on before EntriesNeeded and RequestSegment, which work from the new
        // position.
        m_database.IncrementIndex(static_cast<unsigned>(entries));
        m_database.IncrementBasePacketIndex(static_cast<unsigned>(slots));
        if (m_database.EntriesNeeded()) {
          RequestSegment();
        } else {
          m_database.SetComplete();
          SetDatabasePointer(m_database.GetIndex());
          if (ProcessCompletedDataTransfer())
            m_dataLogNoMemory = false;
          else
            ReportDataLogNoMemory();
          // The transfer is cleared before the state becomes 0, because from then on
          // SetDataAvailable may begin another download.
          m_database.InitializeTransfer();
          m_boardState.store(0);
        }
      } else if (m_database.GetTimerExpired()) {
        RequestSegment();
      }
      break;
    }
    case KELDatabase::DatabaseStarted:
      if (m_database.GetTimerExpired()) RequestSegment();
      break;
    case KELDatabase::DatabaseNoMemory:
      // The board goes on without its log; the next announcement tries again.
      ReportDataLogNoMemory();
      m_database.InitializeTransfer();
      m_boardState.store(0);
      break;
    default:
      break;
  }
}

bool KELBoard::ProcessCompletedDataTransfer() { return m_database.CopyCompletedToUserQueue(); }

void KELBoard::ReportDataLogNoMemory() {
  // Reports once per run of failures; a later transfer that is copied successfully clears the flag
  // and allows a new report.
  if (m_dataLogNoMemory) return;
  m_dataLogNoMemory = true;
  setLastError(kDataLogNoMemory);
  setDeviceError(true);
  // In the library's log, where the server keeps it; many boards failing
  // at once are a few lines a second.
  static LogLimit lines("Could not allocate data log buffer", LM_ERROR);
  if (lines.Allow()) ACE_ERROR((LM_ERROR, ACE_TEXT("%s: %s\n"), deviceName(), kDataLogNoMemory));
}

void KELBoard::ResetDataLog() {
  m_database.InitializeTransfer();
  m_boardState.store(0);
  m_database.ClearUserQueue();
}

// Waits for queued entries through at most 100 short sleeps, then moves up to count of them into
// the buffer of the KELBoardDataRequest that result->Data must point to on entry.
bool KELBoard::GetData(KEL_Return* result, unsigned count) {
  if (!result) return false;
  bool available = false;
  for (int i = 0; i < 100; ++i) {
    available = m_database.GetUserQueueCount() > 0;
    if (available) break;
    std::this_thread::sleep_for(sleepMillisecond);
  }
  if (!available) {
    // A timeout clears Data, so the caller must set the request pointer again before retrying.
    result->Data = nullptr;
    result->Status = KEL_Timeout;
    result->DataType = KEL_DataNone;
    return false;
  }
  auto* request = static_cast<KELBoardDataRequest*>(result->Data);
  if (!request || !request->buffer) {
    result->Status = KEL_IllegalParameter;
    return false;
  }
  unsigned moved = m_database.RemoveFromUserQueue(count, request->buffer);
  ProcessData(result, static_cast<int>(moved));
  return true;
}

// Records a collection request and returns; ProcessAsynchronousDataCollection finishes it. Only
// one can be pending, and only in buffered mode. The timeout is copied, so changing the setting
// does not affect a collection under way.
bool KELBoard::GetData(unsigned count, KELMessagePriority, void (*callback)(KEL_Return)) {
  std::lock_guard<std::mutex> guard(m_collectionMutex);
  if (m_collectionPending || !m_bufferedMode.load()) return false;
  m_collectionAbort = false;
  m_collectionCount = count;
  m_collectionTimeout = m_dataCollectTimeout.load();
  m_collectionCallback = callback;
  m_collectionStart = CurrentTimeMilliseconds();
  m_collectionPending = true;
  return true;
}

// Only sets a flag: the collection ends at the next processing pass, with whatever is queued. A
// second abort returns false.
bool KELBoard::GetDataAbort(void (*)(KEL_Return)) {
  std::lock_guard<std::mutex> guard(m_collectionMutex);
  if (!m_collectionPending || m_collectionAbort) return false;
  m_collectionAbort = true;
  return true;
}

KELBoard::CollectionRequest KELBoard::GetCollectionRequest() {
  std::lock_guard<std::mutex> guard(m_collectionMutex);
  return CollectionRequest{m_collectionCount, m_collectionCallback};
}

void KELBoard::ProcessAsynchronousDataCollection() {
  {
    std::lock_guard<std::mutex> guard(m_collectionMutex);
    if (!m_collectionPending) return;
    unsigned queued = m_database.GetUserQueueCount();
    uint32_t elapsed = CurrentTimeMilliseconds() - m_collectionStart;
    // Keeps waiting until enough is queued, time runs out or an abort comes. For 100 wanted and 40
    // queued with a timeout of 1000, it waits at 1000 ms and finishes at 1001 with the count cut
    // to 40.
    if (!m_collectionAbort && queued < m_collectionCount && elapsed <= m_collectionTimeout) return;
    if (queued < m_collectionCount) m_collectionCount = queued;
  }
  // Not under the collection lock: the model's callback may call GetData or
  // GetDataAbort.
  ProcessDeviceSpecificAsynchronousDataCollection();
  // Pending is cleared only after the callback step, so a GetData call made from within it returns
  // false.
  std::lock_guard<std::mutex> guard(m_collectionMutex);
  m_collectionPending = false;
}
