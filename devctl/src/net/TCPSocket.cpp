/*
 * Serves as a TCP client or a one-connection server, with m_stream carrying the data in both
 * roles. A client fills m_stream with Open; a server calls ServerOpen to listen on m_acceptor and
 * then Accept, which puts the new connection in m_stream. That is why ServerSend and ServerReceive
 * can simply forward to Send and Receive.
 */
#include "KELSocket.h"

#include "osi/osiSocket.h"

namespace osi = devctl::osi;

TCPSocket::TCPSocket(unsigned short port) : KELSocket("", port) {
  m_address = osi::anyAddress();
  m_addressValid = true;
}

TCPSocket::TCPSocket(const char* host, unsigned short port) : KELSocket(host, port) {
  m_addressValid = osi::resolveIPv4(m_host, &m_address);
}

TCPSocket::TCPSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs)
    : KELSocket(host, port, bufferSize, timeoutMs) {
  m_addressValid = osi::resolveIPv4(m_host, &m_address);
  // Turns port 0 into a random one; the constructor without buffer size and time-out keeps 0 as
  // given.
  SetPort(port);
}

TCPSocket::~TCPSocket() {
  osi::closeSocket(m_stream);
  osi::closeSocket(m_acceptor);
}

// Drops the previous connection first, so it can be called again. The host was resolved in the
// constructor and is not looked up anew here.
bool TCPSocket::Open() {
  osi::closeSocket(m_stream);
  if (!m_addressValid) return false;
  m_stream = osi::openTcp();
  if (m_stream == osi::kInvalidSocket) {
    NoteError();
    return false;
  }
  if (!osi::setBufferSizes(m_stream, m_bufferSize) ||
      !osi::connectTo(m_stream, osi::Endpoint{m_address, m_port}, m_timeout)) {
    NoteError();
    osi::closeSocket(m_stream);
    return false;
  }
  return true;
}

bool TCPSocket::Close() {
  // Wake a thread blocked in Accept before the handle goes away.
  osi::shutdownSocket(m_acceptor);
  bool a = osi::closeSocket(m_acceptor);
  // Both closes run before the results are combined, so a failure of the first does not skip the
  // second.
  bool s = osi::closeSocket(m_stream);
  if (!a || !s) NoteError();
  return a && s;
}

// Close also ends listening, and Open restores only the client connection.
bool TCPSocket::Reset() {
  Close();
  return Open();
}

int TCPSocket::Send(const unsigned char* data, unsigned int length) {
  int n = osi::sendAll(m_stream, data, length, m_timeout);
  if (n < 0) NoteError();
  return n;
}

int TCPSocket::Receive(unsigned char* buffer, unsigned int length) {
  int n = ReceiveWithinTimeout(m_stream, buffer, length);
  if (n < 0) NoteError();
  return n;
}

void TCPSocket::FlushInputBuffer() {
  unsigned char scratch[1500];
  // m_timeout is in milliseconds and receive takes microseconds, so 500 becomes 500000. The loop
  // ends at the first silence, error or close by the peer.
  while (osi::receive(m_stream, scratch, sizeof scratch, m_timeout * 1000L) > 0) {
  }
}

void TCPSocket::SetIP(const char*) {}

void TCPSocket::SetPort(unsigned short port) { m_port = port != 0 ? port : RandomPort(); }

bool TCPSocket::ServerOpen() {
  osi::closeSocket(m_acceptor);
  if (!m_addressValid) return false;
  m_acceptor = osi::openTcp();
  if (m_acceptor == osi::kInvalidSocket) {
    NoteError();
    return false;
  }
  // Address reuse must be set before the bind to have effect; it lets a restarted server bind
  // while old connections linger in TIME_WAIT.
  if (!osi::setReuseAddress(m_acceptor) ||
      !osi::bindTo(m_acceptor, osi::Endpoint{m_address, m_port}) || !osi::listenOn(m_acceptor)) {
    NoteError();
    osi::closeSocket(m_acceptor);
    return false;
  }
  return true;
}

bool TCPSocket::Accept() {
  int c = osi::acceptOn(m_acceptor, -1);
  if (c == osi::kInvalidSocket) {
    NoteError();
    return false;
  }
  // The old connection is closed only once a new one exists, so a failed accept leaves it in use.
  osi::closeSocket(m_stream);
  m_stream = c;
  if (!osi::setBufferSizes(m_stream, m_bufferSize)) NoteError();
  return true;
}

bool TCPSocket::ServerReset() { return false; }

int TCPSocket::ServerSend(const unsigned char* data, unsigned int length) {
  return Send(data, length);
}

int TCPSocket::ServerReceive(unsigned char* buffer, unsigned int length) {
  return Receive(buffer, length);
}

bool TCPSocket::ServerDataAvailable() {
  unsigned char scratch[1500];
  // On TCP a result of 0 means the peer has closed, so it does not count as data. The wait is 250
  // microseconds.
  return osi::receive(m_stream, scratch, sizeof scratch, 250, nullptr, true) > 0;
}
