/*
 * Declares the driver class for a single-channel loop board and the observer class for its
 * records. Callers issue commands in synchronous or asynchronous form, and the protected Process
 * overrides take in the messages that come back. The latest records are kept as fixed-size byte
 * images, from which callers get copies, while a separate ring holds samples when more than one is
 * acquired. Periodic bias polling rests on an atomic flag that says whether there is work and on a
 * timer, guarded by its own mutex, that says how soon. Record kinds are told apart by the DataType
 * numbers, and QD9Application has a typed handler for each kind.
 */
#ifndef DEVCTL_QD9_H
#define DEVCTL_QD9_H

// The QD9 electrometer loop board (device type 15): a charge integrator
// with capacitor, gate, averaging, resolution, frequency and log-output
// settings, calibration charge and an external bias supply. It time-stamps
// short samples, keeps every acquired sample in a ring while the board
// acquires more than one, and can poll its external bias from its thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "KELApplication.h"
#include "KELBoard.h"

// The forward declaration suffices for the unique_ptr member; the full template is needed wherever
// the ring is created, used or destroyed.
template <class Data>
class SampleRing;

class QD9 : public KELBoard {
 public:
  static constexpr uint32_t CHANNEL_COUNT = 1;
  static constexpr uint32_t CAPACITOR_COUNT = 2;
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;

  // Byte image of one sample: two time words, two sample counters, the status at byte 16 and the
  // value at byte 18. Byte 17 has no accessor, but it must stay, because the value's offset counts
  // it.
  struct KEL_DataQD9 {
    static constexpr unsigned kSize = 22;
    // Twelve bytes less than kSize, which is the room taken by the seconds, the nanoseconds and
    // the first sample number. The accessors use the offsets of the full 22-byte image and would
    // misread a 10-byte sample left at the start of the array.
    static constexpr unsigned kShortSize = 10;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t boardSampleNumber() const { return KELRecordLE32(bytes + 12); }
    uint8_t status() const { return bytes[16]; }
    // Byte 18 is not aligned for a float, so the four bytes are assembled into an integer and its
    // bits are copied over. Casting the address to a float pointer instead would be undefined
    // behaviour. The field ends at byte 21, the last of the record.
    float value() const {
      uint32_t bits = KELRecordLE32(bytes + 18);
      float v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
  };
  struct KEL_OutputQD9 {
    static constexpr unsigned kSize = 55;
    unsigned char bytes[kSize];
    uint8_t capacitor() const { return bytes[0]; }
    // Read at bytes 14 to 17. This is the count that decides about buffering: with 1 the latest
    // sample is enough, with 2 or more the ring is used.
    uint32_t sampleCount() const { return KELRecordLE32(bytes + 14); }
  };
  // This record and the three after it have no accessors, so code that needs a field must decode
  // the bytes itself and keep to kSize.
  struct KEL_CalibrationQD9 {
    static constexpr unsigned kSize = 13;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationQD9 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueQD9 {
    static constexpr unsigned kSize = 8;
    unsigned char bytes[kSize];
  };
  struct ExternalBiasQD9 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };

  // Here the external bias follows directly on the others, so the six kinds form the unbroken span
  // 106 to 111. The enumerator names are the same as in Q77 but the values differ: Q77::kDataType
  // is 14 and QD9::kDataType is 106, so qualify the name outside the class.
  enum DataType : uint32_t {
    kDataType = 106,
    kOutputType = 107,
    kCalibrationType = 108,
    kConfigurationType = 109,
    kValueType = 110,
    kExternalBiasType = 111,
  };

  QD9(const char* name, unsigned char address, KELHardware* parent);
  // Must be defined where SampleRing is complete, since destroying m_ring deletes the ring.
  ~QD9() override;

