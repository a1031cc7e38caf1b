/*
 * Registers a factory that gives a KEL_Y8 node its y8wire, or none when the node is not a Y8.
 */
#include "wires/y8wire.h"

#include <memory>

#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_y8(KEL_Y8, [](KELHardware* node) {
  Y8* board = dynamic_cast<Y8*>(node);
  return board ? std::make_shared<y8wire>(board) : std::shared_ptr<y8wire>();
});

}  // namespace

}  // namespace interpreter_X5
