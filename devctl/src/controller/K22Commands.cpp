// The K22 as an instrument: scalers, gates, the small oscilloscope, the GC
// output, the program error, the ownership lock (its own UDP port, and a
// broadcast query) and the replacement of the controller's application.
// Every command goes to loop 0, address 0, as a controller device command.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "K22.h"
#include "KELByteOrder.h"

namespace {

// Builds controller commands, sends them and takes in their replies. The command methods pack
// their arguments into a payload, wrap it with Command and hand it to SendAsynchronous or
// SendSynchronous; ProcessLoopControllerSpecificMessages later picks the reply's handling by
// command code, and handlers for data replies fill member buffers before the callback runs. Lock
// commands leave through their own socket in SendReceiveProcess. An upload is a chain in which the
// answer to one message triggers the next, while ProcessOutMessage refuses other traffic. The lock
// record and the upload state each have their own mutex, and an atomic flag admits one upload at a
// time.
const unsigned char kLockQuery = 144;
const unsigned char kLockStateChange = 145;
const unsigned char kScalerConfiguration = 192;
const unsigned char kScalerInitiate = 193;
const unsigned char kScalerAbort = 194;
const unsigned char kScalerRead = 195;
const unsigned char kSetGateConfiguration = 197;
const unsigned char kGetGCOutput = 198;
const unsigned char kScopeAssign = 208;
const unsigned char kScopeClear = 209;
const unsigned char kScopeRead = 210;
const unsigned char kScopeTimeBase = 211;
const unsigned char kScopeTrigger = 212;
const unsigned char kScopeWaveform = 213;
const unsigned char kScopeOutput = 214;
const unsigned char kScopeTriggerDeviceDigital = 215;
const unsigned char kScopeWaveformSize = 216;
// These three codes form the upload sequence: one start, one data message per packet, one stop.
// IsOwnUploadMessage lets just these through while other messaging is blocked, so a further upload
// command would have to be added there and in the reply switch.
const unsigned char kDownloadStart = 226;
const unsigned char kDownloadData = 227;
const unsigned char kDownloadStop = 228;
const unsigned char kGetProgramError = 234;

const unsigned kLockReceiveLimit = 1450;
// Offsets into the lock record. Offset 37 is the last byte before the owner message and is
// overwritten with zero on arrival, so that the text ahead of it cannot run on into the owner
// message.
const unsigned kLockTextEnd = 37;
const unsigned kOwnerMessage = 38;
// The owner message occupies bytes 38 to 69, which is 32 bytes. The last one is forced to zero
// when a record arrives, leaving at most 31 characters of text.
const unsigned kOwnerMessageEnd = 69;
const unsigned kOwnerAddress = 2;

}  // namespace

// ------------------------------------------------------------------ sending

KELLoopOutMessage9Bit* K22::Command(unsigned char code, const char* name, const KELPayload& data,
                                    KELMessagePriority priority) {
  // Passing this as the source matters beyond bookkeeping: IsOwnUploadMessage compares it to
  // recognise the controller's own upload traffic. The caller holds the new message until a send
  // method takes it over.
  return new KELLoopOutMessage9Bit(this, 0, 0, code, name, data.data(), data.size(),
                                   KEL_MessageControllerDevice, priority);
}

// All conditions must hold together. The code alone is not enough: a download message built with
// Command but without SetAlwaysProcess, which SendUploadMessage sets, is refused during an upload
// like other traffic.
bool K22::IsOwnUploadMessage(const KELLoopOutMessage* message) const {
  const unsigned char code = message->GetCommand();
  return message->GetSource() == this && message->GetAlwaysProcess() &&
         message->GetMessageType() == KEL_MessageControllerDevice &&
         (code == kDownloadStart || code == kDownloadData || code == kDownloadStop);
}

