/*
 * Implements a board that sits under a loop: commands go out through the parent loop, and replies
 * come back into a queue that the board's own messaging thread empties. StartUp starts that thread
 * and, for a local board, sends the priming requests; MessagingLoop then takes replies, runs the
 * timed steps and sleeps until the next is due. DoProcessInMessage routes a reply by message type
 * and command to a handler, which as a rule answers the requester's callback. Life-cycle calls
 * hold nodeMutex; records, recovery state, upload packets and notices have mutexes of their own.
 */
#include "KELBoard.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <thread>

#include "KELApplication.h"
#include "KELChannel.h"
#include "KELBoardChannels.h"
#include "KELLoop9Bit.h"
#include "KELSyncCompletion.h"

KELBoard_Sim::~KELBoard_Sim() = default;

QSeries::~QSeries() = default;

namespace {

KEL_Return MakeResult(KELHardware* source, KEL_Error status) {
  KEL_Return result(nullptr, KEL_DataNone, status);
  result.Source = source;
  return result;
}

}  // namespace

KELBoard::KELBoard(const char* name, KELDeviceTypes type, unsigned char address,
                   KELHardware* parent, unsigned subDevices)
    : KELHardware(name, type, subDevices, parent, nullptr), m_address(address) {}

KELBoard::~KELBoard() {
  // The messaging thread works on this object's members, so it stops before any of them goes.
  Shutdown();
  // Channels go while the notice lock they detach under still exists.
  KELChannel::ClearKELChannelCollection(this);
  delete m_simulator;
  m_simulator = nullptr;
}

// ---------------------------------------------------------------- life cycle

bool KELBoard::OnThisDevice() const {
  // Looks two levels up: the loop itself or the loop's parent may be this device. A board without
  // a loop is never local.
  const KELHardware* loop = parent();
  if (!loop) return false;
  if (loop->isThisDevice()) return true;
  return loop->parent() && loop->parent()->isThisDevice();
}

bool KELBoard::SendPriming() {
  // The requests go out in this order, and the first one refused ends the chain, so StartUp sees a
  // failure.
  return Connect(KEL_PriorityHigh, nullptr) && GetConfigurationSystem(KEL_PriorityHigh, nullptr) &&
         GetConfiguration(KEL_PriorityHigh, nullptr) && GetValue(KEL_PriorityHigh, nullptr) &&
         GetCalibrations(KEL_PriorityHigh, nullptr) && GetOutput(KEL_PriorityHigh, nullptr);
}

void KELBoard::LaunchMessagingThread() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (isRunning() || isMessaging()) return;
  // Both flags are set before the thread exists: MessagingLoop would leave at once if it saw
  // isMessaging false, and a stale active flag would let WaitForMessagingThreadActive return too
  // early.
  setMessagingThreadActive(false);
  setMessaging(true);
  SpawnMessagingThread();
}

bool KELBoard::StartUp() {
  // LaunchMessagingThread takes nodeMutex again, which works because it is recursive.
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (isRunning()) return true;
  LaunchMessagingThread();
  WaitForMessagingThreadActive();
  // Priming waits for the active thread, which handles the replies. A board on another device
  // skips it and just counts as running.
  if (OnThisDevice() && !SendPriming()) {
    // A board that cannot be primed does not keep a thread running.
    KELHardware::Shutdown();
    return false;
  }
  setRunning(true);
  return true;
}

bool KELBoard::Shutdown() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  setRunning(false);
  KELHardware::Shutdown();
  // The replies that would have ended a running upload are gone with the
  // thread: do not leave the board locked for good.
  bool uploading;
  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    uploading = !m_uploadPackets.empty();
  }
  if (uploading) EndUpload();
  return true;
}

void KELBoard::MessagingLoop() {
  m_lastPollTime.store(CurrentTimeMilliseconds());
  // The first pass runs recovery even with auto-recover off, so a board not yet connected is sent
  // a Connect at once.
  bool first = true;
  while (isMessaging()) {
    setMessagingThreadActive(true);
    // One reply per pass, so that a long queue does not keep the timed steps from their turn.
    if (InMessageAvailable()) {
      if (KELLoopInMessage* message = WaitAndDequeueInMessage()) DoProcessInMessage(message);
    }
    ProcessAutoRecover(first);
    ProcessAsynchronousDataCollection();
    if (hasDeviceActions()) ProcessDeviceActions();
    ProcessKELBoardStates();
    first = false;

    // The timed steps poll no faster than before and no more often than
    // they have something to do: a reply, a stop or a wake-up ends the
    // wait at once.
    const uint32_t due = NextTimedStepIn();
    // A step already due gives 0, raised to 1 ms here; with nothing due the wait has no time
    // limit.
    if (due == kNoDeviceActionDue)
      WaitForInMessage();
    else
      WaitForInMessageFor(std::chrono::milliseconds(std::max<uint32_t>(due, 1)));
  }
  setMessagingThreadActive(false);
}

