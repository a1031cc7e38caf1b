#ifndef DEVCTL_R36_H
#define DEVCTL_R36_H

// The R36 electrometer: four input currents integrated over a programmable
// period on one of four ranges each, a beam position, two analog inputs, a
// bias supply, four analog outputs, a monitor output and a PID servo on one
// output. Program 20000008 version 1 carries its nine commands; its records
// are the sample (162, an 88-byte little-endian image) and 163 to 169. On a
// host the commands go to the proxy R36_Client; on the device to the
// endpoint R36_EP, which also fills the device-side records below.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CircularBuffer.h"
#include "KELDeviceX5Model.h"
#include "KELModelRecords.h"

// The model's synchronous commands, in slot order.
class AbstractR36Sync {
 public:
  virtual bool SetConfiguration(const R36VariableConfiguration& configuration,
                                KEL_Return* result) = 0;
  virtual bool SaveConfiguration(KEL_Return* result) = 0;
  virtual bool SetOutput(const R36Output& output, KEL_Return* result) = 0;
  // command: the device's calibration command (channel 0-3, others its own).
  virtual bool Calibrate(int command, KEL_Return* result) = 0;
  virtual bool ClearCalibration(KEL_Return* result) = 0;
  virtual bool SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) = 0;
  virtual bool SetCompensation(const R36Compensations& compensations, KEL_Return* result) = 0;
  virtual bool EnablePid(const R36PidArgs& args, KEL_Return* result) = 0;
  virtual bool SetPidParameters(const R36PidSetup& setup, KEL_Return* result) = 0;
  virtual ~AbstractR36Sync();
};

class AbstractR36 : public AbstractR36Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

// The device image of the R36 records: every field is one 32-bit word (the
// sizes are pinned where the records are declared), written little-endian.
namespace r36image {
template <class T>
void Encode(const T& record, unsigned char* out) {
  static_assert(sizeof(T) % 4 == 0, "32-bit fields only");
  uint32_t words[sizeof(T) / 4];
  std::memcpy(words, &record, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 4; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
}
template <class T>
void Decode(const unsigned char* in, T* record) {
  static_assert(sizeof(T) % 4 == 0, "32-bit fields only");
  uint32_t words[sizeof(T) / 4];
  for (size_t i = 0; i < sizeof(T) / 4; ++i)
    words[i] = static_cast<uint32_t>(in[4 * i]) | static_cast<uint32_t>(in[4 * i + 1]) << 8 |
               static_cast<uint32_t>(in[4 * i + 2]) << 16 |
               static_cast<uint32_t>(in[4 * i + 3]) << 24;
  std::memcpy(record, words, sizeof(T));
}
}  // namespace r36image

class R36 : public KELDeviceX5ModelT<R36, AbstractR36> {
 public:
  static constexpr KEL_DataTypes kDataType = static_cast<KEL_DataTypes>(162);
  static constexpr KEL_DataTypes kConfigurationType = static_cast<KEL_DataTypes>(163);
  static constexpr KEL_DataTypes kCalibrationsType = static_cast<KEL_DataTypes>(164);
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(165);
  static constexpr KEL_DataTypes kAuxiliaryReadbacksType = static_cast<KEL_DataTypes>(166);
  static constexpr KEL_DataTypes kOutputType = static_cast<KEL_DataTypes>(167);
  static constexpr KEL_DataTypes kCompensationsType = static_cast<KEL_DataTypes>(168);
  static constexpr KEL_DataTypes kPidSetupType = static_cast<KEL_DataTypes>(169);
  static constexpr unsigned kDataSize = 88;

  // Procedures of program 20000008, also the queued commands' codes.
  static constexpr unsigned char kSetConfiguration = 2;
  static constexpr unsigned char kSaveConfiguration = 3;
  static constexpr unsigned char kSetOutput = 4;
  static constexpr unsigned char kCalibrate = 6;
  static constexpr unsigned char kClearCalibration = 8;
  static constexpr unsigned char kSetCalibration = 9;
  static constexpr unsigned char kSetCompensation = 10;
  static constexpr unsigned char kEnablePid = 11;
  static constexpr unsigned char kSetPidParameters = 12;

  static const int32_t ADC_RATE;         // 250000: a tick of 4 us
  static const int32_t MIN_INT_TIME_NS;  // 4000
  static const int32_t MAX_INT_TIME_NS;  // 1000000000

