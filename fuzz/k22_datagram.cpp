// Asynchronous K22 datagrams from arbitrary bytes. The first two bytes are the
// message header's loop number and address, the rest its payload; the
// message is sealed with a valid checksum so that the decoder's body, not
// only the checksum test, sees the input. A board sits at loop 1, address 3
// (with a data log waiting for packets) so that fast updates and data-log
// packets reach one.
#include <cstdint>
#include <cstring>
#include <vector>

#include "PlainBoard.h"
#include "K22.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"

namespace {

struct Rig {
  K22 k22{"k22"};
  PlainBoard* board;
  Rig() {
    auto* loop = new KELLoop9Bit("loop_1", 1, &k22, nullptr);
    k22.AddSubDevice(loop, 0);
    board = new PlainBoard("fuzz", 3, loop);
    board->setConnected(true);
    loop->AddSubDevice(board, 3);
    board->database().SetEntrySize(8);
    KELDatabase::DatabaseStatistics statistics;
    statistics.totalEntries = 400;
    board->database().SetDatabaseStatistics(&statistics);
    board->database().SetStarted();
    loop->StartUp();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 2 || size > 1600) return 0;
  std::vector<uint8_t> message{data[0], data[1], 0x01, 0, 0, 0, 0, 0};
  const uint32_t n = static_cast<uint32_t>(size - 2);
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(n >> (8 * i)));
  message.insert(message.end(), data + 2, data + size);
  uint16_t sum = 0;
  for (uint8_t b : message) sum = static_cast<uint16_t>(sum + b);
  message.push_back(static_cast<uint8_t>(sum));
  message.push_back(static_cast<uint8_t>(sum >> 8));
  rig->k22.ProcessAsynchronousMessage(message.data(), static_cast<unsigned>(message.size()));
  return 0;
}
