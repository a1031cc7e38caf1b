/*
 * Lets tests run KELBoard code against a device that exists only as sockets and threads. A board's
 * command is recorded and queued by FakeController, then filed as pending and written to the
 * command socket by MessagingLoop; FakeBoardDevice decodes it on its own thread and answers from a
 * script or its defaults. ReceiveLoop reads both sockets on one thread, pairs each reply with its
 * pending command and passes it to the board, whose handlers log it before acting. Tests wait on
 * those logs through condition variables. BoardRig builds the parts, starts them, and takes the
 * controller down before the device.
 */
#ifndef TESTS_DEVCTL_BOARD_BOARDFIXTURE_H
#define TESTS_DEVCTL_BOARD_BOARDFIXTURE_H

// A fake loop controller with one real numbered loop, and a scripted board
// device behind it, joined by two datagram socket pairs: the command
// link carries 9-bit loop messages byte for byte; the asynchronous link
// carries what a controller pushes to its boards (fast updates, data-log
// packets, data-available polls) as {kind, address, flag, payload}.
// FakeBoard is a minimal board model that logs which handler ran.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FakeLoopNode.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"

namespace boardtest {

using Bytes = std::vector<uint8_t>;

// The value is the first byte of a datagram on the asynchronous link; FakeBoardDevice::push writes
// it and FakeController::Async switches on it.
enum AsyncKind : uint8_t { AsyncFastUpdate = 1, AsyncDatabasePacket = 2, AsyncDataAvailable = 3 };

// Waits up to a generous bound for a condition; the bound only stops a hung test.
template <class Predicate>
bool WaitFor(std::mutex& mutex, std::condition_variable& cond, Predicate predicate) {
  // The predicate runs with the mutex held, so it may read the guarded data directly but must not
  // lock the same mutex again. The result is false if the condition still fails after 20 seconds.
  std::unique_lock<std::mutex> lock(mutex);
  return cond.wait_for(lock, std::chrono::seconds(20), predicate);
}

// For conditions that have no condition variable to signal them, such as the atomics in FakeBoard.
template <class Predicate>
bool PollFor(Predicate predicate) {
  return testsupport::eventually(predicate, 20);
}

// What plain-function callbacks receive: Record is the callback, g_log the record.
struct CallbackLog {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<KEL_Return> results;

  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    results.clear();
  }
  bool waitCount(size_t n) {
    // Counts everything since the last clear(), so results left by an earlier step can satisfy the
    // wait at once.
    return WaitFor(mutex, cond, [&] { return results.size() >= n; });
  }
  // Returns a copy, so the caller can inspect it while callbacks go on adding results.
  std::vector<KEL_Return> all() {
    std::lock_guard<std::mutex> guard(mutex);
    return results;
  }
};

// One instance serves the whole test program, so results carry over from test to test unless
// clear() is called.
inline CallbackLog g_log;

// The inner scope releases the mutex before the notify, so a woken waiter does not block on it
// straight away.
inline void Record(KEL_Return result) {
  {
    std::lock_guard<std::mutex> guard(g_log.mutex);
    g_log.results.push_back(result);
  }
  g_log.cond.notify_all();
}

// ------------------------------------------------------------------ fake board model

class FakeBoard : public KELBoard {
 public:
  static constexpr KELDeviceTypes kType = static_cast<KELDeviceTypes>(100);

  FakeBoard(const char* name, unsigned char address, KELHardware* parent,
            KELDeviceTypes type = kType)
      : KELBoard(name, type, address, parent, 0) {}
  // Shutdown has to run here, while the overrides and members of this class still exist; in the
  // base destructor virtual calls would no longer reach them.
  ~FakeBoard() override { Shutdown(); }

  struct Handled {
    std::string handler;
    unsigned char command;
    std::thread::id thread;
  };

