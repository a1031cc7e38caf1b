#ifndef DEVCTL_L6_H
#define DEVCTL_L6_H

// The L6 loop board (device type 16), a two-channel field controller: per
// channel a field probe with its calibration and temperature compensation,
// a PID loop regulating the field to a commanded value, an operating mode
// and an input range, plus two analog outputs and six measured values. The
// board keeps its settings in its own memory; the library keeps the
// per-channel parameter blocks it sent, as the board acknowledged them.
//
// Replies and fast I/O run on the board's thread; the latest output and
// data records are read by other threads through GetLatestOutput and
// GetLatestData.

#include <cstdint>

#include "KELRecordFloat.h"
#include "KELSampledBoard.h"

// The L6's records and codes on the wire.
struct L6Records {
  static constexpr uint32_t ADC_COUNT = 6;

  struct KEL_OutputL6 {
    static constexpr unsigned kSize = 96;
    unsigned char bytes[kSize];
    uint32_t sampleCount() const { return KELRecordLE32(bytes); }
  };
  struct KEL_CalibrationL6 {
    static constexpr unsigned kSize = 192;
    static constexpr unsigned kBlock = 96;  // one channel's block
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationL6 {
    static constexpr unsigned kSize = 96;
    unsigned char bytes[kSize];
    float period() const { return KELRecordFloat(bytes); }
    uint8_t range(unsigned channel) const { return bytes[9 + 44 * (channel & 1)]; }
    uint8_t mode(unsigned channel) const { return bytes[10 + 44 * (channel & 1)]; }
  };
  struct KEL_ValueL6 {
    static constexpr unsigned kSize = 92;
    unsigned char bytes[kSize];
  };
  struct KEL_DataL6 {
    static constexpr unsigned kSize = 60;
    static constexpr unsigned kShortSize = 48;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t boardSampleNumber() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    float measured(unsigned n) const { return KELRecordFloat(bytes + 36 + 4 * (n % ADC_COUNT)); }
  };

  enum DataType : uint32_t {
    kTemperatureType = 9,
    kOutputType = 170,
    kCalibrationType = 171,
    kConfigurationType = 172,
    kValueType = 173,
    kDataType = 174,
    kUnsupportedType = 175,
  };

  enum DeviceCommand : unsigned char {
    CALIBRATE = 1,
    PROBECALIBRATE = 2,
    TEMPCALIBRATE = 3,
    CONFIGURATION = 4,
    CONFIGUREPERIOD = 5,
    CONFIGURERANGE = 6,
    CONFIGUREMODE = 7,
    CONFIGURATIONPID = 8,
    CALIBRATECLEAR = 9,
    FETCHTEMPERATURE = 10,
    SAVESETTINGS = 11,
    RECALLSETTINGS = 12,
    TEMPCORRECTED = 13,
    OUTPUTVOLTAGE = 14,
    FIELDCOMMAND = 15,
  };

  using Output = KEL_OutputL6;
  using Calibration = KEL_CalibrationL6;
  using Configuration = KEL_ConfigurationL6;
  using Value = KEL_ValueL6;
  using Data = KEL_DataL6;
  static constexpr const char* kName = "L6";
};

extern template class KELSampledBoard<L6Records>;

class L6 : public KELSampledBoard<L6Records> {
 public:
  static constexpr uint32_t ADC_RANGE_COUNT = 2;
  static constexpr uint32_t DAC_COUNT = 2;
  static constexpr uint32_t DAC_MASK = 3;
  static constexpr uint32_t PROBE_COUNT = 2;
  static constexpr uint32_t PROBE_RANGE_COUNT = 2;
  static constexpr uint32_t MODE_NUM_BITS = 3;
  static constexpr uint32_t MODE_MASK = 7;
  static constexpr double ZRC4_FULL_RANGE = 30000.0;
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;
  static constexpr uint32_t DIGITAL_COUNT = 8;

  // The operating mode of a channel, one byte (values fit MODE_MASK).
  enum DEVICE_MODE : uint8_t {};

