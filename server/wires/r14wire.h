#ifndef INTERPRETER_X5_R14WIRE_H
#define INTERPRETER_X5_R14WIRE_H

// The device wire of an R14 electrometer (device type 6): the measured
// current and its range, the high-voltage bias set point and its external
// read-back, the calibration source, the actuator relay, the averaging
// period and an initiate switch.
//
// One worker thread, started by the first configure(), asks the board for
// its external bias every 50 ms; the answer comes back through the
// observer. Observers run on the board's messaging thread, writes on the
// writing client's thread. Each record is decoded once: only the first
// analog input carries an observer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "R14.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

namespace qseries {
class worker;
}

class r14wire;

// "analog_in_N" and "analog_out_N". The board has no command for either:
// a write is refused with a line.
class r14analogwire : public kelpointwire<R14> {
 public:
  class handler : public R14Application {
   public:
    handler(r14analogwire* subwire, r14wire* owner) : m_subwire(subwire), m_owner(owner) {}
    bool ProcessData(KEL_DataR14* record) override;
    bool ProcessBoardOutput(KEL_OutputR14* record) override;
    bool ProcessExternalBias(KEL_ExternalBiasR14* record) override;

   private:
    r14analogwire* const m_subwire;
    r14wire* const m_owner;
  };

  r14analogwire(R14* board, KELChannelDataDirection direction, int index, r14wire* owner,
                bool observes = true);
  KELApplication* kelapplication() override { return m_observes ? &m_handler : nullptr; }
  void serviceSetConst(const channel& c) override;

 private:
  const bool m_observes;
  handler m_handler;
};

// "digital_in_N" and "digital_out_N": nothing read; a write is refused
// with a line, as for the analog points.
class r14digitalwire : public kelpointwire<R14> {
 public:
  r14digitalwire(R14* board, KELChannelDataDirection direction, int index, r14wire* owner);
  void serviceSetConst(const channel& c) override;
};

// "digital_out_initiate": true initiates the board, false aborts it.
class r14initiatewire : public kelsettablewire<R14> {
 public:
  explicit r14initiatewire(R14* board);
  void serviceSetConst(const channel& c) override;
};

// The range, bias, calibration source, actuator and period, by wire name.
class r14configurationwire : public kelsettablewire<R14, r14wire> {
 public:
  r14configurationwire(R14* board, r14wire* owner);
  void serviceSetConst(const channel& c) override;
};

class r14wire : public kelwire {
 public:
  static constexpr long kPollMs = 50;

  explicit r14wire(R14* const board);
  // Without sub-wires and without a scheduled poll.
  r14wire(R14* const board, KELChannelDataType type, KELChannelDataDirection direction);
  ~r14wire() override;

  // (62, 50), (60, -1), (59, -1), (58, -1), (61, -1), (64, -1).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // An asynchronous connect, then the worker (started once); 0.
  KEL_Error configure() override;
  void stopWorker() override;

  // Asks the board for its external bias; the answer reaches the observer.
  void processTimerEvent();

  // Keeps the record; true when it holds a sample the board took since the
  // last one shown, whose range it then shows.
  bool ProcessData(KEL_DataR14* const record);
  bool ProcessBoardOutput(KEL_OutputR14* const record);
  bool ProcessExternalBias(KEL_ExternalBiasR14* const record);

  // A copy of the last data record (zeros before the first).
  KEL_DataR14 getData() const;
  // Send nothing; 999.
  int16_t setAnalog(unsigned int index, float value);
  int16_t setDigital(unsigned int index, bool value);

 private:
  R14* const m_board;
  mutable std::mutex m_lock;
  KEL_DataR14 m_data{};
  samplegate m_samples{this};
  std::unique_ptr<qseries::worker> m_worker;
};

}  // namespace interpreter_X5

#endif
