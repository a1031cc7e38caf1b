#ifndef FUZZ_BOARDREPLIES_H
#define FUZZ_BOARDREPLIES_H

// What the board-reply fuzz targets share: the input as a sequence of
// messages to one of four boards, the loop messages built from them as the
// board's thread receives them, and the update poster's side of the
// records. A message is
//   byte 0: bits 0-1 the board; bits 2-3 the kind: 0 a reply to a system
//           command, 1 to a device command, 2 unsolicited, 3 a device reply
//           whose command carried bytes of the input; bit 4 always-process;
//           bit 5 an error reply; bit 6 a lent sample is given back
//   byte 1: the command code answered; byte 2: the payload length
//   then the payload (cut at the input's end).

#include <cstddef>
#include <cstdint>

#include "KELBoard.h"
#include "KELLoopMessage.h"

namespace fuzzboards {

struct Message {
  unsigned board;
  unsigned kind;
  uint8_t control;
  uint8_t code;
  const uint8_t* payload;
  size_t length;
};

template <class Each>
void ForEachMessage(const uint8_t* data, size_t size, Each each) {
  size_t at = 0;
  while (at + 3 <= size) {
    Message m{};
    m.control = data[at];
    m.code = data[at + 1];
    m.length = data[at + 2];
    at += 3;
    if (m.length > size - at) m.length = size - at;
    m.payload = data + at;
    at += m.length;
    m.board = m.control & 3;
    m.kind = (m.control >> 2) & 3;
    each(m);
  }
}

inline bool GiveBack(const Message& m) { return (m.control & 64) != 0; }

inline KELLoopInMessage9Bit* Unsolicited(KELBoard& board, const Message& m) {
  return new KELLoopInMessage9Bit(1, board.address(), true, false, false, false, m.payload,
                                  static_cast<unsigned>(m.length));
}

// The command a reply answers, carrying `sent` (two zero bytes when null).
inline KELLoopOutMessage9Bit* Command(KELBoard& board, const Message& m,
                                      const unsigned char* sent = nullptr,
                                      unsigned sentLength = 2) {
  static const unsigned char kNone[2] = {0, 0};
  auto* out = new KELLoopOutMessage9Bit(
      &board, 1, board.address(), m.code, "FUZZ", sent ? sent : kNone, sent ? sentLength : 2,
      m.kind == 0 ? KEL_MessageBoardSystem : KEL_MessageBoardDevice, KEL_PriorityNormal);
  out->SetAlwaysProcess((m.control & 16) != 0);
  return out;
}

// The reply to `out` with `length` bytes at `payload`, an error reply when
// the message says so.
inline KELLoopInMessage9Bit* Reply(const Message& m, KELLoopOutMessage9Bit* out,
                                   const uint8_t* payload, size_t length) {
  auto* in = new KELLoopInMessage9Bit(0x01, payload, static_cast<unsigned>(length), out);
  if (m.control & 32) in->SetError(-222);
  return in;
}

// How an update poster takes the records of types first..last: every
// served one, given back when asked (kEvery), or only the changed ones
// served whole, always given back (kChanged).
enum class Poster { kEvery, kChanged };

inline void Serve(KELBoard& board, uint32_t first, uint32_t last, Poster poster,
                  bool giveBack = true) {
  for (uint32_t type = first; type <= last; ++type) {
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(type);
    unsigned size = 0;
    const bool changed = board.dataTypeChanged(item.type);
    if (poster == Poster::kChanged && !changed) continue;
    const KEL_Error served = board.dataByType(&item, &size);
    const bool taken = served == None || (poster == Poster::kEvery && served == KEL_MoreQueued);
    if (taken && size) {
      volatile unsigned char sink = static_cast<unsigned char*>(item.bytes)[size - 1];
      (void)sink;
      if (giveBack) board.returnDataByType(&item);
    }
  }
}

}  // namespace fuzzboards

#endif
