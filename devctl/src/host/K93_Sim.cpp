/*
 * Simulates a K93 controller that stores the hardware record it is sent and echoes it back. Each
 * processing pass also delivers one all-zero data record.
 */
#include "K93_Sim.h"

#include "KELDeviceX5.h"

namespace {
const unsigned char kSetHardwareConfiguration = 20;

Device_Sim* Make(KELDeviceX5* device) { return new K93_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(K93, KEL_K93, &Make)

RealTimeController_Sim::RealTimeController_Sim(KELDeviceX5* device) : X5_Sim(device) {}

// Returns a copy made under the lock, so the caller can use it without holding anything.
SimRecord<RealTimeController_Sim::kHardwareSize> RealTimeController_Sim::hardware() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_hardware;
}

void RealTimeController_Sim::Execute(Command& command) {
  if (command.code != kSetHardwareConfiguration) {
    command.Unhandled();
    return;
  }
  // The reply is built from the stored record, so it shows what was kept.
  if (command.Read(&m_hardware)) command.ReplyRecord(m_hardware);
}

// Every pass, running or not: the record carries neither counter nor time.
void RealTimeController_Sim::ProcessData() {
  static const unsigned char zeros[kDataSize] = {};
  std::vector<KELLoopInMessage9Bit*> out;
  if (KELLoopInMessage9Bit* message =
          kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, zeros, kDataSize))
    out.push_back(message);
  // No message could be created, so there is nothing to deliver.
  if (out.empty()) return;
  kelsim::Deliver(device(), &out);  // no yield: as X5_Sim::ProcessData
}

void RealTimeController_Sim::Start() {
  std::lock_guard<std::mutex> g(m_lock);
  // Counter and start time are reset together under the lock.
  m_counter = 0;
  m_startTime = std::chrono::system_clock::now();
}

void RealTimeController_Sim::Stop() {}
