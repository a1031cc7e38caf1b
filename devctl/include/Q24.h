/*
 * Models one instrument on a host as a command interface, a set of byte-image records and an
 * update observer. Commands go out in two forms, one filling a KEL_Return for the caller and one
 * taking a priority and a callback. Incoming messages reach the protected Process overrides; the
 * node holds records for data, output, calibration, configuration, values and external bias, plus
 * a sample ring and a factor per capacitor. Accessors decode fields from the raw bytes on demand,
 * so offsets and sizes here must match the device's layout. Q24Application gives clients one typed
 * handler for each of those six records.
 */
#ifndef DEVCTL_Q24_H
#define DEVCTL_Q24_H

// The Q24 current integrator (device type 9): two channels on two
// capacitors, an external bias, a PID regulator and a profile mode. It keeps
// every acquired sample in a ring sized by the trigger points, and turns
// fast-update counts into amperes with its range factors and calibration.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "KELApplication.h"
#include "KELBoard.h"

// Only declared here, because a unique_ptr can name an incomplete type and the ring's definition
// then stays out of this header. Code that creates, resets or destroys the ring needs the full
// template.
template <class Data>
class SampleRing;

// The atomic and unique_ptr members make a node non-copyable, so it is passed by pointer or
// reference.
class Q24 : public QSeries {
 public:
  // The largest 16-bit count. Trigger points are reported in 32 bits, so a requested number of
  // points can exceed it.
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;

