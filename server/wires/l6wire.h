#ifndef INTERPRETER_X5_L6WIRE_H
#define INTERPRETER_X5_L6WIRE_H

// The device wire of an L6 field controller (device type 16): the two
// probes' fields and temperatures, the ADC inputs, DAC outputs and set
// points, the regulation settings, the serial numbers and the calibration
// tables. It keeps the last configuration and calibration records, from
// which the PID and calibration sub-wires change one value and send the
// whole block back.
//
// The state sub-wire's observer takes the board's records on its messaging
// thread; writes run on the writing client's thread. The held records are
// replaced and copied under the wire's lock; channels are updated outside
// it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "L6.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"
#include "wires/loopboard.h"

namespace interpreter_X5 {

class l6wire;

class l6statewire : public kelupdatehandler {
 public:
  class handler : public L6Application {
   public:
    explicit handler(l6wire* owner) : m_owner(owner) {}
    bool ProcessData(KEL_DataL6* record) override;
    bool ProcessConfiguration(KEL_ConfigurationL6* record) override;
    bool ProcessCalibration(KEL_CalibrationL6* record) override;
    bool ProcessBoardOutput(KEL_OutputL6* record) override;

   private:
    l6wire* const m_owner;
  };

  explicit l6statewire(l6wire* owner);
  KELApplication* kelapplication() override { return &m_handler; }
  void serviceSetConst(const channel&) override {}

 private:
  handler m_handler;
};

// Single settings: range, mode, averaging period, DAC output, field set
// point, initiate and stop count.
class l6commandwire : public kelsettablewire<L6> {
 public:
  l6commandwire(L6* const board, KELChannelDataType type);
  void serviceSetConst(const channel& c) override;
};

// One term of a channel's PID block, sent as the whole block.
class l6pidwire : public kelsettablewire<L6, l6wire> {
 public:
  l6pidwire(l6wire* owner, L6* board, KELChannelDataType type);
  void serviceSetConst(const channel& c) override;
};

// One calibration pair, sent as the whole block of its side.
class l6calibrationwire : public kelsettablewire<L6, l6wire> {
 public:
  l6calibrationwire(l6wire* owner, L6* board, KELChannelDataType type);
  void serviceSetConst(const channel& c) override;
};

class l6wire : public kelwire {
 public:
  explicit l6wire(L6* const board);
  // Without sub-wires.
  l6wire(L6* const board, KELChannelDataType type, KELChannelDataDirection direction);

  // Data at 50, configuration, calibration and output on change.
  std::vector<DataUpdateSubscription> subscriptions() override;
  // An asynchronous connect; 0.
  KEL_Error configure() override;
  // Its DAC outputs and field set points: the board reports them in its
  // samples alone.
  bool setPointInSamples(const std::string& wireName) const override;

  virtual bool ProcessConfiguration(KEL_ConfigurationL6* const record);
  virtual bool ProcessCalibration(KEL_CalibrationL6* const record);
  // The readings, outputs and field set points, only from a sample the
  // board took since the last one shown (samplegate.h): a record it never
  // filled, or the same sample posted again, says nothing of what it
  // holds now. The outputs and set points not from the first sample after
  // the start, which may be one taken before the board's last write; where
  // the record holds one in alarm, the sample settles it
  // (showSampledSetPoint).
  bool ProcessData(KEL_DataL6* const record);
  bool ProcessBoardOutput(KEL_OutputL6* const record);

  // Send nothing; 19.
  int16_t setAnalog(unsigned int index, float value);
  int16_t setDigital(unsigned int index, bool value);

  // Copies of the held records; false before the first of the kind.
  bool configuration(KEL_ConfigurationL6& out) const;
  bool calibration(KEL_CalibrationL6& out) const;

 protected:
  static std::string stringFromInt(unsigned int value);

 private:
  void serialRead(KEL_Error code, const std::string& serial);

  L6* const m_board;
  subwirelist m_subwires;  // by channel index, empty without sub-wires

  mutable std::mutex m_lock;
  bool m_hasConfiguration = false;
  bool m_hasCalibration = false;
  KEL_ConfigurationL6 m_configuration{};
  KEL_CalibrationL6 m_calibration{};
  samplegate m_samples{this};
  std::atomic<bool> m_headSeen{false};

  // Last: its destructor forgets a pending read before the sub-wires go.
  loopboard::serialreader m_serial;
};

}  // namespace interpreter_X5

#endif
