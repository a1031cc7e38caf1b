#include "KELDeviceX5_Server.h"

#include <ace/Thread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Device_Sim.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELFlash.h"
#include "KELLoop9Bit.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "KELShutdown.h"
#include "KELSystem.h"
#include "KELXdr.h"
#include "LogStamp.h"
#include "KELRecordsXdr.h"
#include "osi/osiSocket.h"

namespace {

// The device's progress lines, each with its time.
template <class... Args>
void progress(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  devctl::WriteStampedLine(stdout, text);
}

AbstractDeviceX5* MakeServer(KELDeviceX5* device) { return new KELDeviceX5_Server(device); }

// Generic commands, as loop messages on the device.
enum : unsigned char {
  kCmdAbortOnLoop = 208,
  kCmdInitiateOnLoop = 214,
  kCmdSetMemoryChannelValue = 239,
  kCmdSetRegisterContents = 242,
  kCmdSetIPConfiguration = 244,
  kCmdAbortMap = 245,
  kCmdSetLoopAddress = 247,
  kCmdInitiate = 249,
  kCmdAbort = 250,
  kCmdConfigureXML = 251,
  kCmdUploadMap = 252,
  kCmdArmMap = 253,
  kCmdInitiateMap = 254,
  kCmdClearError = 255,
  kCmdBoardEchoOff = 193,
  kCmdBoardList = 194,
};

constexpr uint32_t kTextLimit = 65536;
// A map reaches the real-time side as one loop message.
constexpr uint32_t kMapValueRoom = KELLoopOutMessage9Bit::MAX_PAYLOAD / 4;
constexpr unsigned kDeviceTypeQ85 = 253;
const char* const kNoCommand = "ERROR: Command does not exist.";

std::mutex& HookLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::chrono::milliseconds& ErasePause() {
  static std::chrono::milliseconds pause{1000};
  return pause;
}
KELDeviceX5_Server::Clock& TheClock() {
  static KELDeviceX5_Server::Clock* clock = new KELDeviceX5_Server::Clock;
  return *clock;
}
KELDeviceX5_Server::Sleep& TheSleep() {
  static KELDeviceX5_Server::Sleep* sleep = new KELDeviceX5_Server::Sleep;
  return *sleep;
}
int64_t NowMs() {
  KELDeviceX5_Server::Clock clock;
  {
    std::lock_guard<std::mutex> g(HookLock());
    clock = TheClock();
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// A test's clock moves when the test says so: the passes then keep looking.
bool ClockInjected() {
  std::lock_guard<std::mutex> g(HookLock());
  return static_cast<bool>(TheClock());
}

std::string Dotted(uint32_t networkOrder) { return devctl::osi::dotted(networkOrder); }

uint32_t HostToNetwork(uint32_t v) {
  uint32_t out;
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::memcpy(&out, b, 4);
  return out;
}

std::string NameOf(const IPConfiguration& c) {
  return std::string(c.name, strnlen(c.name, sizeof c.name));
}

// The RPC port of a host's configuration, as a number.
unsigned PortOf(const IPConfiguration& c) { return c.port & 0xFFFF; }

uint32_t HostHash(const IPConfiguration& c) {
  return KELRPCHost::deviceIDHashFromIPConfiguration(c);
}

// A text into the caller's buffer (a KELTextBuffer), at most 65536
// characters.
void WriteText(KEL_Return* result, const std::string& text) {
  const KEL_DataTypes type = result->DataType;
  KELWriteTextBuffer(result, text.data(), std::min<size_t>(text.size(), kTextLimit - 1));
  result->DataType = type;
}

}  // namespace

KEL_REGISTER_DEVICEX5_IMPLEMENTATION(Server, KELDeviceX5::ServerImplementation, &MakeServer)

// ---------------------------------------------------------------- life cycle

KELDeviceX5_Server::KELDeviceX5_Server(KELDeviceX5* device)
    : m_device(device), m_fakeRealTimeProcess("/dev/zero"), m_loopAddress(device->address()) {
  m_fakeRealTimeProcess.SetTimeout(1);
  m_fakeRealTimeProcess.SetBufferSize(0);
  m_simulator.reset(Device_Sim::Create(device));
}

KELDeviceX5_Server::~KELDeviceX5_Server() {
  Shutdown();
  if (m_firmwareThread.joinable()) m_firmwareThread.join();
  m_simulator.reset();
}

void KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> g(HookLock());
  ErasePause() = pause;
}

void KELDeviceX5_Server::SetClock(Clock clock, Sleep sleep) {
  std::lock_guard<std::mutex> g(HookLock());
  TheClock() = std::move(clock);
  TheSleep() = std::move(sleep);
}

bool KELDeviceX5_Server::StartUp() {
  if (m_running.load()) return true;
  m_erasePause.reset();
  if (m_fakeRealTimeProcess.Open()) {
    std::lock_guard<std::mutex> g(m_device->m_identityLock);
    m_device->m_rtpVersion.major = 0xFFFFFFFF;
    m_device->m_fpgaVersion.major = 0x0FFFFFFF;
    m_device->m_hardwareVersion = m_device->m_fpgaVersion.major >> 28;
  } else {
    m_device->LogEvent(DeviceEventError, "Failed to initialize fake RTP.");
  }
  {
    std::lock_guard<std::mutex> g(m_device->m_identityLock);
    m_device->m_osVersion.major = 0xFFFFFFFF;
    m_device->m_osVersion.minor = 0xFFFFFFFF;
  }
  if (m_device->deviceIDHash() == 0) m_device->setSerialNumber("0123456789");
  m_running.store(true);
  m_realTimeThread = std::thread([this] { RealTimeLoop(); });
  return true;
}

bool KELDeviceX5_Server::Shutdown() {
  // An erase under way ends (and fails) at once: the destructor joins it.
  m_erasePause.stop();
  {
    // Under the wake lock: the thread cannot miss it between its test of
    // the flag and its wait.
    std::lock_guard<std::mutex> g(m_wakeMutex);
    m_running.store(false);
  }
  m_wakeCond.notify_all();
  if (m_realTimeThread.joinable() && m_realTimeThread.get_id() != std::this_thread::get_id())
    m_realTimeThread.join();
  m_fakeRealTimeProcess.Close();
  for (int& handle : m_deviceHandles) handle = -1;
  return true;
}

// ---------------------------------------------------------------- fake real-time process

void KELDeviceX5_Server::RealTimeLoop() {
  m_threadActive.store(true);
  KELPostSchedule schedule;
  schedule.Restart(NowMs());
  while (m_running.load()) {
    bool busy = false;
    if (Device_Sim* sim = m_simulator.get()) {
      const uint32_t word = sim->status();
      DeviceStatus status;
      status.status = word;
      status.state = static_cast<int32_t>(word >> 24);
      m_device->ProcessEchoedStatus(status);

      unsigned parameter = 0;
      if (m_device->deviceType() == KEL_R88X && sim->SweepParameter(&parameter)) {
        sim->Sweep(parameter);
        std::this_thread::sleep_for(KELHardware::sleep10Millisecond);
      } else if (m_device->deviceType() == KEL_R88X) {
        sim->ProcessData();
        std::this_thread::sleep_for(KELHardware::sleepMillisecond);
      } else {
        sim->ProcessData();
      }
      busy = !sim->Idle();
    }
    if (RunBoardSimulators()) busy = true;
    PostStep(schedule);
    AwaitNextPass(busy, schedule);
  }
  m_threadActive.store(false);
}

void KELDeviceX5_Server::AwaitNextPass(bool busy, const KELPostSchedule& schedule) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  auto stopped = [this] { return !m_running.load(); };
  if (busy || ClockInjected()) {
    // The pace of the data: a wake-up does not shorten it.
    m_wakeCond.wait_for(lock, KELHardware::sleepMillisecond, stopped);
    m_wakeRequested = false;
    return;
  }
  auto woken = [this] { return !m_running.load() || m_wakeRequested; };
  if (m_updatePeriod.load() == 0) {
    m_wakeCond.wait(lock, woken);
  } else {
    // NowMs is the steady clock's milliseconds: the post is due at the
    // start of that millisecond.
    const std::chrono::steady_clock::time_point due{std::chrono::milliseconds(schedule.Next())};
    m_wakeCond.wait_until(lock, due, woken);
  }
  m_wakeRequested = false;
}

