#ifndef DEVCTL_KELLEGACYLOOP_H
#define DEVCTL_KELLEGACYLOOP_H

// The transport half of a serial loop: a hardware node that owns one byte
// stream and exchanges one loop message at a time over it, re-tagging and
// resending when the line stays silent. Loop controllers and the bootloader
// port derive from it.

#include <vector>

#include "KELDataStream.h"
#include "KELHardware.h"

class KELBoard;

class KELLegacyLoop : public KELHardware {
 public:
  static constexpr int MasterTimeout = 500;
  static constexpr unsigned char RetryTimes = 3;
  // The largest reply: a loop controller's scaler read, 9616 payload bytes.
  static constexpr unsigned int kReceiveBufferSize = 9616 + 14;

  // Takes ownership of the stream (which may be null).
  KELLegacyLoop(const char* name, KELDeviceTypes type, KELDataStream* stream, unsigned slots,
                KELHardware* parent);
  ~KELLegacyLoop() override;

  // Resets (opens) the stream; its result.
  bool StartUp() override;
  // The node's own shutdown (sub-devices, threads), then the stream is closed.
  bool Shutdown() override;
  // Queues by priority; false (nothing queued) while outside messaging is blocked.
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  bool ProcessInMessage(KELLoopInMessage* message) override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  // False only for the board system command 193 (echo off), which no board answers.
  bool ResponseExpected(KELLoopOutMessage* message) override;
  // "name"; from level 3 on (or below 0) also one "boards"/"board" child per
  // occupied slot, written by the sub-device itself.
  void toXML(XMLNode* node, int level) const override;
  // Only numbered loops build messages.
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override;

  // One exchange: sends the command and waits for the reply with its tag,
  // resending with a fresh tag after a silence (as often as the attempts
  // allow). Always returns a reply bound to the command, owned by the caller:
  // the decoded answer, or one carrying 4 "Timeout".
  virtual KELLoopInMessage* SendReceiveProcess(KELLoopOutMessage* out);
  virtual int Send(const unsigned char* data, unsigned length);
  virtual int Receive(unsigned char* buffer, unsigned length);
  virtual void FlushInputBuffer();
  virtual void ResetComms();

  // The sub-device of that name when it is a board (KELBoard must be complete
  // where these are used).
  template <class Board = KELBoard>
  Board* GetBoard(const char* name) const {
    return dynamic_cast<Board*>(GetSubDevice(name));
  }
  template <class Board = KELBoard>
  std::vector<Board*> GetBoards() const {
    std::vector<Board*> boards;
    for (KELHardware* device : GetPresentSubDevices())
      if (Board* board = dynamic_cast<Board*>(device)) boards.push_back(board);
    return boards;
  }

  KELDataStream* GetStream() const { return m_stream; }
  // Deletes the current stream and takes the new one.
  void SetStream(KELDataStream* stream);
  void SetTimeout(int ms);
  // n retries after the first send: n + 1 attempts (255 gives 256).
  void SetMaxTimeoutRetries(unsigned char retries);
  unsigned int GetAttempts() const { return m_attempts; }

 protected:
  // The peer of a socket stream: its host text (dotted or a name, resolved
  // now) as an IPv4 address (network byte order) and its port; both 0 for
  // another stream. A host that does not resolve is reported after `prefix`
  // and leaves the address 0.
  static void StreamPeer(KELDataStream* stream, const char* prefix, uint32_t* address,
                         uint16_t* port);

  KELDataStream* m_stream = nullptr;
  unsigned int m_attempts = 1;
  unsigned char m_receiveBuffer[kReceiveBufferSize];
};

#endif
