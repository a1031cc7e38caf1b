/*
 * Serves clients over UDP with two threads: one receives datagrams, decodes each into a command
 * and offers it to the target node, the other sends the replies that ProcessInMessage has queued.
 * Both run while m_running is set, and Shutdown has to clear it before it wakes and joins them.
 * KELHostLoop makes several such hosts look like one node: a command goes to the first host that
 * accepts it, a reply to each host as a copy.
 */
#include "KELLegacyHost.h"

#include <cstdio>
#include <thread>

#include "KELSocket.h"
#include "LogStamp.h"
#include "osi/osiSocket.h"

namespace {

const int kServerBufferSize = 10000;
const int kServerTimeoutMs = 5000;

}  // namespace

KELLegacyHost::KELLegacyHost(const char* name, KELDeviceTypes type)
    : KELHost(name, type, nullptr),
      m_socket(new UDPSocket("255.255.255.255", kServerPort, kServerBufferSize, kServerTimeoutMs)) {
}

// Both threads use the socket, so they must have ended before it is deleted. m_pending is a
// command that no target took and is still owned here.
KELLegacyHost::~KELLegacyHost() {
  Shutdown();
  delete m_socket;
  delete m_pending;
}

bool KELLegacyHost::StartUp() {
  if (m_running.load()) return true;
  // The flags go up before the threads start: a loop that found m_running clear would end at once,
  // and without messaging WaitAndDequeueInMessage would return null without waiting.
  m_running.store(true);
  setRunning(true);
  setMessaging(true);
  setConnected(false);
  SpawnMessagingThread();
  SpawnInMessageThread([this] { InMessageLoop(); });
  return true;
}

void KELLegacyHost::MessagingLoop() {
  setMessagingThreadActive(true);
  bool open = m_socket->ServerReset();
  std::this_thread::sleep_for(sleep100Millisecond);
  while (m_running.load()) {
    if (!open) {
      // Without the listening socket there is nothing to wait on: try again
      // after a pause instead of spinning.
      std::this_thread::sleep_for(sleep100Millisecond);
      // m_running is tested again after the pause, so that a stop during it does not open the
      // socket once more.
      open = m_running.load() && m_socket->ServerReset();
      continue;
    }
    ProcessHostInMessages();
    std::this_thread::yield();
  }
  setMessagingThreadActive(false);
}

KEL_Error KELLegacyHost::ProcessHostInMessages() {
  if (!m_pending) m_pending = new KELLoopOutMessage9Bit(this, kReceiveBufferSize);
  int n = m_socket->ServerReceive(m_receiveBuffer, sizeof m_receiveBuffer);
  if (n <= 0) {
    // A receive without data counts as a lost client: until the next datagram, DoProcessInMessage
    // drops replies instead of sending them.
    setConnected(false);
    return KEL_Timeout;
  }
  setConnected(true);
  // A datagram that is no whole command is dropped; the message is reused.
  KEL_Error decoded = m_pending->DecodeMessage(m_receiveBuffer, static_cast<unsigned>(n));
  if (decoded != None) return decoded;
  if (KELHardware* target = GetOutMessageTarget()) {
    // The target owns the command once it takes it.
    if (target->ProcessOutMessage(m_pending)) m_pending = nullptr;
  }
  return None;
}

bool KELLegacyHost::ProcessInMessage(KELLoopInMessage* message) {
  return EnqueueInMessage(message);
}

// Frees the reply whether or not it was sent.
void KELLegacyHost::DoProcessInMessage(KELLoopInMessage* message) {
  if (!message) return;
  if (isConnected()) {
    KELLoopMessage::Message raw = message->GetRawMessage();
    m_socket->ServerSend(raw.data, raw.length);
  } else {
    devctl::WriteStampedLine(stdout, "Not connected.");
  }
  delete message;
}

void KELLegacyHost::InMessageLoop() {
  setInMessageThreadActive(true);
  while (m_running.load()) {
    KELLoopInMessage* message = WaitAndDequeueInMessage();
    if (message) DoProcessInMessage(message);
  }
  setInMessageThreadActive(false);
}

