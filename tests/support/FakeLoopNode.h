#ifndef TESTS_SUPPORT_FAKELOOPNODE_H
#define TESTS_SUPPORT_FAKELOOPNODE_H

// A hardware node whose transport is one end of a datagram socket pair, and a
// scripted fake device on the other end that answers loop commands with loop
// replies, byte for byte as a loop controller would.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KELHardware.h"
#include "KELLoopMessage.h"

namespace fakeloop {

inline std::vector<uint8_t> Bytes(const KELLoopMessage::Message& raw) {
  return std::vector<uint8_t>(raw.data, raw.data + raw.length);
}

// Reply bytes answering `command` with `status` and `payload`.
inline std::vector<uint8_t> Reply(const KELLoopOutMessage9Bit& command, unsigned char status,
                                  const std::vector<uint8_t>& payload) {
  KELLoopInMessage9Bit reply(status, payload.data(), static_cast<unsigned>(payload.size()),
                             const_cast<KELLoopOutMessage9Bit*>(&command));
  reply.ClearOutMessage();  // the command is not ours to delete
  return Bytes(reply.GetRawMessage());
}

// An error reply; the status byte (connected by default) gains the error bit.
inline std::vector<uint8_t> ErrorReply(const KELLoopOutMessage9Bit& command, short code,
                                       const char* text, unsigned char status = 0x01) {
  // Sized so that the whole text fits.
  KELLoopInMessage9Bit reply(const_cast<KELLoopOutMessage9Bit*>(&command),
                             static_cast<unsigned>(64 + (text ? std::strlen(text) : 0)));
  reply.ClearOutMessage();
  reply.setStatus(status);
  reply.SetError(code);
  if (text) reply.SetErrorMessage(text);
  return Bytes(reply.GetRawMessage());
}

// The device end: decodes each command, records it and sends what the script
// returns (nothing when the script returns no bytes).
class FakeDevice {
 public:
  using Script = std::function<std::vector<uint8_t>(const KELLoopOutMessage9Bit&)>;

  FakeDevice(int fd, Script script) : m_fd(fd), m_script(std::move(script)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeDevice() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }

  std::vector<unsigned char> commands() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_commands;
  }
  void waitForCommands(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [&] { return m_commands.size() >= count; });
  }

 private:
  void Run() {
    unsigned char buffer[KELLoopMessage::maxSizeEthernetMessage];
    for (;;) {
      ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      KELLoopOutMessage9Bit command(nullptr, sizeof buffer);
      if (command.DecodeMessage(buffer, static_cast<unsigned>(n)) != None) continue;
      std::vector<uint8_t> reply = m_script(command);
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_commands.push_back(command.GetCommand());
      }
      m_cond.notify_all();
      if (!reply.empty()) ::send(m_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  int m_fd;
  Script m_script;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<unsigned char> m_commands;
  std::thread m_thread;
};

// Commands sent to a device and not answered yet, found again by the tag of
// a reply.
class PendingCommands {
 public:
  void add(KELLoopOutMessage* out) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pending[out->GetTag()] = out;
  }
  // The command a reply of n bytes answers; null when none (or too short).
  KELLoopOutMessage* take(const unsigned char* reply, size_t n) {
    if (n < 8) return nullptr;
    uint32_t tag = reply[4] | (reply[5] << 8) | (reply[6] << 16) |
                   (static_cast<uint32_t>(reply[7]) << 24);
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_pending.find(tag);
    if (it == m_pending.end()) return nullptr;
    KELLoopOutMessage* out = it->second;
    m_pending.erase(it);
    return out;
  }
  // Answers every command still in flight with a time-out.
  void cancelAll() {
    std::map<uint32_t, KELLoopOutMessage*> pending;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      pending.swap(m_pending);
    }
    for (auto& entry : pending) KELHardware::CancelOutMessage(entry.second);
  }

 private:
  std::mutex m_mutex;
  std::map<uint32_t, KELLoopOutMessage*> m_pending;
};

