// The device-resident server's life cycle: its making (the server kind's
// factory), its start and stop, and the process-wide test hooks. It starts
// and stops what the other KELDeviceX5_Server*.cpp files run (the real-time
// thread, an erase) and does nothing else with their state.

#include "KELDeviceX5_Server.h"

#include <mutex>
#include <thread>
#include <utility>

#include "Device_Sim.h"
#include "KELDeviceX5.h"
#include "ep/KELDeviceX5_ServerInternal.h"

namespace devctl::x5server {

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

}  // namespace devctl::x5server

using namespace devctl::x5server;

namespace {

AbstractDeviceX5* MakeServer(KELDeviceX5* device) { return new KELDeviceX5_Server(device); }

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
