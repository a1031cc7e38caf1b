#ifndef DEVCTL_J84_H
#define DEVCTL_J84_H

// The J84 detector controller: four counting channels, each with a
// discriminator window, a high-voltage bias supply, an analog output and an
// overflow flag; an encoder; seven trigger modes; a test pulser and a
// discriminator sweep. Its ten commands travel over program 20000005
// version 2 (J84_Client on a host, J84_EP on the device); its records
// (144-150) reach a J84Application. On the device the model also keeps the
// records the update machinery posts and answers the J84's text commands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "KELDeviceX5Model.h"

// The model's synchronous commands.
class AbstractJ84Sync {
 public:
  virtual bool SetConfiguration(const J84VariableConfiguration& configuration,
                                KEL_Return* result) = 0;
  virtual bool SaveConfiguration(KEL_Return* result) = 0;
  virtual bool SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                                       KEL_Return* result) = 0;
  virtual bool SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                         KEL_Return* result) = 0;
  virtual bool ZeroEncoder(KEL_Return* result) = 0;
  virtual bool CalibrateDiscriminators(int argument, KEL_Return* result) = 0;
  virtual bool CalibrateHV(int argument, KEL_Return* result) = 0;
  virtual bool SetCalibration(const J84Calibrations& calibrations, KEL_Return* result) = 0;
  virtual bool ClearCalibration(KEL_Return* result) = 0;
  // channel 0-3, or -1 for all of them.
  virtual bool ClearOverflow(int channel, KEL_Return* result) = 0;
  virtual ~AbstractJ84Sync();
};

class AbstractJ84 : public AbstractJ84Sync {
 public:
  virtual bool StartUp() = 0;
  virtual bool Shutdown() = 0;
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message) = 0;
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message) = 0;
};

class J84 : public KELDeviceX5ModelT<J84, AbstractJ84> {
 public:
  static constexpr KEL_DataTypes kDataType = static_cast<KEL_DataTypes>(144);
  static constexpr KEL_DataTypes kVariableConfigurationType = static_cast<KEL_DataTypes>(145);
  static constexpr KEL_DataTypes kEncoderConfigurationType = static_cast<KEL_DataTypes>(146);
  static constexpr KEL_DataTypes kHardwareConfigurationType = static_cast<KEL_DataTypes>(147);
  static constexpr KEL_DataTypes kAuxiliaryReadbacksType = static_cast<KEL_DataTypes>(148);
  static constexpr KEL_DataTypes kTestPulseConfigurationType = static_cast<KEL_DataTypes>(149);
  static constexpr KEL_DataTypes kCalibrationsType = static_cast<KEL_DataTypes>(150);

  // Command codes: the procedures of the J84 program.
  static constexpr unsigned char kSetConfiguration = 2;
  static constexpr unsigned char kSaveConfiguration = 3;
  static constexpr unsigned char kSetEncoderConfiguration = 4;
  static constexpr unsigned char kSetTestPulseConfiguration = 5;
  static constexpr unsigned char kZeroEncoder = 6;
  static constexpr unsigned char kCalibrateDiscriminators = 7;
  static constexpr unsigned char kCalibrateHV = 8;
  static constexpr unsigned char kSetCalibration = 9;
  static constexpr unsigned char kClearCalibration = 10;
  static constexpr unsigned char kClearOverflow = 11;

  // Trigger modes.
  enum TriggerMode : int32_t {
    Custom = 0,
    Internal = 1,
    ExternalStart = 2,
    ExternalStartStop = 3,
    ExternalStartHold = 4,
    ExternalWindowed = 5,
    DiscriminatorSweep = 6,
  };

  J84(const char* name, const char* ip, KELDeviceTypes type, KELHardware* parent,
      KELSystem* system);
  ~J84() override;

  static const KELDeviceX5ModelFacts& Facts();
  static AbstractJ84* NewClient(J84* device);
  static std::shared_ptr<KEL_RPC::Service> Service();

  // ------------------------------------------------------------ commands
  // Synchronous forms: false with the result untouched while not running;
  // the checks' refusals are false with -224 or -222 and a text, nothing
  // sent. Blocking forms: the code (4 while not running). Asynchronous forms:
  // queued as "J84_<command>", completed on the messaging thread.
  bool SetConfiguration(const J84VariableConfiguration& configuration, KEL_Return* result) override;
  int16_t SetConfiguration(const J84VariableConfiguration& configuration);
  bool SetConfiguration(const J84VariableConfiguration& configuration, KELMessagePriority priority,
                        void (*callback)(KEL_Return));

