#ifndef DEVCTL_Q85_H
#define DEVCTL_Q85_H

// The Q85 electrometer: 64 current inputs integrated on one of two
// capacitors, an HCC input, analog inputs and outputs, digital and actuator
// outputs, per-channel compensation, calibration tables, a dosimetry setting
// with a beam-enable line and an interlock board on loop 0. Its commands
// travel over program 20000004 version 1; its records are 176 (a sample, an
// opaque 356-byte image) to 182. On a host the commands go to the proxy
// Q85_Client; on the device to the endpoint Q85_EP.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KELDeviceX5Model.h"
#include "KELInterlockBoard.h"
#include "KELModelRecords.h"

// The integration capacitor of the 64 inputs and of the HCC input.
enum Q85Capacitor : int32_t {
  Q85Capacitor0 = 0,
  Q85Capacitor1 = 1,
};

// The model's synchronous commands, in slot order.
class AbstractQ85Sync {
 public:
  virtual bool SetConfiguration(const Q85VariableConfiguration& configuration,
                                KEL_Return* result) = 0;
  virtual bool SaveConfiguration(KEL_Return* result) = 0;
  virtual bool SetOutput(const Q85Output& output, KEL_Return* result) = 0;
  virtual bool Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) = 0;
  virtual bool ClearCalibration(KEL_Return* result) = 0;
  virtual bool SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) = 0;
  virtual bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) = 0;
  virtual bool SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) = 0;
  virtual bool SetBeamEnable(bool enable, KEL_Return* result) = 0;
  virtual bool SetCompensation(const Q85Compensation& compensation, KEL_Return* result) = 0;
  virtual ~AbstractQ85Sync();
};

class AbstractQ85 : public AbstractQ85Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class Q85 : public KELDeviceX5ModelT<Q85, AbstractQ85> {
 public:
  static constexpr KEL_DataTypes kDataType = static_cast<KEL_DataTypes>(176);
  static constexpr KEL_DataTypes kAuxiliaryReadbacksType = static_cast<KEL_DataTypes>(177);
  static constexpr KEL_DataTypes kVariableConfigurationType = static_cast<KEL_DataTypes>(178);
  static constexpr KEL_DataTypes kCalibrationsType = static_cast<KEL_DataTypes>(179);
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(180);
  static constexpr KEL_DataTypes kOutputType = static_cast<KEL_DataTypes>(181);
  static constexpr KEL_DataTypes kCompensationType = static_cast<KEL_DataTypes>(182);

  // Command codes: the procedures of program 20000004 version 1.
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

  // The in-memory sizes of the records, which are also the lengths of the
  // queued messages and of the opaque sample.
  static constexpr unsigned kDataSize = 356;
  static constexpr unsigned kAuxiliaryReadbacksSize = 64;
  static constexpr unsigned kConfigurationSize = 280;
  static constexpr unsigned kCalibrationsSize = 1204;
  static constexpr unsigned kHardwareConfigurationSize = 136;
  static constexpr unsigned kOutputSize = 40;
  static constexpr unsigned kCompensationSize = 528;
  static constexpr unsigned kDosimetrySize = 16;

  // Published values; only MIN_INT_TIME_NS enters a check.
  static constexpr unsigned ANALOG_ADC_RATE = 250000;
  static constexpr int32_t MIN_INT_TIME_NS = 20000;
  static constexpr unsigned MAX_INT_TIME_NS = 1103520;
  static constexpr unsigned MAX_DATA_BUFFER = 36816;