// Gate in front of the base class's queueing. Unblocked messages take the normal route. During an
// upload the controller's own upload messages are queued directly here and the rest are turned
// away. A false return leaves the message with the caller, which is why SendUploadMessage deletes
// it then.
bool K22::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  if (isOutsideMessagingBlocked()) {
    if (IsOwnUploadMessage(message)) {
      // This path bypasses the base class, so the destination has to be set here, and the
      // messaging thread is woken only once the message is in the queue for it to find.
      message->SetDestination(this);
      EnqueueOutMessage(message);
      WakeMessagingThread();
      return true;
    }
    // Refused and not queued: its requester hears so at once.
    if (!message->IsCompleted()) {
      // The callback runs inside this call, before false is returned, so a requester must not hold
      // a lock that its callback also takes. A message already completed is skipped, which avoids
      // a second answer.
      KEL_Return refused(nullptr, KEL_DataNone, KEL_Busy);
      refused.Source = this;
      message->ProcessCallback(refused, 0);
    }
    return false;
  }
  return KELLoopController::ProcessOutMessage(message);
}

// Sends one message and returns its reply. Anything but the two lock commands on loop 0 goes to
// the base class. For a lock command the result is a new message on every path: a decoded reply, a
// reply carrying its decoding error, or one marked as timed out.
KELLoopInMessage* K22::SendReceiveProcess(KELLoopOutMessage* out) {
  auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(out);
  if (!command || command->GetLoopNumber() != 0 ||
      command->GetMessageType() != KEL_MessageControllerDevice ||
      (command->GetCommand() != kLockQuery && command->GetCommand() != kLockStateChange))
    return KELLoopController::SendReceiveProcess(out);

  // The lock commands: their own socket, one attempt.
  auto* reply = new KELLoopInMessage9Bit(command, KELLoopMessage::maxSizeEthernetMessage);
  // A missing socket, a failed send and an empty or failed receive all fall through to the timeout
  // error below, so the requester still gets an answer in each case.
  if (m_lockSocket) {
    KELLoopMessage::Message raw = command->GetRawMessage();
    if (m_lockSocket->Send(raw.data, raw.length) > 0) {
      unsigned char buffer[kLockReceiveLimit];
      int n = m_lockSocket->Receive(buffer, sizeof buffer);
      if (n > 0) {
        // A reply that does not decode keeps the decoding's error.
        reply->DecodeMessage(buffer, static_cast<unsigned>(n));
        return reply;
      }
    }
  }
  reply->SetTimeoutError();
  return reply;
}

// ------------------------------------------------------------------ lock

bool K22::K8LockQuery(KELMessagePriority priority, Callback callback) {
  return SendAsynchronous(Command(kLockQuery, "K8LockQuery", KELPayload::Empty(), priority),
                          callback);
}

bool K22::K8LockQuery(KEL_Return* result) {
  // The last argument is the reply size to expect, here the full lock record. Commands answered
  // without data pass 0, and those with a variable reply pass the same maximum that the reply
  // handler checks.
  return SendSynchronous(Command(kLockQuery, "K8LockQuery", KELPayload::Empty(), KEL_PriorityLow),
                         result, kLockRecordSize);
}

namespace {

// Lays out two 16-bit fields followed by the text area, kLockStateChangeSize bytes in all. The
// single byte first is widened to 16 bits. Unused text bytes stay zero, and a null message gives
// an all-zero text.
KELPayload LockStateChangeRecord(unsigned char first, uint16_t state, const char* message) {
  // Up to 32 characters; a message of 32 or more has no terminator.
  char text[K22::kLockStateChangeSize - 4] = {};
  // strnlen stops at 32, so a longer message is cut rather than overrunning the text area: 40
  // characters send the first 32, while 5 characters send those 5 and then zeros.
  if (message) std::memcpy(text, message, strnlen(message, 32));
  return KELPayload().U16(first).U16(state).Raw(text, sizeof text);
}

}  // namespace

