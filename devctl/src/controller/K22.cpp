/*
 * Runs a K22 loop controller from the host: commands go out at a steady pace, and status datagrams
 * coming back on a second socket update the loops and boards. The messaging thread does both in
 * passes; a pass first reads the asynchronous channel and then sends queued messages, or, if the
 * channel is silent, sets it up again. Discover and UpdateDeviceStatus take the pass lock, so they
 * never run in the middle of a pass. Sockets, callbacks and the last status each have their own
 * mutex, while rate, passthrough and fast-update callback are atomics.
 */
#include "K22.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "KELApplication.h"
#include "KELBoard.h"
#include "KELByteOrder.h"
#include "LogStamp.h"
#include "osi/osiProcess.h"

namespace {

using kelbytes::GetLE16;
using kelbytes::GetLE32;

const char* kBroadcastHost = "255.255.255.255";

void Say(const char* text) { devctl::WriteStampedLine(stdout, text); }

// A status datagram's kinds: odd kinds carry the 5-loop block, even the 10-loop.
const uint32_t kKindFirst = 1;
// Kinds 3 and 4 add a data log packet for one board behind the block, 5 and 6 fast-update entries
// with io set, 7 and 8 the same entries with io clear.
const uint32_t kKindLast = 8;
// The fewest bytes that must follow the status block in kinds 3 and 4.
const uint32_t kDataLogHeader = 16;

// To the deadline itself, not a span computed from a clock read before it.
void SleepUntil(std::chrono::steady_clock::time_point due) {
  // This relies on steady_clock counting CLOCK_MONOTONIC, as it does on Linux. A deadline of
  // 2500000000 ns becomes 2 s and 500000000 ns.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  if (ns <= 0) return;
  timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // The call returns its error instead of setting errno. As the time is absolute, sleeping again
  // after a signal does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

K22::K22(const char* name) : KELLoopController(name, KEL_K22, nullptr, kLoopSlots) {
  Construct(KEL_K22);
}

K22::K22(const char* name, KELDataStream* stream)
    : KELLoopController(name, KEL_K22, stream, kLoopSlots) {
  Construct(KEL_K22);
}

K22::K22(const char* name, KELDeviceTypes type)
    : KELLoopController(name, type, nullptr, kLoopSlots) {
  Construct(type);
}

K22::K22(const char* name, KELDeviceTypes type, KELDataStream* stream)
    : KELLoopController(name, type, stream, kLoopSlots) {
  Construct(type);
}

void K22::Construct(KELDeviceTypes type) {
  // Three types are served by this class; the type also decides later which status block
  // UpdateDeviceStatus expects.
  if (type != KEL_K22 && type != KEL_K22_V8U8 && type != KEL_K22_N7) {
    // The base part owns the stream; it is released with it.
    throw std::invalid_argument("K22: device type must be 241, 242 or 243");
  }
  m_asyncSocket =
      new UDPSocket(kBroadcastHost, 0, KELSocket::kDefaultBufferSize, KELSocket::kDefaultTimeout);
  // A stream that is not a socket, or no stream, has no address to take over; m_lockSocket is then
  // not created, which is why its uses test it.
  if (auto* socket = dynamic_cast<KELSocket*>(GetStream()))
    m_lockSocket = new UDPSocket(socket->GetIPAddress(), kLockPort);
}

// Shutdown comes first because it still uses both sockets. The qualified name says what holds in a
// destructor anyway: an override in a derived class is not reached.
K22::~K22() {
  K22::Shutdown();
  delete m_asyncSocket;
  delete m_lockSocket;
}

// ------------------------------------------------------------------ life cycle

bool K22::StartUp() {
  // The lock socket is reset only on the step from stopped to started; calling this on a started
  // node changes nothing.
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (!isStarted() && KELLoopController::StartUp() && m_lockSocket) m_lockSocket->Reset();
  setStarted(true);
  return true;
}

bool K22::Shutdown() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  setStarted(false);
  // While the link stands, the controller is told to stop its datagrams and fast updates. Both
  // commands need the connection, so they come before the base class shuts down.
  if (isConnected()) {
    KillAsynchMessages();
    KEL_Return result;
    EnableFastUpdate(false, 0, 1, &result);
  }
  KELLoopController::Shutdown();
  // Its remaining messages were answered with 4 when the queues went: an
  // upload cut short must not keep the controller closed.
  if (m_applicationUpload.load()) EndApplicationUpload(nullptr, KEL_Timeout);
  {
    // Other threads may be changing the port or timeout, and the messaging thread receives on this
    // socket, so it is closed under the same mutex.
    std::lock_guard<std::mutex> guard(m_asyncMutex);
    if (m_asyncSocket) m_asyncSocket->Close();
  }
  if (m_lockSocket) m_lockSocket->Close();
  return true;
}

// ------------------------------------------------------------------ messaging thread

void K22::MessagingLoop() {
  // Exchanges and passes are paced to the millisecond, which the controller
  // sees; the default 50 us of timer slack would lengthen every paced sleep.
  devctl::osi::tightenThreadTimerSlack();
  std::this_thread::sleep_for(sleep100Millisecond);
  // The zero start lies far in the past, so the first pass is not delayed.
  std::chrono::steady_clock::time_point lastPass{};
  while (isRunning()) {
    setMessagingThreadActive(true);
    // Without the channel and without status callbacks a pass has nothing
    // to look at but the queue: sleep until a command, a rate or a callback
    // comes, or the node stops.
    WaitForWork([this] { return m_updateRate.load() != 0 || m_statusCallbacksSet.load(); });
    if (!isRunning()) break;
    // Passes stay a millisecond apart: the status callbacks keep their pace.
    // A pass with a command to send also waits out the exchange's pace here,
    // so that one sleep, not two, stands before the exchange.
    std::chrono::steady_clock::time_point due = lastPass + sleepMillisecond;
    // With the last pass at 10.0 ms and the last exchange at 10.4 ms, a pass with a command starts
    // at 11.4 ms, one without at 11.0 ms.
    if (OutMessageAvailable()) due = std::max(due, m_lastExchange + sleepMillisecond);
    SleepUntil(due);
    lastPass = std::chrono::steady_clock::now();
    KEL_Error e;
    {
      // Held for the whole pass, so that Discover cannot remove loops and boards while they are in
      // use here.
      std::lock_guard<std::mutex> pass(m_passMutex);
      e = ProcessAsynchronousMessages();
      // Recovery from a failed channel: the receiving side is reset, its port read afterwards, and
      // the controller then told to send there. The order matters, since a port read before the
      // reset might no longer be the one in use. Should the setup fail as well, the next pass
      // finds the channel silent and tries again.
      if (e != None) {
        setConnected(false);
        if (void (*callback)(KEL_Return) = m_fastUpdateCallback.load())
          callback(KEL_Return(nullptr, KEL_DataNone, e));
        uint32_t port;
        {
          // Released before the exchange below, so that threads changing the socket's settings
          // need not wait for the controller's answer.
          std::lock_guard<std::mutex> guard(m_asyncMutex);
          m_asyncSocket->ServerReset();
          port = static_cast<uint32_t>(m_asyncSocket->GetServer_ReceivePort());
        }
        PaceExchange();
        SetupAsynchronousMessages(port);
        FlagAllBoardsInError();
      }
      // A quiet channel is reported as KEL_Timeout even though the node is now disconnected; a
      // pass without error on a disconnected node is reported as KEL_CommunicationFailure instead
      // of None.
      UpdateStatusCallbacks(!isConnected() && e != KEL_Timeout ? KEL_CommunicationFailure : e);
      // After a failed pass nothing queued is sent; the first waiting message is cancelled
      // instead, so the queue empties step by step while the controller is away.
      if (e != None) {
        CancelFirstQueuedMessage();
      } else if (OutMessageAvailable()) {
        PaceExchange();
        ProcessQueuedMessages();
      }
    }
    // Slept outside the pass lock, which gives a waiting Discover or UpdateDeviceStatus the chance
    // to take it.
    if (e != None) std::this_thread::sleep_for(2 * sleepMillisecond);
  }
  setMessagingThreadActive(false);
}

// The time is taken after the sleep, so a late wake-up moves the next exchange back too and the
// gap never falls below a millisecond.
void K22::PaceExchange() {
  SleepUntil(m_lastExchange + sleepMillisecond);
  m_lastExchange = std::chrono::steady_clock::now();
}

void K22::FlagAllBoardsInError() {
  for (KELHardware* loop : GetPresentSubDevices())
    for (KELHardware* board : loop->GetPresentSubDevices()) board->setDeviceError(true);
}

// The lists are copied under the mutex and called without it, so a callback may register another
// one without blocking on itself.
void K22::UpdateStatusCallbacks(KEL_Error code) {
  if (!m_statusCallbacksSet.load()) return;
  std::vector<void (*)(KEL_Error)> plain;
  std::vector<void (*)(KEL_Error, K22*)> withSource;
  {
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    plain = m_statusCallbacks;
    withSource = m_statusCallbacksWithSource;
  }
  for (auto callback : plain) callback(code);
  for (auto callback : withSource) callback(code, this);
}

// A callback already in the list is not added again, so it is called once per pass however often
// it is set.
void K22::SetStatusCallback(void (*callback)(KEL_Error)) {
  if (!callback) return;
  {
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    if (std::find(m_statusCallbacks.begin(), m_statusCallbacks.end(), callback) ==
        m_statusCallbacks.end())
      m_statusCallbacks.push_back(callback);
    m_statusCallbacksSet.store(true);
  }
  WakeMessagingThread();  // a sleeping messaging thread starts reporting
}

void K22::SetStatusCallbackWithSource(void (*callback)(KEL_Error, K22*)) {
  if (!callback) return;
  {
    std::lock_guard<std::mutex> guard(m_callbackMutex);
    if (std::find(m_statusCallbacksWithSource.begin(), m_statusCallbacksWithSource.end(),
                  callback) == m_statusCallbacksWithSource.end())
      m_statusCallbacksWithSource.push_back(callback);
    m_statusCallbacksSet.store(true);
  }
  WakeMessagingThread();  // a sleeping messaging thread starts reporting
}

// Null switches the callback off: the places that call it test the loaded pointer first.
void K22::SetFastUpdateCallback(void (*callback)(KEL_Return)) {
  m_fastUpdateCallback.store(callback);
}

// ------------------------------------------------------------------ asynchronous channel

KEL_Error K22::ProcessAsynchronousMessages() {
  // A rate of 0 means the channel is off, which is no error.
  if (m_updateRate.load() == 0) return None;
  // A pass wants three datagrams from the controller; if any of them fails to come, the pass ends
  // in KEL_Timeout.
  for (int i = 0; i < 3; ++i) {
    int n;
    KELSocketAddress from{0, 0};
    KELTimer wait;
    {
      std::lock_guard<std::mutex> guard(m_asyncMutex);
      wait.ResetTimerExpiration(
          static_cast<unsigned long>(std::max(m_asyncSocket->GetTimeout(), 0)));
    }
    // One timer covers all attempts for one datagram, so a stream of foreign datagrams cannot hold
    // the thread here. The mutex is taken anew for each receive, which lets a setting through in
    // between.
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(m_asyncMutex);
        n = m_asyncSocket->ServerReceive(m_datagram, sizeof m_datagram, &from);
      }
      if (n <= 0) return KEL_Timeout;
      if (from.address == IPAddress()) break;
      // Only the controller itself may change what the boards show; anything
      // else is dropped, and does not keep the channel alive either.
      m_foreignDatagrams.fetch_add(1);
      if (wait.CheckTimerExpired()) return KEL_Timeout;
    }
    // The result is not looked at: a datagram that cannot be decoded does not count as a lost
    // channel.
    ProcessAsynchronousMessage(m_datagram, static_cast<unsigned>(n));
  }
  return None;
}

