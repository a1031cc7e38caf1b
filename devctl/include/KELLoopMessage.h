#ifndef DEVCTL_KELLOOPMESSAGE_H
#define DEVCTL_KELLOOPMESSAGE_H

// Loop messages: commands to devices (out-messages) and their replies or
// unsolicited messages (in-messages), in the 9-bit loop format:
//   loop, address, command|status, sender type, tag (u32), length N (u32),
//   N payload bytes, 16-bit additive checksum of everything before it.
// All multi-byte fields are little-endian. Header and payload live in one
// buffer; setters write into it and mark the raw bytes stale, GetRawMessage
// rebuilds the checksum.

#include <cstdint>
#include <memory>

#include "KEL_Return.h"
#include "SynchronizationLock.h"

class KELHardware;
class KELLoopInMessage;
struct KELSyncCompletion;

class KELLoopMessage {
 public:
  struct Message {
    uint32_t length;
    unsigned char* data;
  };

  static constexpr uint32_t maxSizeMessage = 149998;
  static constexpr uint32_t maxSizeEthernetMessage = 1500;

  KELLoopMessage(unsigned size, KELMessageType type);
  KELLoopMessage(unsigned char* buffer, unsigned length);  // wraps, not owned
  KELLoopMessage(const KELLoopMessage&) = delete;
  KELLoopMessage& operator=(const KELLoopMessage&) = delete;
  virtual ~KELLoopMessage();

  virtual KELMessageTransport GetMessageTransport() const = 0;
  virtual KEL_Error DecodeMessage(const unsigned char* bytes, unsigned length) = 0;
  virtual Message GetData() const = 0;  // payload view into the buffer
  virtual void SetData(const unsigned char* data, unsigned length) = 0;
  virtual unsigned char GetAddress() const = 0;
  virtual uint32_t GetTag() const = 0;
  virtual uint16_t CalculateChecksum(const unsigned char* bytes, unsigned length) const;
  virtual bool VerifyChecksum(const unsigned char* bytes, unsigned length) const = 0;
  virtual void CreateMessage() = 0;

  // The wire bytes, rebuilt first when a setter changed a field.
  Message GetRawMessage();
  KELMessageType GetMessageType() const { return m_messageType; }
  bool GetAlwaysProcess() const { return m_alwaysProcess; }
  void SetAlwaysProcess(bool always) { m_alwaysProcess = always; }
  unsigned capacity() const { return m_capacity; }

 protected:
  bool SetRawMessage(const void* bytes, unsigned length);
  void SetRawMessageFast(void* bytes, unsigned length);
  void ReallocateRawMessage(unsigned size);
  void SetMessageType(KELMessageType type) { m_messageType = type; }
  void InvalidateRawMessage() { m_rawValid = false; }
  void SetRawLength(unsigned length) {
    m_raw.length = length;
    m_rawValid = true;
  }

  // Little-endian header access; callers keep offsets inside the buffer.
  uint32_t ReadWord(unsigned offset) const;
  void WriteWord(unsigned offset, uint32_t value);
  // Payload length field, bounded by what the buffer can hold.
  uint32_t PayloadLength() const;
  // The trailing checksum of received bytes is right (false when too short).
  bool ChecksumMatches(const unsigned char* bytes, unsigned length) const;
  // Writes the length field n, the checksum after n payload bytes and the raw length.
  void Seal(uint32_t n);

  Message m_raw{0, nullptr};
  unsigned m_capacity = 0;
  KELMessageType m_messageType = KEL_MessageUnknown;
  bool m_owned = false;
  bool m_alwaysProcess = false;
  bool m_rawValid = false;
  unsigned char* m_buffer = nullptr;
};

// Receives the reply of a command it was attached to, instead of a callback.
class KELCallback {
 public:
  virtual ~KELCallback();
  virtual void ProcessReply(KELLoopInMessage* reply, KEL_Return result) = 0;
};

using KELCompletionCallback = void (*)(KEL_Return);

class KELLoopOutMessage : public KELLoopMessage {
 public:
  KELLoopOutMessage(unsigned size, KELMessageType type, KELHardware* source,
                    KELMessagePriority priority, const char* name);
  KELLoopOutMessage(KELHardware* source, unsigned char* buffer, unsigned length);
  ~KELLoopOutMessage() override;

  virtual unsigned char GetCommand() const = 0;
  virtual void ResetTag() = 0;

  KELHardware* GetSource() const { return m_source; }
  void SetSource(KELHardware* source) { m_source = source; }
  KELHardware* GetDestination() const { return m_destination; }
  void SetDestination(KELHardware* destination) { m_destination = destination; }

