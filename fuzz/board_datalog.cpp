// Feeds arbitrary data-log packets to a board's reassembly buffer the way the
// board's download steps use it: statistics first, then packets, segment
// checks, completion and the read-out of the user queue.
//   byte 0: entry size - 1; bytes 1-4: total entries (little-endian);
//   then packets, each a 2-byte little-endian length and that many bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KELDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  KELDatabase db;
  db.SetEntrySize(static_cast<unsigned>(data[0]) + 1);
  // The statistics reply is 8 bytes; the input gives the total, the rest is 0.
  unsigned char reply[KELDatabase::kStatisticsSize] = {};
  std::memcpy(reply, data + 1, 4);
  KELDatabase::DatabaseStatistics statistics = KELDatabase::DecodeStatistics(reply);
  db.SetDatabaseStatistics(&statistics);
  db.SetStarted();
  size_t at = 5;
  while (at + 2 <= size) {
    size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) length = size - at;
    db.ProcessMessage(data + at, static_cast<unsigned>(length));
    at += length;
    int slots = 0;
    int entries = 0;
    if (db.GetSegmentFinished(&slots, &entries)) {
      db.IncrementIndex(static_cast<unsigned>(entries));
      db.IncrementBasePacketIndex(static_cast<unsigned>(slots));
    }
  }
  unsigned sum = 0;
  for (unsigned i = 0; i < db.GetIndex(); ++i) {
    auto* entry = static_cast<const unsigned char*>(db.GetRawEntry(i));
    if (entry) sum += entry[0] + entry[db.GetEntrySize() - 1];
  }
  db.CopyCompletedToUserQueue();
  unsigned count = db.GetUserQueueCount();
  std::vector<unsigned char> out(static_cast<size_t>(count) * db.GetEntrySize() + 1);
  db.RemoveFromUserQueue(count, out.data());
  return static_cast<int>(sum & 0);
}