void KELDeviceX5_Server::WakeRealTime() {
  {
    std::lock_guard<std::mutex> g(m_wakeMutex);
    m_wakeRequested = true;
  }
  m_wakeCond.notify_all();
}

bool KELDeviceX5_Server::RunBoardSimulators() {
  if (m_device->state() == 3) return false;
  bool producing = false;
  const auto boards = m_device->HoldBoards();  // a configuration replaces them
  for (KELHardware* loop : m_device->GetPresentSubDevices()) {
    std::vector<KELHardware*> nodes = loop->GetPresentSubDevices();
    nodes.insert(nodes.begin(), loop);
    for (KELHardware* node : nodes) {
      KELBoard* board = dynamic_cast<KELBoard*>(node);
      if (!board || !board->simulator()) continue;
      board->simulator()->ProcessData();
      DeviceStatus status;
      status.status = board->simulator()->status();
      board->ProcessStatus(status);
      if (board->simulator()->Producing()) producing = true;
    }
  }
  return producing;
}

void KELDeviceX5_Server::PostStep(KELPostSchedule& schedule) {
  const int32_t period = m_updatePeriod.load();
  if (period == 0) return;
  int32_t rate = 0;
  const bool full = m_hostsChanged.load();
  if (!schedule.Due(NowMs(), period, full, &rate)) return;
  if (full) m_hostsChanged.store(false);
  // No yield after the post: the pass waits for its next time anyway, and a
  // yield per post cost a trip through the scheduler every millisecond.
  m_device->PostUpdate(static_cast<UpdateRates>(rate));
}

// ---------------------------------------------------------------- queued messages

