/*
 * Builds, parses and completes the messages exchanged with controllers and boards. The base class
 * keeps one byte buffer, either owned or borrowed; setters change it and mark the sealed bytes
 * stale, and GetRawMessage rebuilds length and checksum on demand. Commands get a tag from a
 * shared counter, and a reply is matched to its command by that tag. A reply owns the command it
 * answers and delivers the result through it, once, to a callback object, a waiting caller or a
 * callback function. Waiting callers are coordinated under the mutex of a shared completion
 * object.
 */
#include "KELLoopMessage.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "KELApplication.h"
#include "KELByteOrder.h"
#include "KELHardware.h"
#include "KELSyncCompletion.h"

namespace {

// Bytes 0 and 1 are loop and address, 2 the command or status, 3 the device type, 4 to 7 the tag
// and 8 to 11 the payload length N. Multi-byte values are stored low byte first.
const unsigned kHeader = 12;    // bytes before the payload
const unsigned kEnvelope = 14;  // header plus checksum
const char kLengthErrorText[] = "K22 Message Length Error";

// Guarantees room for header and checksum, so subtracting kEnvelope from the capacity cannot wrap
// below zero.
unsigned AtLeastEnvelope(unsigned size) { return std::max(size, kEnvelope); }

}  // namespace

// ---------------------------------------------------------------- base

KELLoopMessage::KELLoopMessage(unsigned size, KELMessageType type)
    : m_capacity(AtLeastEnvelope(size)), m_messageType(type), m_owned(true) {
  m_buffer = new unsigned char[m_capacity];
  // Only the header is cleared. Payload bytes hold no defined value until something is written to
  // them.
  std::memset(m_buffer, 0, kHeader);
  m_raw = Message{0, m_buffer};
}

// A buffer of 14 bytes or more is used in place and not freed here, so it must outlive the
// message.
KELLoopMessage::KELLoopMessage(unsigned char* buffer, unsigned length) {
  if (buffer && length >= kEnvelope) {
    m_buffer = buffer;
    m_capacity = length;
  } else {
    // Too short to hold a header: keep a private copy so accessors stay inside it.
    m_capacity = kEnvelope;
    m_buffer = new unsigned char[m_capacity]();
    m_owned = true;
    if (buffer && length) std::memcpy(m_buffer, buffer, length);
  }
  // Keeps the length as given, even when the private copy was padded to 14 bytes, so a decoder can
  // still see that the input was short.
  m_raw = Message{length, m_buffer};
}

KELLoopMessage::~KELLoopMessage() {
  if (m_owned) delete[] m_buffer;
}

// Adds up the bytes and keeps the low 16 bits: 300 bytes of 0xFF sum to 76500, which becomes 76500
// - 65536 = 10964.
uint16_t KELLoopMessage::CalculateChecksum(const unsigned char* bytes, unsigned length) const {
  uint32_t sum = 0;
  for (unsigned i = 0; i < length; ++i) sum += bytes[i];
  return static_cast<uint16_t>(sum);
}

// The pointer refers to the message's own buffer, so it lasts only until the buffer is replaced or
// the message destroyed.
KELLoopMessage::Message KELLoopMessage::GetRawMessage() {
  if (!m_rawValid) CreateMessage();
  return Message{m_raw.length, m_buffer};
}

// Copies without parsing and refuses what does not fit, rather than growing. The source may
// overlap the buffer, hence memmove.
bool KELLoopMessage::SetRawMessage(const void* bytes, unsigned length) {
  if (length > m_capacity) return false;
  if (bytes != m_buffer) std::memmove(m_buffer, bytes, length);
  SetRawLength(length);
  return true;
}

// Adopts the caller's bytes without copying or taking ownership, so they must stay alive as long
// as the message uses them. Input below 14 bytes is copied instead, because the accessors need a
// full header behind them.
void KELLoopMessage::SetRawMessageFast(void* bytes, unsigned length) {
  if (length < kEnvelope) {
    SetRawMessage(bytes, length);
    return;
  }
  if (m_owned && bytes != m_buffer) delete[] m_buffer;
  m_buffer = static_cast<unsigned char*>(bytes);
  m_owned = false;
  m_capacity = length;
  m_raw.data = m_buffer;
  SetRawLength(length);
}