uint32_t KELBoard::NextTimedStepIn() {
  // A download and a buffered collection look every millisecond; so does
  // everything while a test's clock stands in for the system's.
  if (m_boardState.load() == 2 || m_bufferedMode.load()) return 1;
  // The nearest step wins: recovery in 400 ms and a device action in 150 ms give 150. std::min
  // needs kNoDeviceActionDue to be larger than real delays.
  uint32_t due = kNoDeviceActionDue;
  {
    std::lock_guard<std::mutex> guard(m_recoverMutex);
    if (m_autoRecover) due = m_autoRecoverTimer.RemainingMs();
  }
  if (hasDeviceActions()) due = std::min(due, DeviceActionsDueIn());
  if (due != kNoDeviceActionDue && KELWallClockReplaced()) return 1;
  return due;
}

void KELBoard::ProcessAutoRecover(bool force) {
  // Decisions are made under m_recoverMutex and carried out after it, so sending does not hold up
  // SetAutoRecover.
  bool reinitiate = false;
  bool reconnect = false;
  {
    std::lock_guard<std::mutex> guard(m_recoverMutex);
    if (!force && !(m_autoRecover && m_autoRecoverTimer.CheckTimerExpired())) return;
    // m_recoverState 1 means an earlier pass sent Connect. Unconnected, pass one sends Connect and
    // sets 1; if the board has answered by pass two, that pass sends Initiate and returns to 0. If
    // it has not, pass two sends both Initiate and Connect, and the state is 1 again.
    if (m_recoverState > 0) {
      reinitiate = true;
      m_recoverState = 0;
    }
    if (!isConnected()) {
      reconnect = true;
      m_recoverState = 1;
    }
    m_autoRecoverTimer.ResetTimer();
  }
  if (reinitiate) {
    SendPresetParameters();
    Initiate(0u, KEL_PriorityNormal, nullptr);
  }
  if (reconnect) {
    SendPresetParameters();
    Connect(KEL_PriorityNormal, nullptr);
  }
}

void KELBoard::SetAutoRecover(bool enabled, unsigned long period) {
  std::lock_guard<std::mutex> guard(m_recoverMutex);
  m_autoRecover = enabled;
  m_autoRecoverTimer.ResetTimerExpiration(period);
  m_autoRecoverTimer.ResetTimer();
  // The messaging thread may be blocked on its in-queue: it polls from now on.
  WakeInMessageWait();
}

void KELBoard::SetBufferedMode(bool buffered) {
  m_bufferedMode.store(buffered);
  // Ends a wait begun under the old mode, so NextTimedStepIn can choose the 1 ms pace.
  WakeInMessageWait();
}

void KELBoard::SetAsynchronousDataCollectTimeout(unsigned long ms) {
  m_dataCollectTimeout.store(static_cast<uint32_t>(ms));
}

// ---------------------------------------------------------------- sending

KELLoopOutMessage* KELBoard::GetLoopOutMessage(KELHardware* source, unsigned char address,
                                               unsigned char command, const char* name,
                                               const unsigned char* data, unsigned length,
                                               KELMessageType type, KELMessagePriority priority) {
  KELHardware* loop = parent();
  if (!loop) return nullptr;
  return loop->GetLoopOutMessage(source, address, command, name, data, length, type, priority);
}

bool KELBoard::ProcessOutMessage(KELLoopOutMessage* message) {
  assert(message);
  if (!message) return false;
  // A refusal here answers the callback but does not delete the message, unlike
  // PassCriticalToLoop, which deletes it.
  if (GetCriticalLock()) {
    message->ProcessCallback(MakeResult(this, KEL_Busy), 0);
    return false;
  }
  KELHardware* loop = parent();
  if (!loop) {
    message->ProcessCallback(MakeResult(this, KEL_NoDevice), 0);
    return false;
  }
  return loop->ProcessOutMessage(message);
}