void KELDeviceX5_Server::Reply(KELLoopOutMessage* message, bool error, const unsigned char* data,
                               unsigned length, short code, const char* text) {
  auto* out = dynamic_cast<KELLoopOutMessage9Bit*>(message);
  if (!out) {
    KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(code));
    if (text) result.Message = text;
    message->ProcessCallback(result, 0);
    delete message;
    return;
  }
  auto* in = new KELLoopInMessage9Bit(true, false, error, false, data, length, out);
  if (code != 0) in->SetError(code);
  if (text) in->SetErrorMessage(text);
  m_device->DoProcessInMessage(in);
}

bool KELDeviceX5_Server::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  // A command may start a simulator or change what the next pass reports.
  const bool result = HandleOutMessage(message);
  WakeRealTime();
  return result;
}

bool KELDeviceX5_Server::HandleOutMessage(KELLoopOutMessage* message) {
  const unsigned char command = message->GetCommand();
  switch (message->GetMessageType()) {
    case KEL_MessageControllerSystem:
      switch (command) {
        case kCmdInitiate:
          Reply(message, false, nullptr, 0, 0, nullptr);
          m_device->setInitiated(true);
          if (m_simulator) m_simulator->Start();
          return true;
        case kCmdAbort:
          Reply(message, false, nullptr, 0, 0, nullptr);
          m_device->setInitiated(false);
          if (m_simulator) m_simulator->Stop();
          return true;
        case kCmdAbortMap:
        case kCmdConfigureXML:
        case kCmdUploadMap:
        case kCmdArmMap:
        case kCmdInitiateMap:
          Reply(message, false, nullptr, 0, 0, nullptr);
          return true;
        case kCmdClearError:
          Reply(message, false, nullptr, 0, 0, nullptr);
          return false;
        default:
          Reply(message, true, reinterpret_cast<const unsigned char*>(kNoCommand),
                static_cast<unsigned>(std::strlen(kNoCommand) + 1), KEL_UndefinedHeader,
                kNoCommand);
          return true;
      }
    case KEL_MessageControllerDevice:
      if (!m_simulator) {
        delete message;
        return false;
      }
      return m_simulator->ProcessOutMessage(message);
    case KEL_MessageBoardSystem: {
      if (command == kCmdBoardEchoOff) {
        message->ProcessCallback(KEL_Return(), 0);
        delete message;
        return true;
      }
      auto* out = dynamic_cast<KELLoopOutMessage9Bit*>(message);
      if (command == kCmdBoardList && out) {
        std::vector<unsigned char> list(1, 0);
        KELHardware* loop = m_device->GetLoop(out->GetLoopNumber());
        if (loop && loop != m_device) {
          for (KELHardware* board : loop->GetPresentSubDevices()) {
            auto* b = dynamic_cast<KELBoard*>(board);
            if (!b) continue;
            ++list[0];
            const unsigned char entry[5] = {b->address(), 0,
                                            static_cast<unsigned char>(b->deviceType()), 0, 0};
            list.insert(list.end(), entry, entry + 5);
          }
        }
        Reply(message, true, list.data(), static_cast<unsigned>(list.size()), 0, nullptr);
        return true;
      }
      KELBoard* board = dynamic_cast<KELBoard*>(message->GetDestination());
      if (board && board->simulator()) return board->simulator()->ProcessSystemCommand(message);
      static const char kNotReady[] = "ERROR: simulator not ready.";
      Reply(message, true, reinterpret_cast<const unsigned char*>(kNotReady), sizeof kNotReady,
            KEL_InvalidConfiguration, kNotReady);
      return true;
    }
    case KEL_MessageBoardDevice: {
      KELBoard* board = dynamic_cast<KELBoard*>(message->GetDestination());
      if (board && board->simulator()) return board->simulator()->ProcessDeviceCommand(message);
      static const char kNotReady[] = "ERROR: Device not ready.";
      Reply(message, true, reinterpret_cast<const unsigned char*>(kNotReady), sizeof kNotReady,
            KEL_InvalidConfiguration, kNotReady);
      return true;
    }
    default: {
      static const char kNoBoards[] = "ERROR: Board messages not supported by simulator.";
      Reply(message, true, reinterpret_cast<const unsigned char*>(kNoBoards), sizeof kNoBoards,
            KEL_UndefinedHeader, kNoBoards);
      return true;
    }
  }
}

KELLoopOutMessage* KELDeviceX5_Server::CreateOutMessage(KELHardware* node, unsigned char command,
                                                        const char* name, const unsigned char* data,
                                                        unsigned length, KELMessageType type,
                                                        KELMessagePriority priority) {
  return new KELLoopOutMessage9Bit(node, m_device->loopNumber(), m_device->address(), command, name,
                                   data, length, type, priority);
}

