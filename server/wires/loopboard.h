#ifndef INTERPRETER_X5_LOOPBOARD_H
#define INTERPRETER_X5_LOOPBOARD_H

// What the loop-board wires share: the channel table that lists a board
// wire's sub-wires, reading fields of a board record (packed,
// little-endian), the stop-count rule of the buffered I/O boards, the board
// serial number, the one-time read of a board's system configuration, and
// the line that goes with a refused client write.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "KELBoard.h"
#include "KELChannelTypes.h"
#include "KELRecordFloat.h"
#include "core/wire.h"

namespace interpreter_X5 {
namespace loopboard {

// One row of a board wire's channel table, which lists the sub-wires in the
// order they are made, so that a row's position is its sub-wire's index: the
// name, the kind of sub-wire (the wire's own list), the array size (0 for a
// single value) and, for the kinds made with them, the data type and the
// board's own code for what the sub-wire reads or sets.
template <class Kind>
struct channelrow {
  const char* name;
  Kind k;
  int arraySize;
  KELChannelDataType type = KEL_ChannelNoType;
  int iotype = 0;
};

// Makes a board wire's sub-wires from its channel table, in order: make(row)
// builds each one, which is given the row's array size and entered under the
// row's name and at its position.
template <class Row, std::size_t N, class Make>
void makeSubwires(const Row (&table)[N], mainwire::wireMap_t& byName, subwirelist& byPosition,
                  Make&& make) {
  for (const Row& r : table) {
    const std::shared_ptr<wire> made = make(r);
    if (r.arraySize) made->setArraySize(r.arraySize);
    byName[r.name] = made;
    byPosition.push_back(made.get());
  }
}

inline float f32(const unsigned char* record, unsigned at) { return KELRecordFloat(record + at); }
inline uint32_t u32(const unsigned char* record, unsigned at) { return KELRecordLE32(record + at); }
inline int32_t s32(const unsigned char* record, unsigned at) {
  return static_cast<int32_t>(KELRecordLE32(record + at));
}
inline uint16_t u16(const unsigned char* record, unsigned at) { return KELRecordLE16(record + at); }
inline int16_t s16(const unsigned char* record, unsigned at) {
  return static_cast<int16_t>(KELRecordLE16(record + at));
}
inline void putFloat(unsigned char* record, unsigned at, float value) {
  KELRecordPutFloat(record + at, value);
}

// A 16-bit value from a channel's integer, saturated rather than wrapped.
inline short saturate16(int value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<short>(value);
}

// Refuses the client's write on `c`: the wire's own text, then why. The
// write's one line names the channel and the value.
void refuse(const wire::channel& c, const std::string& text, const std::string& why);
// refuse() with why a board command failed (commandRefusal, kelwire.h).
void refuse(const wire::channel& c, const std::string& text, const KEL_Return& result);

// The board's serial number: the system configuration's first bytes, up
// to the first NUL.
inline std::string serialNumber(const unsigned char* configuration) {
  const char* text = reinterpret_cast<const char*>(configuration);
  return std::string(text, strnlen(text, KELBoard::kSerialNumberSize));
}

// The stop count of a buffered acquisition: n of 1 or more asks the board
// for n trigger points and buffers, anything else frees the count and stops
// buffering. When the board took the count its output record is asked for,
// so that the count reads back. The result holds the last command's code.
inline void stopCount(KELBoard* board, int n, KEL_Return& result) {
  if (n >= 1) {
    board->SetTriggerPoints(static_cast<unsigned>(n), &result);
    board->SetBufferedMode(true);
  } else {
    board->SetTriggerPoints(0xFFFFFFFFu, &result);
    board->SetBufferedMode(false);
  }
  if (result.Status == None) board->GetOutput(&result);
}

// Reads a board's system configuration once, without waiting for it: the
// first record of a board behind a loop controller arrives on the board's
// own messaging thread, where a synchronous read would wait for itself. The
// reply completes on the board's thread and reaches `done` with the
// result's code and, on success, the serial number. The reader must
// outlive nothing: its destructor forgets the pending read.
class serialreader {
 public:
  typedef std::function<void(KEL_Error code, const std::string& serial)> completion;

  explicit serialreader(completion done);
  ~serialreader();
  serialreader(const serialreader&) = delete;
  serialreader& operator=(const serialreader&) = delete;

  // The first call sends the read; later calls do nothing, whatever the
  // first read's outcome.
  void readOnce(KELBoard* board);

 private:
  static void answered(KEL_Return result);

  completion m_done;
  KELBoard* m_board = nullptr;  // set by the first readOnce, under the registry's lock
};

}  // namespace loopboard
}  // namespace interpreter_X5

#endif
