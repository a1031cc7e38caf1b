#ifndef DEVCTL_Q51_H
#define DEVCTL_Q51_H

// The Q51 electrometer: 128 current inputs (the strips or pads of an
// ionisation chamber) integrated over a configurable time, an HCC channel
// with its own range, filter, calibration and dose, a high-voltage supply,
// analog inputs and outputs, digital, actuator and relay outputs, chamber
// environment read-backs, a dosimetry setting with a beam-enable line, an
// interlock board on loop 0, an NVRAM sample store and a secondary FPGA.
// Its commands travel over program 20000004 version 3 (the Q85 has version
// 1 of the same program); its records are 136 (a sample, an opaque 608-byte
// image) to 143. On a host the commands go to the proxy Q51_Client; on the
// device to the endpoint Q51_EP.
//
// On the device the node keeps the device's image of the instrument (the
// records below) and, for a buffered acquisition, a buffer of samples that
// the endpoint fills and the update poster lends out of; both are guarded by
// the data lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CircularBuffer.h"
#include "KELDeviceX5Model.h"
#include "KELInterlockBoard.h"
#include "KELModelRecords.h"

// The model's synchronous commands, in slot order.
class AbstractQ51Sync {
 public:
  virtual bool SetConfiguration(const Q51VariableConfiguration& configuration,
                                KEL_Return* result) = 0;
  virtual bool SaveConfiguration(KEL_Return* result) = 0;
  virtual bool SetOutput(const Q51Output& output, KEL_Return* result) = 0;
  virtual bool Calibrate(int channel, KEL_Return* result) = 0;
  virtual bool ClearCalibration(KEL_Return* result) = 0;
  virtual bool SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) = 0;
  virtual bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) = 0;
  virtual bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) = 0;
  virtual bool SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) = 0;
  virtual bool SetBeamEnable(bool enable, KEL_Return* result) = 0;
  virtual bool SetCompensation(const Q51Compensation& compensation, KEL_Return* result) = 0;
  virtual bool ClearNVRAM(KEL_Return* result) = 0;
  // length 0: the latest recoverable sample; 0xFFFFFFFF: the whole store.
  // result->Data: a KELNVRAMBuffer (capacity in, bytes delivered out).
  virtual bool ReadNVRAM(unsigned int length, KEL_Return* result) = 0;
  virtual ~AbstractQ51Sync();
};

class AbstractQ51 : public AbstractQ51Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class Q51 : public KELDeviceX5ModelT<Q51, AbstractQ51> {
 public:
  static constexpr KEL_DataTypes kDataType = static_cast<KEL_DataTypes>(136);
  static constexpr KEL_DataTypes kICReadbacksType = static_cast<KEL_DataTypes>(137);
  static constexpr KEL_DataTypes kVariableConfigurationType = static_cast<KEL_DataTypes>(138);
  static constexpr KEL_DataTypes kCalibrationsType = static_cast<KEL_DataTypes>(139);
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(140);
  static constexpr KEL_DataTypes kAuxiliaryReadbacksType = static_cast<KEL_DataTypes>(141);
  static constexpr KEL_DataTypes kOutputType = static_cast<KEL_DataTypes>(142);
  static constexpr KEL_DataTypes kCompensationType = static_cast<KEL_DataTypes>(143);
  static constexpr KEL_DataTypes kNVRAMDataType = static_cast<KEL_DataTypes>(122);

  // Command codes: the procedures of program 20000004 version 3.
  static constexpr unsigned char kSetConfiguration = 2;
  static constexpr unsigned char kSaveConfiguration = 3;
  static constexpr unsigned char kSetOutput = 4;
  static constexpr unsigned char kCalibrate = 6;
  static constexpr unsigned char kClearCalibration = 8;
  static constexpr unsigned char kSetCalibration = 9;
  static constexpr unsigned char kSendInterlockCommand = 10;
  static constexpr unsigned char kSetDosimetry = 11;
  static constexpr unsigned char kSetBeamEnable = 12;
  static constexpr unsigned char kSetCompensation = 13;
  static constexpr unsigned char kClearNVRAM = 14;
  static constexpr unsigned char kReadNVRAM = 15;
  static constexpr uint32_t kReadNVRAMAll = 0xFFFFFFFF;

