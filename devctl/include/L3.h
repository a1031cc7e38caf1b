#ifndef DEVCTL_L3_H
#define DEVCTL_L3_H

// The L3 loop board (device type 13): two averaged analog inputs with two
// ranges each, a board temperature and an on-board data buffer. The library
// calibrates the inputs of fast I/O records and corrects input 1 for the
// board temperature with a quadratic law whose coefficients live in the
// calibration record; boards of variant 'A' are not corrected.
//
// Replies and fast I/O run on the board's thread; the latest output and
// data records are read by other threads through GetLatestOutput and
// GetLatestData.

#include <cstdint>
#include <memory>
#include <mutex>

#include "KELRecordFloat.h"
#include "KELSampledBoard.h"

// The L3's records and codes on the wire.
struct L3Records {
  struct KEL_OutputL3 {
    static constexpr unsigned kSize = 8;
    unsigned char bytes[kSize];
    float reported() const { return KELRecordFloat(bytes); }
    uint32_t sampleCount() const { return KELRecordLE32(bytes + 4); }
  };
  struct KEL_CalibrationL3 {
    static constexpr unsigned kSize = 86;
    static constexpr unsigned kShortSize = 32;  // gains and offsets only
    unsigned char bytes[kSize];
    float gain(unsigned range, unsigned input) const {
      return KELRecordFloat(bytes + 8 * (range & 1) + 4 * (input & 1));
    }
    float offset(unsigned range, unsigned input) const {
      return KELRecordFloat(bytes + 16 + 8 * (range & 1) + 4 * (input & 1));
    }
    float a1() const { return KELRecordFloat(bytes + 32); }
    float a2() const { return KELRecordFloat(bytes + 36); }
    float b() const { return KELRecordFloat(bytes + 40); }
    float t0() const { return KELRecordFloat(bytes + 44); }
  };
  struct KEL_ConfigurationL3 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
    uint8_t range(unsigned input) const { return bytes[input & 1]; }
  };
  struct KEL_ValueL3 {
    static constexpr unsigned kSize = 9;
    unsigned char bytes[kSize];
    char variant() const { return static_cast<char>(bytes[0]); }
    float fullScale(unsigned range) const { return KELRecordFloat(bytes + 1 + 4 * (range & 1)); }
  };
  struct KEL_DataL3 {
    static constexpr unsigned kSize = 26;
    static constexpr unsigned kShortSize = 14;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t boardSampleNumber() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    uint8_t statusBits() const { return bytes[17]; }
    float input(unsigned input) const { return KELRecordFloat(bytes + 18 + 4 * (input & 1)); }
  };

  enum DataType : uint32_t {
    kTemperatureType = 9,
    kOutputType = 94,
    kCalibrationType = 95,
    kConfigurationType = 96,
    kValueType = 97,
    kDataType = 98,
    kUnsupportedType = 99,
  };

  enum DeviceCommand : unsigned char {
    CALIBRATE = 1,
    CONFIGUREPERIOD = 2,
    CONFIGURERANGE = 3,
    FETCHTEMPERATURE = 4,
    CALIBRATECLEAR = 5,
  };

  using Output = KEL_OutputL3;
  using Calibration = KEL_CalibrationL3;
  using Configuration = KEL_ConfigurationL3;
  using Value = KEL_ValueL3;
  using Data = KEL_DataL3;
  static constexpr const char* kName = "L3";
};

extern template class KELSampledBoard<L3Records>;

class L3 : public KELSampledBoard<L3Records> {
 public:
  static constexpr uint32_t ANIN_COUNT = 2;
  static constexpr uint32_t RANGE_COUNT = 2;
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;

  L3(const char* name, unsigned char address, KELHardware* parent);
  ~L3() override;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived). The period and the temperature are the sampled
  // boards' own.
  bool SetCalibration(const KEL_CalibrationL3& calibration, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCalibration(const KEL_CalibrationL3& calibration, KEL_Return* result);
  bool SetRange(unsigned char input, unsigned char range, KELMessagePriority priority,
                void (*callback)(KEL_Return));
  bool SetRange(unsigned char input, unsigned char range, KEL_Return* result);
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearCalibration(KEL_Return* result);

  float LSBSize(unsigned input) const;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  void ProcessFastIO(KELLoopInMessage* message) override;
  // Fast I/O corrects input 1 with the latest one.
  void TemperatureArrived(float temperature) override;

 private:
  // From the value record and the configuration: full scale / 32768.
  void UpdateCalibrationFactors();

  // Written on the board's thread inside the data record's lock (fast I/O
  // feeds it from input 0).
  float m_temperature = 0;

  mutable std::mutex m_factorMutex;
  float m_lsb[ANIN_COUNT];
};

using KEL_OutputL3 = L3Records::KEL_OutputL3;
using KEL_CalibrationL3 = L3Records::KEL_CalibrationL3;
using KEL_ConfigurationL3 = L3Records::KEL_ConfigurationL3;
using KEL_ValueL3 = L3Records::KEL_ValueL3;
using KEL_DataL3 = L3Records::KEL_DataL3;

// The L3's update observer; the server's L3 wires override the handlers.
class L3Application : public KELSampledApplication<L3Records> {};

extern template class KELSampledApplication<L3Records>;

// An L3 channel: one of the two analog inputs.
class L3Channel : public KELBoardChannel {
 public:
  L3Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

 private:
  L3* m_board = nullptr;
};

#endif
