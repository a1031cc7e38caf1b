#ifndef DEVCTL_Y2_H
#define DEVCTL_Y2_H

// The Y2 loop board (device type 8): two analog outputs, two analog inputs
// with four ranges each, four digital outputs and inputs, a pulse train and
// an on-board data buffer. The library calibrates the inputs of fast I/O
// records, and ramps the analog outputs in software: once a ramp rate is
// set, an asynchronous SetAnalog moves its output in steps of a tenth of
// the rate every 100 ms, stepped from the board's messaging thread.
//
// Replies, fast I/O and the ramp steps run on the board's thread; the
// latest output and data records are read by other threads through
// GetLatestOutput and GetLatestData.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELChannel.h"
#include "KELRecordFloat.h"
#include "RampCallback.h"

template <class Data>
class SampleRing;

class Y2 : public KELBoard {
 public:
  static const uint32_t DIGIN_COUNT = 4;
  static const uint32_t DIGIN_MASK = 0x0F;
  static const uint32_t DIGOUT_MASK = 0x0F;
  static const uint32_t MAX_DATA_BUFFER = 65535;
  static const uint32_t ANALOG_COUNT = 2;
  static const uint32_t RANGE_COUNT = 4;

  struct KEL_OutputY2 {
    static constexpr unsigned kSize = 45;
    static constexpr unsigned kShortSize = 17;
    unsigned char bytes[kSize];
    uint8_t digital() const { return bytes[0]; }
    float analog(unsigned channel) const { return KELRecordFloat(bytes + 1 + 4 * (channel & 1)); }
    // Negative until the board has reported its outputs.
    float reported() const { return KELRecordFloat(bytes + 9); }
    uint32_t sampleCount() const { return KELRecordLE32(bytes + 13); }
  };
  struct KEL_CalibrationY2 {
    static constexpr unsigned kSize = 80;
    unsigned char bytes[kSize];
    float gain(unsigned range, unsigned channel) const {
      return KELRecordFloat(bytes + 16 + 8 * (range & 3) + 4 * (channel & 1));
    }
    float offset(unsigned range, unsigned channel) const {
      return KELRecordFloat(bytes + 48 + 8 * (range & 3) + 4 * (channel & 1));
    }
  };
  struct KEL_ConfigurationY2 {
    static constexpr unsigned kSize = 52;
    static constexpr unsigned kShortSize = 16;
    unsigned char bytes[kSize];
    uint8_t range(unsigned input) const { return bytes[input & 1]; }
    uint8_t polarity() const { return bytes[2]; }
  };
  struct KEL_ValueY2 {
    static constexpr unsigned kSize = 24;
    unsigned char bytes[kSize];
    char variant() const { return static_cast<char>(bytes[1]); }
    float fullScale(unsigned range) const { return KELRecordFloat(bytes + 2 + 4 * (range & 3)); }
    uint8_t bipolar() const { return bytes[18]; }
    float outputFullScale() const { return KELRecordFloat(bytes + 19); }
  };
  struct KEL_DataY2 {
    static constexpr unsigned kSize = 28;
    static constexpr unsigned kShortSize = 16;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t boardSampleNumber() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    uint8_t digitalInputs() const { return bytes[17]; }
    uint8_t statusBits() const { return bytes[19]; }
    float analog(unsigned input) const { return KELRecordFloat(bytes + 20 + 4 * (input & 1)); }
  };
  // The pulse count argument of ConfigurePulseTrain, passed through.
  struct Y2PulseCount {
    unsigned char bytes[8];
  };

  enum DataType : uint32_t {
    kTemperatureType = 9,
    kOutputType = 27,
    kCalibrationType = 28,
    kConfigurationType = 29,
    kValueType = 30,
    kDataType = 31,
    kUnsupportedType = 32,
  };

  enum DeviceCommand : unsigned char {
    CALIBRATE = 1,
    CALIBRATECLEAR = 2,
    CONFIGUREDIGITALPOLARITY = 3,
    CONFIGUREPERIOD = 4,
    CONFIGUREPULSETRAIN = 5,
    CONFIGURERANGE = 6,
    FETCHTEMPERATURE = 7,
    OUTPUTDIGITAL = 8,
    PULSETRAIN = 9,
    OUTPUTVOLTAGE = 10,
    CONFIGURERAMP = 11,
    OUTPUTDIGITALMASK = 13,
  };

  // Board types the version filter knows the Y2 by.
  static constexpr int kVersionType = 8;
  static constexpr int kVersionTypeC = 211;