bool KELDeviceX5_Server::SendCommand(unsigned char command, const char* name,
                                     const unsigned char* data, unsigned length,
                                     KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;  // the synchronous send needs a record to complete
  if (length > KELLoopOutMessage9Bit::MAX_PAYLOAD) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_MessageLengthError);
    result->Message = std::string(name) + ": " + std::to_string(length) +
                      " bytes do not fit a loop message (at most " +
                      std::to_string(KELLoopOutMessage9Bit::MAX_PAYLOAD) + ").";
    return false;
  }
  KELLoopOutMessage* message = CreateOutMessage(m_device, command, name, data, length,
                                                KEL_MessageControllerSystem, KEL_PriorityNormal);
  message->SetUserReturn(result);
  m_device->setBusy(true);
  m_lastCommand.store(command);
  const bool sent = m_device->ProcessSynchronousMessage(message);
  // A refused message (messaging disabled) is still ours; one still queued
  // when the device stopped (4) belongs to the queue.
  if (!sent && result->Status != KEL_Timeout) delete message;
  // An error reply never reaches the reply handler: the mark goes here,
  // whatever the outcome.
  m_device->setBusy(false);
  return sent;
}

// ---------------------------------------------------------------- commands

void KELDeviceX5_Server::ClearDeviceError() {
  m_device->setLastError(std::string());
  m_device->setDeviceError(false);
}

bool KELDeviceX5_Server::SetIPConfiguration(const IPConfiguration&, KEL_Return* result) {
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_NotSupported);
  return false;
}

bool KELDeviceX5_Server::SetRegisterContents(const RegisterContents&, KEL_Return* result) {
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_NotSupported);
  return false;
}

bool KELDeviceX5_Server::GetRegisterContents(RegisterContents*, KEL_Return* result) {
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_NotSupported);
  return false;
}

bool KELDeviceX5_Server::SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) {
  ClearDeviceError();
  unsigned char payload[8];
  std::memcpy(payload, &value.channel, 4);
  std::memcpy(payload + 4, &value.value, 4);
  return SendCommand(kCmdSetMemoryChannelValue, "DeviceService_SetMemoryChannelValue", payload, 8,
                     result);
}

bool KELDeviceX5_Server::Initiate(KEL_Return* result) {
  const bool onLoop = m_device->loopNumber() != 0;
  return SendCommand(onLoop ? kCmdInitiateOnLoop : kCmdInitiate, "DeviceService_Initiate", nullptr,
                     0, result);
}

bool KELDeviceX5_Server::Abort(KEL_Return* result) {
  const bool onLoop = m_device->loopNumber() != 0;
  return SendCommand(onLoop ? kCmdAbortOnLoop : kCmdAbort, "DeviceService_Abort", nullptr, 0,
                     result);
}

bool KELDeviceX5_Server::ConfigureXML(const XMLNode& configuration, KEL_Return* result) {
  const std::string text = configuration.createXMLString(false);
  const bool ok = SendCommand(kCmdConfigureXML, "DeviceService_ConfigureXML",
                              reinterpret_cast<const unsigned char*>(text.c_str()),
                              static_cast<unsigned>(text.size() + 1), result);
  progress("ConfigureXML returned %d, status: %d\n", ok ? 1 : 0, static_cast<int>(result->Status));
  return ok;
}

bool KELDeviceX5_Server::UploadMap(const RTMap& map, KEL_Return* result) {
  const int state = m_device->state();
  std::string refusal;
  if (state == 1 || state == 2)
    refusal = "Cannot upload map in state " + std::to_string(state) + ".";
  else if (!m_device->lastError().empty())
    refusal = "Cannot upload map in error state.";
  else if (state <= 4 && m_device->m_nvramRecoveryRequired.load())
    refusal = "Cannot upload map: NVRAM data recovery required.";
  if (!refusal.empty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidState);
    result->Message = refusal;
    return false;
  }
  if (map.count > kMapValueRoom) {
    // Refused whole: the device keeps its map and its state. Not an error
    // event, which would hold the next upload off until ClearError.
    const std::string text = "Map too large: " + std::to_string(map.count) +
                             " values, the device takes at most " + std::to_string(kMapValueRoom) +
                             ".";
    m_device->LogEvent(DeviceEventInformation, text.c_str());
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_OutOfLimits);
    result->Message = text;
    return false;
  }
  return SendCommand(kCmdUploadMap, "DeviceService_UploadMap",
                     reinterpret_cast<const unsigned char*>(map.entries), map.count * 4, result);
}

bool KELDeviceX5_Server::ArmMap(KEL_Return* result) {
  const int state = m_device->state();
  if (state == 1 || state == 2 || state == 4 || !m_device->lastError().empty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidState);
    return false;
  }
  return SendCommand(kCmdArmMap, "DeviceService_ArmMap", nullptr, 0, result);
}

bool KELDeviceX5_Server::InitiateMap(int first, int second, KEL_Return* result) {
  const int state = m_device->state();
  if (state == 1 || state == 2 || state == 4 || state == 5 || !m_device->lastError().empty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidState);
    return false;
  }
  unsigned char payload[8];
  std::memcpy(payload, &first, 4);
  std::memcpy(payload + 4, &second, 4);
  return SendCommand(kCmdInitiateMap, "DeviceService_InitiateMap", payload, 8, result);
}

bool KELDeviceX5_Server::AbortMap(KEL_Return* result) {
  return SendCommand(kCmdAbortMap, "DeviceService_AbortMap", nullptr, 0, result);
}

