/*
 * Gives callers one client over either a TCP or a UDP socket. The constructor picks the stream by
 * protocol and opens it, and the calls then go to that stream under m_ioLock. Because SendReceive
 * holds the lock for its whole exchange, another thread cannot slip a Send or Receive between a
 * request and its reply.
 */
#include "KELEthernetClient.h"

#include <mutex>

#include "KELSocket.h"

KELEthernetClient::KELEthernetClient(const char*, const char* host, uint16_t port,
                                     Protocol protocol)
    : m_protocol(protocol) {
  if (protocol == TCP)
    m_stream = std::make_unique<TCPSocket>(host, port);
  else if (protocol == UDP)
    m_stream = std::make_unique<UDPSocket>(host, port);
  if (m_stream) m_stream->Open();
}

KELEthernetClient::~KELEthernetClient() = default;

int KELEthernetClient::Send(const char* data, uint32_t length) {
  std::lock_guard<SynchronizationLock> guard(m_ioLock);
  if (!m_stream) return -1;
  return m_stream->Send(reinterpret_cast<const unsigned char*>(data), length);
}

int KELEthernetClient::Receive(char* buffer, uint32_t length) {
  std::lock_guard<SynchronizationLock> guard(m_ioLock);
  if (!m_stream) return -1;
  return m_stream->Receive(reinterpret_cast<unsigned char*>(buffer), length);
}

// Returns the last Receive result, or 0 when m_retries is 0 or less. After a fruitless attempt the
// stream is reset, also after the last one.
int KELEthernetClient::SendReceive(const char* data, uint32_t length, char* reply,
                                   uint32_t replyLength) {
  std::lock_guard<SynchronizationLock> guard(m_ioLock);
  if (!m_stream) return -1;
  int received = 0;
  for (int attempt = 0; attempt < m_retries; ++attempt) {
    m_stream->Send(reinterpret_cast<const unsigned char*>(data), length);
    received = m_stream->Receive(reinterpret_cast<unsigned char*>(reply), replyLength);
    if (received > 0) break;
    m_stream->Reset();
  }
  return received;
}

bool KELEthernetClient::Flush() {
  std::lock_guard<SynchronizationLock> guard(m_ioLock);
  if (!m_stream) return true;
  unsigned char scratch[kFlushBlockSize];
  // Drains at most kFlushReceives blocks, so a peer that keeps sending cannot hold the lock here
  // forever.
  for (int i = 0; i < kFlushReceives; ++i)
    if (m_stream->Receive(scratch, sizeof scratch) <= 0) break;
  return true;
}

bool KELEthernetClient::Reset() {
  std::lock_guard<SynchronizationLock> guard(m_ioLock);
  return m_stream && m_stream->Reset();
}
