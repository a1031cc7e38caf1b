/*
 * Controls one integrator board on top of QSeries: commands leave through paired synchronous and
 * asynchronous methods, and replies come back to the protected Process overrides as fixed-size
 * byte records. The records keep the raw bytes and decode a field at its offset when an accessor
 * is called, so compiler padding never enters the layout. The latest record of each kept type
 * stays in a KELBoardRecord member, the two range factors are atomics, and a small scratch buffer
 * serves the read-backs that are not kept. Q13Application is the receiving side, with one typed
 * handler for each kind of record it serves.
 */
#ifndef DEVCTL_Q13_H
#define DEVCTL_Q13_H

// The Q13 current integrator (device type 1): four channels on two
// capacitors, an external and a signal bias, monitor voltage, pressure and
// temperature. It reads its biases, pressure and temperature back
// periodically and keeps every acquired sample in a ring while the trigger
// points ask for more than one.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "KELApplication.h"
#include "KELBoard.h"

// Naming this template and Readback is enough for the unique_ptr members below. Destroying either
// object needs its full type, so the constructor and destructor of Q13 have to be defined where
// both are complete; an inline or defaulted destructor in this header would not compile for a file
// that sees just these names.
template <class Data>
class SampleRing;
namespace qseries {
class Readback;
}  // namespace qseries

class Q13 : public QSeries {
 public:
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;

