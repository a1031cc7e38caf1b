#ifndef DEVCTL_EP_KELENDPOINTFORWARD_H
#define DEVCTL_EP_KELENDPOINTFORWARD_H

// The road of a device-resident endpoint's command to the device's hardware
// side: a loop out-message of message type 2 from the device to itself, sent
// synchronously through the device's own messaging while the device is
// marked busy (its messaging thread holds further messages back). On a host
// the device-resident server hands the message to the device's simulator,
// whose reply reaches the endpoint's reply handler.
//
// The busy mark is cleared when the synchronous send returns, whatever the
// outcome: an error reply never reaches the reply handler, and a mark left
// set would hold the device's queued commands back for good. The reply
// handler releases it too (ReplyArrived), as the real-time process answers
// the last command.
//
// Send blocks its caller until the reply has been handled on the device's
// messaging thread: never call it from that thread.

#include <atomic>
#include <cstdint>

#include "KELDeviceRecords.h"
#include "KEL_Return.h"
#include "KELTypes.h"

class KELDeviceX5;
class KELHardware;
class KELLoopInMessage;
class KELLoopOutMessage;

class KELEndpointForward {
 public:
  explicit KELEndpointForward(KELDeviceX5* device) : m_device(device) {}

  // A 9-bit loop out-message for `node`: the loop, address, command and
  // name (kept by the message: a literal), a copy of the data, message type
  // 2, priority 1, carrying `result` as its user result.
  static KELLoopOutMessage* CreateMessage(KELHardware* node, unsigned char loop,
                                          unsigned char address, unsigned char command,
                                          const char* name, const void* data, unsigned length,
                                          KEL_Return* result);

  // Marks the device busy, remembers the command, sends the message and
  // waits; the result of the synchronous send (true when the reply completed
  // it, its verdict in the user result). Takes the message over.
  bool Send(KELLoopOutMessage* message);
  // CreateMessage for the device itself, then Send.
  bool Forward(unsigned char loop, unsigned char address, unsigned char command, const char* name,
               const void* data, unsigned length, KEL_Return* result);

  // A reply's first data word, when it carries no error bit and has one.
  static bool ReplyWord(KELLoopInMessage* message, uint32_t* word);
  // An unsolicited message of the real-time process: the persistent status
  // message hands the words after its first to the device's diagnostics
  // (when they are all there) and returns true with the first word; a
  // real-time database (125) or time slice (126) goes to the device; others
  // are ignored.
  static bool RealTimeMessage(KELDeviceX5* device, KELLoopInMessage* message, uint32_t* firstWord);

  // The 32-byte diagnostics record of a status message: {time1; time2;
  // value1; value2; word1; word2}, 32-bit little-endian words.
  static KEL_DeviceDiagnostics DecodeDiagnostics(const unsigned char* at);

  // The reply handler's rule: the mark goes once the reply to the last
  // command arrived.
  void ReplyArrived(unsigned command);
  unsigned lastCommand() const { return m_lastCommand.load(); }
  // An endpoint's own work that holds the busy mark (a save, an upload)
  // stands as the last command.
  void setLastCommand(unsigned command) { m_lastCommand.store(command); }

 private:
  KELDeviceX5* m_device;
  std::atomic<unsigned> m_lastCommand{0};
};

#endif
