/*
 * Works as a UDP client through m_client and as a server through m_server, each with its own open
 * call. The two roles share a peer, which the constructors and SetIP set and which datagrams
 * arriving at the server replace. ServerSend therefore answers whoever was heard last, while the
 * client keeps the peer it was connected to until the next Open.
 */
#include "KELSocket.h"

#include "osi/osiSocket.h"

namespace osi = devctl::osi;

UDPSocket::UDPSocket(const char* host, unsigned short port) : KELSocket(host, port) {
  uint32_t address = 0;
  bool valid = osi::resolveIPv4(m_host, &address);
  SetPeer(valid, address, port);
  // With this constructor ServerOpen binds to loopback, so only this machine can reach it; the
  // longer constructor binds to any address.
  m_localAddress = osi::loopbackAddress();
}

UDPSocket::UDPSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs)
    : KELSocket(host, port, bufferSize, timeoutMs) {
  uint32_t address = 0;
  bool valid = osi::resolveIPv4(m_host, &address);
  SetPeer(valid, address, port);
  m_localAddress = osi::anyAddress();
  // Runs after SetPeer, so a port of 0 becomes random only in m_port, and the peer keeps the 0.
  SetPort(port);
}

UDPSocket::~UDPSocket() { Close(); }

// The three fields change under one lock, so GetPeer cannot pair one sender's address with
// another's port.
void UDPSocket::SetPeer(bool valid, unsigned int address, unsigned short port) {
  std::lock_guard<std::mutex> guard(m_peerLock);
  m_peerValid = valid;
  m_peerAddress = address;
  m_peerPort = port;
}

// Fills both outputs even when it returns false; they are meaningful only on true.
bool UDPSocket::GetPeer(unsigned int* address, unsigned short* port) const {
  std::lock_guard<std::mutex> guard(m_peerLock);
  *address = m_peerAddress;
  *port = m_peerPort;
  return m_peerValid;
}

bool UDPSocket::Open() {
  osi::closeSocket(m_client);
  unsigned int address;
  unsigned short port;
  if (!GetPeer(&address, &port)) return false;
  m_client = osi::openUdp();
  if (m_client == osi::kInvalidSocket) {
    NoteError();
    return false;
  }
  if (!osi::setBufferSizes(m_client, m_bufferSize) ||
      !osi::connectTo(m_client, osi::Endpoint{address, port}, m_timeout)) {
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

// Closes both sockets but reopens only the client one; ServerReset does the same for the server
// one.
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
  int n = ReceiveWithinTimeout(m_client, buffer, length);
  if (n < 0) NoteError();
  return n;
}

void UDPSocket::FlushInputBuffer() {
  unsigned char scratch[1500];
  while (osi::receive(m_client, scratch, sizeof scratch, m_timeout * 1000L) > 0) {
  }
}

// Takes effect for the client at the next Open. The peer's port becomes m_port, and a name that
// does not resolve marks the peer invalid, which makes Open and ServerSend fail.
void UDPSocket::SetIP(const char* host) {
  uint32_t address = 0;
  bool valid = osi::resolveIPv4(host, &address);
  SetPeer(valid, address, m_port);
}

void UDPSocket::SetPort(unsigned short port) { m_port = port != 0 ? port : RandomPort(); }

int UDPSocket::ServerSend(const unsigned char* data, unsigned int length) {
  unsigned int address;
  unsigned short port;
  if (!GetPeer(&address, &port)) return -1;
  return ServerSend(data, length, port);
}

// Sends to the peer's address but to the port given here, in place of the peer's own.
int UDPSocket::ServerSend(const unsigned char* data, unsigned int length, unsigned short port) {
  unsigned int address;
  unsigned short peerPort;
  if (!GetPeer(&address, &peerPort)) return -1;
  int n = osi::sendDatagramTo(m_server, data, length, osi::Endpoint{address, port});
  if (n < 0) NoteError();
  return n;
}

int UDPSocket::ServerReceive(unsigned char* buffer, unsigned int length) {
  return ServerReceive(buffer, length, nullptr);
}

int UDPSocket::ServerReceive(unsigned char* buffer, unsigned int length, KELSocketAddress* sender) {
  osi::Endpoint from;
  int n = osi::receive(m_server, buffer, length, m_timeout * 1000L, &from);
  if (n < 0) {
    NoteError();
    return n;
  }
  // Each datagram received here, even an empty one, makes its sender the target of the next
  // ServerSend.
  SetPeer(true, from.address, from.port);
  if (sender) {
    sender->address = from.address;
    sender->port = from.port;
  }
  return n;
}

bool UDPSocket::ServerDataAvailable() {
  unsigned char scratch[1500];
  osi::Endpoint from;
  // Unlike on TCP, 0 is an empty datagram and counts as data. The sender becomes the peer here
  // too, before ServerReceive is called.
  if (osi::receive(m_server, scratch, sizeof scratch, 250, &from, true) < 0) return false;
  SetPeer(true, from.address, from.port);
  return true;
}
