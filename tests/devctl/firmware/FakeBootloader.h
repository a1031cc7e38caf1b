/*
 * Plays the unit's side of the protocol in a thread of its own, so a test can drive real client
 * code over a real socket. Each datagram is parsed into a Command, checked, recorded and handed to
 * the current script; the Answer that comes back is encoded and sent to the address the command
 * came from. The test thread and the serving thread share the script, the recorded commands and
 * the corrupt count, all under one mutex. The port is known once the constructor returns, and
 * destruction stops the thread before the socket closes.
 */
#ifndef TESTS_DEVCTL_FIRMWARE_FAKEBOOTLOADER_H
#define TESTS_DEVCTL_FIRMWARE_FAKEBOOTLOADER_H

// A bootloader unit on 127.0.0.1: receives 9-bit loop commands as UDP
// datagrams, records them and answers each as its script says, with the
// reply bytes a real unit sends (loop 0, address 0, status, tag echoed,
// payload, additive checksum).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeboot {

using Bytes = std::vector<uint8_t>;

struct Command {
  uint8_t loop = 0;
  uint8_t address = 0;
  uint8_t code = 0;
  uint8_t senderType = 0;
  uint32_t tag = 0;
  Bytes payload;
};

// What the unit answers; `silent` sends nothing.
struct Answer {
  Bytes payload;
  bool silent = false;
  bool error = false;  // status bit 2: payload is {code, text}
  short errorCode = 0;
  std::string errorText;
  int32_t tagDelta = 0;  // answers another tag than the command's

  static Answer Data(Bytes bytes) {
    Answer a;
    a.payload = std::move(bytes);
    return a;
  }
  // The terminating zero is part of the payload and of its length: "Ok" travels as the three bytes
  // 4F 6B 00.
  static Answer Text(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Data(std::move(bytes));
  }
  static Answer Silence() {
    Answer a;
    a.silent = true;
    return a;
  }
  // The payload stays empty here, because EncodeReply builds it from the code and the text.
  static Answer Error(short code, const std::string& text) {
    Answer a;
    a.error = true;
    a.errorCode = code;
    a.errorText = text;
    return a;
  }
};

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
inline uint32_t word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void putWord(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// For "Ok" with loop, address and tag all 0 the reply is 00 00 01 00, four tag bytes, 03 00 00 00,
// 4F 6B 00, and the sum 0xBE as BE 00: 17 bytes.
inline Bytes EncodeReply(const Command& command, const Answer& answer) {
  Bytes payload = answer.payload;
  uint8_t status = 0x01;  // connected
  if (answer.error) {
    status |= 0x04;
    // An error replaces the scripted payload: code -224 is 0xFF20 and goes out as 20 FF, followed
    // by the text and a zero.
    payload.clear();
    payload.push_back(uint8_t(answer.errorCode & 0xFF));
    payload.push_back(uint8_t((answer.errorCode >> 8) & 0xFF));
    payload.insert(payload.end(), answer.errorText.begin(), answer.errorText.end());
    payload.push_back(0);
  }
  Bytes out{command.loop, command.address, status, 0};
  // A negative delta works through unsigned wrap-around: tag 5 with delta -1 is answered as tag 4.
  putWord(out, command.tag + uint32_t(answer.tagDelta));
  putWord(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  uint16_t sum = 0;
  for (uint8_t b : out) sum = uint16_t(sum + b);
  out.push_back(uint8_t(sum));
  out.push_back(uint8_t(sum >> 8));
  return out;
}

class FakeBootloader {
 public:
  using Script = std::function<Answer(const Command&)>;

  // Port 0 lets the system pick a free port, which getsockname then reads back. The thread starts
  // last, once the socket and the members it uses are ready.
  explicit FakeBootloader(Script script) : m_script(std::move(script)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  // The socket must outlive the thread, hence the join before the close. The 20 ms poll timeout in
  // Run bounds how long an idle thread takes to see the flag.
  ~FakeBootloader() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }

  unsigned short port() const { return m_port; }

  std::vector<Command> commands() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_commands;
  }
  // Commands whose checksum failed.
  int corrupt() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_corrupt;
  }
  void setScript(Script script) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_script = std::move(script);
  }

 private:
  void Run() {
    uint8_t buffer[2048];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Twelve header bytes and two checksum bytes are the least a command can have; shorter
      // datagrams are dropped without being counted.
      if (n < 14) continue;
      Command command;
      command.loop = buffer[0];
      command.address = buffer[1];
      command.code = buffer[2];
      command.senderType = buffer[3];
      command.tag = word(buffer + 4);
      const uint32_t length = word(buffer + 8);
      uint16_t sum = 0;
      for (ssize_t i = 0; i < n - 2; ++i) sum = uint16_t(sum + buffer[i]);
      const uint16_t sent = uint16_t(buffer[n - 2] | buffer[n - 1] << 8);
      Script script;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The sum wraps at 16 bits, as in EncodeReply. A huge length that wraps in the addition
        // gives at most 13, which cannot equal n here, so the copy below stays inside the received
        // bytes.
        if (length + 14 != size_t(n) || sum != sent) {
          ++m_corrupt;
          continue;
        }
        command.payload.assign(buffer + 12, buffer + 12 + length);
        m_commands.push_back(command);
        script = m_script;
      }
      // The script runs on a copy and outside the lock, so it may call commands() or setScript()
      // itself. The command is already recorded, even if the answer is silence.
      const Answer answer = script(command);
      if (answer.silent) continue;
      const Bytes reply = EncodeReply(command, answer);
      ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Script m_script;
  int m_fd = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Command> m_commands;
  int m_corrupt = 0;
};

// The answers of a healthy unit: data of the right size, "Ok" otherwise.
inline Answer HealthyUnit(const Command& command) {
  // The counting patterns, 0xC0 to 0xEB and 0 to 131, give every position its own value, so a
  // shifted or truncated copy shows up.
  switch (command.code) {
    case 32: {
      Bytes config(44);
      for (size_t i = 0; i < config.size(); ++i) config[i] = uint8_t(0xC0 + i);
      return Answer::Data(config);
    }
    case 35: {
      Bytes contents(132);
      for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i);
      return Answer::Data(contents);
    }
    case 38:
    case 40:
      return Answer::Data(Bytes(16, 0x5A));
    case 41:
    case 44:
      return Answer::Data(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    default:
      return Answer::Text("Ok");
  }
}

}  // namespace fakeboot

#endif
