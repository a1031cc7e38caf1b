// Feeds arbitrary bytes to a device's map and real-time databases as the
// real-time side would: each chunk {u8 kind, u16 length, bytes} is a map
// upload, an initiate, a map row or a time slice; the poster's reads run in
// between.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KELRTDatabases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KELRTDatabases db;
  db.AllocateTimesliceDatabase(3, size_t(1) << 26);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    if (length > size - at) length = size - at;
    const uint8_t* bytes = data + at;
    at += length;
    switch (kind % 6) {
      case 0: {
        std::vector<uint32_t> map(length / 4);
        if (!map.empty()) std::memcpy(map.data(), bytes, map.size() * 4);
        db.SetMap(map.data(), uint32_t(map.size()), (kind >> 3) % 5);
        break;
      }
      case 1:
        db.AllocateRows(static_cast<int8_t>(kind), (kind >> 4) % 4, size_t(1) << 20);
        break;
      case 2: {
        uint32_t expected = 0;
        db.AddRow(bytes, uint32_t(length), &expected);
        break;
      }
      case 3: {
        uint32_t entries = 0;
        if (db.CheckTimeslice(uint32_t(length), &entries) == KELRTDatabases::SliceOk)
          db.PushTimeslice(bytes, uint32_t(length));
        break;
      }
      case 4: {
        RTDatabase* row = nullptr;
        if (db.NextRow(kind & 8, &row) == None && row->length && row->values[row->length - 1] == 1)
          row->values[0] = 0;
        RTDatabase* slice = nullptr;
        if (db.LendTimeslice(&slice) != KEL_DataNotCollected && (kind & 16))
          db.ReturnTimeslice(slice);
        break;
      }
      default:
        db.ClearRows();
        break;
    }
  }
  return 0;
}