  Q85(const char* name, const char* ip, KELDeviceTypes type, KELHardware* parent,
      KELSystem* system);
  ~Q85() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractQ85* NewClient(Q85* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  // ---------------------------------------------------------------- commands
  // Asynchronous forms queue "Q85_<command>" with the record's image;
  // synchronous forms check, then forward to the implementation object;
  // blocking forms give the synchronous form's code (4 when not running).
  bool SetConfiguration(const Q85VariableConfiguration& configuration, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetConfiguration(const Q85VariableConfiguration& configuration, KEL_Return* result) override;
  int16_t SetConfiguration(const Q85VariableConfiguration& configuration);

  bool SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SaveConfiguration(KEL_Return* result) override;
  int16_t SaveConfiguration() override;

  bool SetOutput(const Q85Output& output, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  bool SetOutput(const Q85Output& output, KEL_Return* result) override;
  int16_t SetOutput(const Q85Output& output);

  bool Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) override;
  int16_t Calibrate(int channel, Q85Capacitor capacitor);

  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearCalibration(KEL_Return* result) override;
  int16_t ClearCalibration();

  bool SetCalibration(const Q85Calibrations& calibrations, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) override;
  int16_t SetCalibration(const Q85Calibrations& calibrations);

  // A loop number above numberOfLoops() (2) is refused with -910.
  bool SendInterlockCommand(const InterlockCommand& command, KELMessagePriority priority,
                            void (*callback)(KEL_Return));
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;

  bool SetDosimetry(const Q85DosimetrySettings& settings, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) override;

  bool SetBeamEnable(bool enable, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBeamEnable(bool enable, KEL_Return* result) override;

  bool SetCompensation(const Q85Compensation& compensation, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetCompensation(const Q85Compensation& compensation, KEL_Return* result) override;

  // ---------------------------------------------------------------- node
  unsigned status() const override;
  bool ProcessStatus(const DeviceStatus& status) override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  void ProcessAbort(KELLoopInMessage* message) override;

  KELInterlockBoard& interlockBoard() { return m_interlockBoard; }

  // ---------------------------------------------------------------- records
  // Copies of the held records.
  Q85Data data() const;
  Q85VariableConfiguration configuration() const;
  bool configurationValid() const { return m_configurationValid.load(); }
  Q85AuxiliaryReadbacks auxiliaryReadbacks() const;
  Q85Output output() const;
  Q85Calibrations calibrations() const;
  Q85HardwareConfiguration hardwareConfiguration() const;
  Q85Compensation compensation() const;

  // The device side stores what its hardware reports; each marks the record
  // changed (a configuration also marks it valid).
  void StoreData(const Q85Data& sample);
  void StoreConfiguration(const Q85VariableConfiguration& configuration);

 private:
  // A sample is held once its first time is set or its flags mark it.
  static bool SamplePresent(const Q85Data& sample);

  mutable std::mutex m_dataLock;  // the sample and its lent image
  Q85Data m_data{};
  std::atomic<bool> m_dataChanged{false};
  unsigned char m_dataLent[kDataSize] = {};
  Q85AuxiliaryReadbacks m_auxiliaryReadbacks{};
  std::atomic<bool> m_auxiliaryReadbacksChanged{false};
  Q85VariableConfiguration m_configuration{};
  std::atomic<bool> m_configurationChanged{false};
  std::atomic<bool> m_configurationValid{false};
  Q85Output m_output{};
  std::atomic<bool> m_outputChanged{false};
  Q85Calibrations m_calibrations{};
  std::atomic<bool> m_calibrationsChanged{false};
  Q85HardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
  Q85Compensation m_compensation{};
  std::atomic<bool> m_compensationChanged{false};
  std::atomic<uint8_t> m_statusByte{0};
  KELInterlockBoard m_interlockBoard;
};

extern template class KELDeviceX5ModelT<Q85, AbstractQ85>;

// The update observer of a Q85: each record to its typed handler (a sample
// only as a 356-byte image; the auxiliary read-backs also hand on the
// ionisation-chamber read-backs inside them).
class Q85Application : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

 protected:
  virtual bool ProcessData(Q85Data* data);
  virtual bool ProcessVariableConfiguration(Q85VariableConfiguration* configuration);
  virtual bool ProcessOutput(Q85Output* output);
  virtual bool ProcessCalibration(Q85Calibrations* calibrations);
  virtual bool ProcessHardwareConfiguration(Q85HardwareConfiguration* configuration);
  virtual bool ProcessAuxiliaryReadbacks(Q85AuxiliaryReadbacks* readbacks);
  virtual bool ProcessCompensation(Q85Compensation* compensation);
  virtual bool ProcessICReadbacks(Q85ICReadbacks* readbacks);
};

// A Q85 channel: analog 1-132, digital 1-4, int without a number; no
// memory-channel form.
class Q85Channel : public KELDeviceX5Channel {
 public:
  Q85Channel(const char* name, const char* wire);
  void SetKELHardware(KELHardware* hardware) override;
  Q85* device() const { return m_device; }

 private:
  Q85* m_device = nullptr;
};

#endif