  std::string deviceDescription() const override { return "QD9 Electrometer"; }
  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  // Asynchronous forms return true once the message is handed on, whatever
  // the loop answered (SetResetTime excepted). Synchronous forms return the
  // exchange's result, except ReadExternalBias, SetExternalBiasMax,
  // SetExternalBias, SetResetTime and SetMonitorGain, which return true.
  bool Calibrate(unsigned char gain, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Calibrate(unsigned char gain, KEL_Return* result);
  bool SetCalibrationCurrent(unsigned char source, KELMessagePriority priority,
                             void (*callback)(KEL_Return));
  bool SetCalibrationCurrent(unsigned char source, KEL_Return* result);
  // A true from this form means only that the message was handed on. Code that depends on the
  // outcome has to wait for the callback.
  bool RecallCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool RecallCalibration(KEL_Return* result);
  bool SaveCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SaveCalibration(KEL_Return* result);
  bool SetAveraging(unsigned char first, unsigned char second, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool SetAveraging(unsigned char first, unsigned char second, KEL_Return* result);
  bool SetCapacitor(unsigned char capacitor, KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool SetCapacitor(unsigned char capacitor, KEL_Return* result);
  bool SetGatePolarity(unsigned char polarity, KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetGatePolarity(unsigned char polarity, KEL_Return* result);
  // Takes the period alone, without the unit argument that Q77 has, so a call written for one
  // board does not fit the other. The same holds for SetRange.
  bool SetIntegrationPeriod(float period, KELMessagePriority priority,
                            void (*callback)(KEL_Return));
  bool SetIntegrationPeriod(float period, KEL_Return* result);
  bool SetRange(float range, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetRange(float range, KEL_Return* result);
  // The last two arguments are signed char rather than char, so that -1 stays negative even on
  // platforms where plain char is unsigned.
  bool SetResetTime(unsigned short first, unsigned short second, signed char third,
                    signed char fourth, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetResetTime(unsigned short first, unsigned short second, signed char third,
                    signed char fourth, KEL_Return* result);
  bool SetExternalBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBiasMax(short volts, KEL_Return* result);
  bool SetExternalBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetExternalBias(short volts, KEL_Return* result);
  bool ReadExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  // The return value is true whatever the exchange gave, so it does not show that a fresh bias
  // reading has arrived.
  bool ReadExternalBias(KEL_Return* result);
  bool SetResolution(unsigned char resolution, KELMessagePriority priority,
                     void (*callback)(KEL_Return));
  bool SetResolution(unsigned char resolution, KEL_Return* result);
  bool SetFrequencyMode(unsigned char mode, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetFrequencyMode(unsigned char mode, KEL_Return* result);
  bool SetMonitorGain(float gain, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetMonitorGain(float gain, KEL_Return* result);
  bool SetLogOutputMode(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetLogOutputMode(bool on, KEL_Return* result);

  // External-bias polling from the board's thread every `ms`; 0 stops it.
  void SetHVUpdatePeriod(unsigned int ms);

  // Writes a copy into the caller's structure, so the pointer must be valid, and later changes of
  // the held record do not appear in that copy.
  void GetLatestOutput(KEL_OutputQD9* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataQD9* data) const { m_data.CopyOut(data); }
  // Samples held for the update poster; whether buffering is on.
  unsigned BufferedSamples() const;
  // Needed beside BufferedSamples(), because a count of 0 can mean either that buffering is off or
  // that it is on and no sample is waiting.
  bool Buffering() const;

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
  void ProcessDeviceActions() override;
  // Reads the flag without taking m_timerMutex, so it does not wait for a thread that is working
  // with the timer. Flag and timer are therefore not seen as one: the timer can change between
  // this call and DeviceActionsDueIn().
  bool hasDeviceActions() override { return m_deviceActions.load(); }
  // The lock keeps the timer from being changed under this read by code that holds the same mutex.
  // A std::mutex is not recursive, so a caller that already holds m_timerMutex must not call this.
  uint32_t DeviceActionsDueIn() override {
    std::lock_guard<std::mutex> guard(m_timerMutex);
    return m_timer.RemainingMs();
  }
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  KELBoardRecord<KEL_DataQD9> m_data;
  KELBoardRecord<KEL_OutputQD9> m_output;
  KELBoardRecord<KEL_CalibrationQD9> m_calibration;
  KELBoardRecord<KEL_ConfigurationQD9> m_configuration;
  KELBoardRecord<KEL_ValueQD9> m_value;
  KELBoardRecord<ExternalBiasQD9> m_externalBias;

  // The samples kept while the output's count asks for them.
  std::unique_ptr<SampleRing<KEL_DataQD9>> m_ring;

  // Guards m_timer alone. It is not mutable, so a const method cannot lock it, which is why
  // DeviceActionsDueIn() is not const.
  std::mutex m_timerMutex;
  KELTimer m_timer{1};
  // Starts false, so hasDeviceActions() reports no work on a new board until the flag is set.
  std::atomic<bool> m_deviceActions{false};
};

using KEL_DataQD9 = QD9::KEL_DataQD9;
using KEL_OutputQD9 = QD9::KEL_OutputQD9;
using KEL_CalibrationQD9 = QD9::KEL_CalibrationQD9;
using KEL_ConfigurationQD9 = QD9::KEL_ConfigurationQD9;
using KEL_ValueQD9 = QD9::KEL_ValueQD9;
using ExternalBiasQD9 = QD9::ExternalBiasQD9;

// Override just the handlers that are needed. They take the QD9 record types, so an observer
// written for Q77 records cannot be used here unchanged.
class QD9Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  // This default and the five after it leave the record alone and return false, so a kind without
  // an override has no effect here.
  virtual bool ProcessData(KEL_DataQD9*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationQD9*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationQD9*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueQD9*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputQD9*) { return false; }
  virtual bool ProcessExternalBias(ExternalBiasQD9*) { return false; }
};

#endif