bool KELDeviceX5_Server::ClearError(KEL_Return* result) {
  ClearDeviceError();
  return SendCommand(kCmdClearError, "DeviceService_ClearError", nullptr, 0, result);
}

bool KELDeviceX5_Server::SetLoopAddress(unsigned char loop, unsigned char address,
                                        KEL_Return* result) {
  m_pendingLoopAddress.store(address);
  const unsigned char payload[2] = {loop, address};
  return SendCommand(kCmdSetLoopAddress, "SetLoopAddress", payload, 2, result);
}

bool KELDeviceX5_Server::SetLoopAddress(unsigned char loop, unsigned char address,
                                        KELMessagePriority priority, void (*callback)(KEL_Return)) {
  m_pendingLoopAddress.store(address);
  const unsigned char payload[2] = {loop, address};
  KELLoopOutMessage* message = CreateOutMessage(m_device, kCmdSetLoopAddress, "SetLoopAddress",
                                                payload, 2, KEL_MessageControllerSystem, priority);
  message->SetCallback(callback);
  return m_device->ProcessOutMessage(message);
}

// ---------------------------------------------------------------- replies

void KELDeviceX5_Server::ReplyArrived(unsigned char command) {
  if (m_lastCommand.load() == command) m_device->setBusy(false);
}

void KELDeviceX5_Server::ProcessGenericMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  if (!out) return;
  const unsigned char command = out->GetCommand();
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  if (message->GetErrorMessage()) result.Message = message->GetErrorMessage();
  switch (command) {
    case kCmdAbortOnLoop:
    case kCmdAbort:
      m_device->ProcessAbort(message);
      ReplyArrived(command);
      return;
    case kCmdInitiateOnLoop:
    case kCmdInitiate:
      m_device->ProcessInitiate(message);
      ReplyArrived(command);
      return;
    case kCmdSetMemoryChannelValue:
    case kCmdSetRegisterContents:
    case kCmdSetIPConfiguration:
    case kCmdSetLoopAddress:
    case kCmdClearError:
    case kCmdAbortMap:
      ReplyArrived(command);
      break;
    case kCmdConfigureXML:
      ProcessConfigureXML(message);
      ReplyArrived(command);
      if (message->GetErrorCode() != 0 && message->GetErrorMessage())
        m_device->LogEvent(DeviceEventError, message->GetErrorMessage());
      break;
    case kCmdUploadMap:
    case kCmdArmMap:
    case kCmdInitiateMap:
      MapReply(command, message, &result);
      ReplyArrived(command);
      break;
    default:
      result.Status = KEL_UndefinedHeader;
      break;
  }
  message->ProcessCallback(result);
}

void KELDeviceX5_Server::MapReply(unsigned char command, KELLoopInMessage* message,
                                  KEL_Return* result) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const KELLoopMessage::Message payload = out->GetData();
  KELRTDatabases& db = m_device->rtDatabases();
  if (command == kCmdUploadMap) {
    const uint32_t entries = payload.length / 4;
    std::vector<uint32_t> values(entries);
    if (entries) std::memcpy(values.data(), payload.data, entries * 4);
    if (!db.SetMap(values.data(), entries, m_device->mapChannelCount()))
      m_device->LogEvent(DeviceEventError, "Invalid map size.");
    if (m_device->deviceType() != kDeviceTypeQ85) {
      KEL_Return cleared;
      m_device->ClearNVRAM(&cleared);
      result->Status = cleared.Status;
    }
    // A device without NVRAM answers the clear as not supported: the upload
    // still stands.
    if (result->Status == None || result->Status == KEL_NotYetSupported ||
        result->Status == KEL_NotSupported)
      result->Status = static_cast<KEL_Error>(message->GetErrorCode());
    return;
  }
  if (command == kCmdArmMap) {
    db.ClearRows();
    return;
  }
  int32_t second = 0;
  if (payload.length >= 8) std::memcpy(&second, payload.data + 4, 4);
  db.ClearTimeslices();
  KEL_Error code =
      db.AllocateRows(second, m_device->databaseChannelCount(), KELDeviceX5::DatabaseMemoryLimit());
  if (code != None) {
    result->Status = code;
    result->Message = "Out of memory for map row database.";
  }
}

void KELDeviceX5_Server::ProcessConfigureXML(KELLoopInMessage*) {
  progress("ProcessConfigureXML. Num sub-devices: %u\n", m_device->GetSubDeviceSlots());
  m_device->rtDatabases().ClearMap();
}

// ---------------------------------------------------------------- firmware

std::string KELDeviceX5_Server::PartitionOf(FlashKind kind) const {
  switch (kind) {
    case FlashFPGA:
      return KELFlash::PartitionPath(KELFlash::FPGA_PARTITION);
    case FlashOS:
      return KELFlash::PartitionPath(KELFlash::OS_PARTITION);
    case FlashSecondaryFPGA:
      return KELFlash::PartitionPath(KELFlash::SECONDARY_FPGA_PARTITION);
    case FlashRTA:
      return KELFlash::PartitionPath(KELFlash::RTA_PARTITION);
    default:
      return std::string();
  }
}