// The request carries back byte 0 of the stored lock record, so its value depends on the last lock
// query reply that was accepted. Run K8LockQuery first if that byte has to be current.
bool K22::K8LockStateChange(uint16_t state, const char* message, KELMessagePriority priority,
                            Callback callback) {
  unsigned char first;
  {
    std::lock_guard<std::mutex> guard(m_lockRecordMutex);
    first = m_lockRecord[0];
  }
  KELPayload record = LockStateChangeRecord(first, state, message);
  return SendAsynchronous(Command(kLockStateChange, "K8LockStateChange", record, priority),
                          callback);
}

bool K22::K8LockStateChange(uint16_t state, const char* message, KEL_Return* result) {
  unsigned char first;
  {
    // The mutex covers only the read of this byte. Held across the synchronous send, it would
    // block the reply handler, which needs the same mutex to store a lock record.
    std::lock_guard<std::mutex> guard(m_lockRecordMutex);
    first = m_lockRecord[0];
  }
  KELPayload record = LockStateChangeRecord(first, state, message);
  return SendSynchronous(Command(kLockStateChange, "K8LockStateChange", record, KEL_PriorityNormal),
                         result, 0);
}

bool K22::K8LockQueryAll(Callback callback) {
  // The query has no source controller, because it is not addressed to this one in particular. It
  // goes to the lock port with low priority and a time value of three seconds.
  auto* query = new KELLoopOutMessage9Bit(nullptr, 0, 0, kLockQuery, "K8LockQuery",
                                          KELPayload::Empty().data(), KELPayload::Empty().size(),
                                          KEL_MessageControllerDevice, KEL_PriorityLow);
  return ProcessBroadcastMessage(kLockPort, query, kLockRecordSize, kLockDataType, callback,
                                 ACE_Time_Value(3));
}

const char* K22::GetOwnerMessage() const {
  return reinterpret_cast<const char*>(m_lockRecord + kOwnerMessage);
}

uint32_t K22::GetOwnerIPAddress() const {
  // The address spans four bytes, offsets 2 to 5. The mutex keeps a reply that is just being
  // stored from yielding a mix of old and new bytes.
  std::lock_guard<std::mutex> guard(m_lockRecordMutex);
  return kelbytes::GetLE32(m_lockRecord + kOwnerAddress);
}

// ------------------------------------------------------------------ scaler and gate

bool K22::SetScalerConfiguration(uint32_t a, float b, uint8_t c, uint8_t d,
                                 KELMessagePriority priority, Callback callback) {
  // The order of the calls is the wire layout: 4 bytes, 4 bytes, then two single bytes, 10 in all.
  // The synchronous form must build the same sequence.
  KELPayload data = KELPayload().U32(a).F32(b).U8(c).U8(d);
  return SendAsynchronous(Command(kScalerConfiguration, "ScalerConfiguration", data, priority),
                          callback);
}

bool K22::SetScalerConfiguration(uint32_t a, float b, uint8_t c, uint8_t d, KEL_Return* result) {
  KELPayload data = KELPayload().U32(a).F32(b).U8(c).U8(d);
  return SendSynchronous(
      Command(kScalerConfiguration, "ScalerConfiguration", data, KEL_PriorityHigh), result, 0);
}

bool K22::ScalerInitiate(uint32_t value, KELMessagePriority priority, Callback callback) {
  KELPayload data = KELPayload().U32(value);
  return SendAsynchronous(Command(kScalerInitiate, "ScalerInitiate", data, priority), callback);
}

bool K22::ScalerInitiate(uint32_t value, KEL_Return* result) {
  KELPayload data = KELPayload().U32(value);
  return SendSynchronous(Command(kScalerInitiate, "ScalerInitiate", data, KEL_PriorityHigh), result,
                         0);
}

bool K22::ScalerAbort(KELMessagePriority priority, Callback callback) {
  return SendAsynchronous(Command(kScalerAbort, "ScalerAbort", KELPayload::Empty(), priority),
                          callback);
}

