// The fake real-time process of the device-resident server: its passes (the
// simulator's steps and status, the boards' simulators, the posts on
// schedule) and its answers to the loop messages the messaging thread hands
// it. It sends no command and changes neither the hosts nor the firmware.

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Device_Sim.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELLoopMessage.h"
#include "ep/KELDeviceX5_ServerInternal.h"

using namespace devctl::x5server;

namespace {

// Plays the real-time process with simulators. RealTimeLoop steps the device's simulator, then the
// boards', posts if a post is due, and waits in AwaitNextPass. Messages come in through
// ProcessOutMessage, which answers them or passes them to a simulator and then wakes the loop. The
// two sides meet in atomic flags and in m_wakeRequested, which is guarded by m_wakeMutex.
const char* const kNoCommand = "ERROR: Command does not exist.";

// The clock is copied under the lock and called after it is let go, so a clock that takes its time
// holds up no other user of the hooks.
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

}  // namespace

// ---------------------------------------------------------------- fake real-time process

void KELDeviceX5_Server::RealTimeLoop() {
  // Set for as long as the loop runs and cleared as its last act.
  m_threadActive.store(true);
  KELPostSchedule schedule;
  schedule.Restart(NowMs());
  while (m_running.load()) {
    bool busy = false;
    if (Device_Sim* sim = m_simulator.get()) {
      const uint32_t word = sim->status();
      DeviceStatus status;
      status.status = word;
      // The state is the top byte of the status word: 0x03000010 gives state 3.
      status.state = static_cast<int32_t>(word >> 24);
      m_device->ProcessEchoedStatus(status);

      unsigned parameter = 0;
      // The device type is tested first, so other types are never asked for a sweep. A pending
      // sweep takes the place of the normal data step in this pass.
      if (m_device->deviceType() == KEL_R88X && sim->SweepParameter(&parameter)) {
        sim->Sweep(parameter);
        std::this_thread::sleep_for(KELHardware::sleep10Millisecond);
      } else if (m_device->deviceType() == KEL_R88X) {
        sim->ProcessData();
        std::this_thread::sleep_for(KELHardware::sleepMillisecond);
      } else {
        sim->ProcessData();
      }
      // Asked after the step, so a simulator that finished in this pass no longer keeps the loop
      // at its fast pace.
      busy = !sim->Idle();
    }
    // Called on its own rather than behind an "or" with busy, which would skip the boards whenever
    // the device is busy.
    if (RunBoardSimulators()) busy = true;
    PostStep(schedule);
    AwaitNextPass(busy, schedule);
  }
  m_threadActive.store(false);
}

// Chooses between three waits: a short fixed one while data flows, an open one when no posts are
// wanted, and one up to the next post.
void KELDeviceX5_Server::AwaitNextPass(bool busy, const KELPostSchedule& schedule) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  auto stopped = [this] { return !m_running.load(); };
  // With an injected clock the schedule's times are not steady-clock times, so waiting until one
  // of them would mean nothing; short waits are used instead.
  if (busy || ClockInjected()) {
    // The pace of the data: a wake-up does not shorten it.
    m_wakeCond.wait_for(lock, KELHardware::sleepMillisecond, stopped);
    // The pass about to start covers any request made so far, so it is dropped here.
    m_wakeRequested = false;
    return;
  }
  auto woken = [this] { return !m_running.load() || m_wakeRequested; };
  if (m_updatePeriod.load() == 0) {
    // No time limit: with a period of 0 only a wake-up or a stop ends this wait, so whoever sets a
    // period or clears m_running must also notify.
    m_wakeCond.wait(lock, woken);
  } else {
    // NowMs is the steady clock's milliseconds: the post is due at the
    // start of that millisecond.
    const std::chrono::steady_clock::time_point due{std::chrono::milliseconds(schedule.Next())};
    // A due time already past returns at once, so a late pass is followed directly by the next.
    m_wakeCond.wait_until(lock, due, woken);
  }
  m_wakeRequested = false;
}

// The flag is set under the mutex, so a request cannot slip in between the waiter's check and its
// sleep. One made during a pass is remembered and ends the next wait at once; several before that
// count as one.
void KELDeviceX5_Server::WakeRealTime() {
  {
    std::lock_guard<std::mutex> g(m_wakeMutex);
    m_wakeRequested = true;
  }
  m_wakeCond.notify_all();
}

bool KELDeviceX5_Server::RunBoardSimulators() {
  // In state 3 the boards stand still and report nothing as producing.
  if (m_device->state() == 3) return false;
  bool producing = false;
  const auto boards = m_device->HoldBoards();  // a configuration replaces them
  for (KELHardware* loop : m_device->GetPresentSubDevices()) {
    std::vector<KELHardware*> nodes = loop->GetPresentSubDevices();
    // The loop goes in front of its own boards, as it may carry a simulator too; the cast below
    // drops nodes that are not boards.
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
  // A period of 0 means that no posts are wanted; a host change then stays flagged.
  if (period == 0) return;
  int32_t rate = 0;
  // Read once, so the schedule and the reset below act on the same value. The flag stays set until
  // a post is really due.
  const bool full = m_hostsChanged.load();
  if (!schedule.Due(NowMs(), period, full, &rate)) return;
  // Cleared before the post, so a change that arrives while it is going out is flagged for the
  // next one.
  if (full) m_hostsChanged.store(false);
  // No yield after the post: the pass waits for its next time anyway, and a
  // yield per post cost a trip through the scheduler every millisecond.
  m_device->PostUpdate(static_cast<UpdateRates>(rate));
}

// ---------------------------------------------------------------- queued messages

void KELDeviceX5_Server::Reply(KELLoopOutMessage* message, bool error, const unsigned char* data,
                               unsigned length, short code, const char* text) {
  // The message is used up on both paths, and a caller must not touch it afterwards. One that is
  // not of the 9-bit type has its callback run with code and text, without the data bytes, and is
  // deleted here; a 9-bit one travels on inside the incoming message.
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
  // Woken after the handling, so the pass that follows already sees a simulator started or
  // stopped.
  WakeRealTime();
  return result;
}

// Sorts by message type, then by command. Each branch answers the message, hands it to a simulator
// or deletes it, so the caller has no claim to it afterwards.
bool KELDeviceX5_Server::HandleOutMessage(KELLoopOutMessage* message) {
  const unsigned char command = message->GetCommand();
  switch (message->GetMessageType()) {
    case KEL_MessageControllerSystem:
      switch (command) {
        case kCmdInitiate:
          // The reply goes out before the simulator starts, so the answer is handled ahead of the
          // data that the start brings.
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
          // The text goes out with its closing null, 31 bytes here. This one is a pointer and
          // needs strlen; the arrays below use sizeof, which counts the null already.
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
      // Answered before the cast, so it works for messages of any type and needs no board.
      if (command == kCmdBoardEchoOff) {
        message->ProcessCallback(KEL_Return(), 0);
        delete message;
        return true;
      }
      auto* out = dynamic_cast<KELLoopOutMessage9Bit*>(message);
      if (command == kCmdBoardList && out) {
        // The first byte counts the boards and five bytes follow for each: address, 0, type, 0, 0.
        // Two boards make 11 bytes; an unknown loop gives the single byte 0.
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
      // Other system commands need a board with a simulator; a destination of another kind casts
      // to null and gets the error reply.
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
