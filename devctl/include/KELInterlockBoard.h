#ifndef DEVCTL_KELINTERLOCKBOARD_H
#define DEVCTL_KELINTERLOCKBOARD_H

// Client of the interlock relay board inside a networked device. Every
// operation is one interlock command queued on the owning device as its
// command 10 ("SendInterlockCommand") with the payload {u32 board index,
// u32 command code}, little-endian; the device executes it and completes the
// requester. The owner is any hardware node that builds and queues its own
// out-messages (the networked device models); it is not owned here.

#include <cstdint>

#include "KEL_Return.h"
#include "KELLoopMessage.h"

class KELHardware;

class KELInterlockBoard {
 public:
  enum InterlockCommand : uint32_t {
    DisableBoard = 32,
    EnableBoard = 33,
    ModeNonZero = 53,
    ModeZero = 55,
    InterlockClear = 80,
    InterlockSet = 81,
    RelayTestA = 114,
    RelayTestB = 115,
    InitializeFlagFalse = 130,
    InitializeFlagTrue = 146,
    AuxRelayOff = 224,
    AuxRelayOn = 225,
  };
  using Mode = uint32_t;

  // The device command that carries an interlock command, shared with the
  // device models that execute it.
  static constexpr unsigned char kDeviceCommand = 10;
  static const char* const kDeviceCommandName;  // "SendInterlockCommand"
  static constexpr unsigned kPayloadSize = 8;

  KELInterlockBoard(unsigned index, KELHardware* device);

  unsigned index() const { return m_index; }
  KELHardware* device() const { return m_device; }

  // Asynchronous: true once queued (the callback then gets the result);
  // false when the device refused it. Synchronous (priority 0): true when the
  // result arrived in *result, whatever its Status.
  bool SendCommand(InterlockCommand command, KELMessagePriority priority,
                   KELCompletionCallback callback);
  bool SendCommand(InterlockCommand command, KEL_Return* result);

  bool Initialize(bool flag, KELMessagePriority priority, KELCompletionCallback callback);
  bool Initialize(bool flag, KEL_Return* result);
  bool SetEnabled(bool enabled, KELMessagePriority priority, KELCompletionCallback callback);
  bool SetEnabled(bool enabled, KEL_Return* result);
  bool SetMode(Mode mode, KELMessagePriority priority, KELCompletionCallback callback);
  bool SetMode(Mode mode, KEL_Return* result);
  bool SetInterlock(bool set, KELMessagePriority priority, KELCompletionCallback callback);
  bool SetInterlock(bool set, KEL_Return* result);
  bool SetAuxRelay(bool on, KELMessagePriority priority, KELCompletionCallback callback);
  bool SetAuxRelay(bool on, KEL_Return* result);
  bool TestA(KELMessagePriority priority, KELCompletionCallback callback);
  bool TestA(KEL_Return* result);
  bool TestB(KELMessagePriority priority, KELCompletionCallback callback);
  bool TestB(KEL_Return* result);

  // Clears the interlock, then relay tests A and B, synchronously; stops at
  // the first command refused or answered with a non-zero Status. *result
  // holds the outcome of the last command sent.
  bool RunTestSequence(KEL_Return* result);

  // The command payload, and its reading on the device side (false unless
  // exactly kPayloadSize bytes).
  static void EncodePayload(uint32_t board, uint32_t command, unsigned char* payload);
  static bool DecodePayload(const unsigned char* payload, unsigned length, uint32_t* board,
                            uint32_t* command);

 private:
  KELLoopOutMessage* NewMessage(InterlockCommand command, KELMessagePriority priority) const;

  uint32_t m_index;
  KELHardware* m_device;
};

#endif