bool K22::ScalerAbort(KEL_Return* result) {
  return SendSynchronous(
      Command(kScalerAbort, "ScalerAbort", KELPayload::Empty(), KEL_PriorityHigh), result, 0);
}

bool K22::ScalerRead(KELMessagePriority priority, Callback callback) {
  // The request carries the number of good scaler replies counted so far. With a count of 7 it
  // sends 7; a reply of valid length raises the count to 8 for the next request, while a bad one
  // leaves 7 to be sent again.
  KELPayload data = KELPayload().U32(m_scalerReadCount.load());
  return SendAsynchronous(Command(kScalerRead, "ScalerRead", data, priority), callback);
}

bool K22::ScalerRead(KEL_Return* result) {
  KELPayload data = KELPayload().U32(m_scalerReadCount.load());
  return SendSynchronous(Command(kScalerRead, "ScalerRead", data, KEL_PriorityHigh), result,
                         kScalerReadMax);
}

bool K22::SetGateConfiguration(GateConfigurationSet set, KELMessagePriority priority,
                               Callback callback) {
  return SendAsynchronous(Command(kSetGateConfiguration, "SetGateConfiguration",
                                  KELPayload().Raw(set.bytes, sizeof set.bytes), priority),
                          callback);
}

bool K22::SetGateConfiguration(GateConfigurationSet set, KEL_Return* result) {
  return SendSynchronous(Command(kSetGateConfiguration, "SetGateConfiguration",
                                 KELPayload().Raw(set.bytes, sizeof set.bytes), KEL_PriorityHigh),
                         result, 0);
}

bool K22::GetGCOutput(KELMessagePriority priority, Callback callback) {
  return SendAsynchronous(Command(kGetGCOutput, "GetGCOutput", KELPayload::Empty(), priority),
                          callback);
}

bool K22::GetGCOutput(KEL_Return* result) {
  return SendSynchronous(
      Command(kGetGCOutput, "GetGCOutput", KELPayload::Empty(), KEL_PriorityHigh), result,
      kGCOutputSize);
}

bool K22::GetProgramError(KELMessagePriority priority, Callback callback) {
  return SendAsynchronous(
      Command(kGetProgramError, "GetProgramError", KELPayload::Empty(), priority), callback);
}

bool K22::GetProgramError(KEL_Return* result) {
  return SendSynchronous(
      Command(kGetProgramError, "GetProgramError", KELPayload::Empty(), KEL_PriorityHigh), result,
      kProgramErrorSize);
}

// ------------------------------------------------------------------ oscilloscope

bool K22::ScopeAssignWaveform(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                              KELMessagePriority priority, Callback callback) {
  KELPayload data = KELPayload().U8(a).U8(b).U8(c).U8(d).U8(e);
  return SendAsynchronous(Command(kScopeAssign, "ScopeAssign", data, priority), callback);
}

bool K22::ScopeAssignWaveform(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                              KEL_Return* result) {
  KELPayload data = KELPayload().U8(a).U8(b).U8(c).U8(d).U8(e);
  return SendSynchronous(Command(kScopeAssign, "ScopeAssign", data, KEL_PriorityHigh), result, 0);
}

bool K22::ScopeUnassignWaveform(uint8_t waveform, KELMessagePriority priority, Callback callback) {
  // There is no separate command for this: unassigning is an assignment whose other four bytes are
  // zero.
  return ScopeAssignWaveform(waveform, 0, 0, 0, 0, priority, callback);
}

bool K22::ScopeUnassignWaveform(uint8_t waveform, KEL_Return* result) {
  return ScopeAssignWaveform(waveform, 0, 0, 0, 0, result);
}

bool K22::ScopeClearWaveforms(KELMessagePriority priority, Callback callback) {
  return SendAsynchronous(Command(kScopeClear, "ScopeClear", KELPayload::Empty(), priority),
                          callback);
}