KEL_Error K22::ProcessAsynchronousMessage(unsigned char* data, unsigned length) {
  // The passthrough sees the raw datagram, before any decoding or check.
  if (ISupportAsyncMessage* passthrough = m_passthrough.load())
    passthrough->ProcessAsynchronousMessage(data, length);

  KELLoopInMessage9Bit in(kMaxDatagram);
  KEL_Error decoded = in.DecodeMessage(data, length);
  if (decoded != None) return decoded;
  KELLoopMessage::Message payload = in.GetData();
  KEL_Error custom = ProcessCustomK22AsynchronousMessages(payload.data, payload.length);
  // Any code but KEL_NotHandled, None included, ends the decoding here.
  if (custom != KEL_NotHandled) return custom;

  const unsigned char* at = payload.data;
  uint32_t left = payload.length;
  if (left < 4) return KEL_CorruptMessage;
  const uint32_t kind = GetLE32(at);
  at += 4;
  left -= 4;
  if (kind < kKindFirst || kind > kKindLast) return KEL_CorruptMessage;
  // Kind 6, for example, is even: the 10-loop block is decoded first, and what follows goes to
  // ProcessFastUpdateEntries with io true.
  const bool tenLoops = kind % 2 == 0;
  const uint32_t blockSize = tenLoops ? kStatusBlock10 : kStatusBlock5;
  if (left < blockSize) return KEL_CorruptMessage;
  if (tenLoops)
    Decode10LoopStatus(at, blockSize);
  else
    Decode5LoopStatus(at, blockSize);
  at += blockSize;
  left -= blockSize;

  if (kind >= 5) return ProcessFastUpdateEntries(at, left, kind == 5 || kind == 6);
  if (kind == 3 || kind == 4) {
    const unsigned char loop = in.GetLoopNumber();
    const unsigned char address = in.GetAddress();
    // Loop numbers start at 1, so kLoopSlots itself is still valid; addresses start at 0, so
    // kBoardSlots is already outside.
    if (left < kDataLogHeader || loop > kLoopSlots || address >= KELLoop9Bit::kBoardSlots)
      return KEL_CorruptMessage;
    KELBoard* board = GetBoard(loop, address);
    if (!board) return KEL_CorruptMessage;
    board->ProcessDatabasePacket(at, left);
  }
  return None;
}

