#ifndef DEVCTL_Y8_H
#define DEVCTL_Y8_H

// The Y8 loop board (device type 2): eight analog outputs and inputs, eight
// digital outputs and inputs and an on-board data buffer. Fast I/O records
// carry the inputs' sums, which the library averages without calibration.
// The analog outputs ramp in software as the Y2's do: once a ramp rate is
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

class Y8 : public KELBoard {
 public:
  static const uint32_t DIGOUT_MASK = 0xFF;
  static const uint32_t MAX_DATA_BUFFER = 65535;
  static const uint32_t CHANNEL_COUNT = 8;

  struct KEL_OutputY8 {
    static constexpr unsigned kSize = 69;
    unsigned char bytes[kSize];
    uint8_t digital() const { return bytes[0]; }
    float analog(unsigned channel) const { return KELRecordFloat(bytes + 1 + 4 * (channel & 7)); }
    // Negative until the board has reported its outputs.
    float reported() const { return KELRecordFloat(bytes + 33); }
    uint32_t sampleCount() const { return KELRecordLE32(bytes + 37); }
  };
  struct KEL_CalibrationY8 {
    static constexpr unsigned kSize = 128;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationY8 {
    static constexpr unsigned kSize = 29;
    unsigned char bytes[kSize];
    uint8_t polarity() const { return bytes[0]; }
  };
  struct KEL_ValueY8 {
    static constexpr unsigned kSize = 12;
    unsigned char bytes[kSize];
    float outputFullScale() const { return KELRecordFloat(bytes + 7); }
  };
  struct KEL_DataY8 {
    static constexpr unsigned kSize = 52;
    static constexpr unsigned kShortSize = 40;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t boardSampleNumber() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    uint8_t digitalInputs() const { return bytes[18]; }
    float analog(unsigned input) const { return KELRecordFloat(bytes + 20 + 4 * (input & 7)); }
  };

  enum DataType : uint32_t {
    kTemperatureType = 9,
    kOutputType = 156,
    kCalibrationType = 157,
    kConfigurationType = 158,
    kValueType = 159,
    kDataType = 160,
    kUnsupportedType = 161,
  };

  enum DeviceCommand : unsigned char {
    CALIBRATE = 1,
    CALIBRATECLEAR = 2,
    CONFIGUREDIGITALPOLARITY = 3,
    CONFIGUREPERIOD = 4,
    FETCHTEMPERATURE = 7,
    OUTPUTDIGITAL = 8,
    OUTPUTVOLTAGE = 10,
    OUTPUTDIGITALMASK = 13,
  };

  Y8(const char* name, unsigned char address, KELHardware* parent);
  ~Y8() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived).
  bool SetCalibration(const KEL_CalibrationY8& calibration, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCalibration(const KEL_CalibrationY8& calibration, KEL_Return* result);
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearCalibration(KEL_Return* result);
  bool SetInputPolarity(unsigned char input, unsigned char polarity, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetInputPolarity(unsigned char input, unsigned char polarity, KEL_Return* result);
  bool SetPeriod(float period, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPeriod(float period, KEL_Return* result);
  // The result carries the float temperature (data type 9).
  bool GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetTemperature(KEL_Return* result);
  // Channel 0-7 one output; 8 the whole output byte.
  bool SetDigital(unsigned char channel, unsigned char value, KELMessagePriority priority,
                  void (*callback)(KEL_Return));
  bool SetDigital(unsigned char channel, unsigned char value, KEL_Return* result);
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
  bool SetDigitalMask(unsigned int mask, unsigned int value, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetDigitalMask(unsigned int mask, unsigned int value, KEL_Return* result);

  // Ramps, channel 0 to 7.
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

  void GetLatestOutput(KEL_OutputY8* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataY8* data) const { m_data.CopyOut(data); }
  unsigned BufferedSamples() const;

  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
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
  void ProcessTemperature(KELLoopInMessage* message);

  KELBoardRecord<KEL_OutputY8> m_output;
  KELBoardRecord<KEL_DataY8> m_data;
  KELBoardRecord<KEL_CalibrationY8> m_calibration;
  KELBoardRecord<KEL_ConfigurationY8> m_configuration;
  KELBoardRecord<KEL_ValueY8> m_value;
  float m_temperature = 0;  // the board's thread only

  std::unique_ptr<SampleRing<KEL_DataY8>> m_ring;

  std::mutex m_presetMutex;
  float m_presetPeriod = 0;
  bool m_presetPending = false;

  RampState m_ramp{CHANNEL_COUNT};
  std::atomic<bool> m_dataAvailable{false};
};

using KEL_OutputY8 = Y8::KEL_OutputY8;
using KEL_CalibrationY8 = Y8::KEL_CalibrationY8;
using KEL_ConfigurationY8 = Y8::KEL_ConfigurationY8;
using KEL_ValueY8 = Y8::KEL_ValueY8;
using KEL_DataY8 = Y8::KEL_DataY8;

// The Y8's update observer; the server's Y8 wires override the handlers.
class Y8Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(KEL_DataY8*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationY8*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationY8*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueY8*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputY8*) { return false; }
  virtual bool ProcessBoardTemperature(float*) { return false; }
};

// A Y8 channel: an analog or digital input or output, chosen by the wire name.
class Y8Channel : public KELBoardChannel {
 public:
  Y8Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

 private:
  Y8* m_board = nullptr;
};

#endif