// Only grows, never shrinks. Pointers into the old buffer are stale afterwards, and a caller that
// holds one has to rebase it as SetData does for the error text.
void KELLoopMessage::ReallocateRawMessage(unsigned size) {
  if (size <= m_capacity) return;
  auto* grown = new unsigned char[size]();
  std::memcpy(grown, m_buffer, m_capacity);  // header and payload, valid or not
  if (m_owned) delete[] m_buffer;
  m_buffer = grown;
  m_capacity = size;
  m_owned = true;
  m_raw.data = m_buffer;
}

uint32_t KELLoopMessage::ReadWord(unsigned offset) const {
  return kelbytes::GetLE32(m_buffer + offset);
}

void KELLoopMessage::WriteWord(unsigned offset, uint32_t value) {
  kelbytes::PutLE32(m_buffer + offset, value);
}

// N comes from the message and may claim too much, so it is cut to what is there. A capacity of
// 114 leaves 100 bytes, and an N of 4000 yields 100; if just 20 bytes were decoded, the result is
// 6.
uint32_t KELLoopMessage::PayloadLength() const {
  uint32_t room = m_capacity - kEnvelope;
  // Decoded bytes bound the view too: never look past what was received.
  if (m_rawValid && m_raw.length >= kEnvelope) room = std::min(room, m_raw.length - kEnvelope);
  return std::min(ReadWord(8), room);
}

// The checksum is taken from the last two bytes of the given length, not from the position N
// implies, so a wrong N is left for the decoders to catch.
bool KELLoopMessage::ChecksumMatches(const unsigned char* bytes, unsigned length) const {
  if (!bytes || length < kEnvelope) return false;
  return kelbytes::GetLE16(bytes + length - 2) == CalculateChecksum(bytes, length - 2);
}

// The length word goes in first because the checksum covers it. The caller must ensure that n + 14
// fits the capacity; for n = 4 the checksum lands at 16 and the total is 18.
void KELLoopMessage::Seal(uint32_t n) {
  WriteWord(8, n);
  kelbytes::PutLE16(m_buffer + kHeader + n, CalculateChecksum(m_buffer, kHeader + n));
  SetRawLength(n + kEnvelope);
}

KELCallback::~KELCallback() = default;

// ---------------------------------------------------------------- out-messages

uint32_t KELLoopOutMessage::masterTag = 0;
// Guards the tag counter, which all out-messages share across threads.
SynchronizationLock KELLoopOutMessage::tagLock;

// The destination starts out equal to the source, so a message not redirected later is treated as
// meant for its sender.
KELLoopOutMessage::KELLoopOutMessage(unsigned size, KELMessageType type, KELHardware* source,
                                     KELMessagePriority priority, const char* name)
    : KELLoopMessage(size, type),
      m_source(source),
      m_destination(source),
      m_priority(priority),
      m_commandString(name ? name : "") {}

KELLoopOutMessage::KELLoopOutMessage(KELHardware* source, unsigned char* buffer, unsigned length)
    : KELLoopMessage(buffer, length), m_source(source), m_destination(source) {}

KELLoopOutMessage::~KELLoopOutMessage() {
  // A command destroyed before it was answered still releases its waiter.
  if (m_sync && !m_completed) {
    std::lock_guard<std::mutex> guard(m_sync->mutex);
    // An abandoned wait means the caller has left and its result structure may be gone, so nothing
    // is written to it. Otherwise it receives a timeout, and cancelled records that no answer
    // came.
    if (!m_sync->abandoned && !m_sync->completed) {
      m_userReturn->Message = "Timeout";
      m_userReturn->Source = m_source;
      m_userReturn->Status = KEL_Timeout;
      m_sync->completed = true;
      m_sync->cancelled = true;
    }
    m_sync->cond.notify_all();
  }
}

// Tags start at 0 and wrap to 0 after 2^32 messages, by which time an equal old tag should no
// longer be in flight.
uint32_t KELLoopOutMessage::GetNextTag() {
  std::lock_guard<SynchronizationLock> guard(tagLock);
  return masterTag++;
}

