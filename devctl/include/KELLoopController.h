#ifndef DEVCTL_KELLOOPCONTROLLER_H
#define DEVCTL_KELLOOPCONTROLLER_H

// An Ethernet loop controller: the box between the host's network and up to
// ten 9-bit loops of boards. Every board and loop behind it hands its
// out-messages up here; the controller finds each message's destination,
// queues it by priority, exchanges it over UDP on its messaging thread (one
// datagram out, one back, each one loop message) and hands the reply to the
// destination. A second thread handles the replies addressed to the
// controller itself: its own commands and the loops' identify answers, which
// create boards.
//
// The concrete model (K22) supplies the messaging loop, its own replies and
// the asynchronous channel.

#include <ace/Time_Value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "KELLegacyLoop.h"
#include "KELLoop9Bit.h"
#include "VersionCompatibility.h"

class KELBoard;
class KELLoopController;
class XMLNode;

// What a controller model contributes to creation from a "loopcontroller"
// element. A model may register several type texts (one entry each).
struct KELLoopControllerModel {
  const char* name;  // the "type" text, compared exactly
  KELDeviceTypes type;
  // Takes ownership of the stream, also when it throws.
  KELLoopController* (*create)(const char* name, KELDeviceTypes type, KELDataStream* stream);
  // Any other type text containing this also makes the model; may be null.
  const char* alsoContaining;
};

class KELLoopController : public KELLegacyLoop, public ISupportAsyncMessage {
 public:
  // Controller commands (loop 0, address 0).
  static constexpr unsigned char kIdentifyCommand = 240;
  static constexpr unsigned char kConnectCommand = 241;
  static constexpr unsigned char kResetCommand = 242;
  static constexpr unsigned char kGetConfigurationCommand = 244;
  static constexpr unsigned char kSetIpAddressCommand = 245;
  static constexpr unsigned char kSetSerialNumberCommand = 246;

  static constexpr unsigned kConnectRecordSize = 8;
  static constexpr unsigned kConfigurationSize = 13;
  static constexpr unsigned kIdentityRecordSize = 5;
  static constexpr unsigned kMaxBroadcastMessage = 1400;
  static constexpr KEL_DataTypes kConnectDataType = static_cast<KEL_DataTypes>(43);
  static constexpr KEL_DataTypes kConfigurationDataType = static_cast<KEL_DataTypes>(92);

  // Takes ownership of the stream. A socket stream gives the controller its
  // address (dotted text) and port.
  KELLoopController(const char* name, KELDeviceTypes type, KELDataStream* stream,
                    unsigned loopSlots);
  ~KELLoopController() override;

  // A controller and its loops from a "loopcontroller" element; null for a
  // missing "type", "name", "ip" or "port", a type that names no model, or a
  // loop that cannot be made.
  static KELLoopController* CreateFromXML(const XMLNode& loopcontroller);
  // Model registry; false when the name is taken already. FindModel tries
  // the exact names first, then the "alsoContaining" texts in registration order.
  static bool RegisterModel(const KELLoopControllerModel& model);
  static const KELLoopControllerModel* FindModel(const char* type);

  // ------------------------------------------------------------ node slots
  bool DoProcessOutMessage(KELLoopOutMessage* message) override;
  void DoProcessInMessage(KELLoopInMessage* message) override;
  // Opens the command socket, starts the loops and both threads.
  bool StartUp() override;
  // Stops both threads, the loops and their boards, closes the socket.
  bool Shutdown() override;
  // Finds the destination and queues by priority. False when the message
  // has nowhere to go (its requester then got 7) or while out-messages are
  // refused (nothing queued, the requester not completed): the caller keeps
  // the message.
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  bool ResponseExpected(KELLoopOutMessage* message) override;
  bool operator==(const DeviceID& id) const override;
  DeviceID deviceID() override;
  void toXML(XMLNode* node, int level) const override;

  // ------------------------------------------------------------ controller slots
  virtual KELVersionState VerifyLoopControllerVersion();
  // The model's handling of replies to message type 2.
  virtual void ProcessLoopControllerSpecificMessages(KELLoopInMessage* message) = 0;
  // True when the model handled a type-2 message locally (it is not sent).
  virtual bool ProcessLoopControllerSpecificOutMessages(KELLoopOutMessage* message) = 0;

  // ------------------------------------------------------------ lookup
  // 0 gives the controller itself; n the loop in slot n - 1 (null when empty
  // or out of range).
  KELHardware* GetLoop(unsigned char n) const;
  // Null for loop 0, a missing loop or an empty address.
  KELBoard* GetBoard(unsigned char loop, unsigned char address) const;
  int GetNumberOfLoops() const;
  uint32_t IPAddress() const { return m_address; }  // network byte order
  uint16_t GetPort() const { return m_port; }
  // The last good Connect answer; false while none arrived.
  bool GetConnectRecord(unsigned char record[kConnectRecordSize]) const;