void KELBoard::ProcessCriticalOutMessage(KELLoopOutMessage* message) {
  assert(message);
  // Goes past the critical lock that ProcessOutMessage checks, so commands can go out while that
  // lock refuses the ordinary ones.
  if (message) PassCriticalToLoop(message);
}

bool KELBoard::PassCriticalToLoop(KELLoopOutMessage* message) {
  KELHardware* loop = parent();
  // The loop owns the message once it accepts it. After a refusal it is completed, unless the loop
  // already did so, and deleted here, so callers must not touch it after either outcome.
  if (loop && loop->ProcessOutMessage(message)) return true;
  if (!message->IsCompleted())
    message->ProcessCallback(MakeResult(this, loop ? KEL_Busy : KEL_NoDevice), 0);
  delete message;
  return false;
}

bool KELBoard::ProcessInMessage(KELLoopInMessage* message) { return EnqueueInMessage(message); }

bool KELBoard::ProcessSynchronousMessage(KELLoopOutMessage* message) {
  // The reply would be handled by this very thread, so a wait for it here could not be ended by
  // the reply. The command is refused and the reason put into the user's return.
  if (message && onMessagingThread()) {
    if (KEL_Return* user = message->GetUserReturn()) {
      *user = MakeResult(this, KEL_InvalidConfiguration);
      user->Message = "Synchronous command on the board's own thread";
    }
    return false;
  }
  return KELHardware::ProcessSynchronousMessage(message);
}

bool KELBoard::ResponseExpected(KELLoopOutMessage* message) {
  // Device commands have codes of their own; only the system echo goes unanswered.
  return !(message && message->GetMessageType() == KEL_MessageBoardSystem &&
           message->GetCommand() == SYSTEMCOMMECHO);
}

// ---------------------------------------------------------------- replies

void KELBoard::DoProcessInMessage(KELLoopInMessage* message) {
  assert(message);
  if (!message) return;
  if (KELMessageCallback hook = messageCallback()) hook(message);

  // Status bits are taken over only in this branch, so a failed reply leaves the connected and
  // busy flags as they were, unless GetAlwaysProcess holds.
  if (message->GetErrorCode() == 0 || message->GetAlwaysProcess()) {
    unsigned char status = message->GetStatus();
    // Status 0x11 means connected, not busy, and output to fetch. A cleared 0x01 makes the board
    // unconnected, which ProcessAutoRecover picks up.
    setConnected((status & 0x01) != 0);
    setBusy((status & 0x02) != 0);
    switch (message->GetMessageType()) {
      case KEL_MessageBoardSystem:
        ProcessBoardMessage(message);
        break;
      case KEL_MessageBoardDevice:
        ProcessDeviceMessage(message);
        break;
      case KEL_MessageUnsolicited:
        ProcessSingleIO(message);
        break;
      default: {
        // Nothing here handles it: its requester still hears about it.
        KEL_Return dropped = MakeResult(this, KEL_Timeout);
        dropped.Message = "Timeout";
        message->ProcessCallback(dropped, 0);
        break;
      }
    }
    if (status & 0x10) {
      if (void (*callback)(KEL_Return) = m_autoOutput.load()) GetOutput(KEL_PriorityHigh, callback);
    }
  } else {
    ProcessErrorReply(message);
  }

  KELLoopOutMessage* out = message->GetOutMessage();
  KELHardware* source = out ? out->GetSource() : nullptr;
  // A third party as source gets the message passed on and takes it over; otherwise it is deleted
  // here. Handlers must therefore neither delete nor keep it.
  if (source && source != out->GetDestination() && source != this) {
    source->ProcessInMessage(message);
    return;
  }
  delete message;
}

void KELBoard::ProcessErrorReply(KELLoopInMessage* message) {
  short code = message->GetErrorCode();
  KEL_Return result = MakeResult(this, static_cast<KEL_Error>(code));
  const char* text = message->GetErrorMessage();
  if (text && *text) {
    result.Message = text;
  } else {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "ERROR: %d", code);
    result.Message = buffer;
  }
  // A statistics request that failed must not leave the download waiting for it.
  KELLoopOutMessage* out = message->GetOutMessage();
  if (out && out->GetMessageType() == KEL_MessageBoardSystem &&
      out->GetCommand() == GETDATABASESTATISTICS) {
    // Only a state of 1, statistics requested, drops to 0; a running download, state 2, stays
    // untouched.
    uint32_t requested = 1;
    m_boardState.compare_exchange_strong(requested, 0);
  }
  message->ProcessCallback(result, 0);
}

