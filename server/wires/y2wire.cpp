/*
 * Registers the Y2 wire for KEL_Y2 nodes and sets single outputs, handing the board's result
 * status back to the caller instead of logging it.
 */
#include "wires/y2wire.h"

#include <memory>

#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_y2(KEL_Y2, [](KELHardware* node) {
  Y2* board = dynamic_cast<Y2*>(node);
  return board ? std::make_shared<y2wire>(board) : std::shared_ptr<y2wire>();
});

}  // namespace

int16_t y2wire::setAnalog(unsigned int index, float value) {
  KEL_Return result;
  m_board->SetAnalog(static_cast<unsigned char>(index), value, &result);
  return static_cast<int16_t>(result.Status);
}

int16_t y2wire::setDigital(unsigned int index, bool value) {
  KEL_Return result;
  // The level goes to the board as a number, 1 for on and 0 for off.
  m_board->SetDigital(static_cast<unsigned char>(index), value ? 1 : 0, &result);
  return static_cast<int16_t>(result.Status);
}

}  // namespace interpreter_X5
