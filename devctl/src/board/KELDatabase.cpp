#include "KELDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "KELByteOrder.h"
#include "KELTimer.h"

std::atomic<int> KELDatabase::databaseTimeout{200};
std::atomic<bool (*)()> KELDatabase::slotGate{nullptr};

namespace {
using kelbytes::GetLE32;
}  // namespace

// Most boards never read a data log: their slots (over a megabyte each) are
// allocated when the first packet or entry needs them, under the log's lock,
// zeroed by calloc. This runs on a messaging thread: a failure is an answer,
// never an exception.
bool KELDatabase::AllocateSlots() {
  if (m_slots) return true;
  if (bool (*gate)() = slotGate.load(std::memory_order_relaxed); gate && !gate()) return false;
  m_slots.reset(static_cast<unsigned char*>(std::calloc(kPacketSlots * kPacketSize, 1)));
  return m_slots != nullptr;
}

KELDatabase::KELDatabase() { InitializeTransfer(); }

KELDatabase::~KELDatabase() { ClearUserQueue(); }

void KELDatabase::SetEntrySize(unsigned size) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // An entry that does not fit a packet gives no entries per packet: the log
  // then refuses statistics and packets rather than dividing by zero.
  m_entrySize = size;
  m_entriesPerPacket = size ? kPacketDataSize / size : 0;
}

unsigned KELDatabase::GetEntrySize() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_entrySize;
}

unsigned KELDatabase::GetEntriesPerPacket() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_entriesPerPacket;
}

KELDatabase::DatabaseStatistics KELDatabase::DecodeStatistics(const unsigned char* bytes) {
  DatabaseStatistics statistics;
  statistics.totalEntries = GetLE32(bytes);
  statistics.reserved = GetLE32(bytes + 4);
  return statistics;
}

void KELDatabase::SetDatabaseStatistics(const DatabaseStatistics* statistics) {
  if (!statistics) return;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_entriesPerPacket == 0) return;
  m_statistics = *statistics;
  uint32_t capacity = kPacketSlots * m_entriesPerPacket;
  if (m_statistics.totalEntries > capacity) m_statistics.totalEntries = capacity;
  m_packetCount = m_statistics.totalEntries / m_entriesPerPacket +
                  (m_statistics.totalEntries % m_entriesPerPacket ? 1 : 0);
}

unsigned KELDatabase::GetPacketCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_packetCount;
}

void KELDatabase::InitializeTransfer() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_filled.reset();
  m_basePacketIndex = 0;
  m_index = 0;
  m_messageStatus = MessageNone;
  m_state = DatabaseIdle;
  m_timerStart = CurrentTimeMilliseconds();
}

void KELDatabase::SetStarted() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_state = DatabaseStarted;
}

void KELDatabase::SetComplete() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_state = DatabaseComplete;
}

KELDatabase::DatabaseState KELDatabase::GetState() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_state;
}

KELDatabase::DatabaseMessageStatus KELDatabase::GetMessageStatus() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_messageStatus;
}

unsigned KELDatabase::GetIndex() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_index;
}

void KELDatabase::IncrementIndex(unsigned entries) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_index += entries;
}

unsigned KELDatabase::GetBasePacketIndex() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_basePacketIndex;
}

void KELDatabase::IncrementBasePacketIndex(unsigned packets) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_basePacketIndex += packets;
}

unsigned KELDatabase::GetRemainingEntries() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_statistics.totalEntries > m_index ? m_statistics.totalEntries - m_index : 0;
}

bool KELDatabase::EntriesNeeded() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_index < m_statistics.totalEntries;
}

void KELDatabase::ResetTimer() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_timerStart = CurrentTimeMilliseconds();
}

bool KELDatabase::GetTimerExpired() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  int32_t elapsed = static_cast<int32_t>(CurrentTimeMilliseconds() - m_timerStart);
  return elapsed > databaseTimeout.load();
}

bool KELDatabase::SlotFilled(unsigned slot) const { return m_filled.test(slot); }

uint32_t KELDatabase::SlotWord(unsigned slot, unsigned offset) const {
  // Slots not allocated yet read as freshly initialized ones.
  if (!m_slots) return 0;
  return GetLE32(Slot(slot) + offset);
}

unsigned KELDatabase::ExpectedEntries(unsigned slot) const {
  uint32_t first = slot * m_entriesPerPacket;
  if (first >= m_statistics.totalEntries) return 0;
  return std::min(m_entriesPerPacket, m_statistics.totalEntries - first);
}

