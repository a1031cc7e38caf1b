/*
 * Declares the driver class for one loop board and the observer class that receives its records.
 * Commands go out in pairs, a synchronous form that fills a KEL_Return and an asynchronous form
 * that takes a priority and a callback, while incoming messages reach the protected Process
 * overrides. What the board reports is held as raw byte images whose accessors decode
 * little-endian fields at fixed offsets, so the layout does not depend on compiler padding or host
 * byte order. A number from DataType names a record kind, and Q77Application offers one typed
 * handler for each structure it can hand on.
 */
#ifndef DEVCTL_Q77_H
#define DEVCTL_Q77_H

// The Q77 current integrator (device type 5): 32 channels on two capacitors
// with a programmable gain, a relay, a continuity test and an external bias
// it can read back periodically. It keeps every acquired sample in a ring
// while the trigger points ask for more than one, and turns fast-update
// counts into amperes with its range factors and calibration gains.

#include <atomic>
#include <cstdint>
#include <string>

#include "KELApplication.h"
#include "KELBoard.h"

// Declared but not defined here, which is enough because m_ring holds it through a unique_ptr.
// Code that creates, uses or deletes the ring needs the full template.
template <class Data>
class SampleRing;
namespace qseries {
// As with SampleRing, only a pointer to it is kept in this header, so users of Q77 do not depend
// on its definition.
class Readback;
}  // namespace qseries

class Q77 : public QSeries {
 public:
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;
  static constexpr unsigned kChannels = 32;

  struct KEL_DataQ77 {
    // A 28-byte head followed by one 4-byte float per channel: 28 + 4 * 32 = 156. A change to
    // kChannels or to the head must change this number too.
    static constexpr unsigned kSize = 156;
    // Three bytes shorter than kSize because the gap after the status byte is absent. In that form
    // the board word starts at 17 instead of 20 and the first current at 25 instead of 28, so the
    // accessors after status() are right only once the tail has been moved up by three bytes.
    static constexpr unsigned kPaddedSize = 153;  // "digital is padded": bytes 17-19 missing
    unsigned char bytes[kSize];
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t triggerCount() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    uint32_t boardWord() const { return KELRecordLE32(bytes + 20); }
    float integrationTime() const { return Float(bytes + 24); }
    // Channel 0 is read at byte 28 and channel 31 at 28 + 124 = 152, which ends exactly at byte
    // 155. There is no range check, so the channel must be below kChannels; 32 would read past the
    // array.
    float current(unsigned channel) const { return Float(bytes + 28 + 4 * channel); }
  };
  // A packed image: the period starts at byte 3 and the trigger points at byte 18, neither a
  // multiple of four. Read such fields through the accessors, since a cast to a float or integer
  // pointer would be misaligned.
  struct KEL_OutputQ77 {
    static constexpr unsigned kSize = 41;
    unsigned char bytes[kSize];
    uint8_t capacitor() const { return bytes[0]; }
    float period() const { return Float(bytes + 3); }
    uint8_t subSamples() const { return bytes[11]; }
    uint32_t triggerPoints() const { return KELRecordLE32(bytes + 18); }
    // This is the last byte of the image, so a copy even one byte shorter than kSize lacks the
    // gain.
    uint8_t gain() const { return bytes[40]; }
  };
  struct KEL_CalibrationQ77 {  // one capacitor's table
    static constexpr unsigned kSize = 132;
    unsigned char bytes[kSize];
    // The 32 gains fill bytes 0 to 127. The remaining four bytes of the 132 belong to the record
    // but have no accessor, and a channel of 32 would read them as if they were a gain.
    float gain(unsigned channel) const { return Float(bytes + 4 * channel); }
  };
  struct KEL_CalibrationsQ77 {  // both tables, as served to an update poster
    // Two tables of 132 bytes give 264. It is derived from the single table so that the pair
    // follows if that size changes.
    static constexpr unsigned kSize = 2 * KEL_CalibrationQ77::kSize;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationQ77 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueQ77 {
    static constexpr unsigned kSize = 8;
    unsigned char bytes[kSize];
    // Ranges 0, 1 and 2 lie at bytes 2, 4 and 6 and end with the record. The index is not checked,
    // so range 3 would read at byte 8, outside the array.
    uint16_t fullScale(unsigned range) const { return KELRecordLE16(bytes + 2 + 2 * range); }
  };
  struct KEL_ExternalBiasQ77 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };

  // The external bias stands apart at 93, so a test for the span 14 to 19 does not cover every
  // record of this board.
  enum DataType : uint32_t {
    kDataType = 14,
    kBufferedDataType = 15,
    kOutputType = 16,
    kCalibrationType = 17,
    kConfigurationType = 18,
    kValueType = 19,
    kExternalBiasType = 93,
  };

