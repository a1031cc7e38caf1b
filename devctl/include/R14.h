/*
 * Models one board as a loop node whose records are kept as raw byte images and decoded on demand
 * by small accessors. Callers act through paired commands, one form taking a priority and a
 * callback, the other a result pointer, while incoming loop messages reach the protected Process
 * overrides. The latest output and data come back out into storage the caller supplies. An
 * observer class offers typed handlers for the records, and a channel class presents the board as
 * one input or setting. Timer state is read under a mutex and the flags are atomic, because
 * callers and the board's own thread share the object.
 */
#ifndef DEVCTL_R14_H
#define DEVCTL_R14_H

// The R14 electrometer loop board (device type 6): one current integrator
// with 16 ranges, gate, calibration, external bias, beam detect, trim offset,
// charge monitor and relays. It time-stamps samples, keeps a whole
// acquisition in a sample ring sized by the acquisition's sample count,
// takes two compact fast sample formats and can poll its external bias from
// its own thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELChannel.h"

// Declared but not defined here, so this header can hold a pointer to a ring but cannot create,
// use or destroy one.
template <class Data>
class SampleRing;

class R14 : public KELBoard {
 public:
  static constexpr uint32_t CHANNEL_COUNT = 1;
  static constexpr uint32_t RANGE_COUNT = 16;
  // The output record's sample count is a full 32-bit field, so a count of 100000 can be read from
  // it although it is above this value.
  static constexpr uint32_t MAX_DATA_BUFFER = 65535;

  // A byte array rather than typed fields, because the wire layout ignores natural alignment: the
  // count occupies bytes 14 to 17, and 14 is not a multiple of four. An offset changed here must
  // match the board's record, and the last byte read must stay below kSize.
  struct KEL_OutputR14 {
    static constexpr unsigned kSize = 46;
    unsigned char bytes[kSize];
    float period() const { return Float(bytes); }
    uint8_t range() const { return bytes[8]; }
    uint32_t sampleCount() const { return KELRecordLE32(bytes + 14); }
    // The cast restores the sign of the raw 16-bit value: 0xFF9C is 65436 unsigned and becomes
    // -100 volts.
    int16_t bias() const { return static_cast<int16_t>(KELRecordLE16(bytes + 22)); }
  };
  // Four 32-bit words fill bytes 0 to 15, three single bytes follow at 16 to 18, and the current
  // takes 19 to 22, which ends exactly at kSize. Inserting a field therefore moves everything
  // after it and changes the size.
  struct KEL_DataR14 {
    static constexpr unsigned kSize = 23;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    uint32_t boardSampleNumber() const { return KELRecordLE32(bytes + 12); }
    // Raw byte, not yet shifted. In the node's status() it lands in bits 16 to 23, so 0x05 here
    // contributes 0x00050000 there.
    uint8_t status() const { return bytes[16]; }
    uint8_t range() const { return bytes[17]; }
    uint8_t fastFlag() const { return bytes[18]; }
    float current() const { return Float(bytes + 19); }
  };
  struct KEL_ValueR14 {
    static constexpr unsigned kSize = 68;
    unsigned char bytes[kSize];
    // Tests bit 6 of the first byte alone: 0x41 gives true and 0x3F gives false, whatever the
    // other bits hold.
    bool fastFormat() const { return (bytes[0] & 0x40) != 0; }
  };
  struct KEL_CalibrationR14 {
    static constexpr unsigned kSize = 72;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationR14 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ExternalBiasR14 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
  };

  // The codes are not contiguous: 63 has no entry. The R88 board's own codes start at 67, right
  // after the last one here, so a new record type cannot simply take the next number.
  enum DataType : uint32_t {
    kOutputType = 58,
    kCalibrationType = 59,
    kConfigurationType = 60,
    kValueType = 61,
    kDataType = 62,
    kExternalBiasType = 64,
    kCurrentType = 65,
    kDigitalType = 66,
  };

  R14(const char* name, unsigned char address, KELHardware* parent);
  // Must be defined where SampleRing is a complete type, because destroying m_ring deletes the
  // ring. Defaulting it in this header would not compile in a file that sees only the forward
  // declaration.
  ~R14() override;

  std::string deviceDescription() const override { return "R14 Electrometer"; }
  // Connected and the latest data's status byte in bits 16 to 23; never the
  // node's own status.
  unsigned status() const override;

