#ifndef INTERPRETER_X5_Y8WIRE_H
#define INTERPRETER_X5_Y8WIRE_H

// The device wire of a Y8 analog and digital I/O board: eight analog and
// eight digital inputs and outputs, initiate and stop count.

#include <cstdint>

#include "Y8.h"
#include "wires/ioboardwire.h"

namespace interpreter_X5 {

struct y8traits {
  typedef Y8 board;
  typedef Y8Application application;
  typedef KEL_DataY8 data;
  typedef KEL_OutputY8 output;
  static constexpr int analogs = 8;
  static constexpr int digitals = 8;
  static constexpr unsigned digitalInputsAt = 18;
  static constexpr unsigned stopCountAt = 37;
  static constexpr uint32_t subscriptions[5] = {160, 158, 157, 156, 159};
  static constexpr const char* name = "Y8";
};

typedef ioboardwire<y8traits>::analogwire y8analogwire;
typedef ioboardwire<y8traits>::digitalwire y8digitalwire;
typedef ioboardwire<y8traits>::commandwire y8commandwire;

class y8wire : public ioboardwire<y8traits> {
 public:
  explicit y8wire(Y8* board) : ioboardwire(board) {}
  // Without sub-wires.
  y8wire(Y8* board, KELChannelDataType type, KELChannelDataDirection direction)
      : ioboardwire(board, type, direction) {}
};

}  // namespace interpreter_X5

#endif