  // The in-memory sizes of the records, which are also the lengths of the
  // queued messages and of the opaque sample.
  static constexpr unsigned kDataSize = 608;
  static constexpr unsigned kICReadbacksSize = 24;
  static constexpr unsigned kConfigurationSize = 176;
  static constexpr unsigned kCalibrationsSize = 1164;
  static constexpr unsigned kHardwareConfigurationSize = 20;
  static constexpr unsigned kAuxiliaryReadbacksSize = 24;
  static constexpr unsigned kOutputSize = 40;
  static constexpr unsigned kCompensationSize = 1040;
  static constexpr unsigned kDosimetrySize = 16;

  static constexpr int32_t MIN_INT_TIME_NS = 50720;
  static constexpr int32_t MAX_INT_TIME_NS = 1103520;
  // Samples: the largest acquisition buffer the endpoint creates.
  static constexpr unsigned MAX_DATA_BUFFER = 23999;
  static constexpr unsigned ANALOG_ADC_RATE = 250000;

  Q51(const char* name, const char* ip, KELDeviceTypes type, KELHardware* parent,
      KELSystem* system);
  ~Q51() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractQ51* NewClient(Q51* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  // ---------------------------------------------------------------- commands
  // Asynchronous forms queue "Q51_<command>" with the record's image;
  // synchronous forms check, then forward to the implementation object;
  // blocking forms give the synchronous form's code (4 when not running).
  bool SetConfiguration(const Q51VariableConfiguration& configuration, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetConfiguration(const Q51VariableConfiguration& configuration, KEL_Return* result) override;
  int16_t SetConfiguration(const Q51VariableConfiguration& configuration);

  bool SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SaveConfiguration(KEL_Return* result) override;
  int16_t SaveConfiguration() override;

  bool SetOutput(const Q51Output& output, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  bool SetOutput(const Q51Output& output, KEL_Return* result) override;
  int16_t SetOutput(const Q51Output& output);

  bool Calibrate(int channel, KEL_Return* result) override;
  int16_t Calibrate(int channel);

  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearCalibration(KEL_Return* result) override;
  int16_t ClearCalibration();

  bool SetCalibration(const Q51Calibrations& calibrations, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) override;
  int16_t SetCalibration(const Q51Calibrations& calibrations);

  // A loop number above numberOfLoops() (2) is refused with -910.
  bool SendInterlockCommand(const InterlockCommand& command, KELMessagePriority priority,
                            void (*callback)(KEL_Return));
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;

  bool SetDosimetry(const Q51DosimetrySettings& settings, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) override;

  bool SetBeamEnable(bool enable, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBeamEnable(bool enable, KEL_Return* result) override;

  bool SetCompensation(const Q51Compensation& compensation, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetCompensation(const Q51Compensation& compensation, KEL_Return* result) override;

  bool ClearNVRAM(KEL_Return* result) override;
  bool ReadNVRAM(unsigned int length, KEL_Return* result) override;
  bool ReadNVRAMSample(KEL_Return* result) override;
  bool ReadNVRAMAll(KEL_Return* result) override;
  // The image goes to the implementation object (on a host: the device
  // service's upload).
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  using KELDeviceX5::UploadSecondaryFPGAFirmware;

  // ---------------------------------------------------------------- node
  unsigned status() const override;
  bool ProcessStatus(const DeviceStatus& status) override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  void ProcessAbort(KELLoopInMessage* message) override;

  KELInterlockBoard& interlockBoard() { return m_interlockBoard; }
  uint8_t runState() const { return m_runState.load(); }

  // ---------------------------------------------------------------- records
  // Copies of the held records.
  Q51Data data() const;
  Q51VariableConfiguration configuration() const;
  bool configurationValid() const { return m_configurationValid.load(); }
  Q51ICReadbacks icReadbacks() const;
  Q51AuxiliaryReadbacks auxiliaryReadbacks() const;
  Q51Output output() const;
  Q51Calibrations calibrations() const;
  Q51HardwareConfiguration hardwareConfiguration() const;
  Q51Compensation compensation() const;

  // The device side stores what its hardware reports; each marks the record
  // changed (a configuration also marks it valid). Other records go through
  // records().Store.
  void StoreConfiguration(const Q51VariableConfiguration& configuration);
  // A sample: into the data buffer when there is one, else the latest.
  void StoreData(const Q51Data& sample);
  // `count` samples in order (an acquisition block), under one lock.
  void StoreData(const Q51Data* samples, unsigned count);
  // The latest sample (the status message's, the newest of a block), never
  // into the buffer.
  void StoreLatestData(const Q51Data& sample);
  // Cleared while a configuration is being applied on the device; restored
  // when that fails.
  void setConfigurationValid(bool valid) { m_configurationValid.store(valid); }

  // The acquisition buffer of a buffered configuration: created with room
  // for `capacity` samples (1 to MAX_DATA_BUFFER), replacing any other;
  // false, and no buffer, outside that range or when it cannot be had.
  bool CreateDataBuffer(unsigned capacity);
  void DeleteDataBuffer();
  bool hasDataBuffer() const;
  unsigned dataBufferCapacity() const;  // 0 without a buffer
  unsigned dataBufferSize() const;      // samples waiting
  uint64_t samplesLost() const;         // samples the buffer had no memory for

 private:
  // A lent item stays whole until the posts that follow: every item of one
  // post comes from the latest lends.
  static constexpr unsigned kLentItems = KELDeviceX5::MAX_LENGTH_UPDATE_MESSAGE;
  struct LentSample {
    unsigned char image[kDataSize];
    Q51Data* slot = nullptr;  // the buffer's slot, for the return
  };

  // A sample is held once its first time is set or its flags mark it.
  static bool SamplePresent(const Q51Data& sample);

  mutable std::mutex m_dataLock;  // the sample, the buffer and the lent images
  Q51Data m_data{};
  std::atomic<bool> m_dataChanged{false};
  std::unique_ptr<CircularBuffer<Q51Data>> m_dataBuffer;
  RingLoss m_dataLoss;
  std::unique_ptr<std::array<LentSample, kLentItems>> m_lentSamples;
  unsigned m_nextLentSample = 0;

  Q51AuxiliaryReadbacks m_auxiliaryReadbacks{};
  std::atomic<bool> m_auxiliaryReadbacksChanged{false};
  Q51VariableConfiguration m_configuration{};
  std::atomic<bool> m_configurationChanged{false};
  std::atomic<bool> m_configurationValid{false};
  Q51Output m_output{};
  std::atomic<bool> m_outputChanged{false};
  Q51Calibrations m_calibrations{};
  std::atomic<bool> m_calibrationsChanged{false};
  Q51HardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
  Q51Compensation m_compensation{};
  std::atomic<bool> m_compensationChanged{false};
  Q51ICReadbacks m_icReadbacks{};
  std::atomic<bool> m_icReadbacksChanged{false};
  std::atomic<uint8_t> m_runState{0};
  KELInterlockBoard m_interlockBoard;
};

extern template class KELDeviceX5ModelT<Q51, AbstractQ51>;

// The update observer of a Q51: each record to its typed handler (a sample
// only as a whole 608-byte image).
class Q51Application : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

 protected:
  virtual bool ProcessData(Q51Data* data);
  virtual bool ProcessVariableConfiguration(Q51VariableConfiguration* configuration);
  virtual bool ProcessOutput(Q51Output* output);
  virtual bool ProcessCalibration(Q51Calibrations* calibrations);
  virtual bool ProcessHardwareConfiguration(Q51HardwareConfiguration* configuration);
  virtual bool ProcessAuxiliaryReadbacks(Q51AuxiliaryReadbacks* readbacks);
  virtual bool ProcessCompensation(Q51Compensation* compensation);
  virtual bool ProcessICReadbacks(Q51ICReadbacks* readbacks);
};

// A Q51 channel: analog 1-132, digital 1-4, int only as memory channels.
class Q51Channel : public KELDeviceX5Channel {
 public:
  Q51Channel(const char* name, const char* wire);
  void SetKELHardware(KELHardware* hardware) override;
  Q51* device() const { return m_device; }

 private:
  Q51* m_device = nullptr;
};

#endif
