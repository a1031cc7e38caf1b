#ifndef INTERPRETER_X5_W5WIRE_H
#define INTERPRETER_X5_W5WIRE_H

// The device wire of a W5 digital I/O board: eight inputs from the data
// record, eight outputs that read back from the output record, and the last
// data record for outside callers. Each record is decoded once per wire.

#include <atomic>
#include <vector>

#include "W5.h"
#include "wires/recordwire.h"

namespace interpreter_X5 {

class w5wire;

class w5digitalwire : public kelpointwire<W5> {
 public:
  class handler : public W5Application {
   public:
    explicit handler(w5wire* owner) : m_owner(owner) {}
    bool ProcessData(KEL_DataW5* record) override;
    bool ProcessBoardOutput(KEL_OutputW5* record) override;

   private:
    w5wire* const m_owner;
  };

  w5digitalwire(W5* board, KELChannelDataDirection direction, int index, w5wire* owner,
                bool observes);

  KELApplication* kelapplication() override { return m_observes ? &m_handler : nullptr; }
  // Sets the output and waits for the board: a refusal (or no answer) fails
  // the write with a line; the board's output record, asked for after a
  // write it took, shows it.
  void serviceSetConst(const channel& c) override;

 private:
  const bool m_observes;
  handler m_handler;
};

class w5wire : public recordwire<W5, KEL_DataW5> {
 public:
  static constexpr int kPoints = 8;

  explicit w5wire(W5* board);
  // Without sub-wires: (board, type, direction).
  using recordwire::recordwire;

  // None.
  std::vector<DataUpdateSubscription> subscriptions() override { return {}; }

  bool ProcessBoardOutput(KEL_OutputW5* const) { return true; }
  // Sets output `index` and waits for the board: its result code.
  int16_t setDigital(unsigned int index, bool value);

  // Keeps a data record and publishes the inputs when they differ from
  // those shown last (the first record's always); publishes the outputs.
  void publishData(KEL_DataW5* const record);
  void publishOutput(KEL_OutputW5* const record);

 private:
  std::vector<w5digitalwire*> m_inputs, m_outputs;
  std::atomic<int> m_shownInputs{-1};
};

}  // namespace interpreter_X5

#endif
