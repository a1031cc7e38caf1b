// Firmware updates on the device: an image accepted (one at a time, under
// the firmware lock), the flash thread that erases, writes, locks and
// verifies its partition, and saved settings read back. It sends no loop
// message and touches neither the hosts nor the real-time pass.

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELShutdown.h"
#include "ep/KELDeviceX5_ServerInternal.h"

using namespace devctl::x5server;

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
