#ifndef INTERPRETER_X5_Q13WIRE_H
#define INTERPRETER_X5_Q13WIRE_H

// The device wire of a Q13 current integrator (device type 1): its four
// inputs from pushed data, the trigger count, its output settings as
// read-back and writable channels, and the external-bias, temperature,
// pressure and signal-bias readings.
//
// One worker thread, started by the first configure(), reads the board's
// output, external bias, temperature, pressure and signal bias every
// 100 ms, one synchronous command after the other. Observers run on the
// board's messaging thread, writes on the writing client's thread. Each
// record is decoded once: only one output and one current sub-wire carry
// an observer.

#include <memory>
#include <vector>

#include "Q13.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

class q13wire;
class q13currentwire;
class q13outputwire;

class q13statewire : public kelreaderwire<qseries::eventlogger<Q13Application>> {
 public:
  explicit q13statewire(q13wire* owner);
};

class q13currenthandler : public Q13Application {
 public:
  q13currenthandler(q13currentwire* subwire, q13wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessData(KEL_DataQ13* record) override;

 private:
  q13currentwire* const m_subwire;
  q13wire* const m_owner;
};

// observes: whether this one takes the records (one per wire does).
class q13currentwire : public kelreaderwire<q13currenthandler> {
 public:
  q13currentwire(q13wire* owner, bool observes = true);
  KELApplication* kelapplication() override;

 private:
  const bool m_observes;
};

class q13outputhandler : public Q13Application {
 public:
  q13outputhandler(q13outputwire* subwire, q13wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessBoardOutput(KEL_OutputQ13* record) override;
  bool ProcessBoardTemperature(KEL_TemperatureQ13* record) override;
  bool ProcessBoardPressure(KEL_PressureQ13* record) override;
  bool ProcessSignalBias(KEL_SignalBiasQ13* record) override;

 private:
  q13outputwire* const m_subwire;
  q13wire* const m_owner;
};

class q13outputwire : public kelbothwire<Q13, q13wire, q13outputhandler> {
 public:
  q13outputwire(q13wire* owner, Q13* board, bool observes = true);
  KELApplication* kelapplication() override;
  // The write table, matched on the channel's wire name.
  void serviceSetConst(const channel& c) override;

 private:
  const bool m_observes;
};

class q13commandwire : public qseries::commandwire<Q13, q13wire> {
 public:
  q13commandwire(q13wire* owner, Q13* board);
};

// Built like its Q24 and Q19 twins; the Q13 wire has no buffered channels.
class q13bufferedwire : public kelbufferedwire<Q13, q13wire> {
 public:
  q13bufferedwire(q13wire* owner, Q13* board) : kelbufferedwire(owner, board) {}
};

class q13wire : public kelwire {
 public:
  explicit q13wire(Q13* const board);
  // Without sub-wires, configuration entries or worker.
  q13wire(Q13* const board, KELChannelDataType type, KELChannelDataDirection direction);
  ~q13wire() override;

  // (85, 50), (83, -1), (82, -1), (81, -1), (84, -1), (89, -1), (90, -1),
  // (88, -1).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Starts the worker (once); 0.
  KEL_Error configure() override;
  void stopWorker() override;

  void output(const Q13::KEL_OutputQ13* const record);
  void temperature(const Q13::KEL_TemperatureQ13* const record);
  void pressure(const Q13::KEL_PressureQ13* const record);
  void signalBias(const Q13::KEL_SignalBiasQ13* const record);
  void triggerCount(unsigned int count);
  // The pushed records, from a sample the board took since the last one
  // shown (samplegate.h).
  void dataUnBuffered(const Q13::KEL_DataQ13* const record);
  void processTimerEvent();

  Q13* board() const { return m_board; }

 private:
  Q13* const m_board;
  std::unique_ptr<qseries::worker> m_worker;
  subwirelist m_subwires;
  samplegate m_samples{this};
};

}  // namespace interpreter_X5

#endif
