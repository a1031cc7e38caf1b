#ifndef DEVCTL_R88X_H
#define DEVCTL_R88X_H

// The R88X electrometer: 32 current channels in 16 range groups, acquiring
// on internal or external triggers, in bursts, as sweeps or driven by an
// encoder, with a bias output, analog and digital outputs, an output
// waveform, a calibration table per range and a compensation per channel.
// Its commands are program 20000003 version 4; on a host they go to the proxy
// R88X_Client, on the device to the endpoint R88X_EP.
//
// On the device the node keeps the device's image of the instrument (the
// records below), a sample history and a sweep history for the update
// machinery. The histories are guarded by their own lock; the endpoint stores
// into them from the device's messaging or real-time thread while the poster
// lends out of them.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "CircularBuffer.h"
#include "KELDeviceX5Model.h"
#include "KELModelRecords.h"

enum R88XRange : int32_t { R88XRange0 = 0, R88XRange1 = 1, R88XRange2 = 2, R88XRange3 = 3 };

// The device's little-endian memory image of a record made only of 32-bit
// fields (every R88X command record, the sample and the auxiliary readbacks),
// word by word.
template <class T>
void R88XToImage(const T& record, unsigned char* image) {
  static_assert(sizeof(T) % 4 == 0, "32-bit fields only");
  for (size_t at = 0; at < sizeof(T); at += 4) {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&record) + at, 4);
    for (int b = 0; b < 4; ++b) image[at + b] = static_cast<unsigned char>(word >> (8 * b));
  }
}
template <class T>
void R88XFromImage(const unsigned char* image, T* record) {
  static_assert(sizeof(T) % 4 == 0, "32-bit fields only");
  for (size_t at = 0; at < sizeof(T); at += 4) {
    const uint32_t word =
        static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
        static_cast<uint32_t>(image[at + 2]) << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
    std::memcpy(reinterpret_cast<unsigned char*>(record) + at, &word, 4);
  }
}

// The model's synchronous commands.
class AbstractR88XSync {
 public:
  virtual bool SetConfiguration(const R88XVariableConfiguration& configuration,
                                KEL_Return* result) = 0;
  virtual bool SaveConfiguration(KEL_Return* result) = 0;
  virtual bool SetOutput(const R88XOutput& output, KEL_Return* result) = 0;
  virtual bool SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                                       KEL_Return* result) = 0;
  virtual bool SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result) = 0;
  virtual bool Calibrate(int argument, R88XRange range, KEL_Return* result) = 0;
  virtual bool ClearCalibration(KEL_Return* result) = 0;
  virtual bool ZeroEncoder(KEL_Return* result) = 0;
  virtual bool SetCalibration(const R88XCalibrations& calibrations, KEL_Return* result) = 0;
  virtual bool SetCompensation(const R88XCompensation& compensation, KEL_Return* result) = 0;
  virtual ~AbstractR88XSync();
};

class AbstractR88X : public AbstractR88XSync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class R88X : public KELDeviceX5ModelT<R88X, AbstractR88X> {
 public:
  static constexpr KEL_DataTypes kOutputType = static_cast<KEL_DataTypes>(117);
  static constexpr KEL_DataTypes kCompensationType = static_cast<KEL_DataTypes>(118);
  static constexpr KEL_DataTypes kDataType = static_cast<KEL_DataTypes>(128);
  static constexpr KEL_DataTypes kEncoderConfigurationType = static_cast<KEL_DataTypes>(129);
  static constexpr KEL_DataTypes kConfigurationType = static_cast<KEL_DataTypes>(130);
  static constexpr KEL_DataTypes kCalibrationsType = static_cast<KEL_DataTypes>(131);
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(132);
  static constexpr KEL_DataTypes kSweepDataType = static_cast<KEL_DataTypes>(133);
  static constexpr KEL_DataTypes kAuxiliaryReadbacksType = static_cast<KEL_DataTypes>(134);
  static constexpr KEL_DataTypes kOutputWaveformType = static_cast<KEL_DataTypes>(135);

  // Command codes: the procedures of the model program.
  static constexpr unsigned char kSetConfiguration = 2;
  static constexpr unsigned char kSaveConfiguration = 3;
  static constexpr unsigned char kSetEncoderConfiguration = 4;
  static constexpr unsigned char kSetOutputWaveform = 5;
  static constexpr unsigned char kCalibrate = 6;
  static constexpr unsigned char kClearCalibration = 8;
  static constexpr unsigned char kZeroEncoder = 9;
  static constexpr unsigned char kSetCalibration = 10;
  static constexpr unsigned char kSetOutput = 11;
  static constexpr unsigned char kSetCompensation = 12;

