/*
 * Carries messages over a byte stream that the loop owns, and adds the retry logic for one command
 * and its reply. Outgoing and incoming messages are queued through the hardware base class.
 * SendReceiveProcess performs a complete exchange: it sends, listens, decodes and uses the tag to
 * tell the wanted answer from a late one. The stream may be null; sending and receiving then
 * report -1, which the exchange treats like any other failed attempt.
 */
#include "KELLegacyLoop.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "KELSocket.h"
#include "LogStamp.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"

// The loop takes ownership of the stream and deletes it in the destructor or when SetStream
// replaces it.
KELLegacyLoop::KELLegacyLoop(const char* name, KELDeviceTypes type, KELDataStream* stream,
                             unsigned slots, KELHardware* parent)
    : KELHardware(name, type, slots, parent, nullptr), m_stream(stream) {
  std::memset(m_receiveBuffer, 0, sizeof m_receiveBuffer);
}

KELLegacyLoop::~KELLegacyLoop() {
  // Threads that use the stream must be gone before it is.
  if (isRunning() || messagingThreadActive() || inMessageThreadActive()) KELHardware::Shutdown();
  delete m_stream;
}

// Yields address and port of a socket stream, and zeros for a null stream or another kind. If the
// name does not resolve, the address is 0 but the port is still filled in.
void KELLegacyLoop::StreamPeer(KELDataStream* stream, const char* prefix, uint32_t* address,
                               uint16_t* port) {
  *address = 0;
  *port = 0;
  auto* socket = dynamic_cast<KELSocket*>(stream);
  if (!socket) return;
  // A host name is resolved here once, as the socket resolved it for sending:
  // datagrams are later told apart by this address.
  if (!devctl::osi::resolveIPv4(socket->GetIPAddress(), address)) {
    *address = 0;
    devctl::WriteStampedFormat(stderr, "%s: %s does not resolve to an IPv4 address", prefix,
                               socket->GetIPAddress() ? socket->GetIPAddress() : "");
  }
  *port = socket->GetPort();
}

bool KELLegacyLoop::StartUp() { return m_stream ? m_stream->Reset() : false; }

void KELLegacyLoop::ResetComms() {
  if (m_stream) m_stream->Reset();
}

// The hardware shuts down first and the stream closes afterwards, so that threads still using it
// do not have it closed under them. The stream object survives, and StartUp can reset it.
bool KELLegacyLoop::Shutdown() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  KELHardware::Shutdown();
  if (m_stream) m_stream->Close();
  return true;
}

// While outside messaging is blocked the message is refused with false and stays with the caller.
bool KELLegacyLoop::ProcessOutMessage(KELLoopOutMessage* message) {
  if (isOutsideMessagingBlocked()) return false;
  return EnqueueOutMessage(message);
}

bool KELLegacyLoop::ProcessInMessage(KELLoopInMessage* message) {
  return EnqueueInMessage(message);
}

KEL_Error KELLegacyLoop::dataByType(DeviceData*, unsigned*) { return KEL_NotSupported; }
KEL_Error KELLegacyLoop::returnDataByType(DeviceData*) { return KEL_NotSupported; }
bool KELLegacyLoop::dataTypeChanged(KEL_DataTypes) { return false; }

// Only board system command 193 goes unanswered. A null message counts as expecting a reply, so
// the exchange would retry.
bool KELLegacyLoop::ResponseExpected(KELLoopOutMessage* message) {
  return !(message && message->GetMessageType() == KEL_MessageBoardSystem &&
           message->GetCommand() == 193);
}

// This class has no message format of its own. A derived loop supplies one, and callers have to
// expect null.
KELLoopOutMessage* KELLegacyLoop::GetLoopOutMessage(KELHardware*, unsigned char, unsigned char,
                                                    const char*, const unsigned char*, unsigned,
                                                    KELMessageType, KELMessagePriority) {
  return nullptr;
}

int KELLegacyLoop::Send(const unsigned char* data, unsigned length) {
  return m_stream ? m_stream->Send(data, length) : -1;
}

int KELLegacyLoop::Receive(unsigned char* buffer, unsigned length) {
  return m_stream ? m_stream->Receive(buffer, length) : -1;
}

void KELLegacyLoop::FlushInputBuffer() {
  if (m_stream) m_stream->FlushInputBuffer();
}

