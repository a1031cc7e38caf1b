#ifndef DEVCTL_KELSAMPLEDBOARD_H
#define DEVCTL_KELSAMPLEDBOARD_H

// What the sampled I/O loop boards (L3, L6, Y2, Y8) share: five latest-value
// records (output, calibration, configuration, value, data), the on-board
// data buffer the output record's sample count asks for, the single I/O and
// output replies, the board temperature, the averaging-period preset and the
// observer's typed handlers. The analog output boards (Y2, Y8) add the
// software output ramps, their digital outputs and their channels.
//
// A model names its wire in a records struct, which the board inherits:
//   struct Y2Records {
//     struct KEL_OutputY2 {...};  ...       the five records
//     using Output = KEL_OutputY2;  ...     Output, Calibration, Configuration, Value, Data
//     enum DataType : uint32_t {...};       kTemperatureType, kOutputType ... kDataType
//     enum DeviceCommand : unsigned char {...};  with CONFIGUREPERIOD, FETCHTEMPERATURE
//     static constexpr const char* kName = "Y2";
//   };
//   class Y2 : public KELAnalogOutputBoard<Y2Records> {...};
// The members are defined in the library beside the models, which
// instantiate them; a model's header declares its instantiation extern.
//
// Replies, fast I/O and ramp steps run on the board's thread; the latest
// output and data records are read by other threads through GetLatestOutput
// and GetLatestData.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELChannel.h"
#include "RampCallback.h"

template <class Data>
class SampleRing;

template <class Records>
class KELSampledBoard : public KELBoard, public Records {
 public:
  using Output = typename Records::Output;
  using Calibration = typename Records::Calibration;
  using Configuration = typename Records::Configuration;
  using Value = typename Records::Value;
  using Data = typename Records::Data;

  ~KELSampledBoard() override;

  // The node's status with the latest data's status byte in bits 16 to 23.
  unsigned status() const override;

