#include "X5_Sim.h"


#include "KELDeviceX5.h"
#include "KELHardware.h"

namespace kelsim {

const char kCommandDoesNotExist[] = "ERROR: Command does not exist.";
const char kLengthErrorText[] = "ERROR: Message length error.";

uint32_t GetU32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

int32_t GetS32(const unsigned char* at) { return static_cast<int32_t>(GetU32(at)); }

float GetF32(const unsigned char* at) {
  const uint32_t bits = GetU32(at);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void PutU32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

void PutS32(unsigned char* at, int32_t value) { PutU32(at, static_cast<uint32_t>(value)); }

void PutF32(unsigned char* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutU32(at, bits);
}

void PutGroup(unsigned char* at, unsigned n, uint32_t mask, float scale, float offset) {
  PutU32(at, mask);
  for (unsigned j = 0; j < n; ++j) {
    PutF32(at + 4 + 4 * j, scale);
    PutF32(at + 4 + 4 * n + 4 * j, offset);
  }
}

double ToSeconds(const unsigned char* record) {
  return static_cast<double>(GetS32(record)) +
         static_cast<double>(GetS32(record + 4)) * static_cast<double>(1e-9f);
}

namespace {
// A reply that answers a request it does not own: the request outlives it.
class BorrowingReply : public KELLoopInMessage9Bit {
 public:
  using KELLoopInMessage9Bit::KELLoopInMessage9Bit;
  ~BorrowingReply() override { ClearOutMessage(); }
};
}  // namespace

KELLoopInMessage9Bit* NewReply(bool connected, bool pending, bool error, const unsigned char* data,
                               unsigned length, KELLoopOutMessage9Bit* request, RequestUse use) {
  if (use == RequestUse::Borrow)
    return new BorrowingReply(connected, pending, error, false, data, length, request);
  return new KELLoopInMessage9Bit(connected, pending, error, false, data, length, request);
}

void ApplyResult(KELLoopInMessage9Bit* reply, bool ok, const KEL_Return& result) {
  reply->SetError(static_cast<short>(static_cast<int>(result.Status) & 0xFFFF));
  if (!ok && result.DataType == KEL_DataString) {
    // The text sits in the payload, which lives as long as the reply.
    reply->SetErrorMessage(reinterpret_cast<const char*>(reply->GetData().data));
  }
}

KELLoopInMessage9Bit* CreateAcknowledgement(bool ok, const KEL_Return& result,
                                            KELLoopOutMessage9Bit* request, RequestUse use) {
  KELLoopInMessage9Bit* reply = NewReply(true, false, !ok, nullptr, 0, request, use);
  reply->SetError(static_cast<short>(static_cast<int>(result.Status) & 0xFFFF));
  return reply;
}

KELLoopInMessage9Bit* CreatePendingAcknowledgement(KELLoopOutMessage9Bit* request, RequestUse use) {
  return NewReply(true, true, false, nullptr, 0, request, use);
}

KELLoopInMessage9Bit* CreateErrorReply(KEL_Error code, const char* text,
                                       KELLoopOutMessage9Bit* request, RequestUse use) {
  KELLoopInMessage9Bit* reply =
      NewReply(true, false, true, reinterpret_cast<const unsigned char*>(text),
               static_cast<unsigned>(std::strlen(text) + 1), request, use);
  reply->SetDataType(KEL_DataString);
  reply->SetError(static_cast<short>(code));
  reply->SetErrorMessage(text);
  return reply;
}

KELLoopInMessage9Bit* CreateUnhandledReply(KELLoopOutMessage9Bit* request, RequestUse use) {
  return CreateErrorReply(KEL_UndefinedHeader, kCommandDoesNotExist, request, use);
}

KELLoopInMessage9Bit* CreateUnsolicited(Unsolicited kind, KEL_DataTypes type,
                                        const unsigned char* record, unsigned length) {
  auto* message = new KELLoopInMessage9Bit(length + KELLoopInMessage9Bit::HEADERS_SIZE);
  if (kind == Unsolicited::Data) {
    message->SetPersistentMessage(true);
    message->setOutMessage(nullptr);  // takes the persistence over as always-process
  } else {
    message->SetDataType(type);
  }
  message->SetData(record, length);
  if (kind == Unsolicited::Calibration) message->SetError(0);
  const KELLoopMessage::Message raw = message->GetRawMessage();
  const KEL_Error decoded = message->DecodeMessage(raw.data, raw.length);
  if (kind == Unsolicited::Data && decoded != None) {
    delete message;
    return nullptr;
  }
  return message;
}

void Deliver(KELHardware* device, std::vector<KELLoopInMessage9Bit*>* messages) {
  for (KELLoopInMessage9Bit* message : *messages) {
    if (!message) continue;
    if (device)
      device->DoProcessInMessage(message);
    else
      delete message;
  }
  messages->clear();
}

}  // namespace kelsim

// ---------------------------------------------------------------- X5_Sim

X5_Sim::X5_Sim(KELDeviceX5* device) : Device_Sim(device) {}

uint32_t X5_Sim::status() {
  const uint32_t state = device() ? static_cast<uint32_t>(device()->state()) & 0xFF : 0;
  std::lock_guard<std::mutex> g(m_lock);
  return state << 24 | static_cast<uint32_t>(m_flags) << 16;
}

bool X5_Sim::Command::HasLength(uint32_t n) {
  if (length == n && (payload || n == 0)) return true;
  Reply(kelsim::CreateErrorReply(KEL_MessageLengthError, kelsim::kLengthErrorText, Take()));
  return false;
}

bool X5_Sim::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  auto* request = dynamic_cast<KELLoopOutMessage9Bit*>(message);
  if (!request) return Device_Sim::ProcessOutMessage(message);
  Command command;
  command.request = request;
  command.code = request->GetCommand();
  const KELLoopMessage::Message payload = request->GetData();
  command.payload = payload.data;
  command.length = payload.data ? payload.length : 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    Execute(command);
  }
  // Every answer has been built; a request no answer took is ours to free.
  kelsim::Deliver(device(), &command.out);
  if (!command.taken) delete request;
  return true;
}