  Q77(const char* name, unsigned char address, KELHardware* parent);
  // Has to be defined where SampleRing and qseries::Readback are complete, because destroying the
  // two unique_ptr members deletes objects of those types.
  ~Q77() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Family commands: both forms return the result of handing on or of the
  // exchange; the synchronous SetResetTime and SetTriggerConnector are true.
  bool SetCalibrationCurrent(unsigned char source, KEL_Return* result) override;
  // The callback is a plain function pointer without a context argument, so a lambda that captures
  // cannot be passed. What the callback needs to know must come from the KEL_Return or from state
  // it can reach itself.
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
  bool SetConfiguration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                        unsigned int points, unsigned char polarity, float period,
                        unsigned char unit, KEL_Return* result) override;
  bool SetConfiguration(unsigned char capacitor, unsigned char mode, KELTriggerSource trigger,
                        unsigned int points, unsigned char polarity, float period,
                        unsigned char unit, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) override;
  // The synchronous form returns true in every case, so a caller cannot use the return value to
  // learn whether the setting was accepted.
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                    char fifth, KEL_Return* result) override;
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                    char fifth, KELMessagePriority priority, void (*callback)(KEL_Return)) override;
  bool SetTriggerConnector(unsigned char connector, KEL_Return* result) override;
  bool SetTriggerConnector(unsigned char connector, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) override;

  // The board's own commands; the synchronous bias forms are always true.
  bool ActuateRelay(bool on, KEL_Return* result);
  bool ActuateRelay(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBiasMax(short volts, KEL_Return* result);
  bool SetExternalBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  // A true from this form, as from the other synchronous bias commands, is no proof that the
  // supply was changed. The voltage is a signed short, so negative values can be passed.
  bool SetExternalBias(short volts, KEL_Return* result);
  bool SetExternalBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetContinuity(unsigned char mode, KEL_Return* result);
  bool SetContinuity(unsigned char mode, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ReadExternalBias(KEL_Return* result);
  bool ReadExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetProgrammableGain(unsigned char exponent, KEL_Return* result);
  bool SetProgrammableGain(unsigned char exponent, KELMessagePriority priority,
                           void (*callback)(KEL_Return));

  // External-bias read-back from the board's thread every `ms`; 0 stops it.
  void SetHVUpdatePeriod(unsigned int ms);

  void GetLatestOutput(KEL_OutputQ77* output) const;
  void GetLatestData(KEL_DataQ77* data) const;
  // Amperes per count of capacitor 0 or 1 at the current gain.
  float RangeFactor(unsigned capacitor) const;
  void UpdateCalibrationFactors();
  unsigned BufferedSamples() const;
  unsigned BufferCapacity() const;

  // Both overloads are overridden together. In C++ declaring just one of them here would hide the
  // other from callers that hold a Q77.
  bool GetCalibrations() override;
  bool GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) override;
  KELLoopOutMessage* GetDeviceIOMessage(KELMessagePriority priority) override;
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
  void ProcessDeviceActions() override;
  bool hasDeviceActions() override;
  uint32_t DeviceActionsDueIn() override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // Builds the word from little-endian bytes first and then copies its bits, which avoids both
  // misaligned reads and aliasing trouble. Bytes 00 00 80 3F become 0x3F800000, which is 1.0. The
  // nested records may call it although it is private and declared after them, because they are
  // members of Q77 and their bodies are compiled once the class is complete.
  static float Float(const unsigned char* at) {
    uint32_t bits = KELRecordLE32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  void TakeCapacitor(KELLoopInMessage* message);

  KELBoardRecord<KEL_DataQ77> m_data;
  KELBoardRecord<KEL_OutputQ77> m_output;
  // Keeps the tables of both capacitors in one record, whereas Q77Application::ProcessCalibration
  // is given the structure for a single table.
  KELBoardRecord<KEL_CalibrationsQ77> m_calibration;
  KELBoardRecord<KEL_ConfigurationQ77> m_configuration;
  KELBoardRecord<KEL_ValueQ77> m_value;
  KELBoardRecord<KEL_ExternalBiasQ77> m_externalBias;
  // One factor per capacitor, so the index must be 0 or 1. Each float is read and written whole,
  // but the two are separate atomics: a reader that loads both during an update can see one new
  // and one old value.
  std::atomic<float> m_factor[2];
  std::unique_ptr<SampleRing<KEL_DataQ77>> m_ring;
  std::unique_ptr<qseries::Readback> m_readback;
};

using KEL_DataQ77 = Q77::KEL_DataQ77;
using KEL_OutputQ77 = Q77::KEL_OutputQ77;
using KEL_CalibrationQ77 = Q77::KEL_CalibrationQ77;
using KEL_ConfigurationQ77 = Q77::KEL_ConfigurationQ77;
using KEL_ValueQ77 = Q77::KEL_ValueQ77;
using KEL_ExternalBiasQ77 = Q77::KEL_ExternalBiasQ77;

// Derive from this class and override the handlers for the records of interest. The others may
// stay as they are, since each has a default body.
class Q77Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  // Like the handlers below it, the default ignores the record and returns false. The pointer is
  // not const, so an override is able to change the record it is given.
  virtual bool ProcessData(KEL_DataQ77*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationQ77*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationQ77*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueQ77*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputQ77*) { return false; }
  virtual bool ProcessExternalBias(KEL_ExternalBiasQ77*) { return false; }
};

#endif
