/*
 * Turns interlock operations into device commands that carry a board index and a command code as
 * two 32-bit words. Each operation picks one of two codes, or a fixed test code, and hands it to
 * SendCommand. The form with a callback queues the message and returns, while the form with a
 * result pointer goes through the device's synchronous send. In both, a true return says that the
 * command was handed over, and the outcome itself arrives in the callback or the result.
 */
#include "KELInterlockBoard.h"

#include <cassert>

#include "KELByteOrder.h"
#include "KELHardware.h"

const char* const KELInterlockBoard::kDeviceCommandName = "SendInterlockCommand";

KELInterlockBoard::KELInterlockBoard(unsigned index, KELHardware* device)
    : m_index(index), m_device(device) {}

// Writes 8 bytes, low byte first: board 2 with command 5 becomes 02 00 00 00 05 00 00 00. The
// caller supplies the room.
void KELInterlockBoard::EncodePayload(uint32_t board, uint32_t command, unsigned char* payload) {
  kelbytes::PutLE32(payload, board);
  kelbytes::PutLE32(payload + 4, command);
}

// The length must match exactly, and on failure neither output is written.
bool KELInterlockBoard::DecodePayload(const unsigned char* payload, unsigned length,
                                      uint32_t* board, uint32_t* command) {
  if (!payload || length != kPayloadSize || !board || !command) return false;
  *board = kelbytes::GetLE32(payload);
  *command = kelbytes::GetLE32(payload + 4);
  return true;
}

// The board index travels in the payload, so the message address stays 0. The payload is a local
// array, so the message has to take its own copy, as the KELLoopOutMessage9Bit constructor does.
KELLoopOutMessage* KELInterlockBoard::NewMessage(InterlockCommand command,
                                                 KELMessagePriority priority) const {
  unsigned char payload[kPayloadSize];
  EncodePayload(m_index, command, payload);
  return m_device->GetLoopOutMessage(m_device, 0, kDeviceCommand, kDeviceCommandName, payload,
                                     kPayloadSize, KEL_MessageControllerDevice, priority);
}

bool KELInterlockBoard::SendCommand(InterlockCommand command, KELMessagePriority priority,
                                    KELCompletionCallback callback) {
  assert(m_device);
  // The assert vanishes in builds with NDEBUG, so the test is repeated to return false there.
  if (!m_device) return false;
  KELLoopOutMessage* message = NewMessage(command, priority);
  if (!message) return false;
  // The callback must be in place before the message is handed over, because another thread may
  // answer it at once.
  message->SetCallback(callback);
  // Acceptance passes ownership to the device, so the message must not be touched after a true
  // return.
  if (m_device->ProcessOutMessage(message)) return true;
  delete message;  // refused: never queued, still ours
  return false;
}

// There is no priority to choose here: a caller who waits for the result gets high priority.
bool KELInterlockBoard::SendCommand(InterlockCommand command, KEL_Return* result) {
  assert(m_device && result);
  if (!m_device || !result) return false;
  KELLoopOutMessage* message = NewMessage(command, KEL_PriorityHigh);
  if (!message) return false;
  return m_device->SendSynchronous(message, result, 0);
}

bool KELInterlockBoard::Initialize(bool flag, KELMessagePriority priority,
                                   KELCompletionCallback callback) {
  return SendCommand(flag ? InitializeFlagTrue : InitializeFlagFalse, priority, callback);
}
bool KELInterlockBoard::Initialize(bool flag, KEL_Return* result) {
  return SendCommand(flag ? InitializeFlagTrue : InitializeFlagFalse, result);
}

bool KELInterlockBoard::SetEnabled(bool enabled, KELMessagePriority priority,
                                   KELCompletionCallback callback) {
  return SendCommand(enabled ? EnableBoard : DisableBoard, priority, callback);
}
bool KELInterlockBoard::SetEnabled(bool enabled, KEL_Return* result) {
  return SendCommand(enabled ? EnableBoard : DisableBoard, result);
}

// Modes other than zero all collapse into the same command, so the board is told only zero or
// non-zero.
bool KELInterlockBoard::SetMode(Mode mode, KELMessagePriority priority,
                                KELCompletionCallback callback) {
  return SendCommand(mode != 0 ? ModeNonZero : ModeZero, priority, callback);
}
bool KELInterlockBoard::SetMode(Mode mode, KEL_Return* result) {
  return SendCommand(mode != 0 ? ModeNonZero : ModeZero, result);
}

bool KELInterlockBoard::SetInterlock(bool set, KELMessagePriority priority,
                                     KELCompletionCallback callback) {
  return SendCommand(set ? InterlockSet : InterlockClear, priority, callback);
}
bool KELInterlockBoard::SetInterlock(bool set, KEL_Return* result) {
  return SendCommand(set ? InterlockSet : InterlockClear, result);
}

bool KELInterlockBoard::SetAuxRelay(bool on, KELMessagePriority priority,
                                    KELCompletionCallback callback) {
  return SendCommand(on ? AuxRelayOn : AuxRelayOff, priority, callback);
}
bool KELInterlockBoard::SetAuxRelay(bool on, KEL_Return* result) {
  return SendCommand(on ? AuxRelayOn : AuxRelayOff, result);
}

bool KELInterlockBoard::TestA(KELMessagePriority priority, KELCompletionCallback callback) {
  return SendCommand(RelayTestA, priority, callback);
}
bool KELInterlockBoard::TestA(KEL_Return* result) { return SendCommand(RelayTestA, result); }

bool KELInterlockBoard::TestB(KELMessagePriority priority, KELCompletionCallback callback) {
  return SendCommand(RelayTestB, priority, callback);
}
bool KELInterlockBoard::TestB(KEL_Return* result) { return SendCommand(RelayTestB, result); }

// Clears the interlock before running the two relay tests, in that order. The first command that
// cannot be sent or reports an error ends the sequence, and the later ones are not sent. Result is
// overwritten by each command, so after a device error it describes the step that failed, and
// after success it describes the second test.
bool KELInterlockBoard::RunTestSequence(KEL_Return* result) {
  for (InterlockCommand command : {InterlockClear, RelayTestA, RelayTestB}) {
    if (!SendCommand(command, result) || result->Status != None) return false;
  }
  return true;
}