void X5_Sim::ProcessData() {
  std::vector<KELLoopInMessage9Bit*> out;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!(m_flags & kRunning)) return;
    BuildData(&out);
  }
  // Handed over without a yield: the receiving thread is woken by the
  // hand-over itself, and a yield per pass only cost a trip through the
  // scheduler.
  kelsim::Deliver(device(), &out);
}

bool X5_Sim::Idle() {
  std::lock_guard<std::mutex> g(m_lock);
  return !(m_flags & kRunning);
}

void X5_Sim::BuildData(std::vector<KELLoopInMessage9Bit*>*) {}

void X5_Sim::Start() {
  std::lock_guard<std::mutex> g(m_lock);
  StartLocked();
}

void X5_Sim::Stop() {
  std::lock_guard<std::mutex> g(m_lock);
  StopLocked();
}

void X5_Sim::StartLocked() {
  m_counter = 0;
  m_startTime = std::chrono::system_clock::now();
  m_flags = static_cast<uint8_t>((m_flags & ~kStopped) | kRunning);
}

void X5_Sim::StopLocked() { m_flags = static_cast<uint8_t>((m_flags & ~kRunning) | kStopped); }

bool X5_Sim::Head(unsigned char* record, std::size_t size, unsigned timeOffset, uint8_t* counter) {
  if (!(m_flags & kRunning)) return false;
  std::memset(record, 0, size);
  *counter = m_counter++;
  uint32_t seconds = 0, nanoseconds = 0;
  Elapsed(&seconds, &nanoseconds);
  kelsim::PutU32(record + timeOffset, seconds);
  kelsim::PutU32(record + timeOffset + 4, nanoseconds);
  return true;
}

void X5_Sim::DeliverToDevice(std::vector<KELLoopInMessage9Bit*>* messages) {
  kelsim::Deliver(device(), messages);
}

void X5_Sim::Elapsed(uint32_t* seconds, uint32_t* nanoseconds) const {
  using namespace std::chrono;
  const auto d = duration_cast<microseconds>(system_clock::now() - m_startTime);
  const int64_t us = d.count();
  int64_t s = us / 1000000;
  int64_t rest = us % 1000000;
  if (rest < 0) {  // the clock stepped back: keep the fraction in 0..999999
    rest += 1000000;
    --s;
  }
  *seconds = static_cast<uint32_t>(s);
  *nanoseconds = static_cast<uint32_t>(rest * 1000);
}