  std::vector<Handled> handled() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handled;
  }
  // A handler logs on entry, so this can return before that handler has stored its value or run
  // its callback. Wait for the effect itself when a test depends on it.
  bool waitHandled(size_t count) {
    return WaitFor(m_mutex, m_cond, [&] { return m_handled.size() >= count; });
  }
  int presets() const { return m_presets.load(); }
  uint32_t latestValue() const { return m_latest.load(); }

  // Test access to protected parts.
  using KELBoard::AcquireCriticalLock;
  using KELBoard::DownloadData;
  using KELBoard::DownloadEnd;
  using KELBoard::DownloadFPGAData;
  using KELBoard::DownloadStart;
  using KELBoard::EraseFPGA;
  using KELBoard::GetDatabase;
  using KELBoard::GetDatabaseStatistics;
  using KELBoard::InMessagePeek;
  using KELBoard::messagingThreadActive;
  using KELBoard::ReleaseCriticalLock;
  using KELBoard::ResetNoBoot;
  using KELBoard::SendCommand;
  using KELBoard::SetDatabasePointer;
  using KELBoard::UploadFPGAData;

  // What the model's collection step handed out.
  std::atomic<int> collected{-1};

 protected:
  void Log(const char* handler, KELLoopInMessage* message) {
    // A message that answers no command has no out message; it is logged with command 0.
    KELLoopOutMessage* out = message->GetOutMessage();
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_handled.push_back({handler, out ? out->GetCommand() : static_cast<unsigned char>(0),
                           std::this_thread::get_id()});
    }
    m_cond.notify_all();
  }
  // A four-byte value reply; anything else is malformed.
  KEL_Return Value(KELLoopInMessage* message) {
    KELLoopMessage::Message payload = message->GetData();
    if (payload.length != 4) {
      ProcessCorruptMessage(message);
      return KEL_Return(nullptr, KEL_DataNone, KEL_CorruptMessage);
    }
    // The bytes are little-endian: {0x2A, 0, 0, 0} gives 42 and {0, 1, 0, 0} gives 256. The top
    // byte is widened to unsigned first, because shifting a value of 128 or more by 24 would not
    // fit a signed int.
    uint32_t value = payload.data[0] | (payload.data[1] << 8) | (payload.data[2] << 16) |
                     (static_cast<uint32_t>(payload.data[3]) << 24);
    // The value is stored whatever error code the reply carries; the code travels in the result's
    // status.
    m_latest.store(value);
    // The result holds a pointer to this member, not the number itself, so the storage must
    // outlive the call. The next value reply overwrites it.
    m_buffer = value;
    KEL_Return result(&m_buffer, KEL_DataULong, static_cast<KEL_Error>(message->GetErrorCode()));
    result.Source = this;
    // The callback runs before the caller notifies any channels; 4 is the size of the value in
    // bytes.
    message->ProcessCallback(result, 4);
    return result;
  }

  void ProcessDeviceMessage(KELLoopInMessage* m) override {
    Log("device", m);
    ProcessVoidReturnMessage(m);
  }
  void ProcessBoardValue(KELLoopInMessage* m) override {
    Log("value", m);
    Value(m);
  }
  KEL_Return ProcessBoardOutput(KELLoopInMessage* m) override {
    Log("output", m);
    KEL_Return result = Value(m);
    // A malformed reply comes back with KEL_CorruptMessage and so wakes no channels.
    if (result.Status == None) NotifyOutputChannels();
    return result;
  }
  void ProcessBoardCalibration(KELLoopInMessage* m) override {
    Log("calibration", m);
    ProcessVoidReturnMessage(m);
  }
  void ProcessBoardConfiguration(KELLoopInMessage* m) override {
    Log("configuration", m);
    ProcessVoidReturnMessage(m);
  }
  void ProcessSingleIO(KELLoopInMessage* m) override {
    Log("singleio", m);
    // An error reply need not carry four value bytes, so it is turned away before Value could take
    // it for a corrupt message.
    if (m->GetErrorCode() != 0) {
      ProcessVoidReturnMessage(m);
      return;
    }
    if (Value(m).Status == None) NotifyInputChannels();
  }
  void ProcessFastIO(KELLoopInMessage* m) override {
    Log("fastio", m);
    ProcessVoidReturnMessage(m);
  }
  void ProcessInitiate(KELLoopInMessage* m) override {
    Log("initiate", m);
    // Only logging is added; the real initiate handling of KELBoard still runs.
    KELBoard::ProcessInitiate(m);
  }
  void SendPresetParameters() override { m_presets.fetch_add(1); }
  void ProcessDeviceSpecificAsynchronousDataCollection() override {
    CollectionRequest request = GetCollectionRequest();
    // Each entry gets one byte more than its entry size: 3 entries of 8 bytes need 3 * 9 = 27
    // bytes. The cast makes the product a size_t.
    std::vector<unsigned char> entries(static_cast<size_t>(request.count) *
                                       (database().GetEntrySize() + 1));
    unsigned moved = database().RemoveFromUserQueue(request.count, entries.data());
    // Stored before the callback runs, so a test woken by the callback already sees the count. The
    // initial -1 tells a step that never ran from one that moved 0 entries.
    collected.store(static_cast<int>(moved));
    KEL_Return result(nullptr, KEL_DataNone, None);
    result.Source = this;
    ExecuteCallback(request.callback, result);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Handled> m_handled;
  std::atomic<int> m_presets{0};
  std::atomic<uint32_t> m_latest{0};
  uint32_t m_buffer = 0;
};

