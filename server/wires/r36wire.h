#ifndef INTERPRETER_X5_R36WIRE_H
#define INTERPRETER_X5_R36WIRE_H

// The device wire of an R36 electrometer: 72 sub-wires. The device's samples
// go to the single-value channels, to a 17-value variant and into blocks of
// 240 samples for one 4081-element array; its configuration, output, servo
// set-up and calibrations to the settable channels, which write them back as
// whole records; firmware versions as dotted text; its registers through the
// register channels.
//
// Threads: the sub-wires' observers run on the library's host update thread;
// the block flush on the wire's own worker (100 ms, from construction until
// stopWorker); writes on the writing clients' threads, blocked while the
// device answers. The cached records are replaced whole and handed out as
// immutable snapshots (kelrecord), so a write never edits half of one record
// and half of the next. The block lock guards
// the sample block and its arrived flag; the block is published under it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "R36.h"
#include "core/active_object.h"
#include "core/dataqueue.h"
#include "wires/kelrecord.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class r36wire : public kelwire, public dataqueue<R36Data> {
 public:
  bool holdsRecords() const override {
    return m_configuration.get() != nullptr && m_output.get() != nullptr;
  }
  struct R36Register {
    uint32_t offset = 0;
    uint32_t contents = 0;
    int32_t error = 0;  // the KEL_Error of the last access, 16 bits
    uint32_t baseAddress = 0;
  };

  static constexpr unsigned kBlockSamples = 240;
  static constexpr unsigned kSampleValues = 17;                              // words 5 to 21
  static constexpr unsigned kBlockSize = 1 + kBlockSamples * kSampleValues;  // 4081
  static constexpr uint32_t kBaseAddress = 142671872;                        // 0x08810000
  static constexpr long kFlushPeriodMs = 100;

  explicit r36wire(R36* const device);
  // Without sub-wires, timer or worker.
  r36wire(R36* const device, KELChannelDataType type, KELChannelDataDirection direction);
  ~r36wire() override;

  // (162, 10 ms), (126, 1 ms), then 121 and 163 to 169 on change.
  std::vector<DataUpdateSubscription> subscriptions() override;
  KEL_Error configure() override;
  // "[R36 <device> event] <text>" to the log; true.
  bool ProcessDeviceEvent(DeviceEvent* event) override;
  // Ends the block flush for good.
  void stopWorker() override;

  R36* r36() const { return m_r36; }

  // The cached records: null before the first of each kind, then a copy of
  // the latest, which later records never change.
  std::shared_ptr<const R36VariableConfiguration> configuration() const;
  std::shared_ptr<const R36Output> output() const;
  std::shared_ptr<const R36PidSetup> pidsetup() const;
  std::shared_ptr<const R36Register> reg() const;
  std::shared_ptr<const R36Calibrations> calibration() const;

  // With the generation each was copied at, for a write's copy.
  kelrecord<R36VariableConfiguration>::snapshot configurationSnapshot() const;
  kelrecord<R36Output>::snapshot outputSnapshot() const;
  kelrecord<R36PidSetup>::snapshot pidsetupSnapshot() const;
  kelrecord<R36Calibrations>::snapshot calibrationSnapshot() const;

  // Readbacks: from the device's updates, and from the set paths with the
  // record just sent and the generation its copy was taken at (dropped when
  // the device reported the record meanwhile). Each caches its record
  // (whole) and publishes it.
  void database(RTDatabase* const database);
  void configuration(R36VariableConfiguration* const configuration,
                     const uint64_t* copiedAt = nullptr);
  void output(R36Output* const output, const uint64_t* copiedAt = nullptr);
  void pidsetup(R36PidSetup* const setup, const uint64_t* copiedAt = nullptr);
  void calibration(R36Calibrations* const calibrations, const uint64_t* copiedAt = nullptr);
  void hardwareConfiguration(R36HardwareConfiguration* const configuration);
  void registerUpdate(R36Register* const reg);

  // "1.2.3.4" for 0x01020304.
  static std::string int_to_version(unsigned version);

  // One register of the device: the access's code (16 bits).
  int16_t setRegisterContents(unsigned offset, unsigned contents);
  // Offset and contents read back (0 and 0 unless the access answered 0
  // with exactly one entry), the code as error, base address 0.
  R36Register getRegisterContents(unsigned offset);

  // A sample for the block (the buffered sub-wire's observer).
  void bufferSample(const R36Data& sample);
  // The 100 ms flush: a partial block once samples have stopped for a
  // whole period.
  void processTimerEvent();

 private:
  // Publishes the block; the block lock is held.
  void publishBlockLocked(const VantorDDS::FloatSeq& block);

  // The sample block: element 0 the count, sample i at 1 + 17 i.
  std::mutex m_blockLock;
  VantorDDS::FloatSeq m_block;
  bool m_sampleArrived = false;

  R36* const m_r36;
  kelrecord<R36VariableConfiguration> m_configuration;
  kelrecord<R36Output> m_output;
  kelrecord<R36PidSetup> m_pidsetup;
  kelrecord<R36Register> m_register;
  kelrecord<R36Calibrations> m_calibrations;
  std::shared_ptr<wire> m_blockWire;

  // Last: it goes first, so no flush outlives the members above.
  vantor::active_object m_worker;
};