bool K22::ScopeClearWaveforms(KEL_Return* result) {
  return SendSynchronous(Command(kScopeClear, "ScopeClear", KELPayload::Empty(), KEL_PriorityHigh),
                         result, 0);
}

bool K22::ScopeRead(uint32_t a, uint32_t b, uint32_t c, KELMessagePriority priority,
                    Callback callback) {
  KELPayload data = KELPayload().U32(a).U32(b).U32(c);
  return SendAsynchronous(Command(kScopeRead, "ScopeRead", data, priority), callback);
}

bool K22::ScopeRead(uint32_t a, uint32_t b, uint32_t c, KEL_Return* result) {
  KELPayload data = KELPayload().U32(a).U32(b).U32(c);
  return SendSynchronous(Command(kScopeRead, "ScopeRead", data, KEL_PriorityHigh), result,
                         kScopeReadMax);
}

bool K22::SetScopeTimeBase(int16_t timeBase, KELMessagePriority priority, Callback callback) {
  KELPayload data = KELPayload().I16(timeBase);
  return SendAsynchronous(Command(kScopeTimeBase, "ScopeTimeBase", data, priority), callback);
}

bool K22::SetScopeTimeBase(int16_t timeBase, KEL_Return* result) {
  KELPayload data = KELPayload().I16(timeBase);
  return SendSynchronous(Command(kScopeTimeBase, "ScopeTimeBase", data, KEL_PriorityHigh), result,
                         0);
}

bool K22::ScopeTrigger(int pauseMs, KELMessagePriority priority, Callback callback) {
  KELLoopOutMessage9Bit* message =
      Command(kScopeTrigger, "ScopeTrigger", KELPayload::Empty(), priority);
  // The pause has to be set before the message is handed over, since the messaging thread may
  // process it as soon as it is queued.
  message->PauseEngineAfterProcess(pauseMs);
  return SendAsynchronous(message, callback);
}

bool K22::ScopeTrigger(int pauseMs, KEL_Return* result) {
  KELLoopOutMessage9Bit* message =
      Command(kScopeTrigger, "ScopeTrigger", KELPayload::Empty(), KEL_PriorityHigh);
  message->PauseEngineAfterProcess(pauseMs);
  return SendSynchronous(message, result, 0);
}

namespace {

// Checks a segment and appends it to data: a 5-byte header of waveform, start and count, then 4
// bytes per sample. Three samples thus give 5 + 12 = 17 bytes. A count of 0 is valid even with
// null samples and yields the header alone. On false, data is untouched.
bool WaveformSegment(uint8_t waveform, int16_t start, int16_t count, const float* samples,
                     KELPayload* data) {
  if (count < 0 || count > static_cast<int16_t>(K22::kMaxWaveformSamples)) return false;
  if (count > 0 && !samples) return false;
  data->U8(waveform).I16(start).I16(count);
  for (int16_t i = 0; i < count; ++i) data->F32(samples[i]);
  return true;
}

}  // namespace

bool K22::ScopeUploadWaveformSegment(uint8_t waveform, int16_t start, int16_t count,
                                     const float* samples, KELMessagePriority priority,
                                     Callback callback) {
  KELPayload data;
  // A rejected segment returns before any message exists, so the callback is not called and the
  // false return is the only sign of it.
  if (!WaveformSegment(waveform, start, count, samples, &data)) return false;
  return SendAsynchronous(Command(kScopeWaveform, "ScopeWaveform", data, priority), callback);
}

bool K22::ScopeUploadWaveformSegment(uint8_t waveform, int16_t start, int16_t count,
                                     const float* samples, KEL_Return* result) {
  KELPayload data;
  if (!WaveformSegment(waveform, start, count, samples, &data)) return false;
  return SendSynchronous(Command(kScopeWaveform, "ScopeWaveform", data, KEL_PriorityHigh), result,
                         0);
}