// ------------------------------------------------------------------ the device end

class FakeBoardDevice {
 public:
  // Called for every command; returns false when the default answer applies.
  using Script = std::function<bool(FakeBoardDevice&, const KELLoopOutMessage9Bit&)>;

  // Takes over both descriptors; stop() closes them.
  FakeBoardDevice(int commandFd, int asyncFd) : m_commandFd(commandFd), m_asyncFd(asyncFd) {}
  ~FakeBoardDevice() { stop(); }

  void start() {
    m_thread = std::thread([this] { Run(); });
  }
  // Can be called again after it has finished: m_commandFd is then -1 and the call returns at
  // once.
  void stop() {
    if (m_commandFd < 0) return;
    ::shutdown(m_commandFd, SHUT_RDWR);
    // The shutdown above makes the blocked recv in Run return, which ends the thread. The
    // descriptors are closed only after the join, because the thread uses them until then.
    if (m_thread.joinable()) m_thread.join();
    ::close(m_commandFd);
    ::close(m_asyncFd);
    m_commandFd = -1;
  }

  // Run copies the script for each command, so a new one applies from the next command it picks
  // up.
  void setScript(Script script) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_script = std::move(script);
  }
  // Applies to replies made through reply(), the default answers included; replyWithStatus()
  // overrides it for a single reply.
  void setStatus(unsigned char status) { m_status.store(status); }
  void setSilent(bool silent) { m_silent.store(silent); }

  void reply(const KELLoopOutMessage9Bit& command, const Bytes& payload) {
    send(fakeloop::Reply(command, m_status.load(), payload));
  }
  void replyWithStatus(const KELLoopOutMessage9Bit& command, unsigned char status,
                       const Bytes& payload) {
    send(fakeloop::Reply(command, status, payload));
  }
  // An error reply from a board that also reports itself disconnected.
  void error(const KELLoopOutMessage9Bit& command, short code, const char* text) {
    send(fakeloop::ErrorReply(command, code, text, 0x00));
  }
  // There is no command to answer here, so when nothing pending matches, the controller finds the
  // board by the address byte.
  void unsolicited(unsigned char loop, unsigned char address, const Bytes& payload) {
    KELLoopInMessage9Bit message(loop, address, true, false, false, false, payload.data(),
                                 static_cast<unsigned>(payload.size()));
    send(fakeloop::Bytes(message.GetRawMessage()));
  }
  void push(AsyncKind kind, unsigned char address, bool flag, const Bytes& payload) {
    // Three header bytes come before the payload, in the order Async reads them: a fast update for
    // address 5 with the flag set and payload {9} is {1, 5, 1, 9}.
    Bytes datagram{kind, address, static_cast<uint8_t>(flag ? 1 : 0)};
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    ::send(m_asyncFd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  }

  // Default answers of a connected board.
  Bytes connectRecord{0, 0, 7, 3, 'b', 4, 2, 9, 0, 0, 11};
  Bytes serial{'S', 'N', '0', '0', '4', '2', '<', '&', 0x01, 0xC3};

 private:
  // With MSG_NOSIGNAL, writing after the controller has closed its end fails quietly instead of
  // killing the test process with SIGPIPE.
  void send(const Bytes& bytes) { ::send(m_commandFd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  void Answer(const KELLoopOutMessage9Bit& command) {
    switch (command.GetCommand()) {
      case KELBoard::CONNECT:
        reply(command, connectRecord);
        break;
      case KELBoard::GETCONFIGURATIONSYSTEM: {
        // The record is zero-filled with the serial copied to its start, so a test that replaces
        // serial must keep it within kSystemConfigurationSize bytes.
        Bytes record(KELBoard::kSystemConfigurationSize, 0);
        std::copy(serial.begin(), serial.end(), record.begin());
        reply(command, record);
        break;
      }
      case KELBoard::GETVALUE:
      case KELBoard::GETOUTPUT:
      case KELBoard::SENDIO:
        // Four bytes, the length FakeBoard::Value requires; they decode to 42.
        reply(command, Bytes{0x2A, 0, 0, 0});
        break;
      case KELBoard::SYSTEMCOMMECHO:
        break;  // no answer on the loop
      default:
        reply(command, Bytes{});
        break;
    }
  }

  void Run() {
    std::vector<unsigned char> buffer(KELLoopMessage::maxSizeEthernetMessage);
    for (;;) {
      ssize_t n = ::recv(m_commandFd, buffer.data(), buffer.size(), 0);
      // Zero means the connection was shut down, by stop() or by the controller closing its end;
      // either way the thread is done.
      if (n <= 0) return;
      KELLoopOutMessage9Bit command(nullptr, static_cast<unsigned>(buffer.size()));
      if (command.DecodeMessage(buffer.data(), static_cast<unsigned>(n)) != None) continue;
      // Tested after the read, so a command that arrives during silence is consumed and is not
      // answered later, when silence is lifted. The script does not see it either.
      if (m_silent.load()) continue;
      Script script;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The copy lets the script run without the mutex held, so it can call setScript itself
        // without deadlock.
        script = m_script;
      }
      // A script that returns false gets the default answer as well, so one that has already
      // replied must return true.
      if (!script || !script(*this, command)) Answer(command);
    }
  }

  int m_commandFd;
  int m_asyncFd;
  std::mutex m_mutex;
  Script m_script;
  std::atomic<unsigned char> m_status{0x01};
  std::atomic<bool> m_silent{false};
  std::thread m_thread;
};

// ------------------------------------------------------------------ the controller

class FakeController : public KELHardware {
 public:
  struct Sent {
    unsigned char code;
    KELMessageType type;
    KELMessagePriority priority;
    bool alwaysProcess;
    Bytes payload;
    unsigned char loop;
    unsigned char address;
    int stamp;  // what the stamp function gave when the command was sent
    std::string name;  // the command string the message carries
  };

  FakeController(int commandFd, int asyncFd)
      : KELHardware("controller", KEL_K22, 16, nullptr, nullptr),
        m_commandFd(commandFd),
        m_asyncFd(asyncFd) {}
  ~FakeController() override {
    // Called here rather than left to the base destructor because the two loops are code of this
    // class and use its members. The sockets are closed last, once nothing needs them.
    Shutdown();
    m_pending.cancelAll();
    // Queued commands still name their boards: drop them before the boards go.
    ClearOutQueue();
    ClearSubDevices();
    ::close(m_commandFd);
    ::close(m_asyncFd);
  }

  std::atomic<bool> refuse{false};

  bool StartUp() override {
    std::lock_guard<std::recursive_mutex> guard(nodeMutex());
    // A second call succeeds without spawning another pair of threads.
    if (isRunning()) return true;
    // Has to precede the spawn: ReceiveLoop runs only while isMessaging() is true and could
    // otherwise exit at once.
    setMessaging(true);
    SpawnMessagingThread();
    SpawnInMessageThread([this] { ReceiveLoop(); });
    setRunning(true);
    return true;
  }

  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    // A refused command is neither recorded nor queued, so it does not show up in sent().
    if (refuse.load()) return false;
    // Works on 9-bit messages only, the kind GetLoopOutMessage creates.
    auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(message);
    KELLoopMessage::Message data = command->GetData();
    {
      std::lock_guard<std::mutex> guard(m_sentMutex);
      // The fields are copied before the message is queued, because from then on the messaging
      // thread may send and delete it. An entry here means the command was accepted, not that it
      // has reached the device.
      m_sent.push_back({command->GetCommand(), command->GetMessageType(), command->GetPriority(),
                        command->GetAlwaysProcess(), Bytes(data.data, data.data + data.length),
                        command->GetLoopNumber(), command->GetAddress(),
                        m_stamp ? m_stamp() : 0,
                        command->GetCommandString() ? command->GetCommandString() : ""});
    }
    m_sentCond.notify_all();
    return EnqueueOutMessage(message);
  }
  bool ProcessInMessage(KELLoopInMessage* message) override {
    // The message is owned here once passed in, so it is deleted even though the controller has no
    // use for it.
    delete message;
    return false;
  }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> guard(m_sentMutex);
    return m_sent;
  }
  void clearSent() {
    std::lock_guard<std::mutex> guard(m_sentMutex);
    m_sent.clear();
  }
  size_t countSent(unsigned char code) {
    std::lock_guard<std::mutex> guard(m_sentMutex);
    size_t n = 0;
    for (const Sent& s : m_sent) n += s.code == code;
    return n;
  }
  // Counts all matching commands since the last clearSent(), not just those sent after this call.
  bool waitSent(unsigned char code, size_t count) {
    return WaitFor(m_sentMutex, m_sentCond, [&] {
      size_t n = 0;
      for (const Sent& s : m_sent) n += s.code == code;
      return n >= count;
    });
  }
  // Stamps every command sent from now on, on the sender's thread.
  void stampSent(std::function<int()> stamp) {
    // The stamp function is later called with this mutex held, so it must not call sent(),
    // countSent() or other methods here that lock it.
    std::lock_guard<std::mutex> guard(m_sentMutex);
    m_stamp = std::move(stamp);
  }
  std::vector<KEL_Return> fastResults() {
    std::lock_guard<std::mutex> guard(m_sentMutex);
    return m_fastResults;
  }
  bool waitFastResults(size_t count) {
    return WaitFor(m_sentMutex, m_sentCond, [&] { return m_fastResults.size() >= count; });
  }
  // Times out every command still waiting for its reply, as a controller
  // does with a silent board.
  void cancelPending() { m_pending.cancelAll(); }
  // Holds a default id, equal to no running thread, until a push for an existing board has
  // arrived.
  std::thread::id asyncThread() {
    std::lock_guard<std::mutex> guard(m_sentMutex);
    return m_asyncThread;
  }

  void MessagingLoop() override {
    setMessagingThreadActive(true);
    // A null message ends the loop.
    while (KELLoopOutMessage* out = WaitAndDequeueOutMessage()) {
      // The bytes are copied out first because, once the command is pending, a reply or
      // cancelPending() may dispose of it on another thread.
      Bytes bytes = fakeloop::Bytes(out->GetRawMessage());
      KELHardware* source = out->GetSource();
      // A command without a source is treated as expecting a reply.
      bool expected = !source || source->ResponseExpected(out);
      // Must come before the send: the device may answer at once, and a reply that finds no
      // pending command would lose its link to it.
      if (expected) m_pending.add(out);
      ::send(m_commandFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Nothing else holds a command that expects no reply, so it is freed here.
      if (!expected) delete out;
    }
    setMessagingThreadActive(false);
  }

  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID& id) const override { return id.type == KEL_K22; }
  DeviceID deviceID() override { return DeviceID{KEL_K22, 0, 0}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override {
    return new KELLoopOutMessage9Bit(source, 0, address, command, name, data, length, type,
                                     priority);
  }

 private:
  // The board at `address` on any of the controller's loops.
  KELBoard* Board(unsigned char address) {
    // Nodes that are not loops are skipped and the first match wins, so an address used on two
    // loops resolves to the earlier one.
    for (KELHardware* node : GetPresentSubDevices())
      if (auto* loop = dynamic_cast<KELLoop9Bit*>(node))
        if (KELBoard* board = loop->GetBoard<KELBoard>(address)) return board;
    return nullptr;
  }

  void Command(const unsigned char* buffer, unsigned n) {
    if (n < 8) return;
    // Null when the datagram answers no waiting command, as with an unsolicited message.
    KELLoopOutMessage* out = m_pending.take(buffer, n);
    auto* in = new KELLoopInMessage9Bit(KELLoopMessage::maxSizeEthernetMessage);
    if (out) in->setOutMessage(out);
    in->DecodeMessage(buffer, n);
    // A reply goes to the board that sent the command; anything else goes by the address in byte
    // 1. With neither, the message is dropped.
    KELHardware* target = out ? out->GetSource() : Board(buffer[1]);
    if (!target) {
      delete in;
      return;
    }
    target->ProcessInMessage(in);
  }

  void Async(const unsigned char* buffer, unsigned n) {
    // Fewer than three bytes cannot hold kind, address and flag. Exactly three is valid and means
    // an empty payload.
    if (n < 3) return;
    KELBoard* board = Board(buffer[1]);
    if (!board) return;
    {
      std::lock_guard<std::mutex> guard(m_sentMutex);
      // Recorded before the dispatch, so a callback fired by the board can already compare its own
      // thread with asyncThread(). The lock is released first, since the board may send commands,
      // and ProcessOutMessage takes the same mutex.
      m_asyncThread = std::this_thread::get_id();
    }
    switch (buffer[0]) {
      case AsyncFastUpdate: {
        KEL_Return result = board->ProcessFastUpdateMessage(buffer + 3, n - 3, buffer[2] != 0);
        {
          std::lock_guard<std::mutex> guard(m_sentMutex);
          // Results are kept whatever their status, so waitFastResults counts failed updates too.
          m_fastResults.push_back(result);
        }
        m_sentCond.notify_all();
        break;
      }
      case AsyncDatabasePacket:
        board->ProcessDatabasePacket(buffer + 3, n - 3);
        break;
      case AsyncDataAvailable:
        board->SetDataAvailable(buffer[2] != 0);
        break;
      default:
        break;
    }
  }

  void ReceiveLoop() {
    setInMessageThreadActive(true);
    std::vector<unsigned char> buffer(2048);
    while (isMessaging()) {
      pollfd p[2] = {{m_commandFd, POLLIN, 0}, {m_asyncFd, POLLIN, 0}};
      // The 5 ms timeout bounds how long an idle loop takes to notice that messaging was switched
      // off.
      if (::poll(p, 2, 5) <= 0) continue;
      // At most one datagram is taken from each socket per pass, the command link first. Replies
      // and pushes are therefore handled one at a time, but their order across the two links is
      // not kept.
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(p[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        if (i == 0)
          Command(buffer.data(), static_cast<unsigned>(n));
        else
          Async(buffer.data(), static_cast<unsigned>(n));
      }
    }
    setInMessageThreadActive(false);
  }

  int m_commandFd;
  int m_asyncFd;
  fakeloop::PendingCommands m_pending;
  std::mutex m_sentMutex;
  std::condition_variable m_sentCond;
  std::vector<Sent> m_sent;
  std::function<int()> m_stamp;
  std::vector<KEL_Return> m_fastResults;
  std::thread::id m_asyncThread;
};

// ------------------------------------------------------------------ a rig

struct BoardRig {
  explicit BoardRig(unsigned char loop = 3, bool thisDevice = false) {
    // Index 0 of each pair is the controller's end and index 1 the device's. SOCK_SEQPACKET keeps
    // message boundaries, so one recv yields one whole message.
    int command[2];
    int async[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, command);
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, async);
    device = std::make_unique<FakeBoardDevice>(command[1], async[1]);
    controller = std::make_unique<FakeController>(command[0], async[0]);
    controller->setThisDevice(thisDevice);
    // The parameter hides the member of the same name, hence this->loop. The loop is attached
    // before any thread starts.
    this->loop = new KELLoop9Bit("loop", loop, controller.get(), nullptr);
    controller->AddSubDevice(this->loop, loop);
    device->start();
    controller->StartUp();
  }
  ~BoardRig() {
    controller.reset();  // stops and deletes its boards first
    device.reset();
  }

  // The loop takes the board over, so the pointer is valid only while the controller lives. Each
  // board needs its own address, since replies without a command are routed by it.
  FakeBoard* addBoard(unsigned char address = 5) {
    auto* board = new FakeBoard("board", address, loop);
    loop->AddSubDevice(board, address);
    return board;
  }

  KELLoop9Bit* loop = nullptr;  // owned by the controller
  std::unique_ptr<FakeBoardDevice> device;
  std::unique_ptr<FakeController> controller;
};

}  // namespace boardtest

#endif
