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

#include "KELRecordFloat.h"
#include "KELSampledBoard.h"

// The Y2's records and codes on the wire.
struct Y2Records {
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

  using Output = KEL_OutputY2;
  using Calibration = KEL_CalibrationY2;
  using Configuration = KEL_ConfigurationY2;
  using Value = KEL_ValueY2;
  using Data = KEL_DataY2;
  static constexpr unsigned kAnalogOutputs = 2;
  static constexpr unsigned kDigitalOutputs = 4;
  static constexpr uint32_t DIGOUT_MASK = 0x0F;
  static constexpr unsigned kPolarityByte = 2;
  static constexpr const char* kName = "Y2";
};

extern template class KELSampledBoard<Y2Records>;
extern template class KELAnalogOutputBoard<Y2Records>;

class Y2 : public KELAnalogOutputBoard<Y2Records> {
 public:
  static constexpr uint32_t DIGIN_COUNT = 4;
  static constexpr uint32_t DIGIN_MASK = 0x0F;
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;
  static constexpr uint32_t ANALOG_COUNT = 2;
  static constexpr uint32_t RANGE_COUNT = 4;

  // The pulse count argument of ConfigurePulseTrain, passed through.
  struct Y2PulseCount {
    unsigned char bytes[8];
  };

  // Board types the version filter knows the Y2 by.
  static constexpr int kVersionType = 8;
  static constexpr int kVersionTypeC = 211;

  Y2(const char* name, unsigned char address, KELHardware* parent);
  ~Y2() override;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived). Calibration, polarity, period, temperature, digital
  // and analog outputs and the ramps are the analog output boards' own.
  bool ConfigurePulseTrain(unsigned char channel, unsigned short first, unsigned short second,
                           const Y2PulseCount& count, KELMessagePriority priority,
                           void (*callback)(KEL_Return));
  bool ConfigurePulseTrain(unsigned char channel, unsigned short first, unsigned short second,
                           const Y2PulseCount& count, KEL_Return* result);
  bool SetRange(unsigned char input, unsigned char range, KELMessagePriority priority,
                void (*callback)(KEL_Return));
  bool SetRange(unsigned char input, unsigned char range, KEL_Return* result);
  bool OutputPulseTrain(unsigned char channel, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool OutputPulseTrain(unsigned char channel, KEL_Return* result);
  // The asynchronous form answers true whatever the loop did.
  bool ConfigureRamp(unsigned char channel, float value, KELMessagePriority priority,
                     void (*callback)(KEL_Return));
  bool ConfigureRamp(unsigned char channel, float value, KEL_Return* result);

  float LSBSize(unsigned input) const;
  KELVersionState VerifyBoardVersion() override;

  // What its channels need.
  static constexpr int kAnalogWires = ANALOG_COUNT;
  static constexpr int kDigitalWires = DIGIN_COUNT;
  static constexpr const char* kChannelRefusal = "Invalid wire assignment in Y2 channel %s : %s";

 protected:
  void ProcessModelCommand(unsigned char code, const unsigned char* arg, unsigned length) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  void ProcessFastIO(KELLoopInMessage* message) override;

 private:
  // From the value record and the configuration: full scale / 32768
  // (bipolar range) or / 65536.
  void UpdateCalibrationFactors();

  mutable std::mutex m_factorMutex;  // the LSB sizes and the version-check type
  float m_lsb[ANALOG_COUNT];
  int m_versionType = kVersionType;
};

using KEL_OutputY2 = Y2Records::KEL_OutputY2;
using KEL_CalibrationY2 = Y2Records::KEL_CalibrationY2;
using KEL_ConfigurationY2 = Y2Records::KEL_ConfigurationY2;
using KEL_ValueY2 = Y2Records::KEL_ValueY2;
using KEL_DataY2 = Y2Records::KEL_DataY2;

// The Y2's update observer; the server's Y2 wires override the handlers.
class Y2Application : public KELSampledApplication<Y2Records> {};

// A Y2 channel: an analog or digital input or output, chosen by the wire name.
class Y2Channel : public KELAnalogOutputChannel<Y2> {
 public:
  using KELAnalogOutputChannel::KELAnalogOutputChannel;
};

extern template class KELSampledApplication<Y2Records>;
extern template class KELAnalogOutputChannel<Y2>;

#endif