// The data is a 32-bit count, then entries of a 4-byte head and their data. In the head, byte 1 is
// the loop, byte 2 the address and byte 3 the data length. Entries handled before a corrupt one
// keep their effect.
KEL_Error K22::ProcessFastUpdateEntries(const unsigned char* at, uint32_t left, bool io) {
  if (left < 4) return KEL_CorruptMessage;
  const uint32_t count = GetLE32(at);
  at += 4;
  left -= 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (left < 4) return KEL_CorruptMessage;
    const unsigned char loop = at[1];
    const unsigned char address = at[2];
    const uint32_t dataLength = at[3];
    at += 4;
    left -= 4;
    // Checked whether or not the board exists: the next entry is found by it.
    if (left < dataLength) return KEL_CorruptMessage;
    if (KELBoard* board = GetBoard(loop, address)) {
      KEL_Return result = board->ProcessFastUpdateMessage(at, dataLength, io);
      if (void (*callback)(KEL_Return) = m_fastUpdateCallback.load()) callback(result);
    }
    // Entries start every multiple of 4 bytes from the previous entry's start.
    const uint32_t padded = (dataLength + 3u) & ~3u;
    // Data of 5 bytes is padded to 8, so with its head the next entry starts 12 bytes on. The last
    // entry may come without its padding; the minimum keeps left from wrapping below zero.
    const uint32_t skip = std::min(padded, left);
    at += skip;
    left -= skip;
  }
  return None;
}