bool K22::ScopeOutput(KELMessagePriority priority, Callback callback) {
  return SendAsynchronous(Command(kScopeOutput, "ScopeOutput", KELPayload::Empty(), priority),
                          callback);
}

bool K22::ScopeOutput(KEL_Return* result) {
  return SendSynchronous(
      Command(kScopeOutput, "ScopeOutput", KELPayload::Empty(), KEL_PriorityHigh), result,
      kScopeOutputSize);
}

bool K22::ScopeTriggerDeviceDigital(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                                    KELMessagePriority priority, Callback callback) {
  KELPayload data = KELPayload().U8(a).U8(b).U8(c).U8(d).U8(e);
  return SendAsynchronous(
      Command(kScopeTriggerDeviceDigital, "ScopeTriggerDeviceDigital", data, priority), callback);
}

bool K22::ScopeTriggerDeviceDigital(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                                    KEL_Return* result) {
  KELPayload data = KELPayload().U8(a).U8(b).U8(c).U8(d).U8(e);
  return SendSynchronous(
      Command(kScopeTriggerDeviceDigital, "ScopeTriggerDeviceDigital", data, KEL_PriorityHigh),
      result, 0);
}

bool K22::ScopeSetWaveformSize(uint32_t size, KELMessagePriority priority, Callback callback) {
  KELPayload data = KELPayload().U32(size);
  return SendAsynchronous(Command(kScopeWaveformSize, "ScopeWaveformSize", data, priority),
                          callback);
}

bool K22::ScopeSetWaveformSize(uint32_t size, KEL_Return* result) {
  KELPayload data = KELPayload().U32(size);
  return SendSynchronous(Command(kScopeWaveformSize, "ScopeWaveformSize", data, KEL_PriorityHigh),
                         result, 0);
}

// ------------------------------------------------------------------ replies

void K22::ProcessRecordReply(KELLoopInMessage* message, unsigned char* buffer, unsigned min,
                             unsigned max, KEL_DataTypes type) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length < min || payload.length > max) {
    ProcessCorruptMessage(message);
    return;
  }
  std::memcpy(buffer, payload.data, payload.length);
  KEL_Return result(buffer, type, None);
  result.Source = this;
  // The actual length goes to the callback because a short reply does not clear the rest of the
  // buffer. If 12 bytes are followed by a reply of 8, bytes 8 to 11 still come from the earlier
  // one.
  message->ProcessCallback(result, payload.length);
}

void K22::ProcessLoopControllerSpecificMessages(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // A reply without a request yields 0, which matches no case and so ends in the default branch,
  // along with commands that return no data.
  switch (out ? out->GetCommand() : 0) {
    case kLockQuery: {
      KELLoopMessage::Message payload = message->GetData();
      if (payload.length != kLockRecordSize) {
        ProcessCorruptMessage(message);
        return;
      }
      {
        // The lock ends before the callback is called. The callback may therefore use
        // GetOwnerIPAddress, which takes this same non-recursive mutex and would otherwise
        // deadlock.
        std::lock_guard<std::mutex> guard(m_lockRecordMutex);
        std::memcpy(m_lockRecord, payload.data, kLockRecordSize);
        // Both texts end inside the record, whatever arrived.
        m_lockRecord[kLockTextEnd] = 0;
        m_lockRecord[kOwnerMessageEnd] = 0;
      }
      KEL_Return result(m_lockRecord, kLockDataType, None);
      result.Source = this;
      message->ProcessCallback(result, kLockRecordSize);
      return;
    }
    case kScalerRead: {
      KELLoopMessage::Message payload = message->GetData();
      const bool good = payload.length >= kScalerReadMin && payload.length <= kScalerReadMax;
      // Counted before ProcessRecordReply runs the callback, so a callback that issues the next
      // ScalerRead already sends the new count. The range must match the one ProcessRecordReply
      // checks, or rejected replies would be counted.
      if (good) m_scalerReadCount.fetch_add(1);
      ProcessRecordReply(message, m_scalerRead, kScalerReadMin, kScalerReadMax, kScalerDataType);
      return;
    }
    case kGetGCOutput:
      ProcessRecordReply(message, m_gcOutput, kGCOutputSize, kGCOutputSize, kGCOutputDataType);
      return;
    case kScopeRead:
      ProcessRecordReply(message, m_scopeRead, kScopeReadMin, kScopeReadMax, kScopeReadDataType);
      return;
    case kScopeOutput:
      ProcessRecordReply(message, m_scopeOutput, kScopeOutputSize, kScopeOutputSize,
                         kScopeOutputDataType);
      return;
    case kGetProgramError:
      ProcessRecordReply(message, m_programError, kProgramErrorSize, kProgramErrorSize,
                         kProgramErrorDataType);
      return;
    case kDownloadStart:
    case kDownloadData:
    case kDownloadStop:
      ProcessK22ApplicationUpload(message);
      return;
    default:
      ProcessVoidReturnMessage(message);
      return;
  }
}