// The node end: its messaging thread sends queued commands by priority; its
// in-message thread receives replies, pairs them with the commands by tag,
// queues them and delivers their results.
class FakeLoopNode : public KELHardware {
 public:
  explicit FakeLoopNode(int fd, KELDeviceTypes type = KEL_R88, const char* name = "fake")
      : KELHardware(name, type, 0, nullptr, nullptr), m_fd(fd) {}
  ~FakeLoopNode() override {
    Shutdown();
    // Commands in flight when the node stopped are answered with a time-out.
    m_pending.cancelAll();
    ::close(m_fd);
  }

  std::atomic<bool> refuse{false};

  bool StartUp() override {
    std::lock_guard<std::recursive_mutex> guard(nodeMutex());
    if (isRunning()) return true;
    setMessaging(true);
    SpawnMessagingThread();
    SpawnInMessageThread([this] { ReceiveLoop(); });
    setRunning(true);
    return true;
  }

  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    if (refuse.load()) return false;
    return EnqueueOutMessage(message);
  }
  bool ProcessInMessage(KELLoopInMessage* message) override { return EnqueueInMessage(message); }

  void MessagingLoop() override {
    setMessagingThreadActive(true);
    while (KELLoopOutMessage* out = WaitAndDequeueOutMessage()) {
      // Copied out first: once pending, the reply may delete the command at any time.
      std::vector<uint8_t> bytes = Bytes(out->GetRawMessage());
      m_pending.add(out);
      ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    setMessagingThreadActive(false);
  }

  void DoProcessInMessage(KELLoopInMessage* message) override {
    KELLoopMessage::Message payload = message->GetData();
    if (message->GetErrorCode() != 0 || payload.length == 0) {
      ProcessVoidReturnMessage(message);
      return;
    }
    message->ProcessCallback(KEL_Return(payload.data, KEL_DataULong, None));
  }

  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID& id) const override { return id.type == deviceType(); }
  DeviceID deviceID() override { return DeviceID{deviceType(), 0, 0}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override {
    return new KELLoopOutMessage9Bit(source, 1, address, command, name, data, length, type,
                                     priority);
  }

  // A command from this node to its device.
  KELLoopOutMessage* Command(unsigned char code, const std::vector<uint8_t>& payload,
                             KELMessagePriority priority = KEL_PriorityNormal) {
    return GetLoopOutMessage(this, 1, code, "FAKE_CMD", payload.data(),
                             static_cast<unsigned>(payload.size()), KEL_MessageBoardDevice,
                             priority);
  }

  // Test access to the protected queue and critical-lock interface.
  using KELHardware::AcquireCriticalLock;
  using KELHardware::ClearOutQueue;
  using KELHardware::EnqueueInMessage;
  using KELHardware::EnqueueOutMessage;
  using KELHardware::GetCriticalLock;
  using KELHardware::ReleaseCriticalLock;
  using KELHardware::WaitAndDequeueOutMessage;

 private:
  void ReceiveLoop() {
    setInMessageThreadActive(true);
    unsigned char buffer[KELLoopMessage::maxSizeEthernetMessage];
    while (isMessaging()) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) continue;
      KELLoopOutMessage* out = m_pending.take(buffer, static_cast<size_t>(n));
      if (!out) continue;
      auto* in = new KELLoopInMessage9Bit(KELLoopMessage::maxSizeEthernetMessage);
      in->setOutMessage(out);
      in->DecodeMessage(buffer, static_cast<unsigned>(n));
      ProcessInMessage(in);
      while (KELLoopInMessage* reply = DequeueInMessage()) {
        DoProcessInMessage(reply);
        delete reply;
      }
    }
    setInMessageThreadActive(false);
  }

  int m_fd;
  PendingCommands m_pending;
};

// A connected node/device pair.
struct FakeLoop {
  explicit FakeLoop(FakeDevice::Script script, KELDeviceTypes type = KEL_R88) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    device = std::make_unique<FakeDevice>(fds[1], std::move(script));
    node = std::make_unique<FakeLoopNode>(fds[0], type);
  }
  ~FakeLoop() {
    node.reset();
    device.reset();
  }
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<FakeLoopNode> node;
};

}  // namespace fakeloop

#endif
