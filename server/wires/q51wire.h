#ifndef INTERPRETER_X5_Q51WIRE_H
#define INTERPRETER_X5_Q51WIRE_H

// The device wire of a Q51 ion-chamber controller: 76 sub-wires. The
// device's records are copied on the library's threads and posted to the
// wire's one worker, which turns them into channel updates in posting order:
// configuration, output, calibrations, compensation and dosimetry to the
// settable channels; samples to the strip-current array, the 12 x 12 pad
// image with its beam moments and the HCC channels; chamber read-backs to
// temperature, pressure and humidity; the time-slice database to its array.
// Samples that pass the sequence check are also kept for scripts in a
// bounded buffer while buffering is on.
//
// Threads: observers on the library's threads (copy and post only, except
// the buffer append); record handlers on the worker; writes on the writing
// clients' threads. The cached records are replaced whole and handed out as
// immutable snapshots (kelrecord).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Q51.h"
#include "XMLNode.h"
#include "core/active_object.h"
#include "wires/kelrecord.h"
#include "wires/kelupdatehandler.h"
#include "wires/kelwire.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

class q51wire : public kelwire {
 public:
  bool holdsRecords() const override {
    return m_configuration.get() != nullptr && m_output.get() != nullptr;
  }
  struct Q51Register {
    uint32_t offset = 0;
    uint32_t contents = 0;
    int16_t status = 0;  // the KEL_Error of the last access
    uint32_t baseAddress = 0;
  };

  static constexpr uint32_t kBaseAddress = 142671872;  // 0x08810000
  static constexpr unsigned kStripValues = 135;
  static constexpr unsigned kPadValues = 163;
  static constexpr unsigned kTimesliceValues = 256;
  static constexpr unsigned kCompensationValues = 258;
  static constexpr unsigned kCalibrationValues = 260;
  // Past this the oldest buffered sample goes.
  static constexpr size_t kMaxBufferedSamples = 100000;

  explicit q51wire(Q51* const device);
  // Without sub-wires; the worker is not started.
  q51wire(Q51* const device, KELChannelDataType type, KELChannelDataDirection direction);
  ~q51wire() override;

  // Adds nine subscriptions to the device itself; returns none.
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Clears the device's error and refreshes the connection status.
  KEL_Error configure() override;
  void stopWorker() override;
  // Until the worker has shown the records queued before the call.
  void settle(std::chrono::milliseconds bound) override;

  Q51* q51() const { return m_q51; }

  std::shared_ptr<const Q51VariableConfiguration> configuration() const;
  std::shared_ptr<const Q51Output> output() const;
  std::shared_ptr<const Q51Compensation> compensation() const;
  std::shared_ptr<const Q51Calibrations> calibration() const;
  std::shared_ptr<const Q51DosimetrySettings> dosimetrySettings() const;
  std::shared_ptr<const Q51Data> data() const;
  std::shared_ptr<const Q51Register> reg() const;
  Q51AuxiliaryReadbacks auxiliaryReadbacks() const;
  float discriminator() const { return m_discriminator.load(); }
  void setDiscriminator(float value) { m_discriminator.store(value); }
  std::string statusText() const;
  void setStatusText(const std::string& text);
  // Sets the status of a configuration file's write and shows it on its
  // channel, from the write's own thread.
  void showStatusText(const std::string& text);

  // Puts a job on the worker, behind the records posted before it.
  template <class F>
  void post(F job) {
    m_worker.post(std::move(job));
  }

  // The cached records with the generation each was copied at, for a
  // write's copy.
  kelrecord<Q51VariableConfiguration>::snapshot configurationSnapshot() const {
    return m_configuration.current();
  }
  kelrecord<Q51Output>::snapshot outputSnapshot() const { return m_output.current(); }
  kelrecord<Q51DosimetrySettings>::snapshot dosimetrySnapshot() const {
    return m_dosimetry.current();
  }
  kelrecord<Q51Compensation>::snapshot compensationSnapshot() const {
    return m_compensation.current();
  }
  kelrecord<Q51Calibrations>::snapshot calibrationSnapshot() const {
    return m_calibrations.current();
  }
  kelrecord<Q51Register>::snapshot regSnapshot() const { return m_register.current(); }