// ------------------------------------------------------------------ application upload

bool K22::EnableOutsideMessaging(bool enable) {
  if (enable) {
    setOutsideMessagingBlocked(false);
    return true;
  }
  // The block comes first so that no new outside message enters the queue while it is being
  // cleared. The pause then gives calls that had already passed the gate time to finish queueing.
  setOutsideMessagingBlocked(true);
  std::this_thread::sleep_for(sleep200Millisecond);
  // What was queued before is answered with 4.
  ClearOutQueue();
  return !OutMessageAvailable();
}

bool K22::SendUploadMessage(unsigned char code, const char* name, const KELPayload& data,
                            Callback callback) {
  KELLoopOutMessage9Bit* message = Command(code, name, data, KEL_PriorityHigh);
  // This flag must be set before ProcessOutMessage, which would otherwise refuse the message while
  // the block is on.
  message->SetAlwaysProcess(true);
  message->SetCallback(callback);
  if (ProcessOutMessage(message)) return true;
  delete message;
  return false;
}

// Starts an upload and returns without waiting for it. None means only that the start message was
// queued; the outcome reaches the callback from EndApplicationUpload. KEL_Busy means an upload is
// already running, the queue could not be emptied or the start was not accepted, and KEL_FileError
// that the file could not be read.
KEL_Error K22::UploadApplication(const char* path, KELMessagePriority, Callback callback) {
  bool idle = false;
  // The exchange tests and claims in one step, so of two simultaneous calls only one goes on.
  // Every failure return below must release the flag, or later uploads would be refused.
  if (!m_applicationUpload.compare_exchange_strong(idle, true)) return KEL_Busy;
  std::ifstream file;
  if (path) file.open(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    m_applicationUpload.store(false);
    return KEL_FileError;
  }
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  if (file.bad()) {
    m_applicationUpload.store(false);
    return KEL_FileError;
  }
  {
    // The whole state is in place before the start message is queued, since its answer may be
    // handled on another thread at once and reads the phase and counters.
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    m_uploadImage = std::move(image);
    m_uploadPhase = 0;
    m_uploadPacketsSent = 0;
    m_uploadBytesSent = 0;
    // Rounds up, so a partly filled last packet counts: an image of two full packets and one byte
    // gives 3. An empty file gives 0, and the stop then follows the start directly.
    m_uploadPacketCount = static_cast<uint32_t>((m_uploadImage.size() + K22UploadPacketSize - 1) /
                                                K22UploadPacketSize);
  }
  if (!EnableOutsideMessaging(false) ||
      !SendUploadMessage(kDownloadStart, "DownloadStart", KELPayload::Empty(), callback)) {
    {
      std::lock_guard<std::mutex> guard(m_uploadMutex);
      m_uploadImage.clear();
    }
    m_applicationUpload.store(false);
    EnableOutsideMessaging(true);
    return KEL_Busy;
  }
  return None;
}

