#ifndef INTERPRETER_X5_P66WIRE_H
#define INTERPRETER_X5_P66WIRE_H

// The device wire of a P66 relay board: per relay its mode switch, relay
// state and limit inputs, and an output that switches the relay and reads
// back the board's relay word (its output record). Each record is decoded
// once per wire: one sub-wire carries the observer and the wire publishes
// every relay from it.

#include <mutex>
#include <vector>

#include "P66.h"
#include "wires/recordwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class p66wire;

class p66digitalwire : public kelupdatehandler {
 public:
  enum p66DigitalType {
    modeSwitch = 0,     // "digital_in_mode_switch_N", mask at 12
    relaySwitch = 1,    // "digital_in_relay_switch_N", mask at 16
    negativeLimit = 2,  // "digital_in_limit_neg_N", mask at 20
    positiveLimit = 3,  // "digital_in_limit_pos_N", mask at 24
    switchRelay = 4,    // "digital_out_switch_relay_N", the output record's bit
  };

  class handler : public P66Application {
   public:
    handler(p66digitalwire* subwire, p66wire* owner) : m_subwire(subwire), m_owner(owner) {}
    bool ProcessData(KEL_DataP66* record) override;
    bool ProcessBoardOutput(KEL_OutputP66* record) override;

   private:
    p66digitalwire* const m_subwire;
    p66wire* const m_owner;
  };

  p66digitalwire(P66* board, KELChannelDataDirection direction, p66DigitalType type, int index,
                 p66wire* owner, bool observes);

  // The observer of the one sub-wire that takes the board's records.
  KELApplication* kelapplication() override { return m_observes ? &m_handler : nullptr; }
  // Switches the relay (outputs only) and waits for the board: a refusal
  // fails the write with a line; a switch is read back from the board's
  // relay word.
  void serviceSetConst(const channel& c) override;

  int index() const { return m_index; }
  p66DigitalType digitalType() const { return m_digitalType; }

 private:
  P66* const m_board;
  const int m_index;
  const p66DigitalType m_digitalType;
  const bool m_observes;
  handler m_handler;
};

class p66wire : public recordwire<P66, KEL_DataP66> {
 public:
  static constexpr int kRelays = 24;

  explicit p66wire(P66* board);
  // Without sub-wires: (board, type, direction).
  using recordwire::recordwire;

  // Data at 50, configuration, calibration, output and value on change.
  std::vector<DataUpdateSubscription> subscriptions() override;

  bool ProcessBoardOutput(KEL_OutputP66* const) { return true; }
  // Switches relay `index` and waits for the board: its result code.
  int16_t setDigital(unsigned int index, bool value);

  // Keeps the record and publishes every relay's four input masks, from a
  // status the board read since the last one shown (samplegate.h).
  void publish(KEL_DataP66* const record);
  // Publishes the relay word on the relay outputs.
  void publishOutput(KEL_OutputP66* const record);

 private:
  // In creation order: relay by relay, the five types of each.
  std::vector<p66digitalwire*> m_points;
  samplegate m_samples{this};
};

}  // namespace interpreter_X5

#endif
