/*
 * Turns a relay board's records into channel updates and client writes into relay commands. The
 * constructor builds the sub-wires and makes the first one the observer; its handler passes data
 * and output records to the owning wire, which spreads their bits over the shared list m_points. A
 * write runs the other way: the command first, then, if the board took it, a request for the
 * output record that shows the new relay state.
 */
#include "wires/p66wire.h"

#include <cstdio>
#include <memory>

#include "wires/kelrecord.h"
#include "wires/vantorservice.h"
#include "wires/loopboard.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_p66(KEL_P66, [](KELHardware* node) {
  P66* board = dynamic_cast<P66*>(node);
  return board ? std::make_shared<p66wire>(board) : std::shared_ptr<p66wire>();
});

// Indexed by p66DigitalType, as is kMaskAt, so the order must follow the enum. The %d takes the
// relay number counted from 1.
const char* const kPatterns[] = {"digital_in_mode_switch_%d", "digital_in_relay_switch_%d",
                                 "digital_in_limit_neg_%d", "digital_in_limit_pos_%d",
                                 "digital_out_switch_relay_%d"};
// Offset of each input type's bit mask in the data record.
const unsigned kMaskAt[] = {12, 16, 20, 24};

}  // namespace

// ------------------------------------------------------------ p66digitalwire

p66digitalwire::p66digitalwire(P66* board, KELChannelDataDirection direction, p66DigitalType type,
                               int index, p66wire* owner, bool observes)
    : kelupdatehandler(KEL_ChannelDigital, direction),
      m_board(board),
      m_index(index),
      m_digitalType(type),
      m_observes(observes),
      m_handler(this, owner) {}

bool p66digitalwire::handler::ProcessData(KEL_DataP66* record) {
  m_owner->publish(record);
  return true;
}

bool p66digitalwire::handler::ProcessBoardOutput(KEL_OutputP66* record) {
  m_owner->publishOutput(record);
  return true;
}

void p66digitalwire::serviceSetConst(const channel& c) {
  // A write to one of the four input types is dropped without a message.
  if (m_digitalType != switchRelay) return;
  bool on;
  if (!setPointAsBool(c, &on)) {
    loopboard::refuse(c, "Error setting P66 " + c.wireName(), "not a number");
    return;
  }
  // Waits for the board, so that a relay it did not switch is refused; the
  // relay word it answers next shows the switch.
  KEL_Return result;
  // The board counts relays from 0 and the names and messages from 1: digital_out_switch_relay_5
  // sends index 4, and a refusal names relay 5.
  m_board->SwitchRelay(static_cast<unsigned char>(m_index), on ? 1 : 0, &result);
  if (result.Status != None) {
    loopboard::refuse(c, "Error setting P66 relay " + std::to_string(m_index + 1), result);
    return;
  }
  m_board->GetOutput(&result);
}

// ------------------------------------------------------------ p66wire

p66wire::p66wire(P66* board) : recordwire(board) {
  char name[100];
  for (int relay = 0; relay < kRelays; ++relay) {
    for (int type = 0; type <= p66digitalwire::switchRelay; ++type) {
      std::snprintf(name, sizeof name, kPatterns[type], relay + 1);
      const auto kind = static_cast<p66digitalwire::p66DigitalType>(type);
      // m_points is still empty only for the very first point, so digital_in_mode_switch_1 becomes
      // the observer. The test must therefore come before the push_back below.
      auto point = std::make_shared<p66digitalwire>(
          board, kind == p66digitalwire::switchRelay ? KEL_ChannelOut : KEL_ChannelIn, kind, relay,
          this, m_points.empty());
      // The list holds plain pointers; the shared pointer in m_wireMap keeps the sub-wire alive.
      m_points.push_back(point.get());
      m_wireMap[name] = point;
    }
  }
}

std::vector<DataUpdateSubscription> p66wire::subscriptions() {
  return {{static_cast<KEL_DataTypes>(P66::kDataType), KEL_Rate50ms},
          {static_cast<KEL_DataTypes>(P66::kConfigurationType), KEL_RateOnChange},
          {static_cast<KEL_DataTypes>(P66::kCalibrationType), KEL_RateOnChange},
          {static_cast<KEL_DataTypes>(P66::kOutputType), KEL_RateOnChange},
          {static_cast<KEL_DataTypes>(P66::kValueType), KEL_RateOnChange}};
}

// Leaves a failure to the caller and, unlike serviceSetConst, does not ask for the output record
// afterwards.
int16_t p66wire::setDigital(unsigned int index, bool value) {
  KEL_Return result;
  m_board->SwitchRelay(static_cast<unsigned char>(index), value ? 1 : 0, &result);
  return static_cast<int16_t>(result.Status);
}

void p66wire::publish(KEL_DataP66* const record) {
  // Comes before the freshness test, so the record is handed on even when the channels are not
  // updated.
  ProcessData(record);
  if (!m_samples.freshBoard(record->bytes)) return;
  uint32_t masks[4];
  for (int type = 0; type < 4; ++type) masks[type] = loopboard::u32(record->bytes, kMaskAt[type]);
  // Bit n of a mask belongs to relay index n: a limit mask of 0x5 sets the channels ending in _1
  // and _3 and clears the others of that type.
  for (p66digitalwire* point : m_points)
    if (point->digitalType() != p66digitalwire::switchRelay)
      point->updateChannels(((masks[point->digitalType()] >> point->index()) & 1u) != 0);
}

void p66wire::publishOutput(KEL_OutputP66* const record) {
  const uint32_t relays = loopboard::u32(record->bytes, 0);
  for (p66digitalwire* point : m_points)
    if (point->digitalType() == p66digitalwire::switchRelay)
      point->updateChannels(((relays >> point->index()) & 1u) != 0);
}

}  // namespace interpreter_X5