  // The accessors use the offsets of the 38-byte form. Its last current ends at byte 37, beyond
  // the 36 bytes of the shortened form, so a shortened record has to be brought to the full layout
  // before they can read it.
  struct KEL_DataQ13 {
    static constexpr unsigned kSize = 38;
    static constexpr unsigned kShortenedSize = 36;  // two bytes fewer after the status
    unsigned char bytes[kSize];
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t triggerCount() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    float integrationTime() const { return Float(bytes + 18); }
    // Valid channels are 0 to 3: channel 3 starts at 22 + 4 * 3 = 34 and ends with the record's
    // last byte, 37. The channel is not checked, and 4 would read past the array.
    float current(unsigned channel) const { return Float(bytes + 22 + 4 * channel); }
  };
  // As long as the data record, 38 bytes, so length alone does not tell the two apart. Period and
  // range start at the odd offsets 3 and 7, which is why they are decoded from bytes and not
  // overlaid with a struct of floats.
  struct KEL_OutputQ13 {
    static constexpr unsigned kSize = 38;
    unsigned char bytes[kSize];
    uint8_t capacitor() const { return bytes[0]; }
    float period() const { return Float(bytes + 3); }
    float range() const { return Float(bytes + 7); }
    uint8_t subSamples() const { return bytes[11]; }
    uint32_t triggerPoints() const { return KELRecordLE32(bytes + 16); }
    uint8_t triggerSource() const { return bytes[21]; }
    // The 16 bits are read unsigned and then reinterpreted as signed before they can widen to int.
    // A stored 0xFF38 thus gives -200; without the cast it would give 65336.
    int16_t externalBias() const { return static_cast<int16_t>(KELRecordLE16(bytes + 24)); }
    int16_t signalBias() const { return static_cast<int16_t>(KELRecordLE16(bytes + 26)); }
  };
  struct KEL_CalibrationQ13 {  // one capacitor's table
    static constexpr unsigned kSize = 66;
    unsigned char bytes[kSize];
  };
  // Two tables of 66 bytes make 132. The board keeps this pair in one record, so both capacitors'
  // tables are stored and copied together, while the calibration handler of Q13Application takes a
  // single table.
  struct KEL_CalibrationsQ13 {  // both tables, as served to an update poster
    static constexpr unsigned kSize = 2 * KEL_CalibrationQ13::kSize;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationQ13 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueQ13 {
    static constexpr unsigned kSize = 10;
    unsigned char bytes[kSize];
    // Valid ranges are 0 to 3: range 3 reads bytes 8 and 9, the end of the 10-byte record. The
    // index is not checked.
    uint16_t fullScale(unsigned range) const { return KELRecordLE16(bytes + 2 + 2 * range); }
  };
  struct KEL_ExternalBiasQ13 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };
  // Read-backs handed on without being kept.
  struct KEL_SignalBiasQ13 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };
  struct KEL_TemperatureQ13 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };
  struct KEL_PressureQ13 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };

  // These codes do not overlap with the 183 to 188 of Q19, so records of the two integrators can
  // be told apart by type alone. Buffered data and the monitor reading have a code but no handler
  // of their own in Q13Application.
  enum DataType : uint32_t {
    kOutputType = 81,
    kCalibrationType = 82,
    kConfigurationType = 83,
    kValueType = 84,
    kDataType = 85,
    kBufferedDataType = 86,
    kExternalBiasType = 87,
    kSignalBiasType = 88,
    kTemperatureType = 89,
    kPressureType = 90,
    kMonitorType = 91,
  };

  Q13(const char* name, unsigned char address, KELHardware* parent);
  ~Q13() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Family commands: both forms return the result of handing on or of the
  // exchange. SetConfiguration, SetTriggerConnector and the five-argument
  // SetResetTime are not on this board.
  bool SetCalibrationCurrent(unsigned char source, KEL_Return* result) override;
  bool SetCalibrationCurrent(unsigned char source, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) override;
  // An added overload beside the unsigned char one, not an override. A bool argument selects this
  // form and an unsigned char the other; a plain int literal such as 1 converts equally well to
  // both and does not compile, so callers must give the type.
  bool SetCalibrationCurrent(bool on, KEL_Return* result);
  bool SetCalibrationCurrent(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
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
  // On this board the period and the range travel with a unit. Q19 has the opposite rule and takes
  // both without one, so code shared between the two boards cannot use the same call.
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
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                    char fifth, KEL_Return* result) override;
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third, char fourth,
                    char fifth, KELMessagePriority priority, void (*callback)(KEL_Return)) override;
  bool SetTriggerConnector(unsigned char connector, KEL_Return* result) override;
  bool SetTriggerConnector(unsigned char connector, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) override;

  // The board's own commands; the synchronous SetResetTime is always true.
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third,
                    KEL_Return* result);
  // The argument count separates this from the inherited five-value command: three values with
  // priority and callback make five arguments, while the five-value forms take six or seven.
  bool SetResetTime(unsigned short first, unsigned short second, unsigned short third,
                    KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBiasMax(short volts, KEL_Return* result);
  bool SetExternalBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBias(short volts, KEL_Return* result);
  bool SetExternalBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetSignalBiasMax(short volts, KEL_Return* result);
  bool SetSignalBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetSignalBias(short volts, KEL_Return* result);
  bool SetSignalBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetMonitorVoltage(KEL_Return* result);
  bool GetMonitorVoltage(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetPressure(KEL_Return* result);
  bool GetPressure(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetTemperature(KEL_Return* result);
  bool GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ReadExternalBias(KEL_Return* result);
  bool ReadExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetSignalBias(KEL_Return* result);
  bool GetSignalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetDigital(KEL_Return* result);
  bool GetDigital(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool CalibrateExternal(unsigned char gain, float charge, KEL_Return* result);
  bool CalibrateExternal(unsigned char gain, float charge, KELMessagePriority priority,
                         void (*callback)(KEL_Return));
  bool CalibrateFactory(KEL_Return* result);
  bool CalibrateFactory(KELMessagePriority priority, void (*callback)(KEL_Return));

  // Bias, temperature, pressure and signal-bias read-back from the board's
  // thread every `ms`; 0 stops it.
  void SetHVUpdatePeriod(unsigned int ms);

  void GetLatestOutput(KEL_OutputQ13* output) const;
  void GetLatestData(KEL_DataQ13* data) const;
  // Amperes per count of capacitor 0 or 1.
  float RangeFactor(unsigned capacitor) const;
  void UpdateCalibrationFactors();
  unsigned BufferedSamples() const;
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
  void ProcessInitiate(KELLoopInMessage* message) override;
  // Not related to the ProcessData of Q13Application: this one takes a KEL_Return and a count and
  // belongs to the board, the other takes a decoded data record and belongs to the observer.
  bool ProcessData(KEL_Return* result, int count) override;
  void ProcessDeviceSpecificAsynchronousDataCollection() override;
  // This override and the next two carry the board's timed work: whether there is any, when it is
  // due and doing it. They have to agree with each other when the read-back period changes,
  // including a period of 0. Q19 has no timed read-back and overrides none of them.
  void ProcessDeviceActions() override;
  bool hasDeviceActions() override;
  uint32_t DeviceActionsDueIn() override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0, not
  // 1065353216.0. Going through memcpy also avoids a float pointer into the byte array, which
  // would break aliasing rules and, at offsets such as 3 or 22, alignment. Four bytes must be
  // readable at the address.
  static float Float(const unsigned char* at) {
    uint32_t bits = KELRecordLE32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  KELBoardRecord<KEL_DataQ13> m_data;
  KELBoardRecord<KEL_OutputQ13> m_output;
  KELBoardRecord<KEL_CalibrationsQ13> m_calibration;
  KELBoardRecord<KEL_ConfigurationQ13> m_configuration;
  KELBoardRecord<KEL_ValueQ13> m_value;
  KELBoardRecord<KEL_ExternalBiasQ13> m_externalBias;
  // Four bytes match the signal bias, temperature and pressure records exactly. A larger reply
  // needs a larger buffer, and the next such reply may overwrite the content, so it has to be
  // handed on before then.
  unsigned char m_readBack[4] = {};  // replies not kept; the board's thread only
  // Indexed by capacitor. Each factor is read and written whole, but the two are separate atomics,
  // so a reader taking both may see one from before an update and one from after. There is no
  // initializer here; both need a value before RangeFactor is first called.
  std::atomic<float> m_factor[2];
  std::unique_ptr<SampleRing<KEL_DataQ13>> m_ring;
  // Declared last and therefore destroyed first, while the ring and the records above still exist.
  // Keep that order if the read-back's destruction comes to depend on them.
  std::unique_ptr<qseries::Readback> m_readback;
};

using KEL_DataQ13 = Q13::KEL_DataQ13;
using KEL_OutputQ13 = Q13::KEL_OutputQ13;
using KEL_CalibrationQ13 = Q13::KEL_CalibrationQ13;
using KEL_ConfigurationQ13 = Q13::KEL_ConfigurationQ13;
using KEL_ValueQ13 = Q13::KEL_ValueQ13;
using KEL_ExternalBiasQ13 = Q13::KEL_ExternalBiasQ13;
using KEL_SignalBiasQ13 = Q13::KEL_SignalBiasQ13;
using KEL_TemperatureQ13 = Q13::KEL_TemperatureQ13;
using KEL_PressureQ13 = Q13::KEL_PressureQ13;

// A derived observer overrides just the handlers it wants; the others keep returning false. Mark
// them override there, since a handler with a slightly different record type would become a new
// function and leave the default in place.
class Q13Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(KEL_DataQ13*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationQ13*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationQ13*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueQ13*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputQ13*) { return false; }
  virtual bool ProcessBoardTemperature(KEL_TemperatureQ13*) { return false; }
  virtual bool ProcessBoardPressure(KEL_PressureQ13*) { return false; }
  virtual bool ProcessExternalBias(KEL_ExternalBiasQ13*) { return false; }
  virtual bool ProcessSignalBias(KEL_SignalBiasQ13*) { return false; }
};

#endif