// The default handles nothing, which lets the standard decoding go on.
KEL_Error K22::ProcessCustomK22AsynchronousMessages(const unsigned char*, uint32_t) {
  return KEL_NotHandled;
}

KEL_Error K22::Decode5LoopStatus(const unsigned char* block, uint32_t length) {
  return DecodeLoopStatus(block, length, 5, kStatusBlock5);
}

KEL_Error K22::Decode10LoopStatus(const unsigned char* block, uint32_t length) {
  return DecodeLoopStatus(block, length, 10, kStatusBlock10);
}

// The block is a row of little-endian 16-bit words: 8 words for the controller, then 4 for each
// loop, in which bit k stands for the board at address k.
KEL_Error K22::DecodeLoopStatus(const unsigned char* block, uint32_t length, unsigned loops,
                                unsigned blockSize) {
  if (!block || length != blockSize) return KEL_CorruptMessage;
  {
    std::lock_guard<std::mutex> guard(m_statusMutex);
    std::memcpy(loops == 5 ? m_last5 : m_last10, block, blockSize);
  }
  // Bit 0 of the first word is taken as the controller's own connection.
  setConnected((GetLE16(block) & 0x0001) != 0);

  // Positions count words, not bytes. Slot 2 starts at word 8 + 2 * 4 = 16, so its busy set lies
  // at byte 32, connected at 34, data available at 36 and device error at 38. Slots without a loop
  // are skipped, but the position still moves on.
  unsigned position = 8;
  for (unsigned slot = 0; slot < loops && slot < kLoopSlots; ++slot, position += 4) {
    KELLoop9Bit* loop = GetLoop9Bit(static_cast<unsigned char>(slot + 1));
    if (!loop) continue;
    LoopStatus sets;
    sets.busy = GetLE16(block + 2 * position);
    sets.connected = GetLE16(block + 2 * (position + 1));
    sets.dataAvailable = GetLE16(block + 2 * (position + 2));
    sets.deviceError = GetLE16(block + 2 * (position + 3));
    {
      // The mutex covers the copy alone; boards and applications are updated without it, so an
      // application may ask for the loop status from its callback.
      std::lock_guard<std::mutex> guard(m_statusMutex);
      m_loopStatus[slot] = sets;
    }
    for (KELBoard* board : loop->GetBoards<KELBoard>()) {
      const unsigned k = board->address();
      if (k >= KELLoop9Bit::kBoardSlots) continue;
      // The board at address 3 is read from mask 0x0008.
      const uint16_t bit = static_cast<uint16_t>(1u << k);
      board->setBusy((sets.busy & bit) != 0);
      board->setConnected((sets.connected & bit) != 0);
      board->SetDataAvailable((sets.dataAvailable & bit) != 0);
      board->setDeviceError((sets.deviceError & bit) != 0);
      // Told only after all four flags are set, so that the application sees one consistent
      // status.
      if (KELApplication* application = board->applicationSubscriber()) {
        DeviceStatus status;
        status.status = board->status();
        application->ProcessStatus(status);
      }
    }
  }
  return None;
}