  static constexpr uint32_t MIN_ADC_RATE = 2000;
  static constexpr uint32_t MAX_ADC_RATE = 1000000;
  static constexpr unsigned MAX_DATA_BUFFER = 65535;
  static constexpr unsigned MAX_SWEEP_DATA_BUFFER = 8;

  static constexpr unsigned kDataSize = 176;
  static constexpr unsigned kSweepHeadSize = 56;    // the update machinery's count
  static constexpr unsigned kSweepPointSize = 128;  // 32 floats per point
  static constexpr int32_t kSweepMode = 6;
  static constexpr int32_t kEncoderMode = 7;

  R88X(const char* name, const char* ip, KELDeviceTypes type, KELHardware* parent,
       KELSystem* system);
  ~R88X() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractR88X* NewClient(R88X* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  // ---------------------------------------------------------------- commands
  // Asynchronous forms: queued as "R88X_<command>", run on the messaging
  // thread through the synchronous form (checks included).
  bool SetConfiguration(const R88XVariableConfiguration& configuration, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetOutput(const R88XOutput& output, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  bool SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                               KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KELMessagePriority priority,
                         void (*callback)(KEL_Return));
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ZeroEncoder(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetCalibration(const R88XCalibrations& calibrations, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCompensation(const R88XCompensation& compensation, KELMessagePriority priority,
                       void (*callback)(KEL_Return));

  // Synchronous forms: false when not running (result untouched) or when a
  // check fails (nothing sent).
  bool SetConfiguration(const R88XVariableConfiguration& configuration,
                        KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const R88XOutput& output, KEL_Return* result) override;
  bool SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                               KEL_Return* result) override;
  bool SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result) override;
  bool Calibrate(int argument, R88XRange range, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool ZeroEncoder(KEL_Return* result) override;
  bool SetCalibration(const R88XCalibrations& calibrations, KEL_Return* result) override;
  bool SetCompensation(const R88XCompensation& compensation, KEL_Return* result) override;

  // Blocking forms: the synchronous form's code; 4 when not running.
  int16_t SetConfiguration(const R88XVariableConfiguration& configuration);
  int16_t SaveConfiguration() override;
  int16_t SetOutput(const R88XOutput& output);
  int16_t SetEncoderConfiguration(const R88XEncoderConfiguration& configuration);
  int16_t SetOutputWaveform(const R88XAnalogOutputWaveform& waveform);
  int16_t Calibrate(int argument, R88XRange range);
  int16_t ClearCalibration();
  int16_t ZeroEncoder();
  int16_t SetCalibration(const R88XCalibrations& calibrations);

  // The checks alone, on the caller's record (SetConfiguration normalises
  // it); false with the code and text in the result.
  static bool CheckConfiguration(R88XVariableConfiguration* configuration, KEL_Return* result);
  static bool CheckOutput(const R88XOutput& output, KEL_Return* result);
  static bool CheckEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                                        KEL_Return* result);
  static bool CheckOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result);
  static bool CheckCalibration(const R88XCalibrations& calibrations, KEL_Return* result);
  static bool CheckCompensation(const R88XCompensation& compensation, KEL_Return* result);

  // ---------------------------------------------------------------- device side
  // The update machinery's access; 128, 130 and 133 by their own rules.
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  unsigned status() const override;
  bool ProcessStatus(const DeviceStatus& status) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  void ProcessAbort(KELLoopInMessage* message) override;

  // A sample from the device: the latest sample, and the sample history when
  // there is one.
  void StoreData(const R88XData& sample);
  // The histories (absent until created; a second call keeps the first).
  // The sweep history frees each sweep record it drops with `freeRecord`.
  bool CreateDataHistory(unsigned capacity = MAX_DATA_BUFFER);
  bool CreateSweepHistory(void (*freeRecord)(unsigned char*));
  bool hasSweepHistory() const;
  unsigned sweepsHeld() const;
  // A sweep of `points` points whose blocks of 32 floats start `blocks`
  // bytes into `record`; the history takes the record over (true) or, with
  // no history, leaves it to the caller (false). A sweep the history has no
  // memory for is freed at once and counted (true).
  bool StoreSweep(const R88XSweepData& head, unsigned char* record, const unsigned char* blocks);
  // Samples and sweeps the histories had no memory for.
  uint64_t samplesLost() const;
  uint64_t sweepsLost() const;

  bool configurationValid() const { return m_configurationValid.load(); }
  void setConfigurationValid(bool valid) { m_configurationValid.store(valid); }
  uint8_t runState() const { return m_runState.load(); }

  // Copies of the records.
  R88XData data() const;
  R88XVariableConfiguration configuration() const;
  R88XOutput output() const;
  R88XEncoderConfiguration encoderConfiguration() const;
  R88XAnalogOutputWaveform outputWaveform() const;
  R88XCalibrations calibrations() const;
  R88XCompensation compensation() const;
  R88XAuxiliaryReadbacks auxiliaryReadbacks() const;
  R88XHardwareConfiguration hardwareConfiguration() const;
  // The configuration the device's description gives it to start with;
  // false when it gives none (models/KELStartupConfiguration.h).
  bool startupConfiguration(R88XVariableConfiguration* configuration) const;
  void setStartupConfiguration(const R88XVariableConfiguration& configuration);

 private:
  // A lent item stays whole until the posts that follow: every item of one
  // post comes from the latest lends.
  static constexpr unsigned kLentItems = KELDeviceX5::MAX_LENGTH_UPDATE_MESSAGE;
  struct LentSample {
    unsigned char image[kDataSize];
    R88XData* slot = nullptr;  // the history's slot, for the return
  };
  struct LentSweep {
    R88XSweepData head{};
    std::vector<R88XSweepBlock> points;
  };
  void FreeSweepsLocked();

  R88XData m_data{};
  std::atomic<bool> m_dataChanged{false};
  R88XAuxiliaryReadbacks m_auxiliaryReadbacks{};
  std::atomic<bool> m_auxiliaryReadbacksChanged{false};
  R88XVariableConfiguration m_configuration{};
  std::atomic<bool> m_configurationChanged{false};
  std::atomic<bool> m_configurationValid{false};
  // Set once, before the device starts.
  bool m_startupGiven = false;
  R88XVariableConfiguration m_startup{};
  R88XOutput m_output{};
  std::atomic<bool> m_outputChanged{false};
  R88XEncoderConfiguration m_encoderConfiguration{};
  std::atomic<bool> m_encoderConfigurationChanged{false};
  R88XAnalogOutputWaveform m_outputWaveform{};
  std::atomic<bool> m_outputWaveformChanged{false};
  R88XCalibrations m_calibrations{};
  std::atomic<bool> m_calibrationsChanged{false};
  R88XHardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
  R88XCompensation m_compensation{};
  std::atomic<bool> m_compensationChanged{false};
  std::atomic<uint8_t> m_runState{0};

  // The histories and the items lent out of them, under m_historyLock.
  mutable std::mutex m_historyLock;
  std::unique_ptr<CircularBuffer<R88XData>> m_dataHistory;
  std::unique_ptr<CircularBuffer<R88XSweepData>> m_sweepHistory;
  std::unique_ptr<CircularBuffer<unsigned char*>> m_sweepBlocks;  // each sweep's record
  RingLoss m_dataLoss;
  RingLoss m_sweepLoss;
  void (*m_freeSweepRecord)(unsigned char*) = nullptr;
  std::unique_ptr<std::array<LentSample, kLentItems>> m_lentSamples;
  unsigned m_nextLentSample = 0;
  std::unique_ptr<std::array<LentSweep, kLentItems>> m_lentSweeps;
  unsigned m_nextLentSweep = 0;
};

extern template class KELDeviceX5ModelT<R88X, AbstractR88X>;

// The update observer of an R88X.
class R88XApplication : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

 protected:
  virtual bool ProcessSweepData(R88XSweepData* data);
  virtual bool ProcessData(R88XData* data);
  virtual bool ProcessVariableConfiguration(R88XVariableConfiguration* configuration);
  virtual bool ProcessOutput(R88XOutput* output);
  virtual bool ProcessEncoderConfiguration(R88XEncoderConfiguration* configuration);
  virtual bool ProcessAnalogOutputWaveform(R88XAnalogOutputWaveform* waveform);
  virtual bool ProcessCalibration(R88XCalibrations* calibrations);
  virtual bool ProcessHardwareConfiguration(R88XHardwareConfiguration* configuration);
  virtual bool ProcessAuxiliaryReadbacks(R88XAuxiliaryReadbacks* readbacks);
  virtual bool ProcessCompensation(R88XCompensation* compensation);
  virtual bool ProcessICReadbacks(R88XICReadbacks* readbacks);
};

#endif