  // A synchronous caller's record. When a reply carries data, up to
  // bufferSize bytes are copied to the record's data pointer; a longer reply
  // is refused with -230 and nothing is copied.
  void SetUserReturn(KEL_Return* userReturn, unsigned bufferSize = 0) {
    m_userReturn = userReturn;
    m_userReturnSize = bufferSize;
  }
  KEL_Return* GetUserReturn() const { return m_userReturn; }
  unsigned GetUserReturnSize() const { return m_userReturnSize; }

  KELMessagePriority GetPriority() const { return m_priority; }
  void SetPriority(KELMessagePriority priority) { m_priority = priority; }
  KELCompletionCallback GetCallback() const { return m_callback; }
  void SetCallback(KELCompletionCallback callback) { m_callback = callback; }
  KELCallback* GetCallbackObject() const { return m_callbackObject; }
  void SetCallbackObject(KELCallback* object) { m_callbackObject = object; }
  const char* GetCommandString() const { return m_commandString; }
  void PauseEngineAfterProcess(int ms) { m_pauseEngineAfterProcess = ms; }
  int GetPauseEngineAfterProcess() const { return m_pauseEngineAfterProcess; }

  // Completes the requester: the synchronous record, else the callback; then
  // the source's application subscriber. A message completes its requester
  // once; later calls change nothing and return false.
  bool ProcessCallback(const KEL_Return& result, unsigned length);
  bool IsCompleted() const { return m_completed; }

  // Used by KELHardware for synchronous calls and cancellation.
  void AttachSyncCompletion(std::shared_ptr<KELSyncCompletion> completion);
  void MarkCancelled() { m_cancelled = true; }
  // Its synchronous caller learns whether it went out: queued for a sender
  // that calls MarkSent. MarkSent is called just before it goes; false when
  // the caller gave up on it first (it is dropped unsent then).
  void TrackSending();
  bool MarkSent();

  // The losses its networked device had counted when the command was queued
  // for it, plus one (0: not queued for one yet): a command that waited
  // through a loss is refused, not sent.
  uint32_t LossMark() const { return m_lossMark; }
  void SetLossMark(uint32_t mark) { m_lossMark = mark; }

  static uint32_t masterTag;
  static SynchronizationLock tagLock;

 protected:
  static uint32_t GetNextTag();

  KELHardware* m_source = nullptr;
  KELHardware* m_destination = nullptr;
  KEL_Return* m_userReturn = nullptr;
  KELMessagePriority m_priority = KEL_PriorityNormal;
  const char* m_commandString = "";
  KELCompletionCallback m_callback = nullptr;
  KELCallback* m_callbackObject = nullptr;
  int m_pauseEngineAfterProcess = -1;

 private:
  friend class KELLoopInMessage;
  void CompleteUserReturn(const KEL_Return& result, unsigned length);

  unsigned m_userReturnSize = 0;
  uint32_t m_lossMark = 0;
  bool m_completed = false;
  bool m_cancelled = false;
  std::shared_ptr<KELSyncCompletion> m_sync;
};

class KELLoopOutMessage9Bit : public KELLoopOutMessage {
 public:
  static constexpr uint32_t HEADERS_SIZE = 14;
  // The largest payload one message carries.
  static constexpr uint32_t MAX_PAYLOAD = maxSizeMessage - HEADERS_SIZE;

  KELLoopOutMessage9Bit(KELHardware* source, unsigned char loop, unsigned char address,
                        unsigned char command, const char* name, const unsigned char* data,
                        unsigned length, KELMessageType type, KELMessagePriority priority);
  KELLoopOutMessage9Bit(KELHardware* source, unsigned size);  // empty, for decoding
  KELLoopOutMessage9Bit(KELHardware* source, unsigned char* buffer, unsigned length);

  KELMessageTransport GetMessageTransport() const override { return KEL_Transport9Bit; }
  // Copies a received command in. 0, 1 when shorter than a header, -904 when
  // the length field exceeds the bytes or the bytes exceed the buffer.
  KEL_Error DecodeMessage(const unsigned char* bytes, unsigned length) override;
  Message GetData() const override;
  void SetData(const unsigned char* data, unsigned length) override;
  unsigned char GetAddress() const override { return m_buffer[1]; }
  uint32_t GetTag() const override { return ReadWord(4); }
  bool VerifyChecksum(const unsigned char* bytes, unsigned length) const override;
  void CreateMessage() override;
  unsigned char GetCommand() const override { return m_buffer[2]; }
  void ResetTag() override;

  unsigned char GetLoopNumber() const { return m_buffer[0]; }
  unsigned char GetSenderType() const { return m_buffer[3]; }
};