// The server thread may be waiting in a receive of up to five seconds; one
// empty datagram to our own port on the loopback ends that wait at once.
void KELLegacyHost::WakeServerThread() {
  int s = devctl::osi::openUdp();
  if (s == devctl::osi::kInvalidSocket) return;
  devctl::osi::sendDatagramTo(s, "", 0,
                              devctl::osi::Endpoint{devctl::osi::loopbackAddress(), kServerPort});
  devctl::osi::closeSocket(s);
}

bool KELLegacyHost::Shutdown() {
  // The exchange lets a second call, such as the destructor's after an explicit stop, skip the log
  // line and the wake. The flag must be clear before the wake, or the server thread would go
  // straight into another receive.
  bool wasRunning = m_running.exchange(false);
  if (wasRunning) devctl::WriteStampedLine(stdout, "shutting down.");
  if (wasRunning) WakeServerThread();
  // Clears the messaging flag, wakes the in-queue and joins both threads.
  KELHardware::Shutdown();
  setConnected(false);
  // Closed only after the join, when neither thread uses the socket any longer.
  m_socket->Close();
  return true;
}

KEL_Error KELLegacyHost::ProcessAsynchronousMessage(unsigned char* data, unsigned length) {
  if (m_running.load() && m_socket->ServerSend(data, length, m_asyncPort.load()) > 0) return None;
  return KEL_CommunicationFailure;
}

KELHostLoop::KELHostLoop(const char* name, KELDeviceTypes type)
    : KELHardware(name, type, 0, nullptr, nullptr) {}

KELHostLoop::~KELHostLoop() = default;

// The list holds plain pointers and the destructor frees none of them, so the hosts must outlive
// the loop's use of them.
void KELHostLoop::addHost(KELLegacyHost* host) {
  if (host) m_hosts.push_back(host);
}

bool KELHostLoop::StartUp() {
  for (KELLegacyHost* host : m_hosts) host->StartUp();
  return true;
}

bool KELHostLoop::Shutdown() {
  for (KELLegacyHost* host : m_hosts) host->Shutdown();
  return true;
}

// The first host to accept takes the command and the rest are not asked; on false it still belongs
// to the caller.
bool KELHostLoop::ProcessOutMessage(KELLoopOutMessage* message) {
  for (KELLegacyHost* host : m_hosts)
    if (host->ProcessOutMessage(message)) return true;
  return false;
}

bool KELHostLoop::ProcessInMessage(KELLoopInMessage* message) {
  if (!message) return false;
  KELLoopMessage::Message raw = message->GetRawMessage();
  // Each host deletes the reply once it is dealt with, so each needs a copy. A copy has room for
  // maxSizeEthernetMessage, or for the raw length if that is greater.
  for (KELLegacyHost* host : m_hosts) {
    auto* copy = new KELLoopInMessage9Bit(raw.length > KELLoopMessage::maxSizeEthernetMessage
                                              ? raw.length
                                              : KELLoopMessage::maxSizeEthernetMessage);
    copy->DecodeMessage(raw.data, raw.length);
    if (!host->ProcessInMessage(copy)) delete copy;
  }
  delete message;
  return true;
}

DeviceID KELHostLoop::deviceID() {
  DeviceID id;
  id.type = deviceType();
  return id;
}

// Reaches the hosts already in the list, so add them before setting the port; the same goes for
// the update rate.
void KELHostLoop::SetAsynchronousPort(unsigned short port) {
  m_asyncPort = port;
  for (KELLegacyHost* host : m_hosts) host->SetAsynchronousPort(port);
}

void KELHostLoop::SetAsynchronousUpdateRate(unsigned rate) {
  m_asyncRate = rate;
  for (KELLegacyHost* host : m_hosts) host->SetAsynchronousUpdateRate(rate);
}

KEL_Error KELHostLoop::ProcessAsynchronousMessage(unsigned char* data, unsigned length) {
  for (KELLegacyHost* host : m_hosts) host->ProcessAsynchronousMessage(data, length);
  return None;
}