void KELLoopOutMessage::AttachSyncCompletion(std::shared_ptr<KELSyncCompletion> completion) {
  m_sync = std::move(completion);
}

void KELLoopOutMessage::TrackSending() {
  if (!m_sync) return;
  std::lock_guard<std::mutex> guard(m_sync->mutex);
  m_sync->tracked = true;
}

// Asks for permission to send. False means the waiter has withdrawn the command, and since both
// sides use the same mutex, it is either withdrawn or sent, not both.
bool KELLoopOutMessage::MarkSent() {
  if (!m_sync) return true;
  std::lock_guard<std::mutex> guard(m_sync->mutex);
  if (m_sync->withdrawn) return false;
  m_sync->sent = true;
  return true;
}

// Copies the outcome into the caller's structure. The payload is copied only on success and when
// both sides have a buffer; if it exceeds the caller's size nothing is copied and the status
// becomes KEL_CorruptMessage. With a completion object, this happens under its mutex and is
// skipped once the wait is abandoned.
void KELLoopOutMessage::CompleteUserReturn(const KEL_Return& result, unsigned length) {
  auto fill = [&] {
    KEL_Return* user = m_userReturn;
    KEL_Error status = result.Status;
    user->DataType = result.DataType;
    // Equal pointers mean the data is already in the caller's buffer, so there is nothing to copy.
    if (status == None && result.Data && user->Data && result.Data != user->Data && length) {
      if (length > m_userReturnSize)
        status = KEL_CorruptMessage;  // would overrun the caller's buffer
      else
        std::memcpy(user->Data, result.Data, length);
    }
    user->Source = m_source;
    user->Message = result.Message;
    user->Status = status;  // last: the waiter reads it as "complete"
  };
  if (!m_sync) {
    fill();
    return;
  }
  std::lock_guard<std::mutex> guard(m_sync->mutex);
  if (!m_sync->abandoned) {
    fill();
    m_sync->completed = true;
    m_sync->cancelled = m_cancelled;
  }
  m_sync->cond.notify_all();
}

// Completes the command once; later calls return false. A waiting caller's result structure takes
// precedence over a callback function.
bool KELLoopOutMessage::ProcessCallback(const KEL_Return& result, unsigned length) {
  if (m_completed) return false;
  // Set before anything is delivered, so a callback that leads back here is turned away and the
  // destructor does not report a timeout.
  m_completed = true;
  if (m_userReturn) {
    CompleteUserReturn(result, length);
  } else if (m_callback) {
    KEL_Return copy(result);
    copy.Source = m_source;
    m_callback(copy);
  }
  if (m_source) {
    // The application receives the result as passed in, not the copy whose source was replaced for
    // the callback.
    if (KELApplication* app = m_source->applicationSubscriber()) app->ProcessSingleUpdate(&result);
  }
  return true;
}

KELLoopOutMessage9Bit::KELLoopOutMessage9Bit(KELHardware* source, unsigned char loop,
                                             unsigned char address, unsigned char command,
                                             const char* name, const unsigned char* data,
                                             unsigned length, KELMessageType type,
                                             KELMessagePriority priority)
    : KELLoopOutMessage(
          std::min<uint64_t>(static_cast<uint64_t>(length) + kEnvelope, maxSizeMessage), type,
          source, priority, name) {
  // The sum is formed in 64 bits because a length near 2^32 would wrap and look small. In builds
  // without asserts, the next line cuts the payload to what the buffer holds.
  assert(static_cast<uint64_t>(length) + kEnvelope <= maxSizeMessage);
  length = std::min<unsigned>(length, m_capacity - kEnvelope);
  m_buffer[0] = loop;
  m_buffer[1] = address;
  m_buffer[2] = command;
  // Only the low byte of the device type fits the header; without a source it is 0.
  m_buffer[3] = source ? static_cast<unsigned char>(source->deviceType() & 0xFF) : 0;
  if (data && length) std::memcpy(m_buffer + kHeader, data, length);
  WriteWord(8, length);
  WriteWord(4, GetNextTag());
}

KELLoopOutMessage9Bit::KELLoopOutMessage9Bit(KELHardware* source, unsigned size)
    : KELLoopOutMessage(size, KEL_MessageUnknown, source, KEL_PriorityNormal, "") {
  WriteWord(4, GetNextTag());
}

