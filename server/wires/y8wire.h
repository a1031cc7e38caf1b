#ifndef INTERPRETER_X5_Y8WIRE_H
#define INTERPRETER_X5_Y8WIRE_H

// The device wire of a Y8 analog and digital I/O board: eight analog and
// eight digital inputs and outputs, initiate and stop count.

#include "Y8.h"
#include "wires/ioboardwire.h"

namespace interpreter_X5 {

typedef iotraits<Y8, Y8Application, 18, 37> y8traits;

typedef ioboardwire<y8traits>::analogwire y8analogwire;
typedef ioboardwire<y8traits>::digitalwire y8digitalwire;
typedef ioboardwire<y8traits>::commandwire y8commandwire;

class y8wire : public ioboardwire<y8traits> {
 public:
  // With its sub-wires, or without them given a type and direction.
  using ioboardwire::ioboardwire;
};

}  // namespace interpreter_X5

#endif
