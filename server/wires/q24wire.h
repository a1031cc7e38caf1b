#ifndef INTERPRETER_X5_Q24WIRE_H
#define INTERPRETER_X5_Q24WIRE_H

// The device wire of a Q24 current integrator (device type 9): its two
// inputs from pushed and from buffered data, the trigger count, actuator
// inputs, every output setting as read-back and writable channels, the
// calibration gains, the external-bias read-back and a derived sample rate.
//
// One worker thread, started by the first configure(), reads the board's
// output, calibration and external bias every 1000 ms and polls its
// buffered data every 100 ms. Observers run on the board's messaging
// thread, writes on the writing client's thread; the last integration
// period, which output() writes and dataUnBuffered() reads, is atomic.
// Each record is decoded once: only one output and one current sub-wire
// carry an observer.

#include <atomic>
#include <memory>
#include <vector>

#include "Q24.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"
#include "wires/qserieswire.h"

namespace interpreter_X5 {

class q24wire;
class q24currentwire;
class q24outputwire;

class q24statewire : public kelreaderwire<qseries::eventlogger<Q24Application>> {
 public:
  explicit q24statewire(q24wire* owner);
};

class q24currenthandler : public Q24Application {
 public:
  q24currenthandler(q24currentwire* subwire, q24wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessData(KEL_DataQ24* record) override;
  bool ProcessConfiguration(KEL_ConfigurationQ24* record) override;
  bool ProcessCalibration(KEL_CalibrationQ24* record) override;

 private:
  q24currentwire* const m_subwire;
  q24wire* const m_owner;
};

// observes: whether this one takes the records (one per wire does).
class q24currentwire : public kelreaderwire<q24currenthandler> {
 public:
  q24currentwire(q24wire* owner, bool observes = true);
  KELApplication* kelapplication() override;

 private:
  const bool m_observes;
};

class q24outputhandler : public Q24Application {
 public:
  q24outputhandler(q24outputwire* subwire, q24wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessBoardOutput(KEL_OutputQ24* record) override;

 private:
  q24outputwire* const m_subwire;
  q24wire* const m_owner;
};

class q24outputwire : public kelbothwire<Q24, q24wire, q24outputhandler> {
 public:
  q24outputwire(q24wire* owner, Q24* board, bool observes = true);
  KELApplication* kelapplication() override;
  // The write table, matched on the channel's wire name.
  void serviceSetConst(const channel& c) override;

 private:
  const bool m_observes;
};

class q24commandwire : public qseries::commandwire<Q24, q24wire> {
 public:
  q24commandwire(q24wire* owner, Q24* board);
};

class q24bufferedwire : public kelbufferedwire<Q24, q24wire> {
 public:
  q24bufferedwire(q24wire* owner, Q24* board) : kelbufferedwire(owner, board) {}
};

class q24wire : public kelwire {
 public:
  explicit q24wire(Q24* const board);
  // Without sub-wires, configuration entries or worker.
  q24wire(Q24* const board, KELChannelDataType type, KELChannelDataDirection direction);
  ~q24wire() override;

  // (20 data, 50), (24 configuration, -1), (23 calibration, -1), (22 output,
  // -1), (25 value, -1).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Starts the worker (once) and forgets the last integration period; 0.
  KEL_Error configure() override;
  void stopWorker() override;

  void output(const Q24::KEL_OutputQ24* const record);
  void triggerCount(unsigned int count);
  void dataBuffered(const Q24::KEL_DataQ24* const record);
  // The pushed records, from a sample the board took since the last one
  // shown (samplegate.h).
  void dataUnBuffered(const Q24::KEL_DataQ24* const record);
  void configuration(const Q24::KEL_ConfigurationQ24* const record);
  void calibration(const Q24::KEL_CalibrationQ24* const record);
  void processTimerEvent();
  void getBufferedData();

  Q24* board() const { return m_board; }
  float lastIntegrationPeriod() const { return m_lastPeriod.load(); }

 private:

  Q24* const m_board;
  std::unique_ptr<qseries::worker> m_worker;
  std::atomic<float> m_lastPeriod{0.0f};
  // The sub-wires by channel-table position; empty without sub-wires.
  subwirelist m_subwires;
  samplegate m_samples{this};
};

}  // namespace interpreter_X5

#endif