bool KELDeviceX5_Server::UploadFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  return UploadFirmware(image, FlashFPGA, result);
}
bool KELDeviceX5_Server::UploadOSFirmware(FirmwareUpdate& image, KEL_Return* result) {
  return UploadFirmware(image, FlashOS, result);
}
bool KELDeviceX5_Server::UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  return UploadFirmware(image, FlashSecondaryFPGA, result);
}
bool KELDeviceX5_Server::UploadRealtimeApplication(FirmwareUpdate& image, KEL_Return* result) {
  return UploadFirmware(image, FlashRTA, result);
}

bool KELDeviceX5_Server::UploadFirmware(FirmwareUpdate& image, FlashKind kind, KEL_Return* result) {
  *result = KEL_Return();
  if (m_device->loopNumber() != 0) {
    result->Status = KEL_NotYetSupported;
    result->Message = "Command not yet supported for subdevice. Use the ethernet connection.";
    return false;
  }
  std::unique_lock<std::mutex> lock(m_firmwareLock, std::try_to_lock);
  // The server's own mark as well as the device's: the device's flag follows
  // the reported status, which the simulator writes every pass.
  if (!lock.owns_lock() || m_updateAccepted.load() || m_device->firmwareUpdateInProgress()) {
    result->Status = KEL_Busy;
    result->Message = "Firmware update already in progress.";
    return false;
  }
  m_device->setFirmwareUpdateInProgress(true);
  m_updateAccepted.store(true);
  WakeRealTime();  // the next pass reports the status, as every pass did
  BeginFirmwareUpdate();
  auto log = [this](DeviceEventType type, const std::string& text) {
    m_device->LogEvent(type, text.c_str());
  };
  if (!KELFlash::CheckFirmwareHeader(image, result, log)) {
    m_updateAccepted.store(false);
    m_device->setFirmwareUpdateInProgress(false);
    EndFirmwareUpdate();
    return false;
  }
  m_device->LogEvent(DeviceEventInformation, "Firmware header verified.");
  // The last update's thread has let the lock go and is ending.
  if (m_firmwareThread.joinable()) m_firmwareThread.join();
  // The service frees its decoded argument when the call returns: the
  // flash thread writes a copy of its own.
  try {
    m_firmware.assign(image.data, image.data + image.length);
    m_firmwareThread = std::thread([this, kind] { FlashThread(kind); });
  } catch (const std::exception&) {
    m_device->LogEvent(DeviceEventError, "Firmware update thread spawn", true);
    m_firmware.clear();
    m_updateAccepted.store(false);
    m_device->setFirmwareUpdateInProgress(false);
    EndFirmwareUpdate();
    result->Status = KEL_AllocationFailed;
    result->Message = "Error starting firmware update process.";
    return false;
  }
  return true;
}

void KELDeviceX5_Server::FlashThread(FlashKind kind) {
  std::lock_guard<std::mutex> lock(m_firmwareLock);
  BeginFirmwareUpdate();
  m_flashKind.store(kind);
  const std::string path = PartitionOf(kind);
  auto log = [this](DeviceEventType type, const std::string& text) {
    m_device->LogEvent(type, text.c_str());
  };
  const uint32_t length = static_cast<uint32_t>(m_firmware.size());
  if (EraseFlashPartition(path) &&
      KELFlash::WriteFlashPartition(path, m_firmware.data(), length, log)) {
    LockFlashPartition(path);
    KELFlash::VerifyFlashPartition(path, m_firmware.data(), length, log);
  }
  m_firmware.clear();
  m_firmware.shrink_to_fit();
  m_flashKind.store(FlashIdle);
  m_device->setFirmwareUpdateInProgress(false);
  EndFirmwareUpdate();
  m_updateAccepted.store(false);
}

bool KELDeviceX5_Server::EraseFlashPartition(const std::string&) {
  std::chrono::milliseconds pause;
  {
    std::lock_guard<std::mutex> g(HookLock());
    pause = ErasePause();
  }
  // One progress event a second, then the end a second later: 12 s in all.
  // A stop ends the erase between two events, as a failure.
  for (int percent = 0; percent <= 100; percent += 10) {
    if (!PauseErasing(pause)) return EraseStopped();
    const std::string text = "Erasing ... -- " + std::to_string(percent) + " % complete.";
    m_device->LogEvent(DeviceEventInformation, text.c_str());
  }
  if (!PauseErasing(pause)) return EraseStopped();
  m_device->LogEvent(DeviceEventInformation, "Flash partition erased successfully.");
  return true;
}

bool KELDeviceX5_Server::PauseErasing(std::chrono::milliseconds pause) {
  Sleep sleep;
  {
    std::lock_guard<std::mutex> g(HookLock());
    sleep = TheSleep();
  }
  // The program's stop ends it too, looked at every slice: a stop during a
  // start does not wait for the rest of a 12 s erase.
  if (!sleep) {
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
      if (KELShutdown::Begun()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      if (!m_erasePause.wait(std::min(left, KELShutdown::kWatchSlice))) return false;
    }
  }
  sleep(pause);
  return !m_erasePause.stopped() && !KELShutdown::Begun();
}

