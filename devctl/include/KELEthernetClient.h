#ifndef DEVCTL_KELETHERNETCLIENT_H
#define DEVCTL_KELETHERNETCLIENT_H

// An active object bound to one TCP or UDP stream, for outside device
// drivers: locked send, receive and request/answer with retries.

#include <cstdint>
#include <memory>

#include "KELActiveObject.h"
#include "SynchronizationLock.h"

class KELSocket;

class KELEthernetClient : public KELActiveObject {
 public:
  enum Protocol { TCP = 0, UDP = 1 };

  static constexpr int kDefaultRetries = 3;
  // Flush reads at most this many blocks of kFlushBlockSize bytes.
  static constexpr int kFlushReceives = 101;
  static constexpr unsigned kFlushBlockSize = 1000;

  // Creates and opens the stream to host:port (an open that fails is retried
  // by the first SendReceive's reset). The name is not kept. A protocol other
  // than TCP or UDP gives a client without stream: every transfer fails.
  KELEthernetClient(const char* name, const char* host, uint16_t port, Protocol protocol);
  ~KELEthernetClient() override;

  // The stream's results: bytes moved, -1 on failure (also without stream).
  virtual int Send(const char* data, uint32_t length);
  virtual int Receive(char* buffer, uint32_t length);
  // Sends and waits for an answer, up to the retry count; after each try
  // without an answer the stream is reset. The last receive result.
  virtual int SendReceive(const char* data, uint32_t length, char* reply, uint32_t replyLength);
  // Discards pending input; always true.
  bool Flush();
  bool Reset();

  Protocol protocol() const { return m_protocol; }

 protected:
  int m_retries = kDefaultRetries;

 private:
  std::unique_ptr<KELSocket> m_stream;
  // Every use of the stream holds it; private so that no subclass can hold it
  // across a call that takes it again.
  SynchronizationLock m_ioLock;
  Protocol m_protocol;
};

#endif