  R36(const char* name, const char* address, KELDeviceTypes type, KELHardware* parent,
      KELSystem* system);
  ~R36() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractR36* NewClient(R36* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  // ---------------------------------------------------------------- commands
  // Synchronous forms (checks first, nothing sent on a refusal), blocking
  // forms (the code; 4 when the device is not running) and queued forms.
  bool SetConfiguration(const R36VariableConfiguration& configuration, KEL_Return* result) override;
  int16_t SetConfiguration(const R36VariableConfiguration& configuration);
  bool SetConfiguration(const R36VariableConfiguration& configuration, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SaveConfiguration(KEL_Return* result) override;
  int16_t SaveConfiguration() override;
  bool SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetOutput(const R36Output& output, KEL_Return* result) override;
  int16_t SetOutput(const R36Output& output);
  bool SetOutput(const R36Output& output, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  bool Calibrate(int command, KEL_Return* result) override;
  int16_t Calibrate(int command);
  bool ClearCalibration(KEL_Return* result) override;
  int16_t ClearCalibration();
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) override;
  int16_t SetCalibration(const R36Calibrations& calibrations);
  bool SetCalibration(const R36Calibrations& calibrations, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCompensation(const R36Compensations& compensations, KEL_Return* result) override;
  int16_t SetCompensation(const R36Compensations& compensations);
  bool SetCompensation(const R36Compensations& compensations, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool EnablePid(const R36PidArgs& args, KEL_Return* result) override;
  int16_t EnablePid(const R36PidArgs& args);
  bool EnablePid(const R36PidArgs& args, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPidParameters(const R36PidSetup& setup, KEL_Return* result) override;
  int16_t SetPidParameters(const R36PidSetup& setup);
  bool SetPidParameters(const R36PidSetup& setup, KELMessagePriority priority,
                        void (*callback)(KEL_Return));

  // ---------------------------------------------------------------- node
  unsigned status() const override;
  bool ProcessStatus(const DeviceStatus& status) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  void ProcessAbort(KELLoopInMessage* message) override;
  void toXML(XMLNode* node, int level) const override;
  bool isSlaveMode() const { return m_slaveMode; }

  // The R36's text commands (FETCH, TRIGGER, OUTPUT, CONFIGURE, CALIBRATION,
  // PID) on its device-side records.
  KEL_Error ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens, char* reply,
                                              unsigned replySize, unsigned* replyLength) override;

  // ---------------------------------------------------------------- device-side records
  KEL_Error dataByType(DeviceData* item, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* item) override;
  bool dataTypeChanged(KEL_DataTypes type) override;

  // Copies of the records (construction values on a host).
  R36Data data() const;
  R36VariableConfiguration configuration() const;
  bool configurationValid() const { return m_configurationValid.load(); }
  R36Output output() const;
  R36Calibrations calibrations() const;
  R36Compensations compensations() const;
  R36HardwareConfiguration hardwareConfiguration() const;
  R36AuxiliaryReadbacks auxiliaryReadbacks() const;
  R36PidSetup pidSetup() const;

  // The device side's stores (the endpoint): each marks its record new; a
  // stored configuration is valid from then on.
  void StoreSample(const R36Data& sample);
  void StoreConfiguration(const R36VariableConfiguration& configuration);
  void StoreRecord(KEL_DataTypes type, const void* record);
  // A history of `capacity` samples (0 drops it): samples wait there until
  // posted or listed, instead of only the latest being kept.
  void SetDataHistory(unsigned capacity);
  bool hasDataHistory() const;
  unsigned dataHistorySize() const;
  uint64_t samplesLost() const;  // samples the history had no memory for

  // Drops the oldest samples until at most `keep` remain, then hands the
  // oldest to `take` (more: another one follows) and removes it, for as long
  // as `take` accepts; false without a history or with an empty one.
  bool DrainHistory(unsigned keep, const std::function<bool(const R36Data&, bool more)>& take);

 private:
  bool QueueRecord(unsigned char procedure, const unsigned char* image, unsigned length,
                   KELMessagePriority priority, void (*callback)(KEL_Return));

  // The sample and its history, under m_dataLock.
  mutable std::mutex m_dataLock;
  std::unique_ptr<CircularBuffer<R36Data>> m_dataHistory;
  RingLoss m_dataLoss;
  R36Data m_data{};
  bool m_dataChanged = false;
  R36Data* m_lentSample = nullptr;            // the sample the poster holds
  unsigned char m_lentImage[kDataSize] = {};  // its image

  // Records kept by the record store (copies lent under its lock).
  R36AuxiliaryReadbacks m_auxiliaryReadbacks{};
  std::atomic<bool> m_auxiliaryReadbacksChanged{false};
  R36VariableConfiguration m_configuration{};
  std::atomic<bool> m_configurationChanged{false};
  std::atomic<bool> m_configurationValid{false};
  R36Output m_output{};
  std::atomic<bool> m_outputChanged{false};
  R36Calibrations m_calibrations{};
  std::atomic<bool> m_calibrationsChanged{false};
  R36Compensations m_compensations{};
  std::atomic<bool> m_compensationsChanged{false};
  R36HardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
  R36PidSetup m_pidSetup{};
  std::atomic<bool> m_pidSetupChanged{false};

  const bool m_slaveMode;
  std::atomic<uint8_t> m_runState{0};
};

extern template class KELDeviceX5ModelT<R36, AbstractR36>;

// The update observer of an R36: each record to its handler (the sample
// only when it is exactly 88 bytes), counted, true.
class R36Application : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

 protected:
  virtual bool ProcessData(R36Data* data);
  virtual bool ProcessVariableConfiguration(R36VariableConfiguration* configuration);
  virtual bool ProcessOutput(R36Output* output);
  virtual bool ProcessCalibration(R36Calibrations* calibrations);
  virtual bool ProcessCompensation(R36Compensations* compensations);
  virtual bool ProcessHardwareConfiguration(R36HardwareConfiguration* configuration);
  virtual bool ProcessAuxiliaryReadbacks(R36AuxiliaryReadbacks* readbacks);
  virtual bool ProcessPidSetup(R36PidSetup* setup);
};

// An R36 channel: analog 1-10, digital 1-4, no integer channels, the
// "internal" memory form, and "<type>_<dir>_upid_<any>", the servo's memory
// channel 0.
class R36Channel : public KELDeviceX5Channel {
 public:
  R36Channel(const char* name, const char* wire);
  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  R36* device() const { return m_device; }

 private:
  R36* m_device = nullptr;
};

#endif