// Common end for success and failure: drops the image, releases the flag, lets outside messages
// through and reports status. With a null message the state is still reset but nobody is told.
void K22::EndApplicationUpload(KELLoopInMessage* message, KEL_Error status) {
  {
    // The image is cleared while the flag is still held. In the reverse order a new upload could
    // claim the flag and store its image, only to have it wiped here.
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    m_uploadImage.clear();
    m_uploadImage.shrink_to_fit();
    m_uploadPhase = 0;
  }
  m_applicationUpload.store(false);
  EnableOutsideMessaging(true);
  if (!message) return;
  KEL_Return result(nullptr, KEL_DataNone, status);
  result.Source = this;
  if (status != None && message->GetErrorMessage()) result.Message = message->GetErrorMessage();
  // The callback comes last, when the flag and the block are already released, so it can send
  // commands or begin another upload.
  message->ProcessCallback(result, 0);
}

// Advances the upload by one step per answer. Phase 0 awaits the start answer, phase 1 sends
// packets and phase 2 awaits the stop answer. For a 3-packet image the start answer sends packet
// 1, the next two answers send packets 2 and 3, the third sends the stop, and the stop's answer
// ends the upload.
void K22::ProcessK22ApplicationUpload(KELLoopInMessage* message) {
  if (!m_applicationUpload.load()) {
    // Not part of an upload: only a result.
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopOutMessage* out = message->GetOutMessage();
  // The requester's callback travels from message to message. It is attached to each one but not
  // called for the intermediate answers, so it hears only the final result.
  Callback callback = out ? out->GetCallback() : nullptr;
  const auto error = static_cast<KEL_Error>(message->GetErrorCode());
  int phase;
  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    phase = m_uploadPhase;
  }
  // From phase 1 on an error ends the upload. In phase 0 it is deliberately passed over, and the
  // first packet is sent after the wait regardless.
  if (phase != 0 && error != None) {
    EndApplicationUpload(message, error);
    return;
  }
  if (phase == 0) {
    // The controller erases its flash after the start answer, whatever it said.
    for (unsigned i = 0; i < m_uploadStartWaits && isRunning(); ++i)
      std::this_thread::sleep_for(sleep500Millisecond);
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    m_uploadPhase = phase = 1;
  }
  if (phase == 2) {
    EndApplicationUpload(message, error);
    return;
  }
  if (phase != 1) return;

  // Zeroed because the full packet size is sent each time: if only 10 bytes of the image are left,
  // the remainder of the packet goes out as zeros.
  unsigned char packet[K22UploadPacketSize] = {};
  bool data;
  {
    std::lock_guard<std::mutex> guard(m_uploadMutex);
    data = m_uploadPacketsSent < m_uploadPacketCount;
    if (data) {
      const size_t left = m_uploadImage.size() - m_uploadBytesSent;
      const size_t n = std::min<size_t>(K22UploadPacketSize, left);
      std::memcpy(packet, m_uploadImage.data() + m_uploadBytesSent, n);
      m_uploadBytesSent += static_cast<uint32_t>(n);
      ++m_uploadPacketsSent;
    } else {
      // Set before the stop is sent, so that its answer already finds phase 2 and finishes the
      // upload instead of sending a second stop.
      m_uploadPhase = 2;
    }
  }
  const bool sent =
      data ? SendUploadMessage(kDownloadData, "DownloadData",
                               KELPayload().Raw(packet, sizeof packet), callback)
           : SendUploadMessage(kDownloadStop, "DownloadStop", KELPayload::Empty(), callback);
  // The mutex is no longer held here, as EndApplicationUpload takes it itself. The message being
  // answered still carries the requester's callback, which lets the failure be reported as
  // KEL_Busy.
  if (!sent) EndApplicationUpload(message, KEL_Busy);
}
