/*
 * Keeps the latest records of a board that reports 32 currents together, and offers its commands
 * in asynchronous and synchronous pairs. Incoming messages go to the protected Process overrides,
 * and callers fetch the output and data records into their own structs, whose accessors decode the
 * bytes. A channel class presents one current or one setting of the board. Compared with the R14
 * class it declares no polling timer, no fast sample handler and no device actions.
 */
#ifndef DEVCTL_R88_H
#define DEVCTL_R88_H

// The R88 electrometer loop board (device type 12): up to 32 currents read
// in one data record, with the R14's relay, calibration, gate, range and
// external-bias commands. No observer of its own, no typed data for an
// update poster, no sample ring.

#include <atomic>
#include <cstdint>

#include "KELBoard.h"
#include "KELChannel.h"

class R88 : public KELBoard {
 public:
  // current() and the size of the data record carry this count as plain numbers, so changing it
  // here alone would leave both behind.
  static constexpr uint32_t CHANNEL_COUNT = 32;

  // Period and range sit at the same offsets as in the R14 output, but the bias is at 26 instead
  // of 22, so the two layouts cannot be exchanged.
  struct KEL_OutputR88 {
    static constexpr unsigned kSize = 29;
    unsigned char bytes[kSize];
    float period() const { return Float(bytes); }
    uint8_t range() const { return bytes[8]; }
    int16_t bias() const { return static_cast<int16_t>(KELRecordLE16(bytes + 26)); }
  };
  // The currents start at byte 22, four bytes each: 22 + 4 * 32 = 150, exactly kSize. Channel 31
  // reads bytes 146 to 149. The modulo keeps a larger number inside the array, but silently:
  // channel 32 returns the value of channel 0.
  struct KEL_DataR88 {
    static constexpr unsigned kSize = 150;
    unsigned char bytes[kSize];
    uint8_t status() const { return bytes[16]; }
    // Channel 0 to 31.
    float current(unsigned channel) const { return Float(bytes + 22 + 4 * (channel % 32)); }
  };
  struct KEL_ValueR88 {
    static constexpr unsigned kSize = 68;
    unsigned char bytes[kSize];
  };
  struct KEL_CalibrationR88 {
    static constexpr unsigned kSize = 387;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationR88 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };

  // 72 has no entry, so the external bias code does not directly follow the data code.
  enum DataType : uint32_t {
    kOutputType = 67,
    kCalibrationType = 68,
    kConfigurationType = 69,
    kValueType = 70,
    kDataType = 71,
    kExternalBiasType = 73,
  };

  R88(const char* name, unsigned char address, KELHardware* parent);
  ~R88() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  bool ActuateRelay(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ActuateRelay(bool on, KEL_Return* result);
  bool Calibrate(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Calibrate(bool on, KEL_Return* result);
  bool SetCalibrationSource(unsigned char source, KELMessagePriority priority,
                            void (*callback)(KEL_Return));
  bool SetCalibrationSource(unsigned char source, KEL_Return* result);
  bool RecallCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool RecallCalibration(KEL_Return* result);
  bool SaveCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SaveCalibration(KEL_Return* result);
  bool SetGatePolarity(bool polarity, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetGatePolarity(bool polarity, KEL_Return* result);
  bool SetPeriod(float period, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPeriod(float period, KEL_Return* result);
  bool SetAcquisitionTime(float period, unsigned char unit, KELMessagePriority priority,
                          void (*callback)(KEL_Return));
  bool SetAcquisitionTime(float period, unsigned char unit, KEL_Return* result);
  bool SetRange(unsigned char range, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetRange(unsigned char range, KEL_Return* result);
  bool SetRange(float range, unsigned char unit, KELMessagePriority priority,
                void (*callback)(KEL_Return));
  // The number of arguments changes the meaning of the first one: SetRange(5, &result) selects
  // range index 5, while SetRange(5, 1, &result) passes the value 5.0 with unit 1.
  bool SetRange(float range, unsigned char unit, KEL_Return* result);
  bool SetBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBiasMax(short volts, KEL_Return* result);
  bool SetBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBias(short volts, KEL_Return* result);
  // The reply carries the 2-byte read-back (data type 73).
  bool GetExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetExternalBias(KEL_Return* result);

  void GetLatestOutput(KEL_OutputR88* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataR88* data) const { m_data.CopyOut(data); }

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
  // Copies the bit pattern and does no numeric conversion: 0x41200000 yields 10.0, not 1092616192.
  static float Float(const unsigned char* at) {
    uint32_t bits = KELRecordLE32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  KELBoardRecord<KEL_OutputR88> m_output;
  KELBoardRecord<KEL_DataR88> m_data;
  KELBoardRecord<KEL_ValueR88> m_value;
  KELBoardRecord<KEL_CalibrationR88> m_calibration;
  KELBoardRecord<KEL_ConfigurationR88> m_configuration;
  // Bare bytes without the record wrapper that the R14 uses for its external bias, so nothing
  // protects them from a reader on another thread. Callers have no getter for them here.
  unsigned char m_externalBias[2] = {};  // the board's thread only
  std::atomic<bool> m_dataAvailable{false};
};

using KEL_OutputR88 = R88::KEL_OutputR88;
using KEL_DataR88 = R88::KEL_DataR88;

// A current input (1 to 32), or the range, period or bias as an output.
class R88Channel : public KELBoardChannel {
 public:
  // The numbers match R14Channel::Kind, yet the two are separate types and do not convert to each
  // other implicitly.
  enum Kind { None = 0, Range = 1, Period = 2, Bias = 3 };

  R88Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  // Current inputs are numbered from 1 but current() counts from 0, so input 32 corresponds to
  // index 31. An unadjusted 32 would wrap round and give the first current without any error.
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

  Kind kind() const { return m_kind; }

 private:
  // Starts null, since construction supplies no hardware, and anything that uses it has to allow
  // for that. The channel does not delete the board.
  R88* m_board = nullptr;
  Kind m_kind = None;
};

#endif