KELDatabase::DatabaseMessageStatus KELDatabase::ProcessMessage(const void* packet,
                                                               unsigned length) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_state != DatabaseStarted && m_state != DatabaseReceiving) return MessageStored;
  m_state = DatabaseReceiving;
  // The wait for lost packets counts from the link's last packet, kept or
  // not: packets of an earlier request (a segment's again, once it is
  // complete) still coming are ahead of the last request's answer. Counted
  // from the last kept one, each of them past the time-out added a request,
  // a whole segment more to send before the answer, and commands behind.
  m_timerStart = CurrentTimeMilliseconds();
  if (length > kPacketSize) {
    m_messageStatus = MessageTooLong;
    return MessageTooLong;
  }
  const auto* bytes = static_cast<const unsigned char*>(packet);
  auto refuse = [&] {
    m_messageStatus = MessageRefused;
    return MessageRefused;
  };
  if (!bytes || length < kPacketHeaderSize || m_entriesPerPacket == 0) return refuse();
  uint32_t marker = GetLE32(bytes);
  uint32_t count = GetLE32(bytes + 4);
  uint32_t first = GetLE32(bytes + 8);
  // Only a packet that lands exactly where the log expects it is kept: its
  // slot must belong to the transfer and not be consumed yet, and it must
  // carry the entries that slot stands for.
  if (marker == kEmptySlot || first % m_entriesPerPacket != 0) return refuse();
  uint32_t slot = first / m_entriesPerPacket;
  if (slot >= m_packetCount || slot < m_basePacketIndex) return refuse();
  if (count == 0 || count != ExpectedEntries(slot)) return refuse();
  if (kPacketHeaderSize + static_cast<uint64_t>(count) * m_entrySize > length) return refuse();
  if (!AllocateSlots()) {
    m_state = DatabaseNoMemory;
    return refuse();
  }
  std::memcpy(Slot(slot), bytes, length);
  m_filled.set(slot);
  m_messageStatus = MessageStored;
  return MessageStored;
}

bool KELDatabase::GetSegmentFinished(int* slots, int* entries) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  bool finished = true;
  unsigned walked = 0;
  unsigned slot = m_basePacketIndex;
  for (; slot < m_basePacketIndex + kSegmentPackets && slot < m_packetCount; ++slot, ++walked) {
    if (!SlotFilled(slot)) {
      finished = false;
      continue;
    }
    if (entries) *entries += static_cast<int>(SlotWord(slot, 4));
  }
  if (slots) *slots = static_cast<int>(walked);
  return finished;
}

void* KELDatabase::GetRawEntry(unsigned i) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_index == 0 || i >= m_index || m_entriesPerPacket == 0) return nullptr;
  if (!AllocateSlots()) return nullptr;
  return Slot(i / m_entriesPerPacket) + kPacketHeaderSize + (i % m_entriesPerPacket) * m_entrySize;
}

bool KELDatabase::CopyCompletedToUserQueue() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_entriesPerPacket == 0 || m_index == 0) return true;
  if (!AllocateSlots()) return false;
  // Copied aside first: the queue takes all of them or none.
  std::deque<std::unique_ptr<unsigned char[]>> copies;
  try {
    for (uint32_t i = 0; i < m_index; ++i) {
      const unsigned char* entry =
          Slot(i / m_entriesPerPacket) + kPacketHeaderSize + (i % m_entriesPerPacket) * m_entrySize;
      std::unique_ptr<unsigned char[]> copy(new unsigned char[m_entrySize]);
      std::memcpy(copy.get(), entry, m_entrySize);
      copies.push_back(std::move(copy));
    }
    std::lock_guard<SynchronizationLock> queue(m_userQueueLock);
    m_userQueue.insert(m_userQueue.end(), std::make_move_iterator(copies.begin()),
                       std::make_move_iterator(copies.end()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void KELDatabase::AddToUserQueue(void* entry) {
  if (!entry) return;
  std::lock_guard<SynchronizationLock> queue(m_userQueueLock);
  m_userQueue.emplace_back(static_cast<unsigned char*>(entry));
}

unsigned KELDatabase::RemoveFromUserQueue(unsigned count, void* destination) {
  unsigned size = GetEntrySize();
  auto* out = static_cast<unsigned char*>(destination);
  std::lock_guard<SynchronizationLock> queue(m_userQueueLock);
  unsigned moved = 0;
  while (moved < count && !m_userQueue.empty()) {
    if (out) std::memcpy(out + static_cast<size_t>(moved) * size, m_userQueue.front().get(), size);
    m_userQueue.pop_front();
    ++moved;
  }
  return moved;
}

unsigned KELDatabase::GetUserQueueCount() const {
  std::lock_guard<SynchronizationLock> queue(m_userQueueLock);
  return static_cast<unsigned>(m_userQueue.size());
}

void KELDatabase::ClearUserQueue() {
  std::lock_guard<SynchronizationLock> queue(m_userQueueLock);
  m_userQueue.clear();
}
