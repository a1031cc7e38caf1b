#include "KELEndpointForward.h"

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
  if (m_lastCommand.load() == command) m_device->setBusy(false);
}