bool KELDeviceX5_Server::EraseStopped() {
  m_device->LogEvent(DeviceEventError, kEraseStopped);
  return false;
}

bool KELDeviceX5_Server::LockFlashPartition(const std::string&) {
  m_device->LogEvent(DeviceEventInformation, "Flash partition locked successfully.");
  return true;
}

bool KELDeviceX5_Server::ReadSavedConfiguration(KELDeviceX5*, const std::string& path,
                                                KEL_Return* result, uint32_t length) {
  return KELFlash::ReadSavedConfiguration(path, result, length);
}

// ---------------------------------------------------------------- hosts

XMLNode KELDeviceX5_Server::BaseSystemDescription() {
  XMLNode system = XMLNode::createXMLTopNode("system");
  system.addAttribute("xmlns", KELSystem::kXmlNamespace);
  XMLNode host = system.addChild("hosts").addChild("host");
  host.addAttribute("ip", "127.0.0.1");
  host.addAttribute("name", "www");
  host.addAttribute("localhost", "true");
  return system;
}

bool KELDeviceX5_Server::Announce(const XMLNode& system, KEL_Return* result) {
  if (system.isEmpty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_ConfigurationError);
    result->Message = "XML missing <system> node.";
    return false;
  }
  XMLNode hosts = system.getChildNode("hosts");
  if (hosts.isEmpty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_ConfigurationError);
    result->Message = "XML missing <hosts> node.";
    return false;
  }
  LoadIPConfiguration();
  KELSystem* kelSystem = m_device->kelSystem();
  for (XMLNode element = hosts.firstChild("host"); !element.isEmpty();
       element = element.nextSibling("host")) {
    const char* ip = element.getAttribute("ip");
    const char* name = element.getAttribute("name");
    const char* localhost = element.getAttribute("localhost");
    if (!ip || !name || !localhost || std::strcmp(localhost, "true") != 0) continue;
    IPConfiguration configuration;
    configuration.mode = 0;
    if (!devctl::osi::parseDotted(ip, &configuration.address))
      m_device->LogEvent(DeviceEventError, "KELDeviceX5 inet_pton", true);
    configuration.netmask = HostToNetwork(0xFFFFFF00u);
    std::strncpy(configuration.name, name, sizeof configuration.name - 1);
    std::lock_guard<std::recursive_mutex> g(KELDeviceX5::_hostCollectionLock);
    KELHost* known = kelSystem ? kelSystem->hostByIPAddress(configuration.address) : nullptr;
    KELRPCHost* host = dynamic_cast<KELRPCHost*>(known);
    if (host) {
      host->addIPConfiguration(configuration);
    } else {
      host = new KELRPCHost(configuration, nullptr, KEL_RPCHost);
      host->setCreationSource(KELHardware::CreatedBySystem);
    }
    if (kelSystem) kelSystem->addHost(host);
    if (m_announce) *m_announce << "Announced Host: " << Dotted(configuration.address) << std::endl;
  }
  const char* levelText = system.getAttribute("level");
  const int level = levelText ? std::atoi(levelText) : -1;
  std::string text;
  if (kelSystem) text = kelSystem->toXML(level).createXMLString(false);
  result->Status = None;
  result->DataType = KEL_DataString;
  WriteText(result, text);
  return true;
}

bool KELDeviceX5_Server::AddHostToUpdateList(const IPConfiguration& configuration,
                                             const UpdateSubscriptionList& subscriptions,
                                             KEL_Return* result) {
  std::lock_guard<std::recursive_mutex> g(KELDeviceX5::_hostCollectionLock);
  *result = KEL_Return();
  const std::string address = Dotted(configuration.address);
  progress("adding host, ip: %s\n", address.c_str());
  KELSystem* kelSystem = m_device->kelSystem();
  const uint32_t hash = HostHash(configuration);
  KELHost* known = kelSystem ? kelSystem->hostByIDHash(hash) : nullptr;
  if (known && !dynamic_cast<KELRPCHost*>(known)) {
    KEL_Return ignored;
    RemoveHostFromUpdateList(configuration, &ignored);
    kelSystem->removeHost(known);
    delete known;
    known = nullptr;
  }
  const std::string name = NameOf(configuration);
  const std::string where = address + ':' + std::to_string(PortOf(configuration));
  KELRPCHost* host = dynamic_cast<KELRPCHost*>(known);
  std::string text;
  if (host) {
    text = "Adding host '";
    host->Shutdown();
    host->clearIPConfiguration();
    host->addIPConfiguration(configuration);
  } else {
    text = "Adding new host '";
    host = new KELRPCHost(configuration, nullptr, KEL_RPCHost);
    host->setCreationSource(KELHardware::CreatedBySystem);
  }
  text += name + "' (" + where + ")...";
  m_device->LogEvent(DeviceEventInformation, text.c_str());
  if (kelSystem) kelSystem->addHost(host);

  if (host->StartUp()) {
    host->setSubscriptionList(subscriptions);
    std::vector<KELRPCHost*>& list = m_device->m_subscribedHosts;
    bool listed = false;
    for (KELRPCHost* h : list) listed = listed || h == host;
    if (listed) {
      text = "Updated subscriptions for host '";
    } else {
      list.push_back(host);
      text = "Added host '";
    }
    text += name + "' (" + where + ").";
    setUpdatePeriod(m_device->MergeHostSubscriptions(host));
    m_device->setConnected(!list.empty());
    m_device->LogEvent(DeviceEventInformation, text.c_str());
    setHostsChanged();
    return true;
  }
  progress("%s", "host startup failed");
  text = "Error connecting to host '" + name + "' (" + address + ")." + " Check firewall settings.";
  m_device->LogEvent(DeviceEventInformation, text.c_str());
  KEL_Return ignored;
  RemoveHostFromUpdateList(configuration, &ignored);
  progress("%s", "removed host (if any) from update list");
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidConfiguration);
  result->Message = text;
  return false;
}