// The loop number starts at 1; a number out of range gives an empty status.
K22::LoopStatus K22::GetLoopStatus(unsigned char loop) const {
  if (loop < 1 || loop > kLoopSlots) return LoopStatus{};
  std::lock_guard<std::mutex> guard(m_statusMutex);
  return m_loopStatus[loop - 1];
}

void K22::GetLast5LoopStatus(unsigned char block[kStatusBlock5]) const {
  std::lock_guard<std::mutex> guard(m_statusMutex);
  std::memcpy(block, m_last5, kStatusBlock5);
}

void K22::GetLast10LoopStatus(unsigned char block[kStatusBlock10]) const {
  std::lock_guard<std::mutex> guard(m_statusMutex);
  std::memcpy(block, m_last10, kStatusBlock10);
}

// ------------------------------------------------------------------ settings

void K22::SetAsynchronousPort(unsigned short port) {
  {
    std::lock_guard<std::mutex> guard(m_asyncMutex);
    m_asyncSocket->SetPort(port);
  }
  // Passed on after the mutex is released, so the passthrough may call back into this object's
  // settings.
  if (ISupportAsyncMessage* passthrough = m_passthrough.load())
    passthrough->SetAsynchronousPort(port);
}

unsigned short K22::GetAsynchronousPort() {
  std::lock_guard<std::mutex> guard(m_asyncMutex);
  return m_asyncSocket->GetPort();
}

// The rate is only stored here. With a rate set, the next pass listens for datagrams, and when
// none come its recovery sends the port and this rate to the controller.
void K22::SetAsynchronousUpdateRate(unsigned rate) {
  m_updateRate.store(rate);
  WakeMessagingThread();  // a sleeping messaging thread starts the channel
  if (ISupportAsyncMessage* passthrough = m_passthrough.load())
    passthrough->SetAsynchronousUpdateRate(rate);
}

unsigned K22::GetAsynchronousUpdateRate() { return m_updateRate.load(); }

void K22::SetAsynchronousTimeout(int timeoutMs) {
  std::lock_guard<std::mutex> guard(m_asyncMutex);
  m_asyncSocket->SetTimeout(timeoutMs);
}

void K22::SetAsynchronousBufferSize(int size) {
  std::lock_guard<std::mutex> guard(m_asyncMutex);
  m_asyncSocket->SetBufferSize(size);
}