  Y2(const char* name, unsigned char address, KELHardware* parent);
  ~Y2() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived).
  bool SetCalibration(const KEL_CalibrationY2& calibration, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCalibration(const KEL_CalibrationY2& calibration, KEL_Return* result);
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearCalibration(KEL_Return* result);
  bool SetInputPolarity(unsigned char input, unsigned char polarity, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetInputPolarity(unsigned char input, unsigned char polarity, KEL_Return* result);
  bool SetPeriod(float period, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPeriod(float period, KEL_Return* result);
  bool ConfigurePulseTrain(unsigned char channel, unsigned short first, unsigned short second,
                           const Y2PulseCount& count, KELMessagePriority priority,
                           void (*callback)(KEL_Return));
  bool ConfigurePulseTrain(unsigned char channel, unsigned short first, unsigned short second,
                           const Y2PulseCount& count, KEL_Return* result);
  bool SetRange(unsigned char input, unsigned char range, KELMessagePriority priority,
                void (*callback)(KEL_Return));
  bool SetRange(unsigned char input, unsigned char range, KEL_Return* result);
  // The result carries the float temperature (data type 9).
  bool GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetTemperature(KEL_Return* result);
  // Channel 0-3 one output; 4 the whole output byte.
  bool SetDigital(unsigned char channel, unsigned char value, KELMessagePriority priority,
                  void (*callback)(KEL_Return));
  bool SetDigital(unsigned char channel, unsigned char value, KEL_Return* result);
  bool OutputPulseTrain(unsigned char channel, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool OutputPulseTrain(unsigned char channel, KEL_Return* result);
  // Ramps once a ramp rate is set (true once requested; the callback runs
  // once, at the end of the ramp or at its first failed step); before that
  // one direct write.
  bool SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  // One direct write whose reply goes to `handler`.
  bool SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                 void (*callback)(KEL_Return), KELCallback* handler);
  // Cancels the channel's ramp, then one direct write.
  bool SetAnalog(unsigned char channel, float volts, KEL_Return* result);
  // The asynchronous form answers true whatever the loop did.
  bool ConfigureRamp(unsigned char channel, float value, KELMessagePriority priority,
                     void (*callback)(KEL_Return));
  bool ConfigureRamp(unsigned char channel, float value, KEL_Return* result);
  bool SetDigitalMask(unsigned int mask, unsigned int value, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetDigitalMask(unsigned int mask, unsigned int value, KEL_Return* result);

  // Ramps, channel 0 or 1.
  void SetRampRate(unsigned channel, float rate);
  float GetRampRate(unsigned channel) const { return m_ramp.Rate(channel); }
  float GetRampTarget(unsigned channel) const { return m_ramp.Target(channel); }
  bool GetRamping(unsigned channel) const { return m_ramp.Ramping(channel); }
  void KillRamp() { m_ramp.Kill(); }
  RampState& Ramp() { return m_ramp; }
  // A ramp step's reply (through RampCallback).
  void ProcessRampResponse(KEL_Return reply, unsigned char channel);

  void SetPresetAveragingPeriod(float period);
  void SendPresetParameters() override;
  void SendPresetParameters(KEL_Return* result) override;

  void GetLatestOutput(KEL_OutputY2* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataY2* data) const { m_data.CopyOut(data); }
  float LSBSize(unsigned input) const;
  // Samples held for the update poster.
  unsigned BufferedSamples() const;

  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
  KELVersionState VerifyBoardVersion() override;
  void toXML(XMLNode* element, int level) const override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  KEL_Return ProcessBoardOutput(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  void ProcessSingleIO(KELLoopInMessage* message) override;
  void ProcessFastIO(KELLoopInMessage* message) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  void ProcessDeviceActions() override;
  bool hasDeviceActions() override { return m_ramp.RatesSet(); }
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // From the value record and the configuration: full scale / 32768
  // (bipolar range) or / 65536.
  void UpdateCalibrationFactors();
  void ProcessTemperature(KELLoopInMessage* message);

  KELBoardRecord<KEL_OutputY2> m_output;
  KELBoardRecord<KEL_DataY2> m_data;
  KELBoardRecord<KEL_CalibrationY2> m_calibration;
  KELBoardRecord<KEL_ConfigurationY2> m_configuration;
  KELBoardRecord<KEL_ValueY2> m_value;
  float m_temperature = 0;  // the board's thread only

  mutable std::mutex m_factorMutex;  // the LSB sizes and the version-check type
  float m_lsb[ANALOG_COUNT];
  int m_versionType = kVersionType;

  std::unique_ptr<SampleRing<KEL_DataY2>> m_ring;

  std::mutex m_presetMutex;
  float m_presetPeriod = 0;
  bool m_presetPending = false;

  RampState m_ramp{ANALOG_COUNT};
  std::atomic<bool> m_dataAvailable{false};
};

using KEL_OutputY2 = Y2::KEL_OutputY2;
using KEL_CalibrationY2 = Y2::KEL_CalibrationY2;
using KEL_ConfigurationY2 = Y2::KEL_ConfigurationY2;
using KEL_ValueY2 = Y2::KEL_ValueY2;
using KEL_DataY2 = Y2::KEL_DataY2;

// The Y2's update observer; the server's Y2 wires override the handlers.
class Y2Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(KEL_DataY2*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationY2*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationY2*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueY2*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputY2*) { return false; }
  virtual bool ProcessBoardTemperature(float*) { return false; }
};

// A Y2 channel: an analog or digital input or output, chosen by the wire name.
class Y2Channel : public KELBoardChannel {
 public:
  Y2Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

 private:
  Y2* m_board = nullptr;
};

#endif
