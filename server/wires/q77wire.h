#ifndef INTERPRETER_X5_Q77WIRE_H
#define INTERPRETER_X5_Q77WIRE_H

// The device wire of a Q77 current integrator (device type 5): 32 input
// currents with the record's time stamp, the measuring flag, two actuator
// limit switches, the actuator relay, the bias (measured and set), the
// integration period, capacitor, trigger settings and initiate. It also
// switches the board's high-voltage bias to the installation's set value
// (its "bias" configuration entry) or off, and tells whether it is there
// (enableHv, hvOn, hvOff), for the device manager.
//
// No worker: the board reads its external bias itself every 500 ms and
// everything else is pushed. The last measured bias is written by the
// board's messaging thread and read by the high-voltage operations on their
// caller's thread: an atomic, NaN until the first reading, so that no
// comparison holds before it.

#include <atomic>
#include <vector>

#include "Q77.h"
#include "wires/kelwire.h"
#include "wires/qserieswire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class q77wire;

// An observer that hands the records of one kind to its sub-wire.
template <class S>
class q77handler : public Q77Application {
 public:
  explicit q77handler(S* subwire) : m_subwire(subwire) {}
  bool ProcessData(KEL_DataQ77* record) override { return m_subwire->data(record); }
  bool ProcessBoardOutput(KEL_OutputQ77* record) override { return m_subwire->output(record); }
  bool ProcessExternalBias(KEL_ExternalBiasQ77* record) override { return m_subwire->bias(record); }

 private:
  S* const m_subwire;
};

// Sub-wires hand the records they do not take to these.
struct q77records {
  bool data(KEL_DataQ77*) { return false; }
  bool output(KEL_OutputQ77*) { return false; }
  bool bias(KEL_ExternalBiasQ77*) { return false; }
};

// "variant_in_current": the 32 currents, stamped with the record's time,
// from a sample the board took since the last one shown (samplegate.h).
class q77currentwire : public kelreaderwire<q77handler<q77currentwire>>, public q77records {
 public:
  q77currentwire();
  using q77records::bias;
  using q77records::output;
  bool data(KEL_DataQ77* record);

 private:
  samplegate m_samples;
};

// A status bit of the data record, shown when it changes (the first
// record's always): the board may change its status between samples.
class q77statusbit {
 protected:
  bool changed(bool on) { return m_shown.exchange(on ? 1 : 0) != (on ? 1 : 0); }

 private:
  std::atomic<int> m_shown{-1};
};

// "digital_in_measuring": status bit 0.
class q77measuringwire : public kelreaderwire<q77handler<q77measuringwire>>,
                         public q77records,
                         protected q77statusbit {
 public:
  q77measuringwire();
  using q77records::bias;
  using q77records::output;
  bool data(KEL_DataQ77* record);
};

// "analog_in_bias": the measured bias, also kept as the last measured bias.
class q77biasinwire : public kelreaderwire<q77handler<q77biasinwire>>, public q77records {
 public:
  q77biasinwire();
  using q77records::data;
  using q77records::output;
  bool bias(KEL_ExternalBiasQ77* record);
  float lastMeasuredBias() const { return m_lastBias.load(); }

 private:
  std::atomic<float> m_lastBias;
};

// The actuator limit switches: status bit 5 (index 0) or 6 (index 1).
class q77actuatorinwire : public kelreaderwire<q77handler<q77actuatorinwire>>,
                          public q77records,
                          protected q77statusbit {
 public:
  explicit q77actuatorinwire(int index);
  using q77records::bias;
  using q77records::output;
  bool data(KEL_DataQ77* record);

 private:
  const int m_index;
};

// "digital_out_actuator": the relay.
class q77actuatoroutwire : public kelbothwire<Q77, void, q77handler<q77actuatoroutwire>>,
                           public q77records {
 public:
  explicit q77actuatoroutwire(Q77* board);
  using q77records::bias;
  using q77records::data;
  bool output(KEL_OutputQ77* record);
  void serviceSetConst(const channel& c) override;
};

// "analog_out_bias": the bias set value; a write sets maximum and bias.
class q77biasoutwire : public kelbothwire<Q77, void, q77handler<q77biasoutwire>>,
                       public q77records {
 public:
  explicit q77biasoutwire(Q77* board);
  using q77records::bias;
  using q77records::data;
  bool output(KEL_OutputQ77* record);
  void serviceSetConst(const channel& c) override;
};

// "analog_out_period": the integration period.
class q77periodwire : public kelbothwire<Q77, void, q77handler<q77periodwire>>, public q77records {
 public:
  explicit q77periodwire(Q77* board);
  using q77records::bias;
  using q77records::data;
  bool output(KEL_OutputQ77* record);
  void serviceSetConst(const channel& c) override;
};

// "int_out_capacitor".
class q77capacitorwire : public kelbothwire<Q77, void, q77handler<q77capacitorwire>>,
                         public q77records {
 public:
  explicit q77capacitorwire(Q77* board);
  using q77records::bias;
  using q77records::data;
  bool output(KEL_OutputQ77* record);
  void serviceSetConst(const channel& c) override;
};

class q77outputwire;

class q77outputhandler : public Q77Application {
 public:
  q77outputhandler(q77outputwire* subwire, q77wire* owner) : m_subwire(subwire), m_owner(owner) {}
  bool ProcessBoardOutput(KEL_OutputQ77* record) override;

 private:
  q77outputwire* const m_subwire;
  q77wire* const m_owner;
};

// The trigger mode, start and points; one of them (observes) takes the
// output records for all three.
class q77outputwire : public kelbothwire<Q77, q77wire, q77outputhandler> {
 public:
  q77outputwire(q77wire* owner, Q77* board, bool observes = true);
  KELApplication* kelapplication() override;
  void serviceSetConst(const channel& c) override;

 private:
  const bool m_observes;
};

// "digital_out_initiate".
class q77initiatewire : public kelsettablewire<Q77> {
 public:
  explicit q77initiatewire(Q77* board);
  void serviceSetConst(const channel& c) override;
};

class q77wire : public kelwire {
 public:
  // Also tells the board to read its external bias every 500 ms.
  explicit q77wire(Q77* const board);
  // Without sub-wires or configuration entries.
  q77wire(Q77* const board, KELChannelDataType type, KELChannelDataDirection direction);

  // (14, 50), (18, -1), (17, -1), (16, -1), (19, -1).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Initiates the board; the command's result code.
  KEL_Error configure() override;

  // Switches the bias to the configured value (on) or to 0 and waits up to
  // about 5 s for it; the code of the first failing board command, else 0.
  KEL_Error enableHv(bool on);
  // Whether the last measured bias is at 0 (off) or at the configured value
  // (on); false before the first reading. 0.
  KEL_Error hvOff(bool& off);
  KEL_Error hvOn(bool& on);

  // Updates the three trigger channels.
  void output(const Q77::KEL_OutputQ77* const record);

  Q77* board() const { return m_board; }

 protected:
  // Within 5 % of the target, or within 30 of a target of 0. Virtual for
  // the tests, which count the waits.
  virtual KEL_Error atHv(bool& at, int target);
  // The wait between two tests of enableHv.
  virtual void pause();

 private:
  Q77* const m_board;
  q77biasinwire* m_biasIn = nullptr;
  wire* m_triggerMode = nullptr;
  wire* m_triggerStart = nullptr;
  wire* m_triggerPoints = nullptr;
};

}  // namespace interpreter_X5

#endif
