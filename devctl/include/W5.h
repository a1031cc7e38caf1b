#ifndef DEVCTL_W5_H
#define DEVCTL_W5_H

// The W5 loop board (device type 10): eight digital inputs and outputs, two
// incremental encoder inputs with index handling, input polarity and a
// temperature sensor. Replies arrive on the board's thread; the latest
// output and data records are read by other threads through
// GetLatestOutput and GetLatestData.

#include <cstdint>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELChannel.h"

class W5 : public KELBoard {
 public:
  static constexpr uint32_t ENCODER_COUNT = 2;
  static constexpr uint32_t DIGITAL_COUNT = 8;

  // Reply records, byte for byte as on the loop.
  struct KEL_OutputW5 {
    static constexpr unsigned kSize = 5;
    unsigned char bytes[kSize];
    // Bit n: output n + 1.
    uint8_t digitalOutputs() const { return bytes[0]; }
  };
  struct KEL_DataW5 {
    static constexpr unsigned kSize = 46;
    unsigned char bytes[kSize];
    // Bit n: input n + 1.
    uint8_t digitalInputs() const { return bytes[17]; }
    // Encoder 0 or 1.
    int32_t encoderCount(unsigned encoder) const {
      return static_cast<int32_t>(KELRecordLE32(bytes + 18 + 4 * (encoder & 1)));
    }
  };
  struct KEL_ValueW5 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };
  struct KEL_CalibrationW5 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationW5 {
    static constexpr unsigned kSize = 13;
    unsigned char bytes[kSize];
  };

  enum DataType : uint32_t {
    kTemperatureType = 9,
    kOutputType = 74,
    kCalibrationType = 75,
    kConfigurationType = 76,
    kValueType = 77,
    kDataType = 78,
  };

  enum DeviceCommand : unsigned char {
    CONFIGUREPOLARITY = 1,
    FETCHTEMPERATURE = 2,
    OUTPUTDIGITAL = 3,
    ENCODERRESET = 4,
    CONFIGUREENCODER = 5,
    OUTPUTDIGITALMASK = 13,
  };

  // What SendPresetParameters sends as the encoder value.
  static constexpr int32_t kPresetEncoderValue = 65536;

  W5(const char* name, unsigned char address, KELHardware* parent);
  ~W5() override;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived). Channels go to the board as given.
  bool SetInputPolarity(unsigned char channel, bool polarity, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetInputPolarity(unsigned char channel, bool polarity, KEL_Return* result);
  // The result carries the float temperature (data type 9).
  bool GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetTemperature(KEL_Return* result);
  bool SetDigital(unsigned char channel, bool state, KELMessagePriority priority,
                  void (*callback)(KEL_Return));
  bool SetDigital(unsigned char channel, bool state, KEL_Return* result);
  bool ResetEncoder(unsigned char channel, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool ResetEncoder(unsigned char channel, KEL_Return* result);
  bool SetEncoderConfiguration(unsigned char channel, bool indexEnable, bool indexInvert, int value,
                               KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetEncoderConfiguration(unsigned char channel, bool indexEnable, bool indexInvert, int value,
                               KEL_Return* result);
  // The two words are the firmware's; passed through in argument order.
  bool SetDigitalMask(unsigned int first, unsigned int second, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetDigitalMask(unsigned int first, unsigned int second, KEL_Return* result);

  void GetLatestOutput(KEL_OutputW5* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataW5* data) const { m_data.CopyOut(data); }

  // Encoder 0 or 1; any other channel is ignored.
  void SetPresetEncoderConfiguration(unsigned int channel, bool indexEnable, bool indexInvert);
  void SendPresetParameters() override;
  void SendPresetParameters(KEL_Return* result) override;

  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
  void toXML(XMLNode* element, int level) const override;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  KEL_Return ProcessBoardOutput(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  void ProcessSingleIO(KELLoopInMessage* message) override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  struct Preset {
    bool isPreset = false;
    unsigned char value = 0;
  };
  // Guards the presets: channels are attached on the loader's thread, the
  // board sends them on its own.
  mutable std::mutex m_presetMutex;
  Preset m_indexEnable[ENCODER_COUNT];
  Preset m_indexInvert[ENCODER_COUNT];

  KELBoardRecord<KEL_OutputW5> m_output;
  KELBoardRecord<KEL_DataW5> m_data;
  KELBoardRecord<KEL_ValueW5> m_value;
  KELBoardRecord<KEL_CalibrationW5> m_calibration;
  KELBoardRecord<KEL_ConfigurationW5> m_configuration;
  float m_temperature = 0;  // the board's thread only
  std::atomic<bool> m_dataAvailable{false};
};

using KEL_OutputW5 = W5::KEL_OutputW5;
using KEL_DataW5 = W5::KEL_DataW5;
using KEL_ValueW5 = W5::KEL_ValueW5;
using KEL_CalibrationW5 = W5::KEL_CalibrationW5;
using KEL_ConfigurationW5 = W5::KEL_ConfigurationW5;

// The W5's update observer; the server's W5 wires override the handlers.
class W5Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(KEL_DataW5*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationW5*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationW5*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueW5*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputW5*) { return false; }
  virtual bool ProcessBoardTemperature(float*) { return false; }
};

// A W5 channel: a digital input or output bit, an encoder count, or an
// encoder reset, chosen by the wire name.
class W5Channel : public KELBoardChannel {
 public:
  enum Kind { Digital = 0, EncoderInput = 1, EncoderReset = 2 };

  W5Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool GetNewValueAvailable() override;
  bool SetValue(const KELChannelData& value) override;

  Kind kind() const { return m_kind; }

 private:
  W5* m_board = nullptr;
  Kind m_kind = Digital;
};

#endif
