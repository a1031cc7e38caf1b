#ifndef INTERPRETER_X5_ASCIICLIENT_H
#define INTERPRETER_X5_ASCIICLIENT_H

// A request/answer text link to one outside device over TCP or UDP. A client
// write of a text to "string_out_message" sends it, waits for one answer and
// publishes the answer (or the failure) on the three input sub-wires. A
// write that gets no answer is refused and puts every channel of the link in
// error; the next answer clears them.
//
// The exchange runs on the writer's thread (an EPICS write worker, a script,
// another IDevice); the exchange lock keeps request and answer of concurrent
// writers from interleaving. Channel updates are made after the lock is
// released. The same class serves as the IDevice and as its sub-wires, which
// only point back at their owner.

#include <memory>
#include <string>

#include "KELSocket.h"
#include "SynchronizationLock.h"
#include "core/interpreterdevice.h"

namespace interpreter_X5 {

class asciiclient : public interpreterdevice {
 public:
  static constexpr unsigned int kDefaultTimeout = 200;         // ms
  static constexpr unsigned int kDefaultBufferSize = 5000000;  // bytes
  static const unsigned int kAnswerCapacity = 1499;            // bytes of one answer

  static ideviceptr createasciiclient(const std::string& name, const XMLNode& node);

  asciiclient(const std::string& name, const std::string& ip, unsigned short port,
              unsigned int buffersize, unsigned int timeout, bool tcp);
  // One sub-wire of owner.
  asciiclient(KELChannelDataType type, KELChannelDataDirection direction, asciiclient* owner);
  ~asciiclient() override;

  void serviceSetConst(const channels::channel& c) override;
  bool initialize() override;
  bool start() override;
  bool stop() override;

  // One exchange and the channel updates that report it; false when no
  // answer came.
  bool doSend(const std::string& text);
  // Under the exchange lock: send, then one receive; a receive below 1 byte
  // resets the socket. Returns the received length.
  int sendreceive(const unsigned char* data, unsigned int length, unsigned char* buffer,
                  unsigned int capacity);

  std::shared_ptr<KELSocket> socket() const { return m_socket; }
  // Lost since an exchange went unanswered, until one is answered again.
  bool lost() const { return m_source->isLost(); }

 private:
  void publish(const std::string& wireName, int value);
  void publish(const std::string& wireName, const std::string& value);

  std::shared_ptr<KELSocket> m_socket;
  SynchronizationLock m_lock;
  asciiclient* m_owner = nullptr;
  std::string m_peer;                     // "ip:port", for the lines
  unsigned int m_timeout = 0;             // ms an answer may take
  std::unique_ptr<sourcestate> m_source;  // null in a sub-wire
};

}  // namespace interpreter_X5

#endif