  // ------------------------------------------------------------ commands
  // Asynchronous forms return the result of ProcessOutMessage; synchronous
  // forms (priority 0) that of ProcessSynchronousMessage. A synchronous
  // Connect copies the 8-byte record to the record's Data when it points to
  // a buffer.
  bool Identify(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Identify(KEL_Return* result);
  bool Connect(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Connect(KEL_Return* result);
  bool Reset(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool Reset(KEL_Return* result);
  // The 13 bytes reach the callback (data type 92), valid during the call.
  bool GetConfiguration(KELMessagePriority priority, void (*callback)(KEL_Return));
  bool SetIpAddress(const unsigned char address[4], KELMessagePriority priority,
                    void (*callback)(KEL_Return));
  bool SetIpAddress(const unsigned char address[4], KEL_Return* result);
  bool SetSerialNumber(const unsigned char serial[10], KELMessagePriority priority,
                       void (*callback)(KEL_Return));
  bool SetSerialNumber(const unsigned char serial[10], KEL_Return* result);

  // One exchange at once, past the queues; the reply's error code. The
  // message is consumed.
  KEL_Error ProcessMessageBlocking(KELLoopOutMessage* message);

  // Sends one message to every controller on the host's IPv4 networks at
  // `port` and, with a callback, hands it every well-formed answer of
  // `replyLength` payload bytes (data type `type`, Source = the sender's
  // IPv4 socket address, a sockaddr_in valid during the call) until
  // `quietTime` passes without one. The message is
  // consumed. False when it is longer than 1400 bytes or a socket step fails.
  static bool ProcessBroadcastMessage(unsigned short port, KELLoopOutMessage* out,
                                      uint32_t replyLength, KEL_DataTypes type,
                                      void (*callback)(KEL_Return),
                                      const ACE_Time_Value& quietTime);

 protected:
  // A type-1 message the controller answers itself; the base answers none.
  virtual bool ProcessLoopControllerGeneralOutMessages(KELLoopOutMessage*) { return false; }

  // One step of the messaging thread, with the pass lock held: exchanges at
  // most one queued message (a message for a busy destination goes back to
  // its queue, re-tagged).
  void ProcessQueuedMessages();
  // DoProcessOutMessage for a caller that already holds the pass lock.
  bool DoProcessOutMessageLocked(KELLoopOutMessage* message);
  // Answers the first queued message with a time-out.
  void CancelFirstQueuedMessage();
  // Body of the in-message thread.
  void InMessageLoop();
  // The messaging thread's sleep while it has nothing to do: returns once a
  // command is queued, the node stops or `wake` holds. Whoever makes `wake`
  // hold calls WakeMessagingThread after the change.
  void WaitForWork(const std::function<bool()>& wake);
  void WakeMessagingThread();
  // The numbered loop in slot n - 1, when that slot holds one.
  KELLoop9Bit* GetLoop9Bit(unsigned char n) const;
  // The started mark: set by the model's StartUp, cleared by Shutdown.
  bool isStarted() const { return m_started.load(); }
  void setStarted(bool started) { m_started.store(started); }

  // Held by the messaging thread for each pass, and around every exchange
  // made outside it, so that one exchange uses the socket at a time and the
  // loops and boards a pass touches stay in place. Discover takes it (and
  // m_inPassMutex, in that order) while it removes loops and boards. Not
  // recursive: code that runs inside a pass calls the "Locked" variants.
  std::mutex m_passMutex;
  // Held by the in-message thread while it handles one in-message.
  std::mutex m_inPassMutex;

 private:
  void ProcessConnectMessage(KELLoopInMessage* message);
  void ProcessConfigurationMessage(KELLoopInMessage* message);
  void ProcessBoardIdentities(KELLoopInMessage* message);
  // The destination of a board system or loop command; null when none
  // (the requester was answered with 7).
  KELHardware* RouteBoardSystemMessage(KELLoopOutMessage* message);
  KELLoopOutMessage* ControllerCommand(unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority);

  uint32_t m_address = 0;  // network byte order
  uint16_t m_port = 0;
  mutable std::mutex m_connectMutex;
  unsigned char m_connectRecord[kConnectRecordSize] = {};
  std::atomic<bool> m_versionKnown{false};
  // What the messaging thread sleeps on in WaitForWork; the queues have
  // their own lock, so every path that queues a command wakes it here.
  std::mutex m_workMutex;
  std::condition_variable m_workCond;
  std::atomic<bool> m_started{false};
  // Identified boards no model serves, already reported: each is said once,
  // however often identify finds it again.
  std::mutex m_unservedMutex;
  std::set<uint32_t> m_unservedReported;
};

// One line in a model's source file makes a type text creatable:
//   KEL_REGISTER_LOOP_CONTROLLER(K22, "K22_N7", KEL_K22_N7, nullptr)
// The class must have a constructor (const char*, KELDeviceTypes, KELDataStream*).
#define KEL_REGISTER_LOOP_CONTROLLER(Class, Name, Type, AlsoContaining)                            \
  namespace {                                                                                      \
  KELLoopController* CreateLoopController_##Class##_##Type(const char* name, KELDeviceTypes type,  \
                                                           KELDataStream* stream) {                \
    return new Class(name, type, stream);                                                          \
  }                                                                                                \
  const bool registeredLoopController_##Class##_##Type = KELLoopController::RegisterModel(         \
      KELLoopControllerModel{Name, Type, &CreateLoopController_##Class##_##Type, AlsoContaining}); \
  }

#endif