void KELBoard::ProcessBoardMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  if (!out) {
    ProcessVoidReturnMessage(message);
    return;
  }
  switch (out->GetCommand()) {
    case GETDATABASESTATISTICS:
      ProcessDatabaseStatistics(message);
      break;
    case GETDATABASE:
      break;  // the entries come as packets; nobody waits for this reply
    case ABORT:
      ResetDataLog();
      ProcessVoidReturnMessage(message);
      break;
    case INITIATE:
      ProcessInitiate(message);
      break;
    case FASTIO:
      ProcessFastIO(message);
      break;
    case FPGAERASE:
    case ULFPGADATA:
    case DLFPGADATA:
    case DLSTART:
    case DLDATA:
    case DLEND:
    case RESETNOBOOT:
      UploadManager(message);
      break;
    case SENDIO:
      ProcessSingleIO(message);
      break;
    case CONNECT:
      ProcessConnectMessage(message);
      break;
    case GETCALIBRATION:
      ProcessBoardCalibration(message);
      break;
    case GETCONFIGURATIONSYSTEM:
      ProcessSystemConfigurationMessage(message);
      break;
    case GETCONFIGURATION:
      ProcessBoardConfiguration(message);
      break;
    case GETOUTPUT: {
      KEL_Return result = ProcessBoardOutput(message);
      // The standing callback hears of output replies whoever asked for them.
      if (void (*callback)(KEL_Return) = m_autoOutput.load()) callback(result);
      break;
    }
    case GETVALUE:
      ProcessBoardValue(message);
      break;
    default:
      ProcessVoidReturnMessage(message);
      break;
  }
}

void KELBoard::ProcessConnectMessage(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  // The length has to match exactly: the copy below reads a full record and would run past a
  // shorter payload.
  if (payload.length != kConnectRecordSize) {
    ProcessCorruptMessage(message);
    return;
  }
  unsigned char* record;
  {
    std::lock_guard<std::mutex> guard(m_recordMutex);
    // Allocated once and then reused, so a later connect reply writes into the same bytes the
    // callback was given.
    if (!m_connectRecord) m_connectRecord.reset(new unsigned char[kConnectRecordSize]);
    std::memcpy(m_connectRecord.get(), payload.data, kConnectRecordSize);
    record = m_connectRecord.get();
  }
  KEL_Return result(record, kConnectDataType, static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  message->ProcessCallback(result, kConnectRecordSize);
  // Each valid connect reply brings the preset parameters again, after the requester has been
  // told.
  SendPresetParameters();
}

void KELBoard::ProcessSystemConfigurationMessage(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kSystemConfigurationSize) {
    ProcessCorruptMessage(message);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_recordMutex);
    std::memcpy(m_systemConfiguration, payload.data, kSystemConfigurationSize);
  }
  KEL_Return result(m_systemConfiguration, kSystemConfigurationDataType,
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  message->ProcessCallback(result, kSystemConfigurationSize);
}

void KELBoard::ProcessInitiate(KELLoopInMessage* message) {
  // Sample timing and counting restart before the requester hears of it, so its first look finds
  // the new run.
  ResetDataLog();
  m_sampleTimer.ResetTimer();
  m_sampleCounter = 0;
  ProcessVoidReturnMessage(message);
}

unsigned KELBoard::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type != KEL_MessageBoardSystem) return 0;
  switch (command.code) {
    case CONNECT:
      return kConnectRecordSize;
    case GETCONFIGURATIONSYSTEM:
      return kSystemConfigurationSize;
    default:
      return 0;
  }
}

bool KELBoard::GetConnectRecord(unsigned char record[kConnectRecordSize]) const {
  std::lock_guard<std::mutex> guard(m_recordMutex);
  if (!m_connectRecord) return false;
  std::memcpy(record, m_connectRecord.get(), kConnectRecordSize);
  return true;
}

void KELBoard::GetSystemConfiguration(unsigned char record[kSystemConfigurationSize]) const {
  std::lock_guard<std::mutex> guard(m_recordMutex);
  std::memcpy(record, m_systemConfiguration, kSystemConfigurationSize);
}

// ---------------------------------------------------------------- fast updates and notices

