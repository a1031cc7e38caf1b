/*
 * Stands in for a board: it answers commands and produces data messages without hardware. A
 * command enters through ProcessSystemCommand or ProcessDeviceCommand, its reply is built under
 * m_mutex, and Hand passes the reply to the board once that lock is released. ProcessData takes
 * the same path for unsolicited data, sending either a held-back late sample or what
 * BuildDataMessage returns. Board simulators supply the overrides; those reached from here run
 * with m_mutex held, so they must not call Start, Stop, status or Producing, which lock it again.
 * ClockBack and LateSample set process-wide hooks that are matched by device name.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KELBoard.h"
#include "KELLoopMessage.h"
#include "LogStamp.h"

namespace {

// Sent with its terminating NUL, because CreateUnknownReply takes sizeof of the array.
const char kUnknownText[] = "ERROR: Command does not exist.";

// This is wall-clock time, which can be stepped backwards while running; WriteHead clamps a
// negative difference for that reason.
int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A command that is not a 9-bit loop message cannot be answered with a
// reply; its requester hears -113 directly.
bool CompleteUnknown(KELLoopOutMessage* message) {
  // The message is consumed here: after the callback it is deleted, so the caller must not touch
  // it again.
  KEL_Return result(nullptr, KEL_DataNone, KEL_UndefinedHeader);
  result.Message = kUnknownText;
  message->ProcessCallback(result, 0);
  delete message;
  return true;
}

// LateSample's board and delay; none by default.
struct latesample {
  std::mutex lock;
  std::string board;
  std::chrono::milliseconds after{0};
};
latesample& LateSampleHook() {
  // A function-local static is built on first use, so the hook is ready even if it is set during
  // static initialization.
  static latesample hook;
  return hook;
}

// ClockBack's board, step and delay; none by default.
struct clockback {
  std::mutex lock;
  std::string board;
  std::chrono::seconds back{0};
  std::chrono::milliseconds after{0};
};
clockback& ClockBackHook() {
  static clockback hook;
  return hook;
}

}  // namespace

// Takes effect at the next StartClock of the board with this name; a clock that is already running
// keeps its origin. There is one slot, so a second call replaces the first, and an empty name
// turns the hook off.
void KELBoard_Sim::ClockBack(const std::string& board, std::chrono::seconds back,
                             std::chrono::milliseconds after) {
  clockback& hook = ClockBackHook();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.board = board;
  hook.back = back;
  hook.after = after;
}

// The hook stays set until replaced, so every device command to the named board arms a late sample
// again, provided a last record exists. An empty name or a zero delay turns it off.
void KELBoard_Sim::LateSample(const std::string& board, std::chrono::milliseconds after) {
  latesample& hook = LateSampleHook();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.board = board;
  hook.after = after;
}

KELBoard_Sim::KELBoard_Sim(KELBoard* board) : m_board(board) {
  // Byte 0 is the permission flag: it starts at 0 and SYSTEMPASSWORD sets it to 1. CONNECT returns
  // these bytes as they stand, so the requester sees the flag.
  const unsigned char connect[kConnectSize] = {
      0, static_cast<unsigned char>(board ? board->deviceType() : 0), 1, 2, 'S', 4, 5, 1, 0, 0, 6};
  std::memcpy(m_connect, connect, sizeof connect);
  std::memset(m_systemConfiguration, 0, sizeof m_systemConfiguration);
  // The first ten bytes hold ASCII zeros until SYSTEMSERIALNUMBER overwrites them. Bytes 10 and 11
  // start at 0 and belong to SYSTEMCOMMTIMEOUT and SYSTEMSAFESTATE.
  std::memset(m_systemConfiguration, '0', 10);
  m_systemConfiguration[12] = 1;
  m_systemConfiguration[13] = 1;
  m_systemConfiguration[14] = 60;
}

uint32_t KELBoard_Sim::status() {
  // The qualified call bypasses any override of status() in the board class. Own bits 0x05 with
  // flags 0x01 give 0x00010005.
  uint32_t own = m_board ? (m_board->KELHardware::status() & 0xFFu) : 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  return own | (static_cast<uint32_t>(m_flags) << 16);
}

bool KELBoard_Sim::Hand(Reply reply) {
  if (!reply) return false;
  if (!m_board) return false;  // the reply frees the answered command
  // release() gives the message to the board. Callers must have dropped m_mutex by now, so that
  // the board can call back into the simulator while processing it.
  m_board->ProcessInMessage(reply.release());
  return true;
}

void KELBoard_Sim::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_counter = 0;
  // Locks the ClockBack hook while m_mutex is held. Code that holds the hook's lock must therefore
  // never wait for m_mutex.
  StartClock();
  Started();
}

void KELBoard_Sim::Stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Stopped();
}

// Returns false only for a null message; otherwise the command is consumed, even when the answer
// is an error.
bool KELBoard_Sim::ProcessSystemCommand(KELLoopOutMessage* message) {
  if (!message) return false;
  auto* request = dynamic_cast<KELLoopOutMessage9Bit*>(message);
  if (!request) return CompleteUnknown(message);
  KELLoopMessage::Message payload = request->GetData();
  // A null data pointer counts as length 0, so the first byte is read only when there is one.
  const unsigned length = payload.data ? payload.length : 0;
  const unsigned char value = length ? payload.data[0] : 0;
  // A one-byte setting travels as two bytes, the value then 0; any other
  // length is a malformed message.
  const bool settingLength = length == 2;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (request->GetCommand()) {
      case KELBoard::SYSTEMCOMMTIMEOUT:
        // Length is checked first, then permission, then range. A three-byte payload therefore
        // reports a length error even while the board is locked; 60 is accepted and 61 refused.
        if (!settingLength) {
          reply = Acknowledge(request, KEL_MessageLengthError);
        } else if (!m_connect[0]) {
          reply = Acknowledge(request, KEL_NotPermitted);
        } else if (value > 60) {
          reply = Acknowledge(request, KEL_CalibrationOutOfRange);
        } else {
          m_systemConfiguration[10] = value;
          reply = Acknowledge(request);
        }
        break;
      case KELBoard::SYSTEMPASSWORD:
        if (length != 2) {
          reply = Acknowledge(request, KEL_MessageLengthError);
        } else if ((payload.data[0] | (payload.data[1] << 8)) != KELBoard::WritePassword()) {
          reply = Acknowledge(request, KEL_IllegalParameter);
        } else {
          m_connect[0] = 1;
          reply = Acknowledge(request);
        }
        break;
      case KELBoard::SYSTEMSAFESTATE:
        if (!settingLength) {
          reply = Acknowledge(request, KEL_MessageLengthError);
        } else if (!m_connect[0]) {
          reply = Acknowledge(request, KEL_NotPermitted);
        } else if (value > 1) {
          reply = Acknowledge(request, KEL_CalibrationOutOfRange);
        } else {
          m_systemConfiguration[11] = value;
          reply = Acknowledge(request);
        }
        break;
      case KELBoard::SYSTEMSERIALNUMBER:
        if (length != KELBoard::kSerialNumberSize) {
          reply = Acknowledge(request, KEL_MessageLengthError);
        } else {
          std::memcpy(m_systemConfiguration, payload.data, KELBoard::kSerialNumberSize);
          reply = Acknowledge(request);
        }
        break;
      case KELBoard::ABORT:
        // Calls the hook directly, since Stop() would lock m_mutex a second time. The INITIATE
        // case repeats the body of Start() for the same reason.
        Stopped();
        reply = Acknowledge(request);
        break;
      case KELBoard::INITIATE:
        m_counter = 0;
        StartClock();
        Started();
        reply = Acknowledge(request);
        break;
      case KELBoard::SENDIO:
        reply = ProcessSendIO(request);
        break;
      case KELBoard::CONNECT:
        if (m_board) m_board->setConnected(true);
        reply = CreateReply(request, m_connect, kConnectSize);
        break;
      case KELBoard::GETCALIBRATION:
        reply = ProcessGetCalibration(request);
        break;
      case KELBoard::GETCONFIGURATIONSYSTEM:
        reply = CreateReply(request, m_systemConfiguration, kSystemConfigurationSize);
        break;
      case KELBoard::GETCONFIGURATION:
        reply = ProcessGetConfiguration(request);
        break;
      case KELBoard::GETOUTPUT:
        reply = ProcessGetOutput(request);
        break;
      case KELBoard::GETVALUE:
        reply = ProcessGetValue(request);
        break;
      default:  // 241 and 250 included: not board commands
        reply = CreateUnknownReply(request);
        break;
    }
  }
  // An override may return null; the requester still gets an answer, and the command still gets a
  // reply to belong to.
  if (!reply) reply = CreateUnknownReply(request);
  Hand(std::move(reply));
  return true;
}

bool KELBoard_Sim::ProcessDeviceCommand(KELLoopOutMessage* message) {
  if (!message) return false;
  auto* request = dynamic_cast<KELLoopOutMessage9Bit*>(message);
  if (!request) return CompleteUnknown(message);
  Reply reply;
  std::chrono::milliseconds late{0};
  if (m_board) {
    // The hook's lock is released before m_mutex is taken, so the two are never held together
    // here.
    latesample& hook = LateSampleHook();
    std::lock_guard<std::mutex> guard(hook.lock);
    if (!hook.board.empty() && hook.board == m_board->deviceName()) late = hook.after;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (late.count() > 0 && !m_lastData.empty()) {
      // Copied before the command runs, so the sample sent later still shows the state from before
      // it. With a delay of 200 ms the reply goes out at once and the old record at the first
      // ProcessData call 200 ms or more later. Another command in between replaces the copy and
      // restarts the delay.
      m_late = m_lastData;
      m_lateDue = std::chrono::steady_clock::now() + late;
    }
    reply = ProcessBoardCommand(request);
  }
  if (!reply) reply = CreateUnknownReply(request);
  Hand(std::move(reply));
  return true;
}

void KELBoard_Sim::ProcessData() {
  Reply data;
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Until the late sample is due, fresh data continues through the other branch.
    if (!m_late.empty() && now >= m_lateDue) {
      data = WrapData(m_late.data(), static_cast<unsigned>(m_late.size()));
      m_late.clear();
      // Fresh data is held back for kLateQuiet, so the late sample stays the newest one for that
      // time.
      m_quietUntil = now + kLateQuiet;
      // True only if WrapData succeeded, which needs a board; the log line below relies on this
      // when it uses m_board.
      late = data != nullptr;
    } else if (now >= m_quietUntil) {
      data = BuildDataMessage();
    }
  }
  if (late) devctl::WriteStampedFormat(stdout, "late sample for %s", m_board->deviceName());
  Hand(std::move(data));
}

bool KELBoard_Sim::Producing() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Bit 0 of the flags means running; data records with the long head carry the same byte.
  return (m_flags & 0x01) != 0;
}

// This and the five defaults after it refuse the request. A simulator overrides those its board
// supports, and the rest keep answering with an undefined-header error.
KELBoard_Sim::Reply KELBoard_Sim::ProcessGetConfiguration(KELLoopOutMessage9Bit* request) {
  return CreateUnknownReply(request);
}
KELBoard_Sim::Reply KELBoard_Sim::ProcessGetOutput(KELLoopOutMessage9Bit* request) {
  return CreateUnknownReply(request);
}
KELBoard_Sim::Reply KELBoard_Sim::ProcessGetCalibration(KELLoopOutMessage9Bit* request) {
  return CreateUnknownReply(request);
}
KELBoard_Sim::Reply KELBoard_Sim::ProcessGetValue(KELLoopOutMessage9Bit* request) {
  return CreateUnknownReply(request);
}
KELBoard_Sim::Reply KELBoard_Sim::ProcessSendIO(KELLoopOutMessage9Bit* request) {
  return CreateUnknownReply(request);
}
KELBoard_Sim::Reply KELBoard_Sim::ProcessBoardCommand(KELLoopOutMessage9Bit* request) {
  return CreateUnknownReply(request);
}

// ---------------------------------------------------------------- replies

KELBoard_Sim::Reply KELBoard_Sim::CreateReply(KELLoopOutMessage9Bit* request, const void* record,
                                              unsigned size) {
  Reply reply(new KELLoopInMessage9Bit(true, false, false, false,
                                       static_cast<const unsigned char*>(record), size, request));
  reply->SetError(0);
  return reply;
}

KELBoard_Sim::Reply KELBoard_Sim::CreateAcknowledgement(bool ok, const KEL_Return& result,
                                                        KELLoopOutMessage9Bit* request) {
  const char* text = nullptr;
  // Text is used only for a failure whose result really is a string; otherwise the reply has no
  // payload and just the code.
  if (!ok && result.DataType == KEL_DataString && result.Data)
    text = static_cast<const char*>(result.Data);
  const short code = static_cast<short>(result.Status & 0xFFFF);
  if (!text) {
    Reply reply(new KELLoopInMessage9Bit(true, false, !ok, false, nullptr, 0, request));
    reply->SetError(code);
    return reply;
  }
  // The error payload: {s16 code, text, NUL}.
  const size_t n = std::strlen(text);
  // The three extra bytes are the code and the NUL, which the zero fill supplies. Code -113
  // (0xFF8F) with text "abc" gives 8F FF 61 62 63 00.
  std::vector<unsigned char> payload(n + 3, 0);
  payload[0] = static_cast<unsigned char>(code);
  payload[1] = static_cast<unsigned char>(static_cast<uint16_t>(code) >> 8);
  std::memcpy(payload.data() + 2, text, n);
  Reply reply(new KELLoopInMessage9Bit(true, false, true, false, payload.data(),
                                       static_cast<unsigned>(payload.size()), request));
  reply->SetError(code);
  // Points into the reply's own data, past the two code bytes, because the local payload vector is
  // gone after the return.
  reply->SetErrorMessage(reinterpret_cast<const char*>(reply->GetData().data + 2));
  return reply;
}

KELBoard_Sim::Reply KELBoard_Sim::Acknowledge(KELLoopOutMessage9Bit* request, KEL_Error status) {
  // The result carries no string, so this takes the branch without a payload.
  return CreateAcknowledgement(status == None, KEL_Return(nullptr, KEL_DataNone, status), request);
}

KELBoard_Sim::Reply KELBoard_Sim::CreateUnknownReply(KELLoopOutMessage9Bit* request) {
  // Here the payload is the bare text, without the two code bytes that CreateAcknowledgement puts
  // in front.
  Reply reply(new KELLoopInMessage9Bit(true, false, true, false,
                                       reinterpret_cast<const unsigned char*>(kUnknownText),
                                       sizeof kUnknownText, request));
  reply->SetDataType(KEL_DataString);
  reply->SetError(KEL_UndefinedHeader);
  reply->SetErrorMessage(kUnknownText);
  return reply;
}

KELBoard_Sim::Reply KELBoard_Sim::CreateFixedReply(
    KELLoopOutMessage9Bit* request, unsigned size,
    std::initializer_list<std::pair<unsigned, uint32_t>> words) {
  // Bytes not named in words stay 0. A word that does not fit whole is dropped: with size 8,
  // offset 4 is written and offset 5 is not.
  std::vector<unsigned char> record(size, 0);
  for (const auto& word : words)
    if (word.first + 4 <= size) PutLE32(record.data() + word.first, word.second);
  return CreateReply(request, record.data(), size);
}

// ---------------------------------------------------------------- data

void KELBoard_Sim::PutLE32(unsigned char* at, uint32_t value) {
  // Shifting makes the layout independent of the host's byte order: 0x01020304 is stored as 04 03
  // 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void KELBoard_Sim::PutLE16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void KELBoard_Sim::PutFloat(unsigned char* at, float value) {
  uint32_t bits;
  // Copies the bit pattern instead of converting the value; 1.0f becomes 0x3F800000 and is stored
  // as 00 00 80 3F.
  std::memcpy(&bits, &value, 4);
  PutLE32(at, bits);
}

void KELBoard_Sim::StartClock() {
  m_startNanoseconds = NowNanoseconds();
  // Drops a step still pending from an earlier start. The caller holds m_mutex.
  m_clockBack = 0;
  if (!m_board) return;
  clockback& hook = ClockBackHook();
  std::lock_guard<std::mutex> guard(hook.lock);
  if (hook.board.empty() || hook.board != m_board->deviceName()) return;
  m_clockBack = std::chrono::duration_cast<std::chrono::nanoseconds>(hook.back).count();
  // Starts the clock ahead so that it can fall back later. With a step of 5 s, records begin at 5
  // s; once the delay is over, WriteHead moves the origin forward again and the time drops by 5 s.
  m_startNanoseconds -= m_clockBack;
  m_clockBackDue = std::chrono::steady_clock::now() + hook.after;
}

void KELBoard_Sim::WriteHead(unsigned char* record, unsigned size, bool shortHead) {
  std::memset(record, 0, size);
  // The step happens once, as m_clockBack is then cleared. StartClock sets it only when there is a
  // board, so the log line can use m_board.
  if (m_clockBack != 0 && std::chrono::steady_clock::now() >= m_clockBackDue) {
    m_startNanoseconds += m_clockBack;
    m_clockBack = 0;
    devctl::WriteStampedFormat(stdout, "clock back for %s", m_board->deviceName());
  }
  int64_t elapsed = NowNanoseconds() - m_startNanoseconds;
  if (elapsed < 0) elapsed = 0;
  const uint32_t seconds = static_cast<uint32_t>(elapsed / 1000000000);
  // Microsecond resolution, as the time of day it stands for.
  const uint32_t nanoseconds = static_cast<uint32_t>((elapsed % 1000000000) / 1000 * 1000);
  if (size >= 12) {
    PutLE32(record, seconds);
    PutLE32(record + 4, nanoseconds);
    PutLE32(record + 8, m_counter);
  }
  // The short head ends after 12 bytes and leaves byte 12 onwards to the board's own fields.
  if (!shortHead && size >= 17) {
    PutLE32(record + 12, m_counter);
    record[16] = m_flags;
  }
  // Incremented after use, so the first record after a start carries 0.
  ++m_counter;
}

KELBoard_Sim::Reply KELBoard_Sim::WrapData(const unsigned char* record, unsigned size) {
  if (!m_board) return nullptr;
  Reply data(new KELLoopInMessage9Bit(1, m_board->address(), m_board->isConnected(),
                                      m_board->isBusy(), m_board->deviceError(), false, record,
                                      size));
  data->SetPersistentMessage(true);
  KELLoopMessage::Message raw = data->GetRawMessage();
  // The message decodes a copy of its own raw bytes, so its fields are filled as for a received
  // message and the source does not alias the message's buffer. A nonzero decode result discards
  // the message.
  std::vector<unsigned char> bytes(raw.data, raw.data + raw.length);
  if (data->DecodeMessage(bytes.data(), static_cast<unsigned>(bytes.size())) != 0) return nullptr;
  return data;
}
