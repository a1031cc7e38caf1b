/*
 * Runs a UDP client socket and a UDP server socket side by side over one remembered peer. Open
 * connects the client to that peer; ServerOpen binds the server to m_localAddress and m_port. Each
 * datagram the server receives replaces the peer, so the ServerSend without a port answers the
 * last sender. If setting up a socket fails part-way, it is closed again.
 */
#include "KELSocket.h"

#include "osi/osiSocket.h"

namespace osi = devctl::osi;

UDPSocket::UDPSocket(const char* host, unsigned short port) : KELSocket(host, port) {
  m_peerValid = osi::resolveIPv4(m_host, &m_peerAddress);
  m_peerPort = port;
  // With this form ServerOpen binds to the loopback address; the longer constructor chooses any
  // address.
  m_localAddress = osi::loopbackAddress();
}

UDPSocket::UDPSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs)
    : KELSocket(host, port, bufferSize, timeoutMs) {
  m_peerValid = osi::resolveIPv4(m_host, &m_peerAddress);
  m_peerPort = port;
  m_localAddress = osi::anyAddress();
  SetPort(port);
}

UDPSocket::~UDPSocket() { Close(); }

bool UDPSocket::Open() {
  osi::closeSocket(m_client);
  // The old client socket is closed already, so an unresolved host leaves none open.
  if (!m_peerValid) return false;
  m_client = osi::openUdp();
  if (m_client == osi::kInvalidSocket) {
    NoteError();
    return false;
  }
  if (!osi::setBufferSizes(m_client, m_bufferSize) ||
      !osi::connectTo(m_client, osi::Endpoint{m_peerAddress, m_peerPort}, m_timeout)) {
    NoteError();
    osi::closeSocket(m_client);
    return false;
  }
  return true;
}

bool UDPSocket::ServerOpen() {
  osi::closeSocket(m_server);
  m_server = osi::openUdp();
  if (m_server == osi::kInvalidSocket) {
    NoteError();
    return false;
  }
  if (!osi::setBufferSizes(m_server, m_bufferSize) ||
      !osi::bindTo(m_server, osi::Endpoint{m_localAddress, m_port})) {
    NoteError();
    osi::closeSocket(m_server);
    return false;
  }
  return true;
}

bool UDPSocket::Close() {
  osi::closeSocket(m_client);
  osi::closeSocket(m_server);
  return true;
}

bool UDPSocket::Reset() {
  Close();
  return Open();
}

bool UDPSocket::ServerReset() {
  Close();
  return ServerOpen();
}

int UDPSocket::Send(const unsigned char* data, unsigned int length) {
  int n = osi::sendDatagram(m_client, data, length);
  if (n < 0) NoteError();
  return n;
}

int UDPSocket::Receive(unsigned char* buffer, unsigned int length) {
  // Milliseconds become microseconds: a timeout of 200 is passed as 200000.
  int n = osi::receive(m_client, buffer, length, m_timeout * 1000L);
  if (n < 0) NoteError();
  return n;
}

void UDPSocket::FlushInputBuffer() {
  unsigned char scratch[1500];
  // Reads until nothing arrives within the timeout, so even an empty socket costs one full wait.
  while (osi::receive(m_client, scratch, sizeof scratch, m_timeout * 1000L) > 0) {
  }
}

void UDPSocket::SetIP(const char* host) {
  uint32_t address = 0;
  m_peerValid = osi::resolveIPv4(host, &address);
  // An open client socket stays connected to the former peer until Open or Reset.
  m_peerAddress = address;
  m_peerPort = m_port;
}

void UDPSocket::SetPort(unsigned short port) { m_port = port != 0 ? port : RandomPort(); }

int UDPSocket::ServerSend(const unsigned char* data, unsigned int length) {
  return ServerSend(data, length, m_peerPort);
}

int UDPSocket::ServerSend(const unsigned char* data, unsigned int length, unsigned short port) {
  // Before a peer is known, by name or from a received datagram, there is nowhere to send.
  if (!m_peerValid) return -1;
  int n = osi::sendDatagramTo(m_server, data, length, osi::Endpoint{m_peerAddress, port});
  if (n < 0) NoteError();
  return n;
}

int UDPSocket::ServerReceive(unsigned char* buffer, unsigned int length) {
  osi::Endpoint from;
  int n = osi::receive(m_server, buffer, length, m_timeout * 1000L, &from);
  if (n < 0) {
    NoteError();
    return n;
  }
  m_peerAddress = from.address;
  m_peerPort = from.port;
  m_peerValid = true;
  return n;
}

bool UDPSocket::ServerDataAvailable() {
  unsigned char scratch[1500];
  osi::Endpoint from;
  // A result of 0 counts as data; only a negative one means none came.
  if (osi::receive(m_server, scratch, sizeof scratch, 250, &from, true) < 0) return false;
  m_peerAddress = from.address;
  m_peerPort = from.port;
  m_peerValid = true;
  return true;
}
