#ifndef DEVCTL_P66_H
#define DEVCTL_P66_H

// The P66 loop board (device type 11): 24 relays. Besides the system
// commands it switches one relay and reads the board's status record.
// Replies arrive on the board's thread; the relay word and the data record
// are read by other threads through GetLatestOutput and GetLatestData.

#include <atomic>
#include <cstdint>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELChannel.h"

class P66 : public KELBoard {
 public:
  static constexpr uint32_t CHANNEL_COUNT = 24;
  static constexpr uint32_t CHANNEL_MASK = 0xFFFFFF;

  struct KEL_OutputP66 {
    static constexpr unsigned kSize = 4;
    unsigned char bytes[kSize];
    // Bit n: relay n.
    uint32_t relays() const { return KELRecordLE32(bytes) & CHANNEL_MASK; }
  };
  struct KEL_CalibrationP66 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ConfigurationP66 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_ValueP66 {
    static constexpr unsigned kSize = 2;
    unsigned char bytes[kSize];
  };
  struct KEL_DataP66 {
    static constexpr unsigned kSize = 28;
    static constexpr unsigned kStatusOffset = 12;
    static constexpr unsigned kStatusSize = 16;
    unsigned char bytes[kSize];
    uint32_t seconds() const { return KELRecordLE32(bytes); }
    uint32_t nanoseconds() const { return KELRecordLE32(bytes + 4); }
    uint32_t sampleNumber() const { return KELRecordLE32(bytes + 8); }
    const unsigned char* status() const { return bytes + kStatusOffset; }
  };

  enum DataType : uint32_t {
    kOutputType = 33,
    kCalibrationType = 34,
    kConfigurationType = 35,
    kValueType = 36,
    kDataType = 37,
    kUnservedType = 38,
  };

  enum DeviceCommand : unsigned char {
    SWITCHRELAY = 1,
    GETSTATUS = 240,
  };

  P66(const char* name, unsigned char address, KELHardware* parent);
  ~P66() override;

  // Asynchronous (true once queued), synchronous (true when the result
  // arrived), and asynchronous with a callback object that takes the reply.
  bool SwitchRelay(unsigned char relay, unsigned char state, KELMessagePriority priority,
                   void (*callback)(KEL_Return));
  bool SwitchRelay(unsigned char relay, unsigned char state, KEL_Return* result);
  bool SwitchRelay(unsigned char relay, unsigned char state, KELMessagePriority priority,
                   KELCallback* handler);
  bool GetStatus(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool GetStatus(KEL_Return* result);
  // Always true; a refusal reaches the handler.
  bool GetStatus(KELMessagePriority priority, KELCallback* handler);

  void GetLatestOutput(KEL_OutputP66* output) const { m_output.CopyOut(output); }
  void GetLatestData(KEL_DataP66* data) const { m_data.CopyOut(data); }

  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
  // The node's status with the board's status byte in bits 16 to 23.
  unsigned status() const override;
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
  KELBoardRecord<KEL_OutputP66> m_output;
  KELBoardRecord<KEL_CalibrationP66> m_calibration;
  KELBoardRecord<KEL_ConfigurationP66> m_configuration;
  KELBoardRecord<KEL_ValueP66> m_value;
  KELBoardRecord<KEL_DataP66> m_data;
  KEL_DataP66 m_received{};  // the board's thread only: the record being built
  std::atomic<uint8_t> m_statusByte{0x01};
  std::atomic<bool> m_dataAvailable{false};
};

using KEL_OutputP66 = P66::KEL_OutputP66;
using KEL_CalibrationP66 = P66::KEL_CalibrationP66;
using KEL_ConfigurationP66 = P66::KEL_ConfigurationP66;
using KEL_ValueP66 = P66::KEL_ValueP66;
using KEL_DataP66 = P66::KEL_DataP66;

// The P66's update observer; the server's P66 wires override the handlers.
class P66Application : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override;
  bool ProcessSingleUpdate(const KEL_Return* record) override;

  virtual bool ProcessData(KEL_DataP66*) { return false; }
  virtual bool ProcessConfiguration(KEL_ConfigurationP66*) { return false; }
  virtual bool ProcessCalibration(KEL_CalibrationP66*) { return false; }
  virtual bool ProcessBoardValue(KEL_ValueP66*) { return false; }
  virtual bool ProcessBoardOutput(KEL_OutputP66*) { return false; }
};

// A P66 channel binds a wire to the board but carries no values: reads give
// a record of its type without a value, writes send nothing.
class P66Channel : public KELBoardChannel {
 public:
  static constexpr uint32_t CHANNEL_COUNT = 8;

  P66Channel(const char* name, const char* wire);

  void ResolveDataTypeAndDirection() override;
  void SetKELHardware(KELHardware* hardware) override;
  KELChannelData GetRawUnits() override;
  // An analog output reports success; every other channel failure.
  bool SetValue(const KELChannelData& value) override;

  P66* board() const { return m_board; }

 private:
  P66* m_board = nullptr;
};

#endif