  // A record a write just sent replaces the cache at once, so the next write
  // edits it even before the worker has shown it; unless the device reported
  // that record since the write's copy: the device's stands. Either way the
  // record to show (again) for the write.
  std::shared_ptr<const Q51VariableConfiguration> keep(const Q51VariableConfiguration& r,
                                                       uint64_t copiedAt) {
    return kept(m_configuration, r, copiedAt);
  }
  std::shared_ptr<const Q51Output> keep(const Q51Output& r, uint64_t copiedAt) {
    return kept(m_output, r, copiedAt);
  }
  std::shared_ptr<const Q51DosimetrySettings> keep(const Q51DosimetrySettings& r,
                                                   uint64_t copiedAt) {
    return kept(m_dosimetry, r, copiedAt);
  }
  std::shared_ptr<const Q51Compensation> keep(const Q51Compensation& r, uint64_t copiedAt) {
    return kept(m_compensation, r, copiedAt);
  }
  std::shared_ptr<const Q51Calibrations> keep(const Q51Calibrations& r, uint64_t copiedAt) {
    return kept(m_calibrations, r, copiedAt);
  }
  std::shared_ptr<const Q51Register> keep(const Q51Register& r, uint64_t copiedAt) {
    return kept(m_register, r, copiedAt);
  }

  template <class T>
  static std::shared_ptr<const T> kept(kelrecord<T>& record, const T& r, uint64_t copiedAt) {
    auto k = record.keep(r, copiedAt);
    return k ? k : record.get();
  }

  // Record handlers, on the worker. A record a write kept is only shown, and
  // only while it is still the cached one: by the time the worker gets to it
  // a later write, or the device, may have replaced it.
  void configuration(std::shared_ptr<const Q51VariableConfiguration> record, bool kept = false);
  void output(std::shared_ptr<const Q51Output> record, bool kept = false);
  void compensation(std::shared_ptr<const Q51Compensation> record, bool kept = false);
  void calibration(std::shared_ptr<const Q51Calibrations> record, bool kept = false);
  void dosimetrySettings(std::shared_ptr<const Q51DosimetrySettings> record, bool kept = false);
  void registerUpdate(std::shared_ptr<const Q51Register> record, bool kept = false);
  bool ProcessAuxiliaryReadbacks(std::shared_ptr<const Q51AuxiliaryReadbacks> record);
  void data(std::shared_ptr<const Q51Data> sample);
  void processStripData(std::shared_ptr<const Q51Data> sample);
  void icreadbacks(std::shared_ptr<const Q51ICReadbacks> record);
  void checkConnectionStatus();
  void updateVariousSubwires();

  // Sample buffer, for scripts. ProcessData appends (when buffering is on)
  // on the library's thread.
  bool ProcessData(const Q51Data* sample);
  void bufferData(bool on);
  // Up to count samples, oldest first, waiting at most timeoutMs for count.
  std::vector<Q51Data*> getData(unsigned count, unsigned timeoutMs);
  static void freeData(std::vector<Q51Data*> samples);
  void clearDataBuffer();
  unsigned getDataBufferSize() const;

  int16_t setRegisterContents(unsigned address, unsigned value);
  Q51Register getRegisterContents(unsigned address);

  // "1.2.3.4" for 0x01020304.
  static std::string int_to_version(unsigned v);
  // "1.2.3.4" for 0x04030201 (first octet in the low byte).
  static std::string int_to_address(unsigned v);

  // The sequence check of one data path: false for a sample whose sequence
  // byte repeats the one before it on this wire, or one stamped older than
  // the last one taken (a late post: samplegate.h; the byte wraps, and so
  // tells a new sample but not an older one).
  struct datapath {
    std::atomic<int> sequence{-1};
    samplegate order;
  };
  static bool newSequence(datapath& path, const Q51Data& sample);
  datapath m_stateSequence;
  datapath m_currentSequence;

 private:
  Q51* const m_q51;
  mutable std::mutex m_statusLock;
  std::string m_statusText;
  std::atomic<float> m_discriminator{0.0f};
  kelrecord<Q51AuxiliaryReadbacks> m_auxiliary;
  kelrecord<Q51VariableConfiguration> m_configuration;
  kelrecord<Q51Output> m_output;
  kelrecord<Q51Compensation> m_compensation;
  kelrecord<Q51Calibrations> m_calibrations;
  kelrecord<Q51DosimetrySettings> m_dosimetry;
  kelrecord<Q51Data> m_data;
  kelrecord<Q51Register> m_register;