KEL_Return KELBoard::ProcessFastUpdateMessage(const void* data, unsigned length, bool io) {
  // Presents the block as the reply to a command that is built but not sent: it is queued like a
  // real reply, and the caller waits until the messaging thread has dealt with it.
  KEL_Return result = MakeResult(this, KEL_Pending);
  if (io && m_bufferedMode.load()) {
    std::lock_guard<std::mutex> guard(m_collectionMutex);
    // While a buffered collection is pending the IO block is left out, and the caller is told
    // None.
    if (m_collectionPending) return MakeResult(this, None);
  }
  KELLoopOutMessage* built =
      BuildCommand(io ? SystemCommand(SENDIO, "SENDIO") : SystemCommand(GETOUTPUT, "GETOUTPUT"),
                   KELPayload::Empty(), KEL_PriorityNormal);
  auto* out = dynamic_cast<KELLoopOutMessage9Bit*>(built);
  if (!out) {
    delete built;
    return MakeResult(this, KEL_NoDevice);
  }
  if (!data) length = 0;
  auto state = std::make_shared<KELSyncCompletion>();
  // result lives on this stack, so a handler may write to it only until abandoned is set under the
  // state's mutex.
  out->SetUserReturn(&result);
  out->AttachSyncCompletion(state);
  auto* in = new KELLoopInMessage9Bit(static_cast<unsigned char>(status() & 0xFF),
                                      static_cast<const unsigned char*>(data), length, out);
  if (!isMessaging() || !ProcessInMessage(in)) {
    // A stopped board takes no block: the caller gets the result as prepared
    // (still pending), and the block is not kept to surface after a restart.
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->abandoned = true;
    }
    delete in;
    return result;
  }
  // The wait wakes at short intervals to look at isMessaging: after a stop nobody would signal
  // completion.
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->completed && isMessaging()) state->cond.wait_for(lock, sleepMillisecond);
  state->abandoned = true;  // the queue may still hold it; it will not write here
  // A board that stopped meanwhile leaves the result pending.
  return result;
}

void KELBoard::AddFastUpdateValueAvailableCallback(NoticeFunction function, KELChannel* channel,
                                                   bool input) {
  assert(function && channel);
  if (!function || !channel) return;
  std::lock_guard<std::mutex> guard(m_noticeMutex);
  (input ? m_inputNotices : m_outputNotices).emplace_back(function, channel);
}

void KELBoard::RemoveFastUpdateValueAvailableCallbacks(const KELChannel* channel) {
  // The channel may be in both lists. Once this returns no notice is still running for it, since
  // the Notify methods hold the same lock.
  std::lock_guard<std::mutex> guard(m_noticeMutex);
  for (std::vector<Notice>* notices : {&m_inputNotices, &m_outputNotices})
    notices->erase(std::remove_if(notices->begin(), notices->end(),
                                  [channel](const Notice& n) { return n.second == channel; }),
                   notices->end());
}

void KELBoard::NotifyInputChannels() {
  // Callbacks run with m_noticeMutex held, which keeps a channel from being removed mid-call. A
  // callback must not add or remove notices itself: the mutex is not recursive, and it would block
  // forever.
  std::lock_guard<std::mutex> guard(m_noticeMutex);
  for (const Notice& notice : m_inputNotices) notice.first(notice.second);
}

void KELBoard::NotifyOutputChannels() {
  std::lock_guard<std::mutex> guard(m_noticeMutex);
  for (const Notice& notice : m_outputNotices) notice.first(notice.second);
}

void KELBoard::ProcessRPCUpdateMessage(DeviceMessage* message) {
  if (!message) return;
  ProcessStatus(message->status);
  KELApplication* application = applicationSubscriber();
  if (application) application->ProcessStatus(message->status);
  if (!message->data) return;
  for (uint32_t i = 0; i < message->dataCount; ++i) {
    // record lives for this round only; ProcessUpdates must not keep its address.
    KEL_Return record(&message->data[i], message->data[i].type, None);
    record.Source = this;
    if (application) application->ProcessUpdates(&record);
  }
}

// ---------------------------------------------------------------- identity and XML

void KELBoard::ServeRecord(KEL_DataTypes type, KELServedRecord* record, bool tracked) {
  // One record per type: FindServed returns the first match, so a second one would never be found.
  // The pointer is kept, so the record must live as long as it is served.
  assert(record && !FindServed(type));
  if (record) m_served.push_back(Served{type, record, tracked});
}

const KELBoard::Served* KELBoard::FindServed(KEL_DataTypes type) const {
  for (const Served& served : m_served)
    if (served.type == type) return &served;
  return nullptr;
}

