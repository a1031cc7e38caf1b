#ifndef INTERPRETER_X5_BGURECEIVER_H
#define INTERPRETER_X5_BGURECEIVER_H

// Answers a remote controller that asks, by 28-byte UDP commands, for the
// latest strip readings of the beam position monitors (IDevices of kind 1)
// of the system. Every reply goes back to the sender of the command.
//
// Threads: the 1 ms poll, the command handling and the reply run on the
// receiver's own one-thread worker, which alone touches the socket and the
// receive buffer. The monitors' "variant_in_channels" updates arrive on the
// threads that make them and are copied into the records under each record's
// lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KELSocket.h"
#include "KELTimer.h"
#include "core/interpreterdevice.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class bgureceiver : public interpreterdevice {
 public:
  static constexpr unsigned int kBufferSize = 1500;
  static constexpr unsigned int kCommandSize = 28;
  static constexpr unsigned int kBpmReplySize = 148;
  static constexpr unsigned int kBcmReplySize = 84;
  static constexpr unsigned int kValueCount = 32;

  // Reply status values.
  enum : uint32_t { STATUS_OK = 0, STATUS_NO_DEVICE = 1, STATUS_UNKNOWN_COMMAND = 2 };

  // The last readings of one monitor; values start at 0.
  struct bpmdata {
    explicit bpmdata(const std::string& n) : name(n) {}
    std::string name;
    std::mutex lock;  // guards values
    float values[kValueCount] = {};
  };

  static ideviceptr createbgureceiver(const XMLNode& node);

  bgureceiver(const std::string& name, uint16_t listenport, bool reversewords);
  ~bgureceiver() override;

  bool initialize() override;
  bool start() override;
  bool stop() override;
  // Nothing more is answered; stop() joins the worker.
  void beginStop() override;
  void clientUpdateConst(const channels::channel& c) override;

  // The 1 ms poll.
  void processTimer();
  // Handles one datagram of length bytes held in buffer (room for kBufferSize
  // bytes): the length of the reply now in buffer, 0 when none is due.
  int handleDatagram(unsigned char* buffer, int length);
  // Byte order, command and reply of one 28-byte command in buffer: the
  // length of the reply now in buffer.
  int handleMessage(unsigned char* buffer);
  int processCommand(unsigned char* buffer);

  uint16_t listenport() const { return m_listenport; }
  bool reversewords() const { return m_reversewords; }

 private:
  uint16_t m_listenport;
  unsigned char m_buffer[kBufferSize] = {};
  bool m_reversewords;
  std::shared_ptr<KELSocket> m_socket;
  KELTimer m_silence;
  std::unique_ptr<vantor::active_object> m_worker;
  // Filled by initialize, read-only afterwards.
  std::map<std::string, std::shared_ptr<bpmdata>> m_devices;
};

}  // namespace interpreter_X5

#endif