KELLoopOutMessage9Bit::KELLoopOutMessage9Bit(KELHardware* source, unsigned char* buffer,
                                             unsigned length)
    : KELLoopOutMessage(source, buffer, length) {}

// Parses a received command. Bytes too short for an envelope are still stored but reported as
// KEL_BadChecksum. The checksum itself is not compared here; VerifyChecksum does that separately.
KEL_Error KELLoopOutMessage9Bit::DecodeMessage(const unsigned char* bytes, unsigned length) {
  if (!bytes || length > m_capacity) return KEL_MessageLengthError;
  SetRawMessage(bytes, length);
  if (length < kEnvelope) return KEL_BadChecksum;
  // The command number decides the type, with a different limit for controllers and boards: on
  // loop 0 system commands begin at 239, on other loops at 177. Command 193 is thus a board system
  // command on loop 2 but a controller device command on loop 0.
  if (GetLoopNumber() == 0)
    SetMessageType(GetCommand() < 239 ? KEL_MessageControllerDevice : KEL_MessageControllerSystem);
  else
    SetMessageType(GetCommand() < 177 ? KEL_MessageBoardDevice : KEL_MessageBoardSystem);
  return ReadWord(8) > length - kEnvelope ? KEL_MessageLengthError : None;
}

KELLoopMessage::Message KELLoopOutMessage9Bit::GetData() const {
  return Message{PayloadLength(), m_buffer + kHeader};
}

// Data that does not fit is ignored and the old payload stays, as a command's buffer does not grow
// here. Null data still sets the length, which keeps the bytes already present.
void KELLoopOutMessage9Bit::SetData(const unsigned char* data, unsigned length) {
  if (static_cast<uint64_t>(length) + kEnvelope > m_capacity) return;
  if (data && length) std::memmove(m_buffer + kHeader, data, length);
  WriteWord(8, length);
  InvalidateRawMessage();
}

bool KELLoopOutMessage9Bit::VerifyChecksum(const unsigned char* bytes, unsigned length) const {
  return ChecksumMatches(bytes, length);
}

void KELLoopOutMessage9Bit::CreateMessage() {
  m_rawValid = false;  // bound N by the buffer only
  Seal(PayloadLength());
}

// Needed before a resend, so that a late reply to the earlier try fails the tag comparison. The
// checksum covers the tag, which is why the sealed bytes are dropped.
void KELLoopOutMessage9Bit::ResetTag() {
  WriteWord(4, GetNextTag());
  InvalidateRawMessage();
}

// ---------------------------------------------------------------- in-messages

KELLoopInMessage::KELLoopInMessage(unsigned size, KELMessageType type)
    : KELLoopMessage(size, type) {}

KELLoopInMessage::KELLoopInMessage(unsigned char* buffer, unsigned length)
    : KELLoopMessage(buffer, length) {}

// Deleting a reply deletes its command as well, and a command not yet completed then releases its
// waiter with a timeout.
KELLoopInMessage::~KELLoopInMessage() { delete m_outMessage; }

void KELLoopInMessage::SetError(short code) {
  m_errorCode = code;
  InvalidateRawMessage();
}

void KELLoopInMessage::ProcessCallback(const KEL_Return& result) {
  ProcessCallback(result, GetData().length);
}

// Delivers the result through the command, and does nothing for a reply that answers none.
void KELLoopInMessage::ProcessCallback(const KEL_Return& result, unsigned length) {
  KELLoopOutMessage* out = m_outMessage;
  if (!out) return;
  const KEL_Return* deliver = &result;
  KEL_Return refused;
  // Data taken from this reply must lie inside the bytes that arrived.
  const auto* data = static_cast<const unsigned char*>(result.Data);
  if (result.Status == None && data && length && data >= m_buffer && data < m_buffer + m_capacity) {
    Message payload = GetData();
    // Offsets are compared in 64 bits so that a huge length cannot wrap. With a payload of 8 bytes
    // the data ends at 12 + 8 = 20; 8 bytes taken from offset 16 would end at 24, so a length
    // error is delivered instead. Data outside this buffer is not measured.
    uint64_t end = static_cast<uint64_t>(data - m_buffer) + length;
    if (end > static_cast<uint64_t>(payload.data - m_buffer) + payload.length) {
      refused = KEL_Return(nullptr, result.DataType, KEL_MessageLengthError);
      refused.Source = result.Source;
      refused.Message = kLengthErrorText;
      deliver = &refused;
      length = 0;
    }
  }
  if (KELCallback* object = out->GetCallbackObject()) {
    // The callback object bypasses the command's own ProcessCallback, so the once-only rule has to
    // be applied here too.
    if (out->m_completed) return;
    out->m_completed = true;
    object->ProcessReply(this, *deliver);
    return;
  }
  out->ProcessCallback(*deliver, length);
}