// A new passthrough is given the current port and rate at once; null detaches the old one, which
// is not deleted here.
void K22::SetAsynchronousPassthrough(ISupportAsyncMessage* passthrough) {
  m_passthrough.store(passthrough);
  if (!passthrough) return;
  passthrough->SetAsynchronousPort(GetAsynchronousPort());
  passthrough->SetAsynchronousUpdateRate(m_updateRate.load());
}

ISupportAsyncMessage* K22::GetAsynchronousPassthrough() { return m_passthrough.load(); }

// ------------------------------------------------------------------ commands

bool K22::SetupAsynchronousMessages(uint32_t port) {
  // Called within a pass, with the pass lock held. The command carries port and rate; loop 0 and
  // address 0 go with a message for the controller itself.
  const uint32_t rate = m_updateRate.load();
  if (rate == 0) return false;
  KELPayload data = KELPayload().U32(port).U32(rate);
  auto* out = new KELLoopOutMessage9Bit(this, 0, 0, kSetupAsynchMessagesCommand,
                                        "SetupAsynchMessages", data.data(), data.size(),
                                        KEL_MessageControllerDevice, KEL_PriorityHigh);
  KELLoopInMessage* in = SendReceiveProcess(out);
  const bool ok = in->GetErrorCode() == 0;
  delete in;  // and the command
  return ok;
}

// Port 0 and rate 0 undo SetupAsynchronousMessages. The stored rate is left as it is, and with a
// rate of 0 nothing is sent.
void K22::KillAsynchMessages() {
  if (m_updateRate.load() == 0) return;
  KELPayload data = KELPayload().U32(0).U32(0);
  auto* out = new KELLoopOutMessage9Bit(this, 0, 0, kSetupAsynchMessagesCommand,
                                        "SetupAsynchMessages", data.data(), data.size(),
                                        KEL_MessageControllerDevice, KEL_PriorityHigh);
  // A message that was not accepted still belongs to this function.
  if (!ProcessOutMessage(out)) delete out;
  // Leaves the command time to go out before Shutdown continues.
  std::this_thread::sleep_for(sleep100Millisecond);
}

namespace {

KELLoopOutMessage9Bit* FastUpdateMessage(K22* controller, bool enable, uint32_t port,
                                         uint32_t first, uint32_t second,
                                         KELMessagePriority priority) {
  // Switching off is expressed by port 0; the two values travel along in either case.
  KELPayload data = KELPayload().U32(enable ? port : 0).U32(first).U32(second);
  return new KELLoopOutMessage9Bit(controller, 0, 0, K22::kFastUpdateCommand, "FastUpdate",
                                   data.data(), data.size(), KEL_MessageControllerDevice, priority);
}

}  // namespace

bool K22::EnableFastUpdate(bool enable, uint32_t first, uint32_t second,
                           KELMessagePriority priority, void (*callback)(KEL_Return)) {
  KELLoopOutMessage9Bit* out =
      FastUpdateMessage(this, enable, GetAsynchronousPort(), first, second, priority);
  return SendAsynchronous(out, callback);
}

bool K22::EnableFastUpdate(bool enable, uint32_t first, uint32_t second, KEL_Return* result) {
  if (!result) return false;
  KELLoopOutMessage9Bit* out =
      FastUpdateMessage(this, enable, GetAsynchronousPort(), first, second, KEL_PriorityHigh);
  return SendSynchronous(out, result, 0);
}

// The three bytes are sent in the order given. The handler is attached before the message is
// handed over, because the answer may come at any moment after that.
void K22::CreateDevice(unsigned char a, unsigned char b, unsigned char c,
                       KELMessagePriority priority, KELCallback* handler) {
  KELPayload data = KELPayload().U8(a).U8(b).U8(c);
  auto* out =
      new KELLoopOutMessage9Bit(this, 0, 0, kCreateDeviceCommand, "CreateDevice", data.data(),
                                data.size(), KEL_MessageControllerDevice, priority);
  out->SetCallbackObject(handler);
  if (!ProcessOutMessage(out)) delete out;
}

