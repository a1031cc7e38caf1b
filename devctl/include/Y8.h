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

#include <cstdint>

#include "KELRecordFloat.h"
#include "KELSampledBoard.h"

// The Y8's records and codes on the wire.
struct Y8Records {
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

  using Output = KEL_OutputY8;
  using Calibration = KEL_CalibrationY8;
  using Configuration = KEL_ConfigurationY8;
  using Value = KEL_ValueY8;
  using Data = KEL_DataY8;
  static constexpr unsigned kAnalogOutputs = 8;
  static constexpr unsigned kDigitalOutputs = 8;
  static constexpr uint32_t DIGOUT_MASK = 0xFF;
  static constexpr unsigned kPolarityByte = 0;
  static constexpr const char* kName = "Y8";
};

extern template class KELSampledBoard<Y8Records>;
extern template class KELAnalogOutputBoard<Y8Records>;

// Each command is the analog output boards' own.
class Y8 : public KELAnalogOutputBoard<Y8Records> {
 public:
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;
  static constexpr uint32_t CHANNEL_COUNT = 8;

  Y8(const char* name, unsigned char address, KELHardware* parent);
  ~Y8() override;

  // What its channels need.
  static constexpr int kAnalogWires = CHANNEL_COUNT;
  static constexpr int kDigitalWires = CHANNEL_COUNT;
  static constexpr const char* kChannelRefusal = "Invalid wire assignment in Y8 channel %s : %s";

 protected:
  void ProcessFastIO(KELLoopInMessage* message) override;
};

using KEL_OutputY8 = Y8Records::KEL_OutputY8;
using KEL_CalibrationY8 = Y8Records::KEL_CalibrationY8;
using KEL_ConfigurationY8 = Y8Records::KEL_ConfigurationY8;
using KEL_ValueY8 = Y8Records::KEL_ValueY8;
using KEL_DataY8 = Y8Records::KEL_DataY8;

// The Y8's update observer; the server's Y8 wires override the handlers.
class Y8Application : public KELSampledApplication<Y8Records> {};

// A Y8 channel: an analog or digital input or output, chosen by the wire name.
class Y8Channel : public KELAnalogOutputChannel<Y8> {
 public:
  using KELAnalogOutputChannel::KELAnalogOutputChannel;
};

extern template class KELSampledApplication<Y8Records>;
extern template class KELAnalogOutputChannel<Y8>;

#endif
