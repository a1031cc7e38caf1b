/*
 * Controls the second integrator of the QSeries family with the same scheme of paired commands,
 * byte records and protected reply overrides as Q13, but with its own layouts, type codes and
 * command set. Replies reach the Process overrides, kept records go into the KELBoardRecord
 * members, and a scratch buffer takes replies that are not kept. Other threads can copy the latest
 * data record out through GetLatestData, and Q19Application offers a typed handler for each of the
 * five record kinds. Several inherited commands are overridden although the board lacks them, so a
 * caller must look at the notes on the commands before using the family interface.
 */
#ifndef DEVCTL_Q19_H
#define DEVCTL_Q19_H

// The Q19 current integrator (device type 14): four channels with position,
// averaging, resolution, frequency and monitor settings and calibration
// compensation factors. It keeps no sample ring and no range factors; only
// its data record takes a lock.

#include <cstdint>
#include <cstring>

#include "KELApplication.h"
#include "KELBoard.h"

class Q19 : public QSeries {
 public:
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;

  // Sample number, trigger count and status sit where Q13 has them, at 8, 12 and 16, but the
  // channel values begin at 18 instead of 22 because no integration time stands before them.
  // Decoding one board's record with the other's accessors would shift every channel by one: Q13's
  // channel 0 offset is this record's channel 1.
  struct KEL_DataQ19 {
    static constexpr unsigned kSize = 42;
    unsigned char bytes[kSize];
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t triggerCount() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    // Valid channels are 0 to 3, which is not checked. Channel 3 is read from 18 + 4 * 3 = 30 up
    // to byte 33; the remaining bytes, 34 to 41, have no accessor. A channel of 4 or 5 would
    // therefore still lie inside the record and return a number that is no channel value.
    float value(unsigned channel) const { return Float(bytes + 18 + 4 * channel); }
  };
  // After the capacitor byte the offsets differ from Q13's output record: the period is at 2
  // rather than 3, the range at 6 rather than 7 and the trigger points at 14 rather than 16. The
  // two types are not interchangeable, although their accessors share names.
  struct KEL_OutputQ19 {
    static constexpr unsigned kSize = 66;
    unsigned char bytes[kSize];
    uint8_t capacitor() const { return bytes[0]; }
    float period() const { return Float(bytes + 2); }
    float range() const { return Float(bytes + 6); }
    uint32_t triggerPoints() const { return KELRecordLE32(bytes + 14); }
    uint8_t triggerSource() const { return bytes[19]; }
    // Signed as in Q13: the bytes for 0xFFFF mean -1, not 65535. The cast has to stay on the
    // 16-bit value, before any widening.
    int16_t externalBias() const { return static_cast<int16_t>(KELRecordLE16(bytes + 20)); }
  };
  // One record of 94 bytes covers the board's calibration, where Q13 keeps two tables of 66 bytes,
  // one for each capacitor.
  struct KEL_CalibrationQ19 {
    static constexpr unsigned kSize = 94;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationQ19 {
    static constexpr unsigned kSize = 22;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueQ19 {
    static constexpr unsigned kSize = 28;
    unsigned char bytes[kSize];
  };

  // Six consecutive codes, one for each of the five record types and one for buffered data. Bias
  // read-backs have no code or record type of their own here, unlike on Q13.
  enum DataType : uint32_t {
    kOutputType = 183,
    kCalibrationType = 184,
    kConfigurationType = 185,
    kValueType = 186,
    kDataType = 187,
    kBufferedDataType = 188,
  };

  Q19(const char* name, unsigned char address, KELHardware* parent);
  ~Q19() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Family commands: both forms return the result of handing on or of the
  // exchange, the synchronous SetResetTime always true. SetDeviceMode,
  // SetIntegrationPeriod and SetRange with a unit, SetConfiguration and
  // SetTriggerConnector are not on this board.
  bool SetCalibrationCurrent(unsigned char source, KEL_Return* result) override;
  bool SetCalibrationCurrent(unsigned char source, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) override;
  // Overload beside the unsigned char form. Pass a real bool or a real unsigned char; an int
  // literal fits both equally and is rejected as ambiguous.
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

  // The board's own commands. The asynchronous SetAveraging, SetPosition,
  // SetResolution, SetFrequencyMode and SetCalibrationCompensationFactors
  // are always true; SetMonitor's two forms carry different loop names.
  bool SetAveraging(unsigned char first, unsigned char second, KEL_Return* result);
  // Since this form returns true whatever happens, the return value tells a caller nothing about
  // whether the command was handed on. Code that checks it to detect a refusal will never see one;
  // the same holds for the other commands named above.
  bool SetAveraging(unsigned char first, unsigned char second, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool SetIntegrationPeriod(float period, KEL_Return* result);
  // This form and the synchronous one with a unit both take three arguments, so the types of the
  // second and third decide: a priority and a callback select this one, an unsigned char and a
  // KEL_Return pointer select the form the board does not have. The same applies to SetRange.
  bool SetIntegrationPeriod(float period, KELMessagePriority priority,
                            void (*callback)(KEL_Return));
  bool SetRange(float range, KEL_Return* result);
  bool SetRange(float range, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBiasMax(short volts, KEL_Return* result);
  bool SetExternalBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBias(short volts, KEL_Return* result);
  bool SetExternalBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetMonitor(unsigned char monitor, KEL_Return* result);
  bool SetMonitor(unsigned char monitor, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetExternalBias(KEL_Return* result);
  bool GetExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetDigital(KEL_Return* result);
  bool GetDigital(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPosition(short position, unsigned char axis, KEL_Return* result);
  bool SetPosition(short position, unsigned char axis, KELMessagePriority priority,
                   void (*callback)(KEL_Return));
  bool SetResolution(unsigned char resolution, KEL_Return* result);
  bool SetResolution(unsigned char resolution, KELMessagePriority priority,
                     void (*callback)(KEL_Return));
  bool SetFrequencyMode(unsigned char mode, KEL_Return* result);
  bool SetFrequencyMode(unsigned char mode, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  // Four factors from each array.
  bool SetCalibrationCompensationFactors(bool on, const float* first, const float* second,
                                         KEL_Return* result);
  // The pointers carry no length, so each must refer to at least four floats; a shorter array
  // would be read past its end. The arrays are const and remain the caller's.
  bool SetCalibrationCompensationFactors(bool on, const float* first, const float* second,
                                         KELMessagePriority priority, void (*callback)(KEL_Return));

  // Copies the record into the caller's own, so the accessors then work on one consistent sample
  // while the board's thread may store the next. Calling this once per field instead could mix
  // fields of different samples. It is the one typed getter here; the output record has none,
  // unlike on Q13.
  void GetLatestData(KEL_DataQ19* data) const { m_data.CopyOut(data); }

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
  bool ProcessData(KEL_Return* result, int count) override;
  void ProcessDeviceSpecificAsynchronousDataCollection() override;
  // Answered per command because the board's records differ widely in length, from 22 bytes for
  // the configuration to 94 for the calibration. A new command with a reply, or a changed record
  // size, has to be reflected here too.
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // Reinterprets four bytes as a float without changing a bit, so a NaN or infinity sent by the
  // board comes out as such and is not filtered. The copy is needed because the fields start at
  // offsets like 2, 6 and 18, which are not aligned for a float.
  static float Float(const unsigned char* at) {
    uint32_t bits = KELRecordLE32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // A stored board record, or its trace line and -230.
  template <class Record>
  void ProcessTracedReply(KELLoopInMessage* message, KELBoardRecord<Record>& record, uint32_t type,
                          const char* trace);

  KELBoardRecord<KEL_DataQ19> m_data;
  KELBoardRecord<KEL_OutputQ19> m_output;
  KELBoardRecord<KEL_CalibrationQ19> m_calibration;
  KELBoardRecord<KEL_ConfigurationQ19> m_configuration;
  KELBoardRecord<KEL_ValueQ19> m_value;
  // Sized by the configuration record, so it follows if that size changes. It holds 22 bytes at
  // most: the 28-byte value record and the larger ones do not fit and need their own members.
  unsigned char m_readBack[KEL_ConfigurationQ19::kSize] = {};  // the board's thread only
};

using KEL_DataQ19 = Q19::KEL_DataQ19;
using KEL_OutputQ19 = Q19::KEL_OutputQ19;
using KEL_CalibrationQ19 = Q19::KEL_CalibrationQ19;
using KEL_ConfigurationQ19 = Q19::KEL_ConfigurationQ19;
using KEL_ValueQ19 = Q19::KEL_ValueQ19;

// Five handlers, one for each stored record type, each returning false until overridden. They take
// pointers to Q19 records, so an observer written for Q13 cannot be reused by changing its base
// class alone.
class Q19Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(KEL_DataQ19*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationQ19*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationQ19*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueQ19*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputQ19*) { return false; }
};

#endif
