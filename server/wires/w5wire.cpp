/*
 * Connects a W5 board's records to channels, and channel writes to the board. One point wire
 * passes the board's callbacks to its owning w5wire, which spreads each record's bits over the
 * eight input or eight output wires. A write goes the other way, from a point wire to the board,
 * and shows through the output record requested afterwards.
 */
#include "wires/w5wire.h"

#include <memory>
#include <string>

#include "wires/kelrecord.h"
#include "wires/loopboard.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_w5(KEL_W5, [](KELHardware* node) {
  W5* board = dynamic_cast<W5*>(node);
  return board ? std::make_shared<w5wire>(board) : std::shared_ptr<w5wire>();
});

}  // namespace

// ------------------------------------------------------------ w5digitalwire

w5digitalwire::w5digitalwire(W5* board, KELChannelDataDirection direction, int index, w5wire* owner,
                             bool observes)
    : kelpointwire(KEL_ChannelDigital, board, direction, index),
      m_observes(observes),
      m_handler(owner) {}

bool w5digitalwire::handler::ProcessData(KEL_DataW5* record) {
  m_owner->publishData(record);
  return true;
}

bool w5digitalwire::handler::ProcessBoardOutput(KEL_OutputW5* record) {
  m_owner->publishOutput(record);
  return true;
}

void w5digitalwire::serviceSetConst(const channel& c) {
  bool on;
  if (!setPointAsBool(c, &on)) {
    loopboard::refuse(c, "Error setting W5 " + c.wireName(), "not a number");
    return;
  }
  // Waits for the board, so that an output no board answered for is
  // refused; the output record it answers next shows what it took.
  KEL_Return result;
  m_device->SetDigital(static_cast<unsigned char>(m_index), on, &result);
  if (result.Status != None) {
    loopboard::refuse(c, "Error setting W5", result);
    return;
  }
  m_device->GetOutput(&result);
}

// ------------------------------------------------------------ w5wire

w5wire::w5wire(W5* board) : recordwire(board) {
  // Inputs are built first: m_inputs is empty just for the very first point, so digital_in_1 alone
  // observes and a record is not published once per point. The map shares ownership of the points,
  // while the two vectors hold plain pointers into it.
  for (KELChannelDataDirection direction : {KEL_ChannelIn, KEL_ChannelOut}) {
    for (int i = 0; i < kPoints; ++i) {
      auto point =
          std::make_shared<w5digitalwire>(board, direction, i, this, m_inputs.empty() && i == 0);
      (direction == KEL_ChannelIn ? m_inputs : m_outputs).push_back(point.get());
      m_wireMap[std::string(direction == KEL_ChannelIn ? "digital_in_" : "digital_out_") +
                std::to_string(i + 1)] = point;
    }
  }
}

int16_t w5wire::setDigital(unsigned int index, bool value) {
  KEL_Return result;
  m_board->SetDigital(static_cast<unsigned char>(index), value, &result);
  return static_cast<int16_t>(result.Status);
}

void w5wire::publishData(KEL_DataW5* const record) {
  ProcessData(record);
  const uint8_t bits = record->bytes[17];
  // Its data record says nothing of when the board sampled: the inputs
  // show when they change.
  if (m_shownInputs.exchange(bits) == bits) return;
  // Bits count from 0 and names from 1: a byte of 5 turns on digital_in_1 and digital_in_3.
  for (w5digitalwire* point : m_inputs) point->updateChannels(((bits >> point->index()) & 1) != 0);
}

void w5wire::publishOutput(KEL_OutputW5* const record) {
  ProcessBoardOutput(record);
  const uint8_t bits = record->bytes[0];
  for (w5digitalwire* point : m_outputs) point->updateChannels(((bits >> point->index()) & 1) != 0);
}

}  // namespace interpreter_X5