// Packs the flags into the status byte: connected with error gives 0x01 | 0x04 = 0x05. Bit 0x08 is
// left clear.
unsigned char KELLoopInMessage9Bit::StatusByte(bool connected, bool pending, bool error,
                                               bool outputChanged) {
  return static_cast<unsigned char>((connected ? 0x01 : 0) | (pending ? 0x02 : 0) |
                                    (error ? 0x04 : 0) | (outputChanged ? 0x10 : 0));
}

// Fills in a new reply. For an answer, address, tag and message type come from the command through
// setOutMessage; without one the reply is marked unsolicited.
void KELLoopInMessage9Bit::InitReply(unsigned char status, const unsigned char* data,
                                     unsigned length, KELLoopOutMessage9Bit* answered) {
  length = std::min<unsigned>(length, m_capacity - kEnvelope);
  m_buffer[2] = status;
  m_buffer[3] = 0;
  if (data && length) std::memcpy(m_buffer + kHeader, data, length);
  WriteWord(8, length);
  if (answered) {
    m_buffer[0] = answered->GetLoopNumber();
    setOutMessage(answered);
  } else {
    setOutMessage(nullptr);
  }
}

namespace {
// Reserves ERROR_ROOM beyond the payload, so an error code and text can be added later without
// moving the buffer. The 64-bit sum is capped before it is narrowed.
unsigned ReplySize(unsigned length) {
  return static_cast<unsigned>(
      std::min<uint64_t>(static_cast<uint64_t>(length) + KELLoopInMessage9Bit::ERROR_ROOM,
                         KELLoopMessage::maxSizeMessage + KELLoopInMessage9Bit::ERROR_ROOM));
}
}  // namespace

KELLoopInMessage9Bit::KELLoopInMessage9Bit(unsigned char status, const unsigned char* data,
                                           unsigned length, KELLoopOutMessage9Bit* answered)
    : KELLoopInMessage(ReplySize(length), KEL_MessageUnknown) {
  InitReply(status, data, length, answered);
}

KELLoopInMessage9Bit::KELLoopInMessage9Bit(bool connected, bool pending, bool error,
                                           bool outputChanged, const unsigned char* data,
                                           unsigned length, KELLoopOutMessage9Bit* answered)
    : KELLoopInMessage(ReplySize(length), KEL_MessageUnknown) {
  InitReply(StatusByte(connected, pending, error, outputChanged), data, length, answered);
}

KELLoopInMessage9Bit::KELLoopInMessage9Bit(unsigned char loop, unsigned char address,
                                           bool connected, bool pending, bool error,
                                           bool outputChanged, const unsigned char* data,
                                           unsigned length)
    : KELLoopInMessage(ReplySize(length), KEL_MessageUnsolicited) {
  // Passing no command makes the reply unsolicited, and the header fields a command would have
  // supplied are set by hand below. The tag is 0.
  InitReply(StatusByte(connected, pending, error, outputChanged), data, length, nullptr);
  m_buffer[0] = loop;
  m_buffer[1] = address;
  WriteWord(4, 0);
}

KELLoopInMessage9Bit::KELLoopInMessage9Bit(KELLoopOutMessage9Bit* answered, unsigned size)
    : KELLoopInMessage(size, KEL_MessageUnknown) {
  // Prepares an empty reply to receive into. Linking the command now is what lets DecodeMessage
  // compare tags.
  InitReply(0, nullptr, 0, answered);
}

KELLoopInMessage9Bit::KELLoopInMessage9Bit(unsigned size)
    : KELLoopInMessage(size, KEL_MessageUnknown) {}