KEL_Error K22::UpdateDeviceStatus() {
  if (m_applicationUpload.load()) return KEL_Busy;
  auto* out = new KELLoopOutMessage9Bit(this, 0, 0, kGetStatusCommand, "GetStatus",
                                        KELPayload::Empty().data(), KELPayload::Empty().size(),
                                        KEL_MessageControllerDevice, KEL_PriorityHigh);
  // This exchange runs on the caller's thread, so the pass lock keeps the messaging thread from
  // making its own at the same time.
  std::lock_guard<std::mutex> pass(m_passMutex);
  KELLoopInMessage* in = SendReceiveProcess(out);
  KEL_Error result = static_cast<KEL_Error>(in->GetErrorCode());
  if (result == None) {
    KELLoopMessage::Message payload = in->GetData();
    // The decoder demands the exact block length, so the choice by type has to match what the
    // controller sends: 10 loops for KEL_K22_V8U8, 5 for the other two.
    result = deviceType() == KEL_K22_V8U8 ? Decode10LoopStatus(payload.data, payload.length)
                                          : Decode5LoopStatus(payload.data, payload.length);
  }
  delete in;
  return result;
}

// ------------------------------------------------------------------ discovery

bool K22::Discover(KEL_Return* result) {
  if (!result) return false;
  result->Status = None;
  result->DataType = KEL_DataNone;
  result->Data = nullptr;

  {
    // Neither thread may be between taking a message and using its loop or
    // board while they go.
    std::lock_guard<std::mutex> pass(m_passMutex);
    std::lock_guard<std::mutex> inPass(m_inPassMutex);
    // Requesters are answered (4) while the boards they name still exist.
    CancelQueuedMessages();
    for (KELHardware* loop : GetPresentSubDevices()) {
      loop->Shutdown();
      loop->ClearSubDevices();
    }
    // Both locks end with this block, so that passes can run again while the loops are being asked
    // below.
    ClearSubDevices();
  }

  if (!Connect(result) || result->Status != None) return false;
  const int slots = GetNumberOfLoops();
  devctl::WriteStampedFormat(stdout, "Discover command, num subdevices %d", slots);

  // Slots count from 0 and loops from 1: slot 0 holds "loop_1" with loop number 1.
  for (int i = 0; i < slots; ++i) {
    KELHardware* present = GetSubDevice(static_cast<unsigned>(i));
    auto* loop = dynamic_cast<KELLoop9Bit*>(present);
    if (present && !loop) {
      devctl::WriteStampedFormat(stdout, "something other than a loop at address %d", i);
      return false;
    }
    if (!loop) {
      Say("discover creating loop");
      char name[16];
      std::snprintf(name, sizeof name, "loop_%d", i + 1);
      loop = new KELLoop9Bit(name, static_cast<unsigned char>(i + 1), this, nullptr);
      // Once added, the loop belongs to the controller; if it is refused it is deleted here, and
      // the slot is left out.
      if (!AddSubDevice(loop, static_cast<unsigned>(i))) {
        delete loop;
        continue;
      }
    }
    // A silent loop times out (4); that is no failure.
    auto accepted = [](bool sent, const KEL_Return* r) {
      return sent && (r->Status == None || r->Status == KEL_Timeout || r->Status == -902);
    };
    Say("sending echo off message");
    bool sent = loop->EchoOff(result);
    if (!accepted(sent, result)) {
      Say("echo off failed");
      return false;
    }
    // Clears a tolerated time-out, which would otherwise stand in the result as the outcome of the
    // discovery.
    result->Status = None;
    std::this_thread::sleep_for(sleep10Millisecond);
    Say("sending identify message");
    sent = loop->Identify(result);
    if (!accepted(sent, result)) {
      Say("identify failed");
      return false;
    }
    result->Status = None;
  }
  // Loops start only after every slot has been asked, so a failure above leaves none of them
  // started by this call.
  for (KELHardware* loop : GetPresentSubDevices()) loop->StartUp();
  return true;
}

// One class is registered under three names, each with its own device type.
KEL_REGISTER_LOOP_CONTROLLER(K22, "K22", KEL_K22, "_K22")
KEL_REGISTER_LOOP_CONTROLLER(K22, "K22_V8U8", KEL_K22_V8U8, nullptr)
KEL_REGISTER_LOOP_CONTROLLER(K22, "K22_N7", KEL_K22_N7, nullptr)