  // Per-channel parameter blocks: the board's contents, passed through.
  struct KEL_L6Parameters {
    static constexpr unsigned kSize = 48;
    unsigned char bytes[kSize];
  };
  struct KEL_L6ProbeParameters {
    static constexpr unsigned kSize = 28;
    unsigned char bytes[kSize];
  };
  struct KEL_L6TempParameters {
    static constexpr unsigned kSize = 12;
    unsigned char bytes[kSize];
  };
  struct KEL_L6PIDParameters {
    static constexpr unsigned kSize = 36;
    unsigned char bytes[kSize];
  };

  L6(const char* name, unsigned char address, KELHardware* parent);
  ~L6() override;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived); c is the channel 0-1.
  bool SetL6Calibration(unsigned char c, const KEL_L6Parameters& parameters,
                        KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetL6Calibration(unsigned char c, const KEL_L6Parameters& parameters, KEL_Return* result);
  bool SetProbeCalibration(unsigned char c, const KEL_L6ProbeParameters& parameters,
                           KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetProbeCalibration(unsigned char c, const KEL_L6ProbeParameters& parameters,
                           KEL_Return* result);
  bool SetTempCalibration(unsigned char c, const KEL_L6TempParameters& parameters,
                          KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetTempCalibration(unsigned char c, const KEL_L6TempParameters& parameters,
                          KEL_Return* result);
  // The word and the byte are the board's; passed through.
  bool SetConfiguration(unsigned char c, unsigned int word, unsigned char byte,
                        KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetConfiguration(unsigned char c, unsigned int word, unsigned char byte, KEL_Return* result);
  bool SetRange(unsigned char c, unsigned char range, KELMessagePriority priority,
                void (*callback)(KEL_Return));
  bool SetRange(unsigned char c, unsigned char range, KEL_Return* result);
  bool SetMode(unsigned char c, DEVICE_MODE mode, KELMessagePriority priority,
               void (*callback)(KEL_Return));
  bool SetMode(unsigned char c, DEVICE_MODE mode, KEL_Return* result);
  bool SetPIDConfiguration(unsigned char c, const KEL_L6PIDParameters& parameters,
                           KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPIDConfiguration(unsigned char c, const KEL_L6PIDParameters& parameters,
                           KEL_Return* result);
  bool SetDefaults(unsigned char c, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetDefaults(unsigned char c, KEL_Return* result);
  bool SaveSettings(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SaveSettings(KEL_Return* result);
  bool RecallSettings(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool RecallSettings(KEL_Return* result);
  bool SetTempCorrection(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetTempCorrection(bool on, KEL_Return* result);
  bool SetAnalog(unsigned char output, float value, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  // The reply goes to `handler` alone.
  bool SetAnalog(unsigned char output, float value, KELMessagePriority priority,
                 void (*callback)(KEL_Return), KELCallback* handler);
  bool SetAnalog(unsigned char output, float value, KEL_Return* result);
  bool SetFieldCommand(unsigned char c, float field, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetFieldCommand(unsigned char c, float field, KEL_Return* result);

  // The period, the temperature and the averaging-period preset are the
  // sampled boards' own.
  using KELSampledBoard::SetPresetAveragingPeriod;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessFastIO(KELLoopInMessage* message) override;
  // Unlike the other I/O boards, the sample numbered like the count is kept.
  bool KeepsSample(uint32_t previous, uint32_t number, uint32_t count) const override {
    return number > previous && number <= count;
  }
};

using KEL_OutputL6 = L6Records::KEL_OutputL6;
using KEL_CalibrationL6 = L6Records::KEL_CalibrationL6;
using KEL_ConfigurationL6 = L6Records::KEL_ConfigurationL6;
using KEL_ValueL6 = L6Records::KEL_ValueL6;
using KEL_DataL6 = L6Records::KEL_DataL6;

// The L6's update observer; the server's L6 wires override the handlers.
class L6Application : public KELSampledApplication<L6Records> {};

extern template class KELSampledApplication<L6Records>;

// An L6 channel: a measured value or an analog output.
class L6Channel : public KELBoardChannel {
 public:
  L6Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

 private:
  L6* m_board = nullptr;
};

#endif