KEL_Error KELBoard::dataByType(DeviceData* data, unsigned* size) {
  const Served* served = data ? FindServed(data->type) : nullptr;
  if (!served) return KEL_NotSupported;
  data->value.length = served->record->size();
  data->bytes = served->record->Post();
  if (size) *size = served->record->size();
  return None;
}

KEL_Error KELBoard::returnDataByType(DeviceData* data) {
  const Served* served = data ? FindServed(data->type) : nullptr;
  if (!served) return KEL_NotSupported;
  if (served->tracked) served->record->MarkChanged();
  return None;
}

bool KELBoard::dataTypeChanged(KEL_DataTypes type) {
  const Served* served = FindServed(type);
  return served && served->tracked && served->record->TakeChanged();
}

unsigned char KELBoard::ParentLoopNumber() const {
  const auto* loop = dynamic_cast<const KELLoop9Bit*>(parent());
  return loop ? loop->loopNumber() : 0;
}

DeviceID KELBoard::deviceID() {
  DeviceID id;
  id.type = deviceType();
  id.loopNumber = ParentLoopNumber();
  id.address = m_address;
  return id;
}

bool KELBoard::operator==(const DeviceID& id) const {
  if (id.type != deviceType() || id.address != m_address) return false;
  // Loop 0 in the identifier matches on type and address alone, on whichever loop the board sits.
  if (id.loopNumber == 0) return true;
  // A numbered identifier names one loop: the board must sit on that loop.
  unsigned char loop = ParentLoopNumber();
  return loop != 0 && id.loopNumber == loop;
}

KELVersionState KELBoard::VerifyBoardVersion() {
  unsigned char record[kConnectRecordSize];
  if (!GetConnectRecord(record)) return KEL_VersionNoFilter;
  char firmware[24];
  char fpga[24];
  // Bytes 3, 2 and 4 of 2, 14 and 'b' give "2.14b"; bytes 6, 5 and 10 of 1, 7 and 3 give "1.7.3".
  // The filter file must spell versions this way, as lookUp compares whole texts.
  std::snprintf(firmware, sizeof firmware, "%d.%d%c", record[3], record[2],
                static_cast<char>(record[4]));
  std::snprintf(fpga, sizeof fpga, "%d.%d.%d", record[6], record[5], record[10]);
  return VersionCompatibility::ValidVersion(deviceType(), firmware, fpga);
}

void KELBoard::toXML(XMLNode* element, int level) const {
  if (!element) return;
  element->updateAttribute(deviceName(), "name");
  element->updateAttribute(std::to_string(m_address).c_str(), "address");

  unsigned char configuration[kSystemConfigurationSize];
  GetSystemConfiguration(configuration);
  // The serial number is raw board bytes: keep printable ASCII so that the
  // file stays well-formed.
  char serial[kSerialNumberSize + 1] = {};
  // Stops at the first zero byte; a serial that fills all its bytes still ends in the extra zero
  // of the array.
  for (unsigned i = 0; i < kSerialNumberSize && configuration[i]; ++i)
    serial[i] = (configuration[i] >= 0x20 && configuration[i] < 0x7F)
                    ? static_cast<char>(configuration[i])
                    : '?';
  element->updateAttribute(serial, "sn");

  unsigned char record[kConnectRecordSize];
  // Levels 0 to 3 end here with name, address and serial number; versions and channels need a
  // negative or higher level and a connect record.
  if (!GetConnectRecord(record) || !(level < 0 || level > 3)) return;
  auto version = [](unsigned a, unsigned b, unsigned c) {
    char text[21];
    std::snprintf(text, sizeof text, "%u.%u.%u", a, b, c);
    return std::string(text);
  };
  XMLNode versions = element->addChild("versions");
  XMLNode firmware = versions.addChild("firmware");
  XMLNode pic = firmware.addChild("firmware");
  pic.addAttribute("type", "pic");
  // Byte 4 is written as a number here: 'b' gives "2.14.98", not the "2.14b" of
  // VerifyBoardVersion.
  pic.addChild("version").addText(version(record[3], record[2], record[4]).c_str());
  XMLNode fpga = firmware.addChild("firmware");
  fpga.addAttribute("type", "fpga");
  fpga.addChild("version").addText(version(record[6], record[5], record[10]).c_str());
  XMLNode hardware = versions.addChild("hardware").addChild("hardware");
  hardware.addChild("version").addText(std::to_string(record[7]).c_str());
  kelboard::WriteChannels(this, element);
}
