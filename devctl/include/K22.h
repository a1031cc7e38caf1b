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
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KELLoopController.h"
#include "KELPayload.h"
#include "KELSocket.h"

class K22 : public KELLoopController {
 public:
  static constexpr unsigned kLoopSlots = 10;
  // Bytes per packet of an application upload to the controller.
  static constexpr int K22UploadPacketSize = 128;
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

  // ------------------------------------------------------------ instrument commands
  // Scalers, gates, the oscilloscope, the ownership lock and the program
  // error; all on loop 0, address 0. Asynchronous forms: true once queued,
  // the callback runs on the in-message thread. Synchronous forms: true when
  // the result arrived; a caller that wants the reply's bytes points Data at
  // a buffer of the reply's size. While an application upload runs, every
  // form is refused: false, and the requester gets -311.
  static constexpr unsigned kLockRecordSize = 70;
  static constexpr unsigned kLockStateChangeSize = 36;
  static constexpr unsigned kGCOutputSize = 14;
  static constexpr unsigned kScalerReadMin = 16;
  static constexpr unsigned kScalerReadMax = 9616;
  static constexpr unsigned kProgramErrorSize = 262;
  static constexpr unsigned kScopeReadMin = 12;
  static constexpr unsigned kScopeReadMax = 1412;
  static constexpr unsigned kScopeOutputSize = 24;
  static constexpr unsigned kMaxWaveformSamples = 200;
  static constexpr KEL_DataTypes kGCOutputDataType = static_cast<KEL_DataTypes>(42);
  static constexpr KEL_DataTypes kScalerDataType = static_cast<KEL_DataTypes>(48);
  static constexpr KEL_DataTypes kProgramErrorDataType = static_cast<KEL_DataTypes>(101);
  static constexpr KEL_DataTypes kScopeReadDataType = static_cast<KEL_DataTypes>(102);
  static constexpr KEL_DataTypes kScopeOutputDataType = static_cast<KEL_DataTypes>(103);
  static constexpr KEL_DataTypes kLockDataType = static_cast<KEL_DataTypes>(105);

  // Sent byte for byte; its meaning is the controller's.
  struct GateConfigurationSet {
    unsigned char bytes[4];
  };

  using Callback = void (*)(KEL_Return);
  bool K8LockQuery(KELMessagePriority priority, Callback callback);
  bool K8LockQuery(KEL_Return* result);
  // The first word comes from the last lock record; the message is cut at 32
  // characters and padded with zero bytes.
  bool K8LockStateChange(uint16_t state, const char* message, KELMessagePriority priority,
                         Callback callback);
  bool K8LockStateChange(uint16_t state, const char* message, KEL_Return* result);
  // Asks every controller on the host's networks (port 101); the callback
  // gets each 70-byte lock record (Source = the sender's KELSocketAddress)
  // until 3 s pass without one. Blocks the caller meanwhile.
  static bool K8LockQueryAll(Callback callback);
  // From the last lock record.
  const char* GetOwnerMessage() const;
  uint32_t GetOwnerIPAddress() const;

  bool SetScalerConfiguration(uint32_t a, float b, uint8_t c, uint8_t d,
                              KELMessagePriority priority, Callback callback);
  bool SetScalerConfiguration(uint32_t a, float b, uint8_t c, uint8_t d, KEL_Return* result);
  bool ScalerInitiate(uint32_t value, KELMessagePriority priority, Callback callback);
  bool ScalerInitiate(uint32_t value, KEL_Return* result);
  bool ScalerAbort(KELMessagePriority priority, Callback callback);
  bool ScalerAbort(KEL_Return* result);
  // Sends the count of good scaler replies so far.
  bool ScalerRead(KELMessagePriority priority, Callback callback);
  bool ScalerRead(KEL_Return* result);
  bool SetGateConfiguration(GateConfigurationSet set, KELMessagePriority priority,
                            Callback callback);
  bool SetGateConfiguration(GateConfigurationSet set, KEL_Return* result);
  bool GetGCOutput(KELMessagePriority priority, Callback callback);
  bool GetGCOutput(KEL_Return* result);
  bool ScopeAssignWaveform(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                           KELMessagePriority priority, Callback callback);
  bool ScopeAssignWaveform(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                           KEL_Return* result);
  bool ScopeUnassignWaveform(uint8_t waveform, KELMessagePriority priority, Callback callback);
  bool ScopeUnassignWaveform(uint8_t waveform, KEL_Return* result);
  bool ScopeClearWaveforms(KELMessagePriority priority, Callback callback);
  bool ScopeClearWaveforms(KEL_Return* result);
  bool ScopeRead(uint32_t a, uint32_t b, uint32_t c, KELMessagePriority priority,
                 Callback callback);
  bool ScopeRead(uint32_t a, uint32_t b, uint32_t c, KEL_Return* result);
  bool SetScopeTimeBase(int16_t timeBase, KELMessagePriority priority, Callback callback);
  bool SetScopeTimeBase(int16_t timeBase, KEL_Return* result);
  // The messaging thread pauses pauseMs after delivering the reply.
  bool ScopeTrigger(int pauseMs, KELMessagePriority priority, Callback callback);
  bool ScopeTrigger(int pauseMs, KEL_Return* result);
  // count 0 to 200 samples; anything else is refused and nothing is sent.
  bool ScopeUploadWaveformSegment(uint8_t waveform, int16_t start, int16_t count,
                                  const float* samples, KELMessagePriority priority,
                                  Callback callback);
  bool ScopeUploadWaveformSegment(uint8_t waveform, int16_t start, int16_t count,
                                  const float* samples, KEL_Return* result);
  bool ScopeOutput(KELMessagePriority priority, Callback callback);
  bool ScopeOutput(KEL_Return* result);
  bool ScopeTriggerDeviceDigital(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                                 KELMessagePriority priority, Callback callback);
  bool ScopeTriggerDeviceDigital(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                                 KEL_Return* result);
  bool ScopeSetWaveformSize(uint32_t size, KELMessagePriority priority, Callback callback);
  bool ScopeSetWaveformSize(uint32_t size, KEL_Return* result);
  bool GetProgramError(KELMessagePriority priority, Callback callback);
  bool GetProgramError(KEL_Return* result);

