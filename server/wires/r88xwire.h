#ifndef INTERPRETER_X5_R88XWIRE_H
#define INTERPRETER_X5_R88XWIRE_H

// The device wire of an R88X electrometer (device type 246): the latest
// sample as one 42-element variant channel, the acquisition configuration as
// integer and digital channels, and a register-access interface; writes
// become configuration commands (the whole record, sent in every case),
// acquisition start and stop, and register reads and writes.
//
// Beside the channels the wire keeps a sample buffer for other components:
// ProcessData fills it while buffering is on, getData drains it. It holds at
// most kBufferLimit samples; past that the oldest goes.
//
// Records arrive on the node's messaging thread and the host update
// service's; writes run on the writing client's thread. Each record is
// replaced whole under its lock; the buffer has a lock of its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "R88X.h"
#include "wires/kelrecord.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class r88xwire : public kelwire {
 public:
  bool holdsRecords() const override { return m_configuration.get() != nullptr; }
  // The state of the register interface.
  struct R88XRegister {
    uint32_t offset = 0;
    uint32_t contents = 0;
    int16_t status = 0;  // KEL_Error of the last access
    uint32_t baseAddress = 0;
  };

  static constexpr uint32_t kRegisterBase = 0x08810000;
  static constexpr size_t kBufferLimit = 100000;

  explicit r88xwire(R88X* const device);
  // Without sub-wires.
  r88xwire(R88X* const device, KELChannelDataType type, KELChannelDataDirection direction);
  ~r88xwire() override;

  // Adds (130 configuration, on change), (117 output, on change), (128 data,
  // 50), (134 auxiliary readbacks, 50), (131 calibrations, on change), (132
  // hardware configuration, on change) to the node; returns none.
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Nothing to configure: 0.
  KEL_Error configure() override;

  // The update handlers: store the record and update the channels.
  // A write's read-back gives the generation its copy was taken at: dropped
  // when the device reported the record meanwhile.
  void configuration(const R88XVariableConfiguration* const record,
                     const uint64_t* copiedAt = nullptr);
  void output(const R88XOutput* const record);
  // The data record is stored whatever it holds and shown only from a
  // sample the device took since the last one shown.
  void data(const R88XData* const record);
  void registerUpdate(const R88XRegister* const record);
  // Restarts the status timer and keeps the record; true.
  bool ProcessAuxiliaryReadbacks(const R88XAuxiliaryReadbacks* const record);

  // One register of the node: written (the code) or read.
  int16_t setRegisterContents(unsigned address, unsigned value);
  R88XRegister getRegisterContents(unsigned address);

  // The cached records; null before the first.
  std::shared_ptr<const R88XVariableConfiguration> configuration() const {
    return m_configuration.get();
  }
  kelrecord<R88XVariableConfiguration>::snapshot configurationSnapshot() const {
    return m_configuration.current();
  }
  std::shared_ptr<const R88XOutput> output() const { return m_output.get(); }
  std::shared_ptr<const R88XRegister> reg() const { return m_register.get(); }
  std::shared_ptr<const R88XData> data() const { return m_data.get(); }
  R88XAuxiliaryReadbacks auxiliaryReadbacks() const;

  // The sample buffer. ProcessData appends a copy while buffering is on;
  // true either way.
  bool ProcessData(const R88XData* const record);
  void bufferData(bool on);
  bool buffering() const;
  // Waits until count samples are buffered or timeoutMs passed, then takes
  // the oldest min(size, count) out, oldest first; the caller owns them and
  // gives them back through freeData.
  std::vector<R88XData*> getData(unsigned count, unsigned timeoutMs);
  static void freeData(std::vector<R88XData*> samples);
  void clearDataBuffer();
  unsigned getDataBufferSize() const;

  R88X* r88x() const { return m_r88x; }

 private:
  R88X* const m_r88x;
  kelrecord<R88XVariableConfiguration> m_configuration;
  kelrecord<R88XOutput> m_output;
  kelrecord<R88XRegister> m_register;
  kelrecord<R88XData> m_data;
  // The samples shown on the data channel (by their time, samplegate.h).
  samplegate m_samples{this};
  kelrecord<R88XAuxiliaryReadbacks> m_auxiliaryReadbacks;

  mutable std::mutex m_bufferLock;
  std::condition_variable m_bufferGrown;
  std::deque<std::shared_ptr<const R88XData>> m_buffer;
  bool m_buffering = false;
  bool m_overflowLogged = false;  // one line per overflow until it drains
};

class r88xstatehandler : public R88XApplication {
 public:
  explicit r88xstatehandler(r88xwire* owner) : m_owner(owner) {}

 protected:
  bool ProcessData(R88XData* data) override;
  bool ProcessVariableConfiguration(R88XVariableConfiguration* configuration) override;
  bool ProcessOutput(R88XOutput* output) override;

 private:
  r88xwire* const m_owner;
};

class r88xstatewire : public kelreaderwire<r88xstatehandler> {
 public:
  explicit r88xstatewire(r88xwire* owner);
};

class r88xconfigwire : public kelsettablewire<R88X, r88xwire> {
 public:
  // The configuration field a write changes; 8 changes nothing.
  enum configtype {
    adcrate = 0,
    conversions = 1,
    buffered = 2,
    acquisitionmode = 3,
    startsource = 4,
    pausesource = 5,
    stopsource = 6,
    stopcount = 7,
    unused = 8,
    range = 9,
    burstcount = 10,
  };
  // "variant_in_range" is one too: an input by its name, it still takes
  // range writes.
  r88xconfigwire(r88xwire* owner, R88X* device, KELChannelDataType type, configtype kind,
                 KELChannelDataDirection direction = KEL_ChannelOut);
  void serviceSetConst(const channel& c) override;

 private:
  const configtype m_kind;
};

class r88xinitiatewire : public kelsettablewire<R88X, r88xwire> {
 public:
  r88xinitiatewire(r88xwire* owner, R88X* device);
  void serviceSetConst(const channel& c) override;
};

class r88xregisterwire : public kelsettablewire<R88X, r88xwire> {
 public:
  enum registertype { offset = 0, contents = 1, command = 2, baseaddress = 3 };
  r88xregisterwire(r88xwire* owner, R88X* device, KELChannelDataType type, registertype kind);
  void serviceSetConst(const channel& c) override;

 private:
  const registertype m_kind;
};

}  // namespace interpreter_X5

#endif