// Passing the current stream again must do nothing, since deleting it would leave the loop with a
// dangling pointer. The old stream is deleted here, so no thread may be using it during the call.
void KELLegacyLoop::SetStream(KELDataStream* stream) {
  if (stream == m_stream) return;
  delete m_stream;
  m_stream = stream;
}

void KELLegacyLoop::SetTimeout(int ms) {
  if (m_stream) m_stream->SetTimeout(ms);
}

// Counts the first try as well: 0 retries give 1 attempt. Widening before the addition lets 255
// become 256 instead of wrapping to 0.
void KELLegacyLoop::SetMaxTimeoutRetries(unsigned char retries) {
  m_attempts = static_cast<unsigned int>(retries) + 1;
}

// Returns a new reply for the caller to own, even on failure, with the error stored inside it. The
// reply also takes over the command and deletes it with itself.
KELLoopInMessage* KELLegacyLoop::SendReceiveProcess(KELLoopOutMessage* out) {
  auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(out);
  auto* reply = command ? new KELLoopInMessage9Bit(command, kReceiveBufferSize)
                        : new KELLoopInMessage9Bit(kReceiveBufferSize);
  if (!command) {
    // Only the 9-bit format travels on a loop.
    reply->SetError(KEL_CorruptMessage);
    return reply;
  }
  KELHardware* destination = out->GetDestination() ? out->GetDestination() : this;

  unsigned int attempt = 0;
  bool timedOut = false;
  bool send = true;
  // Every pass either sends and listens, or (after a reply to an earlier
  // command) listens once more; each silence and each stale reply uses up an
  // attempt, so the exchange ends after at most attempts + 1 listens.
  while (attempt < m_attempts || !send) {
    if (send) {
      KELLoopMessage::Message raw = out->GetRawMessage();
      if (Send(raw.data, raw.length) <= 0) {
        // A new tag also discards the sealed bytes, so the next pass sends a freshly built
        // message.
        out->ResetTag();
        ++attempt;
        timedOut = true;
        continue;
      }
    }
    send = true;
    int n = Receive(m_receiveBuffer, sizeof m_receiveBuffer);
    if (n > 0) {
      KEL_Error decoded = reply->DecodeMessage(m_receiveBuffer, static_cast<unsigned>(n));
      // Everything but a wrong tag ends the exchange, including a bad checksum or an error from
      // the device, which the caller then finds in the reply.
      if (decoded != KEL_BadTag) return reply;
      // A late answer to an earlier command: skip it and keep waiting for
      // ours, which still carries the tag it was sent with.
      ++attempt;
      // With one attempt, a stale reply raises the count to 1 and earns one more listen without
      // sending. A second stale reply raises it to 2, send stays true and the loop ends.
      if (attempt <= m_attempts) send = false;
      timedOut = true;
      continue;
    }
    if (destination->ResponseExpected(out)) {
      // The new tag makes an answer to the silent try recognisable as stale if it arrives during
      // the next one.
      out->ResetTag();
      ++attempt;
    } else {
      // Silence is normal for this command, so the attempts are used up at once rather than
      // sending it again. The reply is still marked as timed out below.
      attempt = m_attempts;
    }
    timedOut = true;
  }
  if (timedOut) reply->SetTimeoutError();
  return reply;
}

// Levels 0 to 2 write just the name, while negative levels and those from 3 up also write the
// boards. Board elements are matched by name and updated in place, so writing into the same node
// twice does not duplicate them.
void KELLegacyLoop::toXML(XMLNode* node, int level) const {
  if (!node) return;
  node->updateAttribute(deviceName(), "name");
  if (level >= 0 && level <= 2) return;
  XMLNode boards = node->getChildNode("boards");
  if (boards.isEmpty()) boards = node->addChild("boards");
  for (KELHardware* device : GetPresentSubDevices()) {
    XMLNode child;
    for (XMLNode candidate = boards.firstChild("board"); !candidate.isEmpty();
         candidate = candidate.nextSibling("board")) {
      const char* name = candidate.getAttribute("name");
      if (name && std::strcmp(name, device->deviceName()) == 0) {
        child = candidate;
        break;
      }
    }
    if (child.isEmpty()) child = boards.addChild("board");
    device->toXML(&child, level);
  }
}