  // Replaces the controller's application with the file's bytes, in 128-byte
  // packets, driven by the replies; other commands are refused meanwhile and
  // what was queued is answered with 4. 0 once started, the outcome reaches
  // the callback once; -311 while an upload runs or when the queues cannot
  // be drained; 5 when the file cannot be opened. Every upload message goes
  // at priority 0.
  KEL_Error UploadApplication(const char* path, KELMessagePriority priority, Callback callback);

  // Refuses other requesters (-311) while an application upload runs.
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  // The lock commands use the lock socket, once, without retry.
  KELLoopInMessage* SendReceiveProcess(KELLoopOutMessage* out) override;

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
  // Called by the messaging thread, which holds the pass lock.
  bool SetupAsynchronousMessages(uint32_t port);
  void CreateDevice(unsigned char a, unsigned char b, unsigned char c, KELMessagePriority priority,
                    KELCallback* handler);
  // Up to three datagrams within the asynchronous time-out each; 4 when one
  // does not come.
  KEL_Error ProcessAsynchronousMessages();

  bool EnableOutsideMessaging(bool enable);
  void ProcessK22ApplicationUpload(KELLoopInMessage* message);

  // Set while an application upload runs: the status poll answers -311.
  std::atomic<bool> m_applicationUpload{false};
  // Half-second waits after the start answer, while the controller erases.
  unsigned m_uploadStartWaits = 40;
  // Owned; null without a socket stream.
  UDPSocket* m_lockSocket = nullptr;

 private:
  void Construct(KELDeviceTypes type);
  // Messaging thread: waits until a millisecond has passed since the last
  // exchange it began (a controller takes at most one per millisecond).
  void PaceExchange();
  void KillAsynchMessages();
  KEL_Error DecodeLoopStatus(const unsigned char* block, uint32_t length, unsigned loops,
                             unsigned blockSize);
  KEL_Error ProcessFastUpdateEntries(const unsigned char* at, uint32_t left, bool io);
  void FlagAllBoardsInError();
  KELLoopOutMessage9Bit* Command(unsigned char code, const char* name, const KELPayload& data,
                                 KELMessagePriority priority);
  // A reply of `min` to `max` bytes into `buffer`, else -230.
  void ProcessRecordReply(KELLoopInMessage* message, unsigned char* buffer, unsigned min,
                          unsigned max, KEL_DataTypes type);
  bool IsOwnUploadMessage(const KELLoopOutMessage* message) const;
  void EndApplicationUpload(KELLoopInMessage* message, KEL_Error status);
  bool SendUploadMessage(unsigned char code, const char* name, const KELPayload& data,
                         Callback callback);

  std::atomic<ISupportAsyncMessage*> m_passthrough{nullptr};
  std::chrono::steady_clock::time_point m_lastExchange{};  // messaging thread only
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

  // Result buffers, written by the in-message thread; the lock record is
  // also read by the callers of GetOwner*.
  mutable std::mutex m_lockRecordMutex;
  unsigned char m_lockRecord[kLockRecordSize] = {};
  unsigned char m_gcOutput[kGCOutputSize] = {};
  unsigned char m_scalerRead[kScalerReadMax] = {};
  unsigned char m_programError[kProgramErrorSize] = {};
  unsigned char m_scopeRead[kScopeReadMax] = {};
  unsigned char m_scopeOutput[kScopeOutputSize] = {};
  std::atomic<uint32_t> m_scalerReadCount{0};

  // Application upload state.
  std::mutex m_uploadMutex;
  std::vector<unsigned char> m_uploadImage;
  uint32_t m_uploadPacketCount = 0;
  uint32_t m_uploadPacketsSent = 0;
  uint32_t m_uploadBytesSent = 0;
  int m_uploadPhase = 0;

  std::mutex m_callbackMutex;
  std::vector<void (*)(KEL_Error)> m_statusCallbacks;
  std::vector<void (*)(KEL_Error, K22*)> m_statusCallbacksWithSource;
  std::atomic<bool> m_statusCallbacksSet{false};
};

#endif
