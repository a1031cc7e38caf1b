#ifndef DEVCTL_KELLEGACYHOST_H
#define DEVCTL_KELLEGACYHOST_H

// A host reached over UDP on port 2000: it takes loop commands that arrive
// from the network, hands them to a target node and sends the replies back to
// the sender. KELHostLoop groups such hosts behind one node.

#include <atomic>
#include <vector>

#include "KELHost.h"

class UDPSocket;

class KELLegacyHost : public KELHost, public ISupportAsyncMessage {
 public:
  static constexpr unsigned short kServerPort = 2000;
  static constexpr unsigned int kReceiveBufferSize = 1500;

  KELLegacyHost(const char* name, KELDeviceTypes type);
  ~KELLegacyHost() override;

  // Starts the server thread (which listens on port 2000) and the thread that
  // sends replies back; true. Starting a running host changes nothing.
  bool StartUp() override;
  bool Shutdown() override;
  // The server thread's body.
  void MessagingLoop() override;
  // Receives and hands on one command: 0, 4 when nothing arrived within the
  // socket's time-out, or the decoding error of a malformed datagram.
  KEL_Error ProcessHostInMessages();

  bool ProcessOutMessage(KELLoopOutMessage* message) override { return false; }
  // Queues a reply for sending; true.
  bool ProcessInMessage(KELLoopInMessage* message) override;
  // Sends the reply to the last sender (or prints "Not connected.") and deletes it.
  void DoProcessInMessage(KELLoopInMessage* message) override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData* data) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes type) override { return false; }
  // A legacy host has no address of its own.
  unsigned int IPAddress() const override { return 0; }

  void SetAsynchronousPort(unsigned short port) override { m_asyncPort = port; }
  unsigned short GetAsynchronousPort() override { return m_asyncPort; }
  void SetAsynchronousUpdateRate(unsigned rate) override { m_asyncRate = rate; }
  unsigned GetAsynchronousUpdateRate() override { return m_asyncRate; }
  void SetAsynchronousTimeout(int) override {}
  void SetAsynchronousBufferSize(int) override {}
  // Sends the datagram to the last sender at the asynchronous port: 0, or
  // -200 when not running or the send failed.
  KEL_Error ProcessAsynchronousMessage(unsigned char* data, unsigned length) override;
  void SetAsynchronousPassthrough(ISupportAsyncMessage*) override {}
  ISupportAsyncMessage* GetAsynchronousPassthrough() override { return nullptr; }

 private:
  void InMessageLoop();
  void WakeServerThread();

  std::atomic<unsigned short> m_asyncPort{0};
  std::atomic<unsigned> m_asyncRate{1};
  unsigned char m_receiveBuffer[kReceiveBufferSize];
  KELLoopOutMessage9Bit* m_pending = nullptr;
  UDPSocket* m_socket;
  std::atomic<bool> m_running{false};
};

class KELHostLoop : public KELHardware, public ISupportAsyncMessage {
 public:
  KELHostLoop(const char* name, KELDeviceTypes type);
  ~KELHostLoop() override;

  // Hosts are not owned.
  void addHost(KELLegacyHost* host);

  bool StartUp() override;
  bool Shutdown() override;
  void MessagingLoop() override {}
  // Offered to each host in turn; the first that takes it owns it. False
  // (the caller keeps the message) when none does.
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  // Each host gets its own copy of the reply; the message itself is deleted.
  bool ProcessInMessage(KELLoopInMessage* message) override;
  KEL_Error dataByType(DeviceData* data, unsigned* size) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData* data) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes type) override { return false; }
  bool operator==(const DeviceID& id) const override { return false; }
  DeviceID deviceID() override;
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override {
    return nullptr;
  }

  void SetAsynchronousPort(unsigned short port) override;
  unsigned short GetAsynchronousPort() override { return m_asyncPort; }
  void SetAsynchronousUpdateRate(unsigned rate) override;
  unsigned GetAsynchronousUpdateRate() override { return m_asyncRate; }
  void SetAsynchronousTimeout(int) override {}
  void SetAsynchronousBufferSize(int) override {}
  // Passed to every host; 0 whatever they answer.
  KEL_Error ProcessAsynchronousMessage(unsigned char* data, unsigned length) override;
  void SetAsynchronousPassthrough(ISupportAsyncMessage*) override {}
  ISupportAsyncMessage* GetAsynchronousPassthrough() override { return nullptr; }

 private:
  unsigned short m_asyncPort = 0;
  unsigned m_asyncRate = 1;
  std::vector<KELLegacyHost*> m_hosts;
};

#endif