  // Each command: asynchronous (true once queued), synchronous (true when
  // the result arrived).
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
  // Shares its name with the index form above. The asynchronous index form and the synchronous
  // form of this one both take three arguments, so the types decide: a priority and a callback
  // select the index, a unit byte and a KEL_Return pointer select a value with its unit.
  bool SetRange(float range, unsigned char unit, KELMessagePriority priority,
                void (*callback)(KEL_Return));
  bool SetRange(float range, unsigned char unit, KEL_Return* result);
  bool SetBiasMax(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBiasMax(short volts, KEL_Return* result);
  bool SetBias(short volts, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBias(short volts, KEL_Return* result);
  bool GetCurrent(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetCurrent(KEL_Return* result);
  bool GetDigital(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetDigital(KEL_Return* result);
  bool GetExternalBias(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetExternalBias(KEL_Return* result);
  bool ConfigureTrimOffset(float offset, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ConfigureTrimOffset(float offset, KEL_Return* result);
  bool ConfigureChargeMonitor(float charge, KELMessagePriority priority,
                              void (*callback)(KEL_Return));
  bool ConfigureChargeMonitor(float charge, KEL_Return* result);
  bool SetCombineRelay(bool on, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetCombineRelay(bool on, KEL_Return* result);
  bool SetBeamDetect(float level, unsigned int first, unsigned int second,
                     KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBeamDetect(float level, unsigned int first, unsigned int second, KEL_Return* result);

  // External-bias polling from the board's thread every `ms`; 0 stops it.
  void SetHVUpdatePeriod(unsigned int ms);

  // The accessors are then called on the caller's struct, so period(), range() and bias() all read
  // the same copy even if a newer output arrives in between.
  void GetLatestOutput(KEL_OutputR14* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataR14* data) const { m_data.CopyOut(data); }
  // Samples held for the update poster.
  unsigned BufferedSamples() const;
  // The ring's capacity; 0 when the acquisition keeps no samples.
  unsigned BufferCapacity() const;

  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
  void toXML(XMLNode* element, int level) const override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  // Returns a KEL_Return where the neighbouring handlers return void, so every path through it has
  // to produce a result code.
  KEL_Return ProcessBoardOutput(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  void ProcessSingleIO(KELLoopInMessage* message) override;
  void ProcessFastIO(KELLoopInMessage* message) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  void ProcessDeviceActions() override;
  // Reads only the atomic flag and takes no lock, so asking whether there is work never waits for
  // the timer mutex.
  bool hasDeviceActions() override { return m_deviceActions.load(); }
  uint32_t DeviceActionsDueIn() override {
    std::lock_guard<std::mutex> guard(m_timerMutex);
    return m_timer.RemainingMs();
  }
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // Reinterprets the 32 bits as a float instead of converting their integer value: 0x3F800000
  // becomes 1.0. memcpy avoids the aliasing and alignment trouble of casting the byte pointer,
  // which matters for the current at offset 19. It can stay private because nested structs have
  // access to the private members of their enclosing class.
  static float Float(const unsigned char* at) {
    uint32_t bits = KELRecordLE32(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  KELBoardRecord<KEL_OutputR14> m_output;
  KELBoardRecord<KEL_DataR14> m_data;
  KELBoardRecord<KEL_ValueR14> m_value;
  KELBoardRecord<KEL_CalibrationR14> m_calibration;
  KELBoardRecord<KEL_ConfigurationR14> m_configuration;
  KELBoardRecord<KEL_ExternalBiasR14> m_externalBias;
  unsigned char m_readBack[4] = {};  // current or digital read-back, the board's thread only

  // The samples kept while the output's count asks for them.
  std::unique_ptr<SampleRing<KEL_DataR14>> m_ring;
  uint32_t m_sampleCount = 0;  // of the latest output; the board's thread only
  float m_fastCurrent = 0;

  // Guards m_timer. Code that restarts or reads the timer has to hold it, since the polling period
  // is set through a public method while the board's thread works with the same timer.
  std::mutex m_timerMutex;
  KELTimer m_timer{1};
  std::atomic<bool> m_deviceActions{false};
  std::atomic<bool> m_dataAvailable{false};
};

using KEL_OutputR14 = R14::KEL_OutputR14;
using KEL_DataR14 = R14::KEL_DataR14;
using KEL_ValueR14 = R14::KEL_ValueR14;
using KEL_CalibrationR14 = R14::KEL_CalibrationR14;
using KEL_ConfigurationR14 = R14::KEL_ConfigurationR14;
using KEL_ExternalBiasR14 = R14::KEL_ExternalBiasR14;

class R14Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  // The defaults do nothing and return false, so a derived observer overrides just the records it
  // wants. The current and digital read-backs, types 65 and 66, have no typed handler among these.
  virtual bool ProcessData(KEL_DataR14*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationR14*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationR14*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueR14*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputR14*) { return false; }
  virtual bool ProcessExternalBias(KEL_ExternalBiasR14*) { return false; }
};

// The current input, or the range, period or bias of the board as an output.
class R14Channel : public KELBoardChannel {
 public:
  enum Kind { None = 0, Range = 1, Period = 2, Bias = 3 };

  R14Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

  Kind kind() const { return m_kind; }

 private:
  // Null at first, because the constructor receives only a name and a wire and no hardware. The
  // class declares no destructor, so destroying a channel leaves the board alone.
  R14* m_board = nullptr;
  Kind m_kind = None;
};

#endif