// ------------------------------------------------------------ read-only

class r36statewire;

class r36statehandler : public R36Application {
 public:
  explicit r36statehandler(r36wire* owner) : m_owner(owner) {}

 protected:
  bool ProcessTimesliceDatabase(RTDatabase* database) override;
  bool ProcessVariableConfiguration(R36VariableConfiguration* configuration) override;
  bool ProcessOutput(R36Output* output) override;
  bool ProcessCalibration(R36Calibrations* calibrations) override;
  bool ProcessHardwareConfiguration(R36HardwareConfiguration* configuration) override;
  bool ProcessPidSetup(R36PidSetup* setup) override;

 private:
  r36wire* const m_owner;
};

// Takes the records for the wire's readbacks; no channels of its own.
class r36statewire : public kelreaderwire<r36statehandler> {
 public:
  explicit r36statewire(r36wire* owner);
};

class r36datawire;

class r36datahandler : public R36Application {
 public:
  r36datahandler(r36datawire* subwire, r36wire* owner) : m_subwire(subwire), m_owner(owner) {}

 protected:
  // By the sub-wire's kind, from a sample the device took since the last
  // one taken; false for a kind outside 0 to 7.
  bool ProcessData(R36Data* data) override;

 private:
  r36datawire* const m_subwire;
  r36wire* const m_owner;
  // The samples taken, by their time (samplegate.h).
  samplegate m_samples{m_owner};
};

class r36datawire : public kelreaderwire<r36datahandler> {
 public:
  enum r36wiretype {
    variant = 0,   // words 5 to 21
    current = 1,   // word 5 + index
    channel = 2,   // word 9 + index
    xpos = 3,      // word 13
    ypos = 4,      // word 14
    analogin = 5,  // word 15 + index
    bias = 6,      // word 21
    buffered = 7,  // the block
  };

  r36datawire(R36* const device, r36wire* owner, r36wiretype kind, int index);

  R36* device() const { return m_device; }
  r36wiretype kind() const { return m_kind; }
  int index() const { return m_index; }

 private:
  R36* const m_device;
  const r36wiretype m_kind;
  const int m_index;
};

// ------------------------------------------------------------ settable

// Output record: monitor (word 4), bias (word 1), analog out (word 5 + index).
class r36monitorwire : public kelsettablewire<R36, r36wire> {
 public:
  r36monitorwire(R36* const device, r36wire* owner);
  void serviceSetConst(const channel& c) override;
};

class r36biasoutwire : public kelsettablewire<R36, r36wire> {
 public:
  r36biasoutwire(R36* const device, r36wire* owner);
  void serviceSetConst(const channel& c) override;
};

class r36dacwire : public kelsettablewire<R36, r36wire> {
 public:
  r36dacwire(R36* const device, int index, r36wire* owner);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_index;
};

// Configuration record: integration time (word 1, seconds to ns), range
// (word 2 + index).
class r36integrationtimewire : public kelsettablewire<R36, r36wire> {
 public:
  r36integrationtimewire(R36* const device, r36wire* owner);
  void serviceSetConst(const channel& c) override;
};

class r36rangewire : public kelsettablewire<R36, r36wire> {
 public:
  r36rangewire(R36* const device, int index, r36wire* owner);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_index;
};

// Servo set-up: word iotype (0 to 5) as a float.
class r36analogoutwire : public kelsettablewire<R36, r36wire> {
 public:
  r36analogoutwire(R36* const device, r36wire* owner, int iotype);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_iotype;
};

// The servo's period and mode, then the configuration's integers, the
// calibration commands; iotype 0 to 15.
class r36intoutwire : public kelsettablewire<R36, r36wire> {
 public:
  r36intoutwire(R36* const device, r36wire* owner, int iotype);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_iotype;
};

// 0: initiate (true) or abort (false); 1: the servo's enable.
class r36digitaloutwire : public kelsettablewire<R36, r36wire> {
 public:
  r36digitaloutwire(R36* const device, r36wire* owner, int iotype);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_iotype;
};

// 0 offset, 1 contents, 2 the access (true writes, false reads), 3 base
// address.
class r36registerwire : public kelsettablewire<R36, r36wire> {
 public:
  r36registerwire(R36* const device, r36wire* owner, int iotype);
  void serviceSetConst(const channel& c) override;

 private:
  const int m_iotype;
};

// 0 HV DAC, 1 HV ADC (3 values), 2 to 5 range blocks (9), 6 analog input
// (5), 7 analog output (9).
class r36calibrationwire : public kelsettablewire<R36, r36wire> {
 public:
  r36calibrationwire(R36* const device, r36wire* owner, int iotype);
  void serviceSetConst(const channel& c) override;
  // The values a write of this sub-wire carries.
  unsigned values() const;

 private:
  const int m_iotype;
};

}  // namespace interpreter_X5

#endif
