#ifndef INTERPRETER_X5_Q19WIRE_H
#define INTERPRETER_X5_Q19WIRE_H

// The device wire of a Q19 current integrator (device type 14): its four
// input values from pushed and from buffered data, the trigger count, and
// its capacitor, trigger, integration period, range and external-bias
// settings as read-back and writable channels.
//
// One worker thread, started by the first configure(), reads the board's
// output every 1000 ms and polls its buffered data every 100 ms. Observers
// run on the board's messaging thread, writes on the writing client's
// thread. Each record is decoded once: only one output sub-wire carries an
// observer.

#include <memory>
#include <vector>

#include "Q19.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

class q19wire;
class q19currentwire;
class q19outputwire;

class q19statewire : public kelreaderwire<qseries::eventlogger<Q19Application>> {
 public:
  explicit q19statewire(q19wire* owner);
};

class q19currenthandler : public Q19Application {
 public:
  q19currenthandler(q19currentwire* subwire, q19wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessData(KEL_DataQ19* record) override;

 private:
  q19currentwire* const m_subwire;
  q19wire* const m_owner;
};

class q19currentwire : public kelreaderwire<q19currenthandler> {
 public:
  explicit q19currentwire(q19wire* owner);
};

class q19outputhandler : public Q19Application {
 public:
  q19outputhandler(q19outputwire* subwire, q19wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessBoardOutput(KEL_OutputQ19* record) override;

 private:
  q19outputwire* const m_subwire;
  q19wire* const m_owner;
};

// observes: whether this one takes the records (one per wire does).
class q19outputwire : public kelbothwire<Q19, q19wire, q19outputhandler> {
 public:
  q19outputwire(q19wire* owner, Q19* board, bool observes = true);
  KELApplication* kelapplication() override;
  // The write table, matched on the channel's wire name.
  void serviceSetConst(const channel& c) override;

 private:
  const bool m_observes;
};

class q19commandwire : public qseries::commandwire<Q19, q19wire> {
 public:
  q19commandwire(q19wire* owner, Q19* board);
};

class q19bufferedwire : public kelbufferedwire<Q19, q19wire> {
 public:
  q19bufferedwire(q19wire* owner, Q19* board) : kelbufferedwire(owner, board) {}
};

class q19wire : public kelwire {
 public:
  explicit q19wire(Q19* const board);
  // Without sub-wires, configuration entries or worker.
  q19wire(Q19* const board, KELChannelDataType type, KELChannelDataDirection direction);
  ~q19wire() override;

  // (187, 50), (185, -1), (184, -1), (183, -1), (186, -1).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Starts the worker (once); 0.
  KEL_Error configure() override;
  void stopWorker() override;

  void output(const Q19::KEL_OutputQ19* const record);
  void triggerCount(unsigned int count);
  void dataBuffered(const Q19::KEL_DataQ19* const record);
  // The pushed records, from a sample the board took since the last one
  // shown (samplegate.h).
  void dataUnBuffered(const Q19::KEL_DataQ19* const record);
  void processTimerEvent();
  void getBufferedData();

  Q19* board() const { return m_board; }

 private:
  Q19* const m_board;
  std::unique_ptr<qseries::worker> m_worker;
  subwirelist m_subwires;
  samplegate m_samples{this};
};

}  // namespace interpreter_X5

#endif
