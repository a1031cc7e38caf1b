#ifndef INTERPRETER_X5_QD9WIRE_H
#define INTERPRETER_X5_QD9WIRE_H

// The device wire of a QD9 current integrator (device type 15): current,
// trigger count and status from pushed data, the output settings as
// read-back and writable channels, the external-bias limit, the
// calibration, and a dead-time corrected running total of the collected
// charge.
//
// The board pushes every record; the state sub-wire's observer takes them
// on the board's messaging thread. A setting runs on the writing client's
// thread and reads the output record back there. The cached output record,
// the last data record and the accumulation values are shared by those
// threads under the wire's lock; channels are updated outside it.

#include <cstdint>
#include <mutex>
#include <vector>

#include "QD9.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"
#include "wires/loopboard.h"

namespace interpreter_X5 {

class qd9wire;

class qd9statehandler : public QD9Application {
 public:
  qd9statehandler(qd9wire* owner, QD9* board) : m_owner(owner), m_board(board) {}
  bool ProcessData(KEL_DataQD9* record) override;
  bool ProcessConfiguration(KEL_ConfigurationQD9* record) override;
  bool ProcessCalibration(KEL_CalibrationQD9* record) override;
  bool ProcessBoardOutput(KEL_OutputQD9* record) override;

 private:
  qd9wire* const m_owner;
  QD9* const m_board;
};

// Carries the observer; its channels are never updated, writes ignored.
class qd9statewire : public kelreaderwire<qd9statehandler> {
 public:
  qd9statewire(QD9* board, qd9wire* owner);
  void serviceSet(channel&) override {}
};

class qd9digitaloutwire : public kelsettablewire<QD9, qd9wire> {
 public:
  enum iotype { initiate = 0, accumulate = 1 };
  qd9digitaloutwire(QD9* board, qd9wire* owner, iotype type);
  void serviceSetConst(const channel& c) override;

 private:
  const iotype m_iotype;
};

// One output setting: its command, then the output record read back.
class qd9outputwire : public kelsettablewire<QD9, qd9wire> {
 public:
  enum iotype {
    integrationPeriod = 0,
    resolution,
    capacitor,
    range,
    calibrate,
    saveCalibration,
    recallCalibration,
    calibrationSource,
    externalBias,
    externalBiasMax,
    triggerMode,
    frequencyMonitorOutputMode,
    frequencyMonitorMapping,
    monitorLogMode,
    monitorScale,
  };
  qd9outputwire(QD9* board, qd9wire* owner, int type);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_iotype;
};

// The calibration values; not settable.
class qd9calibrationwire : public kelsettablewire<QD9, qd9wire> {
 public:
  enum iotype { calibration = 0 };
  qd9calibrationwire(QD9* board, qd9wire* owner, iotype type);
  void serviceSetConst(const channel& c) override;

 private:
  const iotype m_iotype;
};

class qd9wire : public kelwire {
 public:
  static constexpr uint32_t kNoTrigger = 0xFFFFFFFFu;

  explicit qd9wire(QD9* const board);
  // Without sub-wires.
  qd9wire(QD9* const board, KELChannelDataType type, KELChannelDataDirection direction);

  // Writes to the device wire itself are ignored.
  void serviceSet(channel&) override {}
  // Data at 50, output, configuration and calibration on change.
  std::vector<DataUpdateSubscription> subscriptions() override;
  // 0; nothing to configure.
  KEL_Error configure() override { return None; }

  void output(const QD9::KEL_OutputQD9* const record);
  void configuration(const QD9::KEL_ConfigurationQD9* const record);
  void calibration(const QD9::KEL_CalibrationQD9* const record);
  // A sample the board took since the last one shown; of the same sample
  // again, only a changed status byte.
  void data(const QD9::KEL_DataQD9* const record);
  void accumulate(bool on);

  // A copy of the held output record; false before the first one.
  bool lastOutput(QD9::KEL_OutputQD9& out) const;
  QD9* board() const { return m_board; }

 private:
  void serialRead(KEL_Error code, const std::string& serial);

  QD9* const m_board;
  subwirelist m_subwires;  // by channel index, empty without sub-wires

  mutable std::mutex m_lock;
  bool m_hasOutput = false;
  QD9::KEL_OutputQD9 m_output{};
  unsigned char m_lastData[QD9::KEL_DataQD9::kSize] = {};
  // The samples shown (samplegate.h) and the status byte last shown: a
  // board may change its status without a new sample.
  samplegate m_samples{this};
  int m_shownStatus = 0;
  float m_charge = 0.0f;
  float m_accumulating = 0.0f;

  // Last: its destructor forgets a pending read before the sub-wires go.
  loopboard::serialreader m_serial;
};

}  // namespace interpreter_X5

#endif