  bool SetPeriod(float period, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetPeriod(float period, KEL_Return* result);
  // The result carries the float temperature (data type 9).
  bool GetTemperature(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetTemperature(KEL_Return* result);

  void GetLatestOutput(Output* output) const { m_output.CopyOut(output); }
  void GetLatestData(Data* data) const { m_data.CopyOut(data); }
  // Samples held for the update poster.
  unsigned BufferedSamples() const;

  void SendPresetParameters() override;
  void SendPresetParameters(KEL_Return* result) override;
  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
  void toXML(XMLNode* element, int level) const override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;

 protected:
  KELSampledBoard(const char* name, KELDeviceTypes type, unsigned char address,
                  KELHardware* parent);

  static KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

  // The averaging period sent with the presets (the models that have it
  // make it public).
  void SetPresetAveragingPeriod(float period);

  // Value, calibration and configuration: exactly the record (the models
  // that derive factors from them override these).
  void ProcessBoardValue(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  KEL_Return ProcessBoardOutput(KELLoopInMessage* message) override;
  void ProcessSingleIO(KELLoopInMessage* message) override;
  void ProcessInitiate(KELLoopInMessage* message) override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;
  // The FETCHTEMPERATURE reply: exactly a float, delivered as data type 9.
  void ProcessTemperature(KELLoopInMessage* message);
  // The model's own use of a new board temperature, before it is delivered.
  virtual void TemperatureArrived(float) {}
  // Whether a full single I/O record numbered `number` goes into the data
  // buffer, after one numbered `previous`, with `count` samples asked for.
  virtual bool KeepsSample(uint32_t previous, uint32_t number, uint32_t count) const {
    return number < count && (previous == 0 || previous < number);
  }

  KELBoardRecord<Output> m_output;
  KELBoardRecord<Data> m_data;
  KELBoardRecord<Calibration> m_calibration;
  KELBoardRecord<Configuration> m_configuration;
  KELBoardRecord<Value> m_value;
  std::unique_ptr<SampleRing<Data>> m_ring;

 private:
  float m_deliveredTemperature = 0;  // the board's thread only
  std::mutex m_presetMutex;
  float m_presetPeriod = 0;
  bool m_presetPending = false;
  std::atomic<bool> m_dataAvailable{false};
};

// The analog output boards (Y2, Y8): calibration, input polarity, digital
// outputs and analog outputs that ramp in software once a ramp rate is set
// (an asynchronous SetAnalog then moves its output in steps of a tenth of
// the rate every 100 ms, stepped from the board's messaging thread). The
// records add OUTPUTVOLTAGE, OUTPUTDIGITAL, OUTPUTDIGITALMASK, CALIBRATE,
// CALIBRATECLEAR, CONFIGUREDIGITALPOLARITY, kAnalogOutputs, kDigitalOutputs,
// DIGOUT_MASK and kPolarityByte (the configuration byte of the input
// polarities); the output record reports reported() and analog(channel).
template <class Records>
class KELAnalogOutputBoard : public KELSampledBoard<Records> {
 public:
  using typename KELSampledBoard<Records>::Output;
  using typename KELSampledBoard<Records>::Calibration;

  // Each command: asynchronous (true once queued) and synchronous (true when
  // the result arrived).
  bool SetCalibration(const Calibration& calibration, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetCalibration(const Calibration& calibration, KEL_Return* result);
  bool ClearCalibration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ClearCalibration(KEL_Return* result);
  bool SetInputPolarity(unsigned char input, unsigned char polarity, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool SetInputPolarity(unsigned char input, unsigned char polarity, KEL_Return* result);
  // A channel below the digital count sets one output; the count itself
  // the whole output byte.
  bool SetDigital(unsigned char channel, unsigned char value, KELMessagePriority priority,
                  void (*callback)(KEL_Return));
  bool SetDigital(unsigned char channel, unsigned char value, KEL_Return* result);
  bool SetDigitalMask(unsigned int mask, unsigned int value, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetDigitalMask(unsigned int mask, unsigned int value, KEL_Return* result);
  // Ramps once a ramp rate is set (true once requested; the callback runs
  // once, at the end of the ramp or at its first failed step); before that
  // one direct write.
  bool SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                 void (*callback)(KEL_Return));
  // One direct write whose reply goes to `handler`.
  bool SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                 void (*callback)(KEL_Return), KELCallback* handler);
  // Cancels the channel's ramp, then one direct write.
  bool SetAnalog(unsigned char channel, float volts, KEL_Return* result);

  // Ramps, channel 0 to kAnalogOutputs - 1.
  void SetRampRate(unsigned channel, float rate);
  float GetRampRate(unsigned channel) const { return m_ramp.Rate(channel); }
  float GetRampTarget(unsigned channel) const { return m_ramp.Target(channel); }
  bool GetRamping(unsigned channel) const { return m_ramp.Ramping(channel); }
  void KillRamp() { m_ramp.Kill(); }
  RampState& Ramp() { return m_ramp; }
  // A ramp step's reply (through RampCallback).
  void ProcessRampResponse(KEL_Return reply, unsigned char channel);

  using KELSampledBoard<Records>::SetPresetAveragingPeriod;

 protected:
  using KELSampledBoard<Records>::KELSampledBoard;

  // Keeps the records in step with the acknowledged commands above and
  // delivers the temperature; other commands go to ProcessModelCommand.
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  virtual void ProcessModelCommand(unsigned char code, const unsigned char* arg, unsigned length) {}
  void ProcessDeviceActions() override;
  bool hasDeviceActions() override { return m_ramp.RatesSet(); }
  uint32_t DeviceActionsDueIn() override {
    return m_ramp.NextStepIn(CurrentTimeMilliseconds(), KELBoard::kNoDeviceActionDue);
  }

 private:
  RampState m_ramp{Records::kAnalogOutputs};
};

// The update observer of a sampled board; the server's wires override the
// handlers. The temperature comes only as a reply, never in a pushed update.
template <class Records>
class KELSampledApplication : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(typename Records::Data*) { return false; }
  virtual bool ProcessConfiguration(typename Records::Configuration*) { return false; }
  virtual bool ProcessCalibration(typename Records::Calibration*) { return false; }
  virtual bool ProcessBoardValue(typename Records::Value*) { return false; }
  virtual bool ProcessBoardOutput(typename Records::Output*) { return false; }
  virtual bool ProcessBoardTemperature(float*) { return false; }
};

// A channel of an analog output board: an analog or digital input or
// output, chosen by the wire name ("analog_", "digital_" or "int_", with
// "_in" or "_out" and the channel number). The board names its refusal
// text and the wire counts (kChannelRefusal, kAnalogWires, kDigitalWires).
template <class Board>
class KELAnalogOutputChannel : public KELBoardChannel {
 public:
  KELAnalogOutputChannel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  bool SetValue(const KELChannelData& value) override;

 private:
  Board* m_board = nullptr;
};

#endif