bool KELDeviceX5_Server::RemoveHostFromUpdateList(const IPConfiguration& configuration,
                                                  KEL_Return* result) {
  std::lock_guard<std::recursive_mutex> g(KELDeviceX5::_hostCollectionLock);
  const std::string address = Dotted(configuration.address);
  progress("removing host, ip: %s\n", address.c_str());
  const uint32_t hash = HostHash(configuration);
  KELSystem* kelSystem = m_device->kelSystem();
  const bool systemKnowsHash = kelSystem && kelSystem->hostByIDHash(hash);
  std::vector<KELRPCHost*>& list = m_device->m_subscribedHosts;
  auto found = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->deviceIDHash() == hash ||
        (!systemKnowsHash && NameOf(configuration) == (*it)->deviceName())) {
      found = it;
      break;
    }
  }
  bool removed = false;
  if (found != list.end()) {
    KELRPCHost* host = *found;
    const std::string text = "Removing host '" + NameOf(configuration) + "' (" + address + ':' +
                             std::to_string(PortOf(configuration)) + ").";
    m_device->LogEvent(DeviceEventInformation, text.c_str());
    list.erase(found);
    KELHost* systemHost = kelSystem ? kelSystem->hostByIPAddress(configuration.address) : nullptr;
    // A host registered with several controllers of this device is one entry
    // that each of their lists holds; it goes with the last of them.
    bool listedElsewhere = false;
    if (kelSystem) {
      for (KELHardware* node : kelSystem->GetAllHardware()) {
        auto* other = dynamic_cast<KELDeviceX5*>(node);
        if (!other || other == m_device) continue;
        const std::vector<KELRPCHost*>& theirs = other->m_subscribedHosts;
        listedElsewhere =
            listedElsewhere || std::find(theirs.begin(), theirs.end(), host) != theirs.end();
      }
    }
    if (systemHost != host && !listedElsewhere) {
      if (kelSystem) kelSystem->removeHost(host);
      delete host;
    }
    setUpdatePeriod(m_device->MergeHostSubscriptions());
    result->Status = None;
    removed = true;
  } else {
    result->Status = KEL_IdentityMismatch;
  }
  m_device->setConnected(!list.empty());
  return removed;
}

// ---------------------------------------------------------------- discovery

bool KELDeviceX5_Server::Discover(KEL_Return* result) {
  result->Status = None;
  result->DataType = KEL_DataString;
  for (unsigned i = 0; i < m_device->numberOfLoops(); ++i) {
    KELHardware* present = m_device->GetSubDevice(i);
    KELLoop9Bit* loop = dynamic_cast<KELLoop9Bit*>(present);
    if (present && !loop) {
      result->Status = KEL_InvalidLoop;
      return false;
    }
    if (!loop) {
      char name[16];
      std::snprintf(name, sizeof name, "loop_%u", i + 1);
      loop = new KELLoop9Bit(name, static_cast<unsigned char>(i + 1), m_device, nullptr);
      if (!m_device->AddSubDevice(loop, i)) {
        m_device->LogEvent(DeviceEventError, "Error adding loop.");
        delete loop;
        continue;
      }
    }
    loop->EchoOff(KEL_PriorityHigh, nullptr);
    if (loop->Identify(KEL_PriorityHigh, nullptr))
      std::this_thread::sleep_for(KELHardware::sleep500Millisecond);
    else
      progress("identify failed, status: %d\n", static_cast<int>(result->Status));
  }
  XMLNode system = BaseSystemDescription();
  XMLNode host = system.getChildNode("hosts").getChildNode("host");
  XMLNode controller = host.addChild("loopcontrollers").addChild("loopcontroller");
  m_device->toXML(&controller, -1);
  if (!result->Data) {
    result->Status = KEL_MissingBuffer;
    result->Message = "Programmer error: no buffer allocated for device information.";
    return true;
  }
  host.updateAttribute("false", "localhost");
  WriteText(result, system.createXMLString(false));
  return true;
}
