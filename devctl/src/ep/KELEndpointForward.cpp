/*
 * Turns an endpoint command into a 9-bit loop message, sends it synchronously through the device
 * and decodes what comes back. Forward builds the message with CreateMessage and gives it to Send,
 * which holds the device's busy mark for the length of the send. The mark and m_lastCommand are
 * shared with the reply side: ReplyArrived compares a reply's command with the remembered one
 * before it clears the mark. ReplyWord, RealTimeMessage and DecodeDiagnostics are static and read
 * incoming messages without touching that state.
 */
#include "KELEndpointForward.h"

#include "KELByteOrder.h"
#include "KELDeviceX5.h"
#include "KELLoopMessage.h"

KELLoopOutMessage* KELEndpointForward::CreateMessage(KELHardware* node, unsigned char loop,
                                                     unsigned char address, unsigned char command,
                                                     const char* name, const void* data,
                                                     unsigned length, KEL_Return* result) {
  auto* message = new KELLoopOutMessage9Bit(node, loop, address, command, name,
                                            static_cast<const unsigned char*>(data), length,
                                            KEL_MessageControllerDevice, KEL_PriorityNormal);
  message->SetUserReturn(result);
  return message;
}

bool KELEndpointForward::Send(KELLoopOutMessage* message) {
  KEL_Return local;
  KEL_Return* result = message->GetUserReturn();
  if (!result) {
    // The synchronous send needs a record to complete.
    result = &local;
    message->SetUserReturn(result);
  }
  m_device->setBusy(true);
  // Stored before the send, because ReplyArrived can run on the messaging thread while this call
  // is still waiting and compares its command with this value.
  m_lastCommand.store(message->GetCommand());
  const bool sent = m_device->ProcessSynchronousMessage(message);
  // A message the device refused (messaging disabled) was completed with its
  // reason and stays the sender's; one still queued when the device stopped
  // (4) belongs to the queue.
  if (!sent && result->Status != KEL_Timeout) delete message;
  m_device->setBusy(false);
  return sent;
}

bool KELEndpointForward::Forward(unsigned char loop, unsigned char address, unsigned char command,
                                 const char* name, const void* data, unsigned length,
                                 KEL_Return* result) {
  return Send(CreateMessage(m_device, loop, address, command, name, data, length, result));
}

void KELEndpointForward::ReplyArrived(unsigned command) {
  // A reply to a different command leaves the mark set, so a late answer cannot release the device
  // while a newer command is in progress.
  if (m_lastCommand.load() == command) m_device->setBusy(false);
}

bool KELEndpointForward::ReplyWord(KELLoopInMessage* message, uint32_t* word) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine || nine->GetError()) return false;
  const KELLoopMessage::Message data = nine->GetData();
  if (data.length < 4 || !data.data) return false;
  *word = kelbytes::GetLE32(data.data);
  return true;
}

// `at` must have 32 readable bytes, since there is no length check here; RealTimeMessage makes
// sure of them first.
KEL_DeviceDiagnostics KELEndpointForward::DecodeDiagnostics(const unsigned char* at) {
  KEL_DeviceDiagnostics diagnostics;
  // Goes through int32_t so the sign survives where tv_sec is wider than 32 bits: bytes FF FF FF
  // FF give -1, not 4294967295.
  diagnostics.time1.tv_sec = static_cast<int32_t>(kelbytes::GetLE32(at));
  diagnostics.time1.tv_nsec = static_cast<int32_t>(kelbytes::GetLE32(at + 4));
  diagnostics.time2.tv_sec = static_cast<int32_t>(kelbytes::GetLE32(at + 8));
  diagnostics.time2.tv_nsec = static_cast<int32_t>(kelbytes::GetLE32(at + 12));
  diagnostics.value1 = static_cast<int32_t>(kelbytes::GetLE32(at + 16));
  diagnostics.value2 = static_cast<int32_t>(kelbytes::GetLE32(at + 20));
  diagnostics.word1 = kelbytes::GetLE32(at + 24);
  diagnostics.word2 = kelbytes::GetLE32(at + 28);
  return diagnostics;
}

bool KELEndpointForward::RealTimeMessage(KELDeviceX5* device, KELLoopInMessage* message,
                                         uint32_t* firstWord) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine) return false;
  if (!nine->IsPersistentMessage()) {
    switch (static_cast<uint32_t>(nine->GetDataType())) {
      case KEL_DataRTDatabase:
        device->ProcessRTDatabase(message);
        break;
      case KEL_DataTimesliceRTDatabase:
        device->ProcessRTTimesliceDatabase(message);
        break;
      default:
        break;
    }
    // Database messages carry no status word for the caller, so *firstWord stays unset and the
    // result is false even when the device processed one.
    return false;
  }
  const KELLoopMessage::Message data = nine->GetData();
  // A message of 4 to 35 bytes still yields its first word and true; the diagnostics step needs
  // 36, the word plus 32 bytes.
  if (data.length < 4 || !data.data) return false;
  *firstWord = kelbytes::GetLE32(data.data);
  // {first word; time1; time2; value1; value2; word1; word2}, 32-bit words.
  if (data.length >= 4 + 8 * 4) {
    const unsigned char* at = data.data + 4;
    const KEL_DeviceDiagnostics diagnostics = KELEndpointForward::DecodeDiagnostics(at);
    device->ProcessDeviceDiagnostics(diagnostics);
  }
  return true;
}