KELLoopInMessage9Bit::KELLoopInMessage9Bit(unsigned char* buffer, unsigned length)
    : KELLoopInMessage(buffer, length) {}

KELMessagePriority KELLoopInMessage9Bit::GetPriority() const {
  assert(m_outMessage);
  return m_outMessage ? m_outMessage->GetPriority() : KEL_PriorityNormal;
}

void KELLoopInMessage9Bit::setLoopNumber(unsigned char loop) {
  m_buffer[0] = loop;
  InvalidateRawMessage();
}

void KELLoopInMessage9Bit::setAddress(unsigned char address) {
  m_buffer[1] = address;
  InvalidateRawMessage();
}

void KELLoopInMessage9Bit::setStatus(unsigned char status) {
  m_buffer[2] = status;
  InvalidateRawMessage();
}

void KELLoopInMessage9Bit::SetTag(uint32_t tag) {
  WriteWord(4, tag);
  InvalidateRawMessage();
}

// Links the reply to its command and takes ownership, since the destructor deletes it. The address
// and tag are copied so that the receiver can match the answer; null turns the reply into an
// unsolicited message.
void KELLoopInMessage9Bit::setOutMessage(KELLoopOutMessage* answered) {
  m_outMessage = answered;
  if (answered) {
    SetMessageType(answered->GetMessageType());
    SetAlwaysProcess(answered->GetAlwaysProcess());
    m_buffer[1] = answered->GetAddress();
    WriteWord(4, answered->GetTag());
    m_buffer[3] = 0;
  } else {
    SetMessageType(KEL_MessageUnsolicited);
    SetAlwaysProcess(m_persistent);
  }
  InvalidateRawMessage();
}

void KELLoopInMessage9Bit::SetError(short code) {
  m_errorCode = code;
  // Raises the error bit in the status byte, and drops the sealed bytes only if the bit was not
  // yet set. A code of 0 does not lower the bit again.
  if (code != 0 && !(m_buffer[2] & 0x04)) {
    m_buffer[2] |= 0x04;
    InvalidateRawMessage();
  }
}

KELLoopMessage::Message KELLoopInMessage9Bit::GetData() const {
  return Message{PayloadLength(), m_buffer + kHeader};
}

void KELLoopInMessage9Bit::SetData(const unsigned char* data, unsigned length) {
  uint64_t needed = static_cast<uint64_t>(length) + kEnvelope;
  // Unlike a command, a reply grows to fit its data. Beyond maxSizeMessage it keeps the old
  // payload and records a length error.
  if (needed > maxSizeMessage) {
    SetError(KEL_MessageLengthError);
    return;
  }
  if (needed > m_capacity) {
    // Keep an error text that points into the buffer valid across the move.
    const unsigned char* old = m_buffer;
    bool textInside = m_errorText && reinterpret_cast<const unsigned char*>(m_errorText) >= old &&
                      reinterpret_cast<const unsigned char*>(m_errorText) < old + m_capacity;
    // Must be computed before the buffer is replaced, since the old address is meaningless
    // afterwards.
    size_t textOffset = textInside ? reinterpret_cast<const unsigned char*>(m_errorText) - old : 0;
    ReallocateRawMessage(static_cast<unsigned>(needed));
    if (textInside) m_errorText = reinterpret_cast<const char*>(m_buffer + textOffset);
  }
  if (data && length) std::memmove(m_buffer + kHeader, data, length);
  WriteWord(8, length);
  InvalidateRawMessage();
}

bool KELLoopInMessage9Bit::VerifyChecksum(const unsigned char* bytes, unsigned length) const {
  return ChecksumMatches(bytes, length);
}

