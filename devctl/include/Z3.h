#ifndef DEVCTL_Z3_H
#define DEVCTL_Z3_H

// The serial-port board (device type 4): configures a serial port on the
// board (baud rate, parity, flow control, line terminator), writes bytes out
// of it and reads what it has received, all as board device commands.

#include <atomic>
#include <cstdint>

#include "KELBoard.h"

class Z3 : public KELBoard {
 public:
  // Parity and flow-control settings, one byte each on the wire; the values
  // are the board's own.
  enum Z3Parity : uint8_t {};
  enum Z3FlowControl : uint8_t {};

  enum DeviceCommand : unsigned char {
    CONFIGUREBAUDRATE = 1,
    CONFIGURETERMINATOR = 2,
    READ = 3,
    WRITE = 4,
    CONFIGUREPARITY = 5,
    CONFIGUREXON = 6,
  };

  // What a Read reply leaves: the byte count and the received bytes, which
  // live in the board's receive buffer until the next Read reply.
  struct ReadRecord {
    unsigned char count;
    unsigned char* data;
  };

  static constexpr unsigned kReceiveBufferSize = 1001;
  static constexpr unsigned kRecordSize = 8;
  static constexpr KEL_DataTypes kOutputDataType = static_cast<KEL_DataTypes>(39);
  static constexpr KEL_DataTypes kConfigurationDataType = static_cast<KEL_DataTypes>(40);
  static constexpr KEL_DataTypes kReadDataType = static_cast<KEL_DataTypes>(41);

  Z3(const char* name, unsigned char address, KELHardware* parent);
  ~Z3() override;

  // Asynchronous forms: true once queued; synchronous forms: priority 0, true
  // when the result arrived. The forms with a KELCallback hand the reply to
  // its ProcessReply instead of the callback.
  bool SetBaudRate(unsigned baud, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetBaudRate(unsigned baud, KELMessagePriority priority, void (*callback)(KEL_Return),
                   KELCallback* handler);
  bool SetBaudRate(unsigned baud, KEL_Return* result);
  bool SetTerminator(char terminator, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetTerminator(char terminator, KELMessagePriority priority, void (*callback)(KEL_Return),
                     KELCallback* handler);
  bool SetTerminator(char terminator, KEL_Return* result);
  // The result carries a ReadRecord (data type 41). A synchronous caller's
  // Data must point to a ReadRecord.
  bool ReadBuffer(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool ReadBuffer(KELMessagePriority priority, void (*callback)(KEL_Return), KELCallback* handler);
  bool ReadBuffer(KEL_Return* result);
  bool WriteBuffer(const char* bytes, unsigned char count, KELMessagePriority priority,
                   void (*callback)(KEL_Return));
  bool WriteBuffer(const char* bytes, unsigned char count, KELMessagePriority priority,
                   void (*callback)(KEL_Return), KELCallback* handler);
  bool WriteBuffer(const char* bytes, unsigned char count, KEL_Return* result);
  bool SetParity(Z3Parity parity, KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetParity(Z3Parity parity, KEL_Return* result);
  bool SetFlowControl(Z3FlowControl flow, KELMessagePriority priority,
                      void (*callback)(KEL_Return));
  bool SetFlowControl(Z3FlowControl flow, KEL_Return* result);

  // The board is never polled for data: null, so GetData fails.
  KELLoopOutMessage* GetDeviceIOMessage(KELMessagePriority priority) override;
  void SetDataAvailable(bool available) override;
  bool GetDataAvailable() override;
  void toXML(XMLNode* element, int level) const override;

 protected:
  void ProcessDeviceMessage(KELLoopInMessage* message) override;
  void ProcessBoardValue(KELLoopInMessage* message) override;
  KEL_Return ProcessBoardOutput(KELLoopInMessage* message) override;
  void ProcessBoardCalibration(KELLoopInMessage* message) override;
  void ProcessBoardConfiguration(KELLoopInMessage* message) override;
  unsigned SynchronousReplySize(const KELBoardCommand& command) const override;

 private:
  // Written by the board's thread as replies arrive.
  unsigned char m_configuration[kRecordSize] = {};
  unsigned char m_output[kRecordSize] = {};
  ReadRecord m_read{0, nullptr};
  unsigned char m_receiveBuffer[kReceiveBufferSize] = {};
  std::atomic<bool> m_z3DataAvailable{false};
};

#endif