  std::atomic<bool> m_buffering{false};
  mutable std::mutex m_bufferLock;
  // A deque rather than the library's ring (CircularBuffer): a script's 100000
  // samples (60 MB) go back to the system as the script takes them, where the
  // ring keeps every block it allocated until it goes.
  std::deque<std::shared_ptr<const Q51Data>> m_buffer;

  // Last: it goes first, so no posted handler outlives the members above.
  vantor::active_object m_worker;
};

// ------------------------------------------------------------ observers

class q51statehandler : public Q51Application {
 public:
  explicit q51statehandler(q51wire* owner) : m_owner(owner) {}

 protected:
  bool ProcessData(Q51Data* data) override;
  bool ProcessVariableConfiguration(Q51VariableConfiguration* configuration) override;
  bool ProcessOutput(Q51Output* output) override;
  bool ProcessCalibration(Q51Calibrations* calibrations) override;
  bool ProcessCompensation(Q51Compensation* compensation) override;
  bool ProcessICReadbacks(Q51ICReadbacks* readbacks) override;

 private:
  q51wire* const m_owner;
};

class q51statewire : public kelreaderwire<q51statehandler> {
 public:
  explicit q51statewire(q51wire* owner);
};

class q51currentwire;

class q51currenthandler : public Q51Application {
 public:
  q51currenthandler(q51currentwire*, q51wire* owner) : m_owner(owner) {}

 protected:
  bool ProcessDeviceEvent(DeviceEvent* event) override;
  bool ProcessData(Q51Data* data) override;

 private:
  q51wire* const m_owner;
};

class q51currentwire : public kelreaderwire<q51currenthandler> {
 public:
  explicit q51currentwire(q51wire* owner);
};

class q51biasinwire;

class q51biasinhandler : public Q51Application {
 public:
  q51biasinhandler(q51biasinwire*, q51wire* owner) : m_owner(owner) {}

 protected:
  bool ProcessAuxiliaryReadbacks(Q51AuxiliaryReadbacks* readbacks) override;

 private:
  q51wire* const m_owner;
  kelrecord<Q51AuxiliaryReadbacks> m_last;
};

class q51biasinwire : public kelreaderwire<q51biasinhandler> {
 public:
  explicit q51biasinwire(q51wire* owner);
};

class q51rtwire;

class q51rthandler : public Q51Application {
 public:
  q51rthandler(q51rtwire* subwire, q51wire* owner) : m_subwire(subwire), m_owner(owner) {}

 protected:
  bool ProcessTimesliceDatabase(RTDatabase* database) override;

 private:
  q51rtwire* const m_subwire;
  q51wire* const m_owner;
  samplegate m_order{m_owner};  // the databases shown, by their time
};

class q51rtwire : public kelreaderwire<q51rthandler> {
 public:
  explicit q51rtwire(q51wire* owner);
};

// ------------------------------------------------------------ settable

class q51configurationwire : public kelsettablewire<Q51, q51wire> {
 public:
  q51configurationwire(q51wire* owner, Q51* const device, int configtype, KELChannelDataType type);
  int configtype() const { return m_configtype; }
  // A file load the device did not take, or that was refused before it
  // went, shows "failure", as one it took shows "success".
  void serviceSetConst(const channel& c) override;

 private:
  void apply(const channel& c);
  // Reads and checks the file the set point names and sets the working copy
  // for a file load; false (logged) when nothing may be sent.
  bool loadFile(const channel& c, Q51VariableConfiguration* r, XMLNode* system);

  const int m_configtype;
};

#define Q51_SETTABLE_WIRE(name)                                       \
  class name : public kelsettablewire<Q51, q51wire> {                 \
   public:                                                            \
    name(q51wire* owner, Q51* const device, KELChannelDataType type); \
    void serviceSetConst(const channel& c) override;                  \
  };
// Compensation: the 258-value vector, or a reset.
Q51_SETTABLE_WIRE(q51compensationwire)
// Writes are not taken.
Q51_SETTABLE_WIRE(q51datawire)
// The 260-value current calibration.
Q51_SETTABLE_WIRE(q51calibrationwire)
// Offset, contents and base address staged; the command reads or writes.
Q51_SETTABLE_WIRE(q51registerwire)
// High voltage, switches, DACs and digitals of the output record.
Q51_SETTABLE_WIRE(q51biasoutwire)

// One-shot commands, dose, interlock and discriminator.
Q51_SETTABLE_WIRE(q51commandwire)
#undef Q51_SETTABLE_WIRE

}  // namespace interpreter_X5

#endif