  // Built only from unsigned char, so the struct has no padding and alignment 1: its size is
  // exactly kSize and the offsets below are offsets in the record itself. The other records follow
  // the same pattern.
  struct KEL_DataQ24 {
    static constexpr unsigned kSize = 32;
    // The cut falls inside channel 1's float, which occupies bytes 28 to 31. A 30-byte record
    // therefore carries channel 0's current whole but only half of channel 1's.
    static constexpr unsigned kPartialSize = 30;  // the record less its last two bytes
    unsigned char bytes[kSize];
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t triggerCount() const { return KELRecordLE32(bytes + 12); }
    // In the node's status word this byte is shifted up by 16, so 0x05 shows as 0x00050000.
    uint8_t status() const { return bytes[16]; }
    float integrationTime() const { return Float(bytes + 20); }
    // The channel must be 0 or 1: channel 0 reads bytes 24 to 27, channel 1 bytes 28 to 31, the
    // end of the record. There is no range check.
    float current(unsigned channel) const { return Float(bytes + 24 + 4 * channel); }
  };
  struct KEL_OutputQ24 {
    static constexpr unsigned kSize = 45;
    unsigned char bytes[kSize];
    uint8_t capacitor() const { return bytes[0]; }
    // Offset 3 is not a multiple of four, as is the range's offset 7, so these floats can't be
    // read through a float pointer; Float assembles them from bytes.
    float period() const { return Float(bytes + 3); }
    float range() const { return Float(bytes + 7); }
    uint8_t subSamples() const { return bytes[11]; }
    uint32_t triggerPoints() const { return KELRecordLE32(bytes + 17); }
    uint8_t triggerSource() const { return bytes[22]; }
    // The cast restores the sign of a 16-bit two's complement value: 0xFF38 reads as -200, not
    // 65336.
    int16_t externalBias() const { return static_cast<int16_t>(KELRecordLE16(bytes + 25)); }
  };
  struct KEL_CalibrationQ24 {
    static constexpr unsigned kSize = 17;
    unsigned char bytes[kSize];
    // Capacitor 0 channel A, 0 B, 1 A, 1 B.
    float gain(unsigned capacitor, unsigned channel) const {
      // Both indexes must be 0 or 1. Capacitor 1, channel 1 starts at 8 + 4 = 12 and ends at byte
      // 15; capacitor 2 would start at byte 16 and run past the 17-byte record.
      return Float(bytes + 8 * capacitor + 4 * channel);
    }
  };
  struct KEL_ConfigurationQ24 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueQ24 {
    static constexpr unsigned kSize = 12;
    unsigned char bytes[kSize];
    // Entries are two bytes each after a leading byte, so range 2 reads bytes 5 and 6. Range 4
    // (bytes 9 and 10) is the last that fits in 12 bytes.
    uint16_t fullScale(unsigned range) const { return KELRecordLE16(bytes + 1 + 2 * range); }
  };
  struct KEL_ExternalBiasQ24 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };

  enum DataType : uint32_t {
    kDataType = 20,
    kBufferedDataType = 21,
    kOutputType = 22,
    kCalibrationType = 23,
    kConfigurationType = 24,
    kValueType = 25,
    kDigitalType = 26,
    // The two replies sharing this code differ in length, 4 bytes for the external bias and 5 for
    // the profile, so the code alone does not tell them apart.
    kExternalBiasType = 100,  // also the profile read-back
    kPIDStateType = 189,
    kPIDSetupType = 190,
  };
  static constexpr unsigned kPIDSetupSize = 36;
  static constexpr unsigned kPIDStateSize = 29;
  static constexpr unsigned kProfileSize = 5;
  static constexpr unsigned kDigitalSize = 1;

  Q24(const char* name, unsigned char address, KELHardware* parent);
  // Defined out of line because destroying m_ring needs the complete SampleRing; a destructor
  // defaulted in this header would not compile where the template is only declared.
  ~Q24() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Family commands: both forms return the result of handing on or of the
  // exchange; the synchronous SetResetTime and SetTriggerConnector are true.
  bool SetCalibrationCurrent(unsigned char source, KEL_Return* result) override;
  // The callback is a plain function pointer, so it can't carry captured state; what it learns
  // arrives in the KEL_Return. Both forms are redeclared for each command because overriding just
  // one would hide the other overload from callers using a Q24.
  bool SetCalibrationCurrent(unsigned char source, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) override;
  bool Calibrate(unsigned char gain, KEL_Return* result) override;
  bool Calibrate(unsigned char gain, KELMessagePriority priority,
                 void (*callback)(KEL_Return)) override;
  bool RecallCalibration(KEL_Return* result) override;
  bool RecallCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) override;
  bool SaveCalibration(KEL_Return* result) override;
  bool SaveCalibration(KELMessagePriority priority, void (*callback)(KEL_Return)) override;
  bool SetCapacitor(unsigned char capacitor, KEL_Return* result) override;
  bool SetCapacitor(unsigned char capacitor, KELMessagePriority priority,
                    void (*callback)(KEL_Return)) override;
  bool SetDeviceMode(unsigned char mode, KEL_Return* result) override;
  bool SetDeviceMode(unsigned char mode, KELMessagePriority priority,
                     void (*callback)(KEL_Return)) override;
  bool SetGatePolarity(unsigned char polarity, KEL_Return* result) override;
  bool SetGatePolarity(unsigned char polarity, KELMessagePriority priority,
                       void (*callback)(KEL_Return)) override;
  bool SetIntegrationPeriod(float period, unsigned char unit, KEL_Return* result) override;
  bool SetIntegrationPeriod(float period, unsigned char unit, KELMessagePriority priority,
                            void (*callback)(KEL_Return)) override;
  bool SetRange(float range, unsigned char unit, KEL_Return* result) override;
  bool SetRange(float range, unsigned char unit, KELMessagePriority priority,
                void (*callback)(KEL_Return)) override;
  // Sets capacitor, mode, trigger, polarity and period in one command; the range and external bias
  // are not among its arguments and have their own commands.
  bool SetConfiguration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                        unsigned int points, unsigned char polarity, float period,
                        unsigned char unit, KEL_Return* result) override;
  bool SetConfiguration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                        unsigned int points, unsigned char polarity, float period,
                        unsigned char unit, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) override;
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                    char fifth, KEL_Return* result) override;
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                    char fifth, KELMessagePriority priority, void (*callback)(KEL_Return)) override;
  bool SetTriggerConnector(unsigned char connector, KEL_Return* result) override;
  bool SetTriggerConnector(unsigned char connector, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) override;

  // The board's own commands; the synchronous forms of all but GetDigital
  // are always true (the outcome is in the result).
  bool SetExternalBiasMax(short volts, KEL_Return* result);
  bool SetExternalBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  // The argument is a signed whole number, the same width as the bias reported by
  // KEL_OutputQ24::externalBias().
  bool SetExternalBias(short volts, KEL_Return* result);
  bool SetExternalBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ReadExternalBias(KEL_Return* result);
  bool ReadExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetDigital(KEL_Return* result);
  bool GetDigital(KELMessagePriority priority, void (*callback)(KEL_Return));
  // The arguments add up to the setup record's size: two chars, five floats, one short and three
  // floats give 2 + 20 + 2 + 12 = 36 bytes, kPIDSetupSize.
  bool SetPIDSetup(char first, char second, float a, float b, float c, float d, float e,
                   unsigned short f, float g, float h, float i, KEL_Return* result);
  bool SetPIDSetup(char first, char second, float a, float b, float c, float d, float e,
                   unsigned short f, float g, float h, float i, KELMessagePriority priority,
                   void (*callback)(KEL_Return));
  // The class has no record or getter for the setup, so the caller must take it from this call's
  // result or callback.
  bool GetPIDSetup(KEL_Return* result);
  bool GetPIDSetup(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPID(bool on, KEL_Return* result);
  bool SetPID(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetPID(KEL_Return* result);
  bool GetPID(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetProfile(bool on, KEL_Return* result);
  bool SetProfile(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetProfile(KEL_Return* result);
  bool GetProfile(KELMessagePriority priority, void (*callback)(KEL_Return));

  void GetLatestOutput(KEL_OutputQ24* output) const;
  // Fills storage owned by the caller, so later samples do not change a copy already taken.
  void GetLatestData(KEL_DataQ24* data) const;
  // Amperes per count of capacitor 0 or 1.
  float RangeFactor(unsigned capacitor) const;
  void UpdateCalibrationFactors();
  unsigned BufferedSamples() const;
  // Read separately from BufferedSamples, so the two numbers need not describe the same moment.
  unsigned BufferCapacity() const;

  bool GetCalibrations() override;
  bool GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) override;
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
  bool ProcessData(KEL_Return* result, int count) override;
  void ProcessDeviceSpecificAsynchronousDataCollection() override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // Copies the bits with memcpy, which avoids the alignment and aliasing trouble of casting the
  // byte pointer; the word 0x3F800000 becomes 1.0. The caller must have four readable bytes at the
  // address. The nested records may use it although it is private and declared after them.
  static float Float(const unsigned char* at) {
    uint32_t bits = KELRecordLE32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  KELBoardRecord<KEL_DataQ24> m_data;
  KELBoardRecord<KEL_OutputQ24> m_output;
  KELBoardRecord<KEL_CalibrationQ24> m_calibration;
  KELBoardRecord<KEL_ConfigurationQ24> m_configuration;
  KELBoardRecord<KEL_ValueQ24> m_value;
  KELBoardRecord<KEL_ExternalBiasQ24> m_externalBias;
  // Sized for the longest of these replies: 36 bytes for the PID setup, against 29 for the PID
  // state, 5 for the profile and 1 for the digital byte. A longer reply type would need a larger
  // array.
  unsigned char m_readBack[kPIDSetupSize] = {};  // replies not kept; the board's thread only
  // Each element is atomic on its own, but the pair is not: a reader of both can see one new
  // factor and one old.
  std::atomic<float> m_factor[2];
  std::unique_ptr<SampleRing<KEL_DataQ24>> m_ring;
};

using KEL_DataQ24 = Q24::KEL_DataQ24;
using KEL_OutputQ24 = Q24::KEL_OutputQ24;
using KEL_CalibrationQ24 = Q24::KEL_CalibrationQ24;
using KEL_ConfigurationQ24 = Q24::KEL_ConfigurationQ24;
using KEL_ValueQ24 = Q24::KEL_ValueQ24;
using KEL_ExternalBiasQ24 = Q24::KEL_ExternalBiasQ24;

// Subclass it and override the handlers for the records of interest. The digital, PID and profile
// types have no typed handler here.
class Q24Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  // This default and those below ignore the record and return false, so a subclass need not
  // implement them all.
  virtual bool ProcessData(KEL_DataQ24*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationQ24*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationQ24*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueQ24*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputQ24*) { return false; }
  virtual bool ProcessExternalBias(KEL_ExternalBiasQ24*) { return false; }
};

#endif