  bool SaveConfiguration(KEL_Return* result) override;
  int16_t SaveConfiguration() override;
  bool SaveConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));

  bool SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                               KEL_Return* result) override;
  int16_t SetEncoderConfiguration(const J84EncoderConfiguration& configuration);
  bool SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                               KELMessagePriority priority, void (*callback)(KEL_Return));

  bool SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                 KEL_Return* result) override;
  int16_t SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration);
  bool SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                 KELMessagePriority priority, void (*callback)(KEL_Return));

  bool ZeroEncoder(KEL_Return* result) override;
  int16_t ZeroEncoder();
  bool ZeroEncoder(KELMessagePriority priority, void (*callback)(KEL_Return));

  bool CalibrateDiscriminators(int argument, KEL_Return* result) override;
  int16_t CalibrateDiscriminators(int argument);
  bool CalibrateDiscriminators(int argument, KELMessagePriority priority,
                               void (*callback)(KEL_Return));

  bool CalibrateHV(int argument, KEL_Return* result) override;
  int16_t CalibrateHV(int argument);
  bool CalibrateHV(int argument, KELMessagePriority priority, void (*callback)(KEL_Return));

  bool SetCalibration(const J84Calibrations& calibrations, KEL_Return* result) override;
  int16_t SetCalibration(const J84Calibrations& calibrations);
  bool SetCalibration(const J84Calibrations& calibrations, KELMessagePriority priority,
                      void (*callback)(KEL_Return));

  bool ClearCalibration(KEL_Return* result) override;
  int16_t ClearCalibration();
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));

  bool ClearOverflow(int channel, KEL_Return* result) override;
  int16_t ClearOverflow(int channel);
  bool ClearOverflow(int channel, KELMessagePriority priority, void (*callback)(KEL_Return));

  // ------------------------------------------------------------ the checks
  // The configuration as it would be sent (normalised), or false with
  // -224 and the refusal's text in the result.
  static bool CheckConfiguration(J84VariableConfiguration* configuration, KEL_Return* result);
  // The calibration against a hardware configuration; false with -222.
  static bool CheckCalibration(const J84Calibrations& calibrations,
                               const J84HardwareConfiguration& hardware, KEL_Return* result);

  // ------------------------------------------------------------ state
  // The base status word with the device's run state in bits 16-23
  // (16 running, 17 paused, 18 stopped).
  unsigned status() const override;
  bool ProcessStatus(const DeviceStatus& status) override;
  void ProcessInitiate(KELLoopInMessage* message) override;

  // ------------------------------------------------------------ records (device side)
  // 144 only once a sample with a duration is there, 145 only while a
  // configuration is in force; the other records always.
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;

  bool configurationValid() const { return m_configurationValid.load(); }
  // The device-side implementation stores the configuration in force.
  void StoreConfiguration(const J84VariableConfiguration& configuration);
  J84Data data() const;
  J84VariableConfiguration configuration() const;
  J84EncoderConfiguration encoderConfiguration() const;
  J84TestPulseConfiguration testPulseConfiguration() const;
  J84Calibrations calibrations() const;
  J84HardwareConfiguration hardwareConfiguration() const;
  J84AuxiliaryReadbacks auxiliaryReadbacks() const;
  // The configuration the device's description gives it to start with;
  // false when it gives none (models/KELStartupConfiguration.h).
  bool startupConfiguration(J84VariableConfiguration* configuration) const;
  void setStartupConfiguration(const J84VariableConfiguration& configuration);

  // ------------------------------------------------------------ text commands
  KEL_Error ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens, char* reply,
                                              unsigned replySize, unsigned* replyLength) override;

 private:
  J84Data m_data{};
  std::atomic<bool> m_dataChanged{false};
  J84AuxiliaryReadbacks m_auxReadbacks{};
  std::atomic<bool> m_auxReadbacksChanged{false};
  J84VariableConfiguration m_configuration{};
  std::atomic<bool> m_configurationChanged{false};
  std::atomic<bool> m_configurationValid{false};
  J84EncoderConfiguration m_encoderConfiguration{};
  std::atomic<bool> m_encoderConfigurationChanged{false};
  J84TestPulseConfiguration m_testPulseConfiguration{};
  std::atomic<bool> m_testPulseConfigurationChanged{false};
  J84Calibrations m_calibrations{};
  std::atomic<bool> m_calibrationsChanged{false};
  J84HardwareConfiguration m_hardwareConfiguration{};
  std::atomic<bool> m_hardwareConfigurationChanged{false};
  std::atomic<uint8_t> m_runState{0};
  // Set once, before the device starts.
  bool m_startupGiven = false;
  J84VariableConfiguration m_startup{};
};

extern template class KELDeviceX5ModelT<J84, AbstractJ84>;

// The update observer of a J84: each record to its handler (false unless
// overridden); every J84 record is counted, with or without a handler.
class J84Application : public KELDeviceX5Application {
 public:
  bool ProcessUpdates(KEL_Return* record) override;

  virtual bool ProcessData(J84Data* data);
  virtual bool ProcessVariableConfiguration(J84VariableConfiguration* configuration);
  virtual bool ProcessEncoderConfiguration(J84EncoderConfiguration* configuration);
  virtual bool ProcessTestPulseConfiguration(J84TestPulseConfiguration* configuration);
  virtual bool ProcessHardwareConfiguration(J84HardwareConfiguration* configuration);
  virtual bool ProcessAuxiliaryReadbacks(J84AuxiliaryReadbacks* readbacks);
  virtual bool ProcessCalibration(J84Calibrations* calibrations);
};

#endif
