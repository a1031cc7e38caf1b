#ifndef DEVCTL_KELDATABASE_H
#define DEVCTL_KELDATABASE_H

// Reassembly buffer of a board's data log. The board asks for the log in
// segments; the loop controller pushes the entries back as packets of at most
// 1336 bytes:
//   u32 marker (never 0xFFFFFFFF), u32 entry count, u32 index of the first
//   entry, u32 unused, then count entries of the log's entry size.
// Packets are stored by the controller's thread and consumed by the board's
// thread, so the slots and the transfer state sit under one lock. Finished
// entries wait in a user queue that applications read from their threads.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "SynchronizationLock.h"

class KELDatabase {
 public:
  struct DatabaseStatistics {
    uint32_t totalEntries = 0;
    uint32_t reserved = 0;  // kept, not interpreted
  };
  enum DatabaseState : uint32_t {
    DatabaseIdle = 0,
    DatabaseStarted = 1,  // statistics received, no packet yet
    DatabaseReceiving = 2,
    DatabaseComplete = 3,
    DatabaseNoMemory = 4,  // the slots could not be allocated: the transfer is over
  };
  enum DatabaseMessageStatus : uint32_t {
    MessageNone = 0,
    MessageStored = 1,
    MessageTooLong = 2,
    MessageRefused = 3,  // header does not fit the log (index, count or size)
  };

  static constexpr unsigned kPacketSlots = 1000;
  static constexpr unsigned kPacketSize = 1336;
  static constexpr unsigned kPacketHeaderSize = 16;
  static constexpr unsigned kPacketDataSize = kPacketSize - kPacketHeaderSize;
  static constexpr unsigned kSegmentPackets = 500;
  static constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
  static constexpr unsigned kStatisticsSize = 8;

  KELDatabase();
  KELDatabase(const KELDatabase&) = delete;
  KELDatabase& operator=(const KELDatabase&) = delete;
  virtual ~KELDatabase();

  // Tests make the slots' allocation fail through this (false refuses it);
  // null outside tests.
  static std::atomic<bool (*)()> slotGate;

  // Milliseconds without a packet after which a segment is asked for again.
  static void SetDatabaseTimeout(int ms) { databaseTimeout.store(ms); }
  static std::atomic<int> databaseTimeout;

  void SetEntrySize(unsigned size);
  unsigned GetEntrySize() const;
  unsigned GetEntriesPerPacket() const;

  // Caps the total at what the slots can hold. Ignored while no entry size is set.
  void SetDatabaseStatistics(const DatabaseStatistics* statistics);
  DatabaseStatistics* GetDatabaseStatistics() { return &m_statistics; }
  static DatabaseStatistics DecodeStatistics(const unsigned char* bytes);
  unsigned GetPacketCount() const;

  void InitializeTransfer();
  void SetStarted();
  void SetComplete();
  DatabaseState GetState() const;
  DatabaseMessageStatus GetMessageStatus() const;

  unsigned GetIndex() const;
  unsigned GetNumEntries() const { return GetIndex(); }
  void IncrementIndex(unsigned entries);
  unsigned GetBasePacketIndex() const;
  void IncrementBasePacketIndex(unsigned packets);
  unsigned GetRemainingEntries() const;
  bool EntriesNeeded() const;

  void ResetTimer();
  bool GetTimerExpired() const;

  // Stores one packet (controller thread). The slots are allocated for the
  // first one; without them the packet is refused and the transfer ends in
  // DatabaseNoMemory, for the board's thread to report.
  virtual DatabaseMessageStatus ProcessMessage(const void* packet, unsigned length);

  // Whether every slot of the current segment is filled; the slots walked go
  // to *slots and the entries of the filled slots are added to *entries.
  bool GetSegmentFinished(int* slots, int* entries) const;

  // Entry i of the completed part of the log, inside its slot; null when i is
  // not below the index or there are no slots. Only valid while no packet
  // can arrive.
  void* GetRawEntry(unsigned i);
  // Copies every completed entry to the user queue; false, and nothing
  // queued, when the copies cannot be allocated.
  bool CopyCompletedToUserQueue();

  // The queue owns each entry: allocate it with new unsigned char[entry size].
  void AddToUserQueue(void* entry);
  unsigned RemoveFromUserQueue(unsigned count, void* destination);
  unsigned GetUserQueueCount() const;
  void ClearUserQueue();

  bool Save(char*) { return false; }

 private:
  unsigned char* Slot(unsigned slot) const { return m_slots.get() + slot * kPacketSize; }
  bool AllocateSlots();
  bool SlotFilled(unsigned slot) const;
  uint32_t SlotWord(unsigned slot, unsigned offset) const;
  unsigned ExpectedEntries(unsigned slot) const;

  mutable std::mutex m_mutex;
  uint32_t m_index = 0;
  uint32_t m_timerStart = 0;
  DatabaseMessageStatus m_messageStatus = MessageNone;
  DatabaseState m_state = DatabaseIdle;
  struct FreeSlots {
    void operator()(unsigned char* slots) const { std::free(slots); }
  };
  // Allocated once: one copy per packet. Zeroed by calloc, which leaves
  // fresh pages untouched until a download writes them: a board costs no
  // 1.3 MB of page faults when it is made.
  std::unique_ptr<unsigned char[], FreeSlots> m_slots;
  // Which slots hold a packet of this transfer; a slot's own marker word is
  // never read, so emptying the slots touches no slot page.
  std::bitset<kPacketSlots> m_filled;
  uint32_t m_entrySize = 0;
  uint32_t m_entriesPerPacket = 0;
  uint32_t m_basePacketIndex = 0;
  DatabaseStatistics m_statistics;
  uint32_t m_packetCount = 0;

  mutable SynchronizationLock m_userQueueLock;
  std::deque<std::unique_ptr<unsigned char[]>> m_userQueue;
};

#endif
