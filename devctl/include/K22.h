#ifndef DEVCTL_K22_H
#define DEVCTL_K22_H

// The K22 Ethernet loop controller (device types 241 K22, 242 K22_V8U8 and
// 243 K22_N7). Besides the command socket of every loop controller it has an
// asynchronous socket, bound on the host, on which the controller sends its
// status blocks (the busy, connected, data-available and error sets of every
// loop), fast board data and data-log packets unasked. That channel is the
// controller's heartbeat: the messaging thread exchanges queued commands
// only while datagrams arrive.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KELLoopController.h"
#include "KELSocket.h"

class K22 : public KELLoopController {
 public:
  static constexpr unsigned kLoopSlots = 10;
  // Bytes per packet of an application upload to the controller.
  static const int K22UploadPacketSize = 128;
  static constexpr unsigned short kLockPort = 101;
  static constexpr unsigned kStatusWords5 = 28;   // 56 bytes, loops 1 to 5
  static constexpr unsigned kStatusWords10 = 48;  // 96 bytes, loops 1 to 10
  static constexpr unsigned kStatusBlock5 = 2 * kStatusWords5;
  static constexpr unsigned kStatusBlock10 = 2 * kStatusWords10;
  static constexpr unsigned kMaxDatagram = 1500;

  static constexpr unsigned char kSetupAsynchMessagesCommand = 176;
  static constexpr unsigned char kCreateDeviceCommand = 224;
  static constexpr unsigned char kGetStatusCommand = 231;
  static constexpr unsigned char kFastUpdateCommand = 235;

  // The four sets of one loop, bit k for the board at address k.
  struct LoopStatus {
    uint16_t busy = 0;
    uint16_t connected = 0;
    uint16_t dataAvailable = 0;
    uint16_t deviceError = 0;
  };

  explicit K22(const char* name);
  K22(const char* name, KELDataStream* stream);
  // The type must be 241, 242 or 243; any other throws std::invalid_argument.
  K22(const char* name, KELDeviceTypes type);
  K22(const char* name, KELDeviceTypes type, KELDataStream* stream);
  ~K22() override;

  // ------------------------------------------------------------ node slots
  void MessagingLoop() override;
  // The controller's start-up, then the lock socket is opened; true.
  bool StartUp() override;
  // Unsubscribes and disables fast updates when connected, then stops; true.
  bool Shutdown() override;
  void ProcessLoopControllerSpecificMessages(KELLoopInMessage* message) override;
  bool ProcessLoopControllerSpecificOutMessages(KELLoopOutMessage*) override { return false; }

  // ------------------------------------------------------------ K22 slots
  // A datagram the model handles itself; 16 means not handled.
  virtual KEL_Error ProcessCustomK22AsynchronousMessages(const unsigned char* payload,
                                                         uint32_t length);
  // Applies a 5-loop (56 bytes) or 10-loop (96 bytes) status block to the
  // controller, the loops' sets and the boards; -230 for another length.
  virtual KEL_Error Decode5LoopStatus(const unsigned char* block, uint32_t length);
  virtual KEL_Error Decode10LoopStatus(const unsigned char* block, uint32_t length);

  // ------------------------------------------------------------ asynchronous channel
  void SetAsynchronousPort(unsigned short port) override;
  unsigned short GetAsynchronousPort() override;
  void SetAsynchronousUpdateRate(unsigned rate) override;
  unsigned GetAsynchronousUpdateRate() override;
  void SetAsynchronousTimeout(int timeoutMs) override;
  void SetAsynchronousBufferSize(int size) override;
  // One datagram: a complete loop message carrying a status block and, by
  // its kind, fast-update entries or a data-log packet.
  KEL_Error ProcessAsynchronousMessage(unsigned char* data, unsigned length) override;
  void SetAsynchronousPassthrough(ISupportAsyncMessage* passthrough) override;
  ISupportAsyncMessage* GetAsynchronousPassthrough() override;

  // Command 235: fast updates to the asynchronous port (enable) or off.
  bool EnableFastUpdate(bool enable, uint32_t first, uint32_t second, KELMessagePriority priority,
                        void (*callback)(KEL_Return));
  bool EnableFastUpdate(bool enable, uint32_t first, uint32_t second, KEL_Return* result);
  // Receives every fast-update result and every failure of the channel.
  void SetFastUpdateCallback(void (*callback)(KEL_Return));

  // Called on the messaging thread once per pass with the channel's state
  // (0, 4 silent, -200 not connected). A function is registered once.
  void SetStatusCallback(void (*callback)(KEL_Error));
  void SetStatusCallbackWithSource(void (*callback)(KEL_Error, K22*));

  // Rebuilds the loops (loop_1 ...) and finds their boards: echo-off and
  // identify on every loop, accepting silent loops. On the caller's thread.
  bool Discover(KEL_Return* result);

  // ------------------------------------------------------------ status queries
  LoopStatus GetLoopStatus(unsigned char loop) const;  // loop 1 to 10
  void GetLast5LoopStatus(unsigned char block[kStatusBlock5]) const;
  void GetLast10LoopStatus(unsigned char block[kStatusBlock10]) const;
  // Datagrams on the asynchronous socket that did not come from the
  // controller's own address; they are dropped unread.
  uint32_t GetForeignDatagramCount() const { return m_foreignDatagrams.load(); }

 protected:
  KEL_Error UpdateDeviceStatus();
  void UpdateStatusCallbacks(KEL_Error code);
  bool SetupAsynchronousMessages(uint32_t port);
  void CreateDevice(unsigned char a, unsigned char b, unsigned char c, KELMessagePriority priority,
                    KELCallback* handler);
  // Up to three datagrams within the asynchronous time-out each; 4 when one
  // does not come.
  KEL_Error ProcessAsynchronousMessages();

  // Set while an application upload runs: the status poll answers -311.
  std::atomic<bool> m_applicationUpload{false};
  // Owned; null without a socket stream.
  UDPSocket* m_lockSocket = nullptr;

 private:
  void Construct(KELDeviceTypes type);
  void KillAsynchMessages();
  KEL_Error DecodeLoopStatus(const unsigned char* block, uint32_t length, unsigned loops,
                             unsigned blockSize);
  KEL_Error ProcessFastUpdateEntries(const unsigned char* at, uint32_t left, bool io);
  void FlagAllBoardsInError();

  std::atomic<ISupportAsyncMessage*> m_passthrough{nullptr};
  std::atomic<unsigned> m_updateRate{0};

  mutable std::mutex m_statusMutex;
  std::array<LoopStatus, kLoopSlots> m_loopStatus{};
  unsigned char m_last5[kStatusBlock5] = {};
  unsigned char m_last10[kStatusBlock10] = {};

  // Its settings change from other threads while the messaging thread reads.
  mutable std::mutex m_asyncMutex;
  UDPSocket* m_asyncSocket = nullptr;
  unsigned char m_datagram[kMaxDatagram] = {};
  std::atomic<uint32_t> m_foreignDatagrams{0};
  std::atomic<void (*)(KEL_Return)> m_fastUpdateCallback{nullptr};

  std::mutex m_callbackMutex;
  std::vector<void (*)(KEL_Error)> m_statusCallbacks;
  std::vector<void (*)(KEL_Error, K22*)> m_statusCallbacksWithSource;
  std::atomic<bool> m_statusCallbacksSet{false};
};

#endif
