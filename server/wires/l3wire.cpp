/*
 * Publishes the two analog inputs of an L3 board. The registration makes an l3wire for a node that
 * proves to be an L3, and that wire creates one sub-wire per input. Data records reach each
 * sub-wire's own handler, which drops stale samples and publishes the one float that belongs to
 * its index.
 */
#include "wires/l3wire.h"

#include <memory>

#include "wires/vantorservice.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_l3(KEL_L3, [](KELHardware* node) {
  // The cast gives null for a node of another class, and the caller then gets an empty pointer
  // instead of a wire without a board.
  L3* board = dynamic_cast<L3*>(node);
  return board ? std::make_shared<l3wire>(board) : std::shared_ptr<l3wire>();
});

}  // namespace

bool l3analoghandler::ProcessData(KEL_DataL3* record) {
  const int index = m_subwire->index();
  if (!m_samples.freshBoard(record->bytes)) return true;
  // Index 0 reads the float at byte 18 and index 1 the one at byte 22; the range test keeps
  // another index from publishing unrelated bytes.
  if (m_subwire->takesData() && index >= 0 && index < 2)
    m_subwire->updateChannels(qseries::f32(record->bytes, 18 + 4 * index));
  return true;
}

l3analogwire::l3analogwire(L3* board, KELChannelDataDirection direction, int index, l3wire* owner)
    : kelpointwire(KEL_ChannelAnalog, board, direction, index), m_handler(this, owner) {}

l3wire::l3wire(L3* const board) : kelwire(board), m_board(board) {
  m_wireMap["analog_in_1"] = std::make_shared<l3analogwire>(board, KEL_ChannelIn, 0, this);
  m_wireMap["analog_in_2"] = std::make_shared<l3analogwire>(board, KEL_ChannelIn, 1, this);
}

l3wire::l3wire(L3* const board, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(board, type, direction), m_board(board) {}

std::vector<DataUpdateSubscription> l3wire::subscriptions() {
  auto type = [](uint32_t t) { return static_cast<KEL_DataTypes>(t); };
  return {{type(L3Records::kDataType), KEL_Rate50ms},
          {type(L3Records::kConfigurationType), KEL_RateOnChange},
          {type(L3Records::kCalibrationType), KEL_RateOnChange},
          {type(L3Records::kOutputType), KEL_RateOnChange},
          {type(L3Records::kValueType), KEL_RateOnChange}};
}

KEL_Error l3wire::configure() { return None; }

}  // namespace interpreter_X5