// Seals the reply and, if an error is set, replaces the payload by code, text and NUL. A payload
// with an error code but no text is sent as it is. Code 5 without a text gives "ERROR: 5", so n =
// 2 + 8 + 1 = 11.
void KELLoopInMessage9Bit::CreateMessage() {
  m_rawValid = false;
  uint32_t n = PayloadLength();
  if (m_errorCode != 0 && (n == 0 || m_errorText) && m_capacity >= 18) {
    const char* text = m_errorText;
    m_buffer[12] = static_cast<unsigned char>(m_errorCode);
    m_buffer[13] = static_cast<unsigned char>(static_cast<uint16_t>(m_errorCode) >> 8);
    // The cast to unsigned makes the shift bring in zeros for negative codes; -2 is stored as FE
    // FF.
    n = 3;
    if (m_capacity >= 32) {
      char* at = reinterpret_cast<char*>(m_buffer + 14);
      // The 17 bytes are header 12, code 2, NUL 1 and checksum 2. A capacity of 32 therefore
      // leaves 15 characters.
      unsigned room = m_capacity - 17;  // characters that leave room for NUL and checksum
      if (!text) {
        int written = std::snprintf(at, room + 1, "ERROR: %hd", m_errorCode);
        // snprintf returns the length it wanted to write, or a negative value on failure, so the
        // count is limited to what is really in the buffer.
        n = 3 + static_cast<unsigned>(std::min<int>(std::max(written, 0), room));
      } else {
        unsigned count = static_cast<unsigned>(strnlen(text, room));
        // The text may already lie in this buffer, left there by DecodeMessage, so the regions can
        // overlap and memcpy would not do.
        std::memmove(at, text, count);
        at[count] = 0;
        n = 3 + count;
        // A text that pointed into the copied region now starts at offset 14.
        if (reinterpret_cast<const unsigned char*>(text) >= m_buffer &&
            reinterpret_cast<const unsigned char*>(text) < m_buffer + m_capacity)
          m_errorText = at;
      }
    } else {
      m_buffer[14] = 0;
    }
  }
  Seal(n);
}

// Checks size and checksum before copying, so bytes refused there leave the buffer as it was. The
// tag is compared after the copy, and only if a command is linked. Each failure is returned and
// also stored as error code and text.
KEL_Error KELLoopInMessage9Bit::DecodeMessage(const unsigned char* bytes, unsigned length) {
  if (!bytes || length > m_capacity) {
    m_errorCode = KEL_MessageLengthError;
    m_errorText = kLengthErrorText;
    return KEL_MessageLengthError;
  }
  if (!VerifyChecksum(bytes, length)) {
    m_errorCode = KEL_BadChecksum;
    m_errorText = "BadChecksum";
    return KEL_BadChecksum;
  }
  SetRawMessage(bytes, length);
  if (m_outMessage && m_outMessage->GetTag() != GetTag()) {
    m_errorCode = KEL_BadTag;
    m_errorText = "BadTag";
    return KEL_BadTag;
  }
  uint32_t n = ReadWord(8);
  uint32_t received = length - kEnvelope;
  if (GetError()) {
    // Code at 12-13, then the device's NUL-terminated text, all inside N.
    if (n > received || n < 2) {
      m_errorCode = KEL_MessageLengthError;
      m_errorText = kLengthErrorText;
      return KEL_MessageLengthError;
    }
    const char* text = nullptr;
    if (n > 2) {
      const auto* start = m_buffer + 14;
      // The text is later read as a C string, so its NUL must lie within N. With N = 2 there is a
      // code but no text, and this test is skipped.
      if (!std::memchr(start, 0, n - 2)) {
        m_errorCode = KEL_CorruptMessage;
        m_errorText = nullptr;
        return KEL_CorruptMessage;
      }
      text = reinterpret_cast<const char*>(start);
    }
    short code = static_cast<short>(kelbytes::GetLE16(m_buffer + 12));
    // A device's KEL_Pending is stored as KEL_DevicePending, so it can be told apart from a
    // KEL_Pending set on this side.
    m_errorCode = code == KEL_Pending ? static_cast<short>(KEL_DevicePending) : code;
    // Points into the message buffer rather than to a copy, so the text lives only as long as that
    // buffer.
    m_errorText = text;
  } else if (n > received) {
    m_errorCode = KEL_MessageLengthError;
    m_errorText = kLengthErrorText;
    return KEL_MessageLengthError;
  } else {
    // The same reply object may be decoded again after a bad tag, and without this the earlier
    // error would cling to a good answer.
    ClearErrorCode();
  }
  if (!m_outMessage) SetMessageType(KEL_MessageUnsolicited);
  return None;
}
