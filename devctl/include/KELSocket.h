#ifndef DEVCTL_KELSOCKET_H
#define DEVCTL_KELSOCKET_H

// Sockets of the library: a TCP and a UDP stream, each with a client side
// (Open/Send/Receive) and a server side for programs that listen. IPv4 only.
// A socket is closed after construction; Open or ServerOpen comes first.
// One object is used by one thread at a time.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KELDataStream.h"

class ACE_Time_Value;
struct KEL_Return;
struct KELSocketAddress;

class KELSocket : public KELDataStream {
 public:
  static constexpr int kDefaultBufferSize = 5000000;
  static constexpr int kDefaultTimeout = 200;  // ms
  static constexpr unsigned int kHostTextSize = 22;

  KELSocket(const char* host, unsigned short port);
  KELSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs);
  ~KELSocket() override;

  int GetBufferSize() override { return m_bufferSize; }
  int GetTimeout() override { return m_timeout; }
  void SetBufferSize(int size) override { m_bufferSize = size; }
  void SetTimeout(int timeoutMs) override { m_timeout = timeoutMs; }

  virtual void SetIP(const char* host) = 0;
  // 0 picks a random port in 40020 ... 60000, in steps of 20.
  virtual void SetPort(unsigned short port) = 0;
  virtual bool ServerOpen() = 0;
  virtual bool ServerReset() = 0;
  virtual int ServerSend(const unsigned char* data, unsigned int length) = 0;
  virtual int ServerReceive(unsigned char* buffer, unsigned int length) = 0;
  virtual bool ServerDataAvailable() = 0;
  virtual int GetServer_SenderPort() = 0;
  virtual int GetServer_ReceivePort() = 0;
  // The platform error code of this socket's last failed call.
  virtual int GetLastError() { return m_lastError; }

  const char* GetIPAddress() const { return m_host; }
  unsigned short GetPort() const { return m_port; }

  // ICMP echo probe of a dotted IPv4 address (500 ms). False when no echo
  // reply came, and also when no probe could be made.
  static bool PingHost(const char* address);

 protected:
  static unsigned short RandomPort();
  // Records the calling thread's last platform error as this socket's.
  void NoteError();
  // Waits up to the socket's time-out for what the peer sends, as
  // osi::receive does; once the program stops, no longer than the stop's
  // grace.
  int ReceiveWithinTimeout(int s, unsigned char* buffer, unsigned int length) const;

  int m_bufferSize;
  int m_timeout;
  char m_host[kHostTextSize];
  unsigned short m_port;
  std::atomic<int> m_lastError{0};
};

class TCPSocket : public KELSocket {
 public:
  // A listener on any interface.
  explicit TCPSocket(unsigned short port);
  TCPSocket(const char* host, unsigned short port);
  TCPSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs);
  ~TCPSocket() override;

  bool Open() override;
  bool Close() override;
  bool Reset() override;
  // Every byte within the time-out: the count, -1 on failure or time-out.
  int Send(const unsigned char* data, unsigned int length) override;
  // One receive: the count, 0 when the peer closed, -1 on time-out or error.
  int Receive(unsigned char* buffer, unsigned int length) override;
  void FlushInputBuffer() override;

  void SetIP(const char* host) override;  // no effect: the address is fixed
  void SetPort(unsigned short port) override;
  bool ServerOpen() override;
  // Waits without limit for one connection and makes it the stream.
  virtual bool Accept();
  bool ServerReset() override;  // false: a listener is not reset
  int ServerSend(const unsigned char* data, unsigned int length) override;
  int ServerReceive(unsigned char* buffer, unsigned int length) override;
  bool ServerDataAvailable() override;
  int GetServer_SenderPort() override { return 0; }
  int GetServer_ReceivePort() override { return m_port; }

 private:
  bool m_addressValid = false;
  unsigned int m_address = 0;  // network byte order; any-interface for a listener
  int m_acceptor = -1;
  int m_stream = -1;
};

class UDPSocket : public KELSocket {
 public:
  // Peer host:port; the server side binds "localhost":port.
  UDPSocket(const char* host, unsigned short port);
  // Peer host:port; the server side binds any-interface:port (0: random).
  UDPSocket(const char* host, unsigned short port, int bufferSize, int timeoutMs);
  ~UDPSocket() override;

  bool Open() override;
  bool Close() override;
  bool Reset() override;
  int Send(const unsigned char* data, unsigned int length) override;
  // One datagram within the time-out: the count, -1 on time-out.
  int Receive(unsigned char* buffer, unsigned int length) override;
  void FlushInputBuffer() override;

  void SetIP(const char* host) override;  // takes effect at the next Open
  void SetPort(unsigned short port) override;
  bool ServerOpen() override;
  bool ServerReset() override;
  // To the peer: the configured host, or the sender of the last datagram
  // received on the server side.
  int ServerSend(const unsigned char* data, unsigned int length) override;
  // The same to the peer's address at another port; the peer is unchanged.
  int ServerSend(const unsigned char* data, unsigned int length, unsigned short port);
  int ServerReceive(unsigned char* buffer, unsigned int length) override;
  // The same, also telling who sent the datagram (when from is not null).
  int ServerReceive(unsigned char* buffer, unsigned int length, KELSocketAddress* from);
  bool ServerDataAvailable() override;
  int GetServer_SenderPort() override { return 0; }
  int GetServer_ReceivePort() override { return m_port; }

 private:
  // The peer is the one piece of state a listener's receiving thread and its
  // answering thread share.
  void SetPeer(bool valid, unsigned int address, unsigned short port);
  bool GetPeer(unsigned int* address, unsigned short* port) const;

  mutable std::mutex m_peerLock;
  bool m_peerValid = false;
  unsigned int m_peerAddress = 0;  // network byte order
  unsigned short m_peerPort = 0;
  unsigned int m_localAddress = 0;  // network byte order
  int m_client = -1;
  int m_server = -1;
};

// One (interface address, broadcast address) pair, both in network byte order.
typedef std::pair<unsigned int, unsigned int> KELNetwork;
typedef std::vector<KELNetwork> KELNetworkList;

// The IPv4 interfaces that are up, with their broadcast addresses; loopback,
// 0.0.0.0 and 255.255.255.255 are left out. Never empty: without any
// interface the list is the single pair (0.0.0.0, 255.255.255.255).
KELNetworkList getbroadcastnets();

// The sender of a datagram received by UDPSocket::ServerReceive.
struct KELSocketAddress {
  unsigned int address;  // network byte order
  unsigned short port;   // host byte order
};

// Sends data (at most 1400 bytes) to every broadcast address at port; with a
// callback, hands every reply of 4 bytes or more (read into reply->data, at
// most bufferSize bytes) to the callback until the time-out passes with no
// reply. The reply record's source points at the sender's IPv4 socket address
// (a sockaddr_in: family, port and address in network byte order) for the
// duration of the callback. 0 on a normal end, -1 on failure (also, with a
// callback, for a missing reply buffer or time-out).
int broadcastpoll(unsigned short port, const char* data, unsigned int length, KEL_Return* reply,
                  int bufferSize, void (*callback)(KEL_Return), const ACE_Time_Value* timeout);

#endif