class KELLoopInMessage : public KELLoopMessage {
 public:
  KELLoopInMessage(unsigned size, KELMessageType type);
  KELLoopInMessage(unsigned char* buffer, unsigned length);
  ~KELLoopInMessage() override;  // deletes the answered out-message

  virtual void SetError(short code);
  virtual unsigned char GetStatus() const = 0;

  KELLoopOutMessage* GetOutMessage() const { return m_outMessage; }
  void ClearOutMessage() { m_outMessage = nullptr; }
  short GetErrorCode() const { return m_errorCode; }
  // Points to a literal or into this message's buffer; may be null.
  const char* GetErrorMessage() const { return m_errorText; }
  void SetErrorMessage(const char* text) {
    m_errorText = text;
    InvalidateRawMessage();
  }
  void ClearErrorCode() {
    m_errorCode = 0;
    m_errorText = nullptr;
  }
  void SetTimeoutError() { SetTimeoutError("Timeout"); }
  void SetTimeoutError(const char* text) {
    SetError(KEL_Timeout);
    SetErrorMessage(text);
  }

  // Delivers a result to the requester of the answered command (nothing for
  // an unsolicited message). The length of copied reply data is this
  // message's payload length unless given.
  void ProcessCallback(const KEL_Return& result);
  void ProcessCallback(const KEL_Return& result, unsigned length);

 protected:
  KELLoopOutMessage* m_outMessage = nullptr;
  const char* m_errorText = nullptr;
  short m_errorCode = 0;
};

class KELLoopInMessage9Bit : public KELLoopInMessage {
 public:
  static constexpr uint32_t HEADERS_SIZE = 14;
  // Room a reply reserves beyond its payload, for an error text.
  static constexpr uint32_t ERROR_ROOM = 34;

  KELLoopInMessage9Bit(unsigned char status, const unsigned char* data, unsigned length,
                       KELLoopOutMessage9Bit* answered);
  KELLoopInMessage9Bit(bool connected, bool pending, bool error, bool outputChanged,
                       const unsigned char* data, unsigned length, KELLoopOutMessage9Bit* answered);
  KELLoopInMessage9Bit(unsigned char loop, unsigned char address, bool connected, bool pending,
                       bool error, bool outputChanged, const unsigned char* data,
                       unsigned length);                                  // unsolicited
  KELLoopInMessage9Bit(KELLoopOutMessage9Bit* answered, unsigned size);   // empty reply
  explicit KELLoopInMessage9Bit(unsigned size = maxSizeEthernetMessage);  // for decoding
  KELLoopInMessage9Bit(unsigned char* buffer, unsigned length);           // wraps

  KELMessageTransport GetMessageTransport() const override { return KEL_Transport9Bit; }
  // Checks and copies a received reply in. Returns 0 when it decoded (a device
  // error sits in GetErrorCode), 1 bad checksum, 2 bad tag, -904 length error,
  // -230 an error reply whose text is not terminated inside the payload.
  KEL_Error DecodeMessage(const unsigned char* bytes, unsigned length) override;
  Message GetData() const override;
  void SetData(const unsigned char* data, unsigned length) override;
  unsigned char GetAddress() const override { return m_buffer[1]; }
  uint32_t GetTag() const override { return ReadWord(4); }
  bool VerifyChecksum(const unsigned char* bytes, unsigned length) const override;
  void CreateMessage() override;
  void SetError(short code) override;
  unsigned char GetStatus() const override { return m_buffer[2]; }
  virtual KEL_DataTypes GetDataType() const { return m_dataType; }
  virtual void SetDataType(KEL_DataTypes type) { m_dataType = type; }
  virtual void SetTag(uint32_t tag);

  unsigned char GetLoopNumber() const { return m_buffer[0]; }
  bool GetConnected() const { return (GetStatus() & 0x01) != 0; }
  bool GetPending() const { return (GetStatus() & 0x02) != 0; }
  bool GetError() const { return (GetStatus() & 0x04) != 0; }
  bool GetOutputChanged() const { return (GetStatus() & 0x10) != 0; }
  KELMessagePriority GetPriority() const;
  bool IsPersistentMessage() const { return m_persistent; }
  void SetPersistentMessage(bool persistent) { m_persistent = persistent; }

  void setLoopNumber(unsigned char loop);
  void setAddress(unsigned char address);
  void setStatus(unsigned char status);
  void setOutMessage(KELLoopOutMessage* answered);

  static unsigned char StatusByte(bool connected, bool pending, bool error, bool outputChanged);

 private:
  void InitReply(unsigned char status, const unsigned char* data, unsigned length,
                 KELLoopOutMessage9Bit* answered);

  KEL_DataTypes m_dataType = KEL_DataNone;
  bool m_persistent = false;
};

#endif
