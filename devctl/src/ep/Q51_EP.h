#ifndef DEVCTL_EP_Q51_EP_H
#define DEVCTL_EP_Q51_EP_H

// The Q51's implementation object when the library runs on the Q51 itself.
// It maps the register block, the I2C registers and the shared memory area
// of the acquisition hardware (osi: the real "/dev/mem" on the device, an
// emulation on a host), takes the hardware configuration from the jumpers,
// repairs the baseboard configuration in the EEPROM, keeps the calibration
// and the configuration in the settings block of "/tmp/mtd12" and restores
// them at start-up. Every command goes to the real-time process as a
// synchronous loop message (KELEndpointForward, whose last command is the
// pending code that releases the busy mark); the replies, the status message
// and the unsolicited records become the Q51's records, acquisition blocks
// are copied from the shared memory into the Q51's data buffer. The NVRAM
// sample store is read and cleared through its registers; the secondary
// FPGA's flash is programmed on a thread of its own.
//
// Threads: StartUp and Shutdown on the thread starting or stopping the
// device; commands on the model service's reactor thread (never on the
// device's messaging thread, which the forwarded ones wait for); replies and
// unsolicited messages on the messaging thread; the upload on the thread
// "FirmwareUpdateQ51". The register lock guards the mappings' pointers (a
// user holds its own reference, so Shutdown never unmaps under it); the
// NVRAM lock admits one NVRAM command at a time, the settings lock one save
// (a save on the reactor thread meets the calibrations saved on the
// messaging thread); the upload lock one upload.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KELEndpointForward.h"
#include "KELLoopMessage.h"
#include "Q51.h"
#include "Q51Settings.h"
#include "osi/osiRegisters.h"

class Q51_EP : public AbstractQ51 {
 public:
  // Private commands and pending codes.
  static constexpr unsigned char kSetHardwareConfiguration = 20;
  static constexpr unsigned char kUpload = 21;
  static constexpr unsigned char kSetHardwareConfiguration2 = 22;
  static constexpr unsigned kAbort = 250;
  static constexpr KEL_DataTypes kFirmwareVersionType = static_cast<KEL_DataTypes>(123);
  static constexpr KEL_DataTypes kAcquisitionBlockType = static_cast<KEL_DataTypes>(136);

  // The status message: the sample, the auxiliary read-backs, the
  // diagnostics, the ionisation-chamber read-backs.
  static constexpr unsigned kStatusReadbacksOffset = Q51::kDataSize;
  static constexpr unsigned kStatusDiagnosticsOffset =
      kStatusReadbacksOffset + Q51::kAuxiliaryReadbacksSize;
  static constexpr unsigned kDiagnosticsSize = 32;
  static constexpr unsigned kStatusICOffset = kStatusDiagnosticsOffset + kDiagnosticsSize;
  static constexpr unsigned kStatusSize = kStatusICOffset + Q51::kICReadbacksSize;  // 688

  explicit Q51_EP(Q51* device);
  ~Q51_EP() override;

  bool SetConfiguration(const Q51VariableConfiguration& configuration, KEL_Return* result) override;
  bool SaveConfiguration(KEL_Return* result) override;
  bool SetOutput(const Q51Output& output, KEL_Return* result) override;
  bool Calibrate(int channel, KEL_Return* result) override;
  bool ClearCalibration(KEL_Return* result) override;
  bool SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) override;
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) override;
  bool SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) override;
  bool SetBeamEnable(bool enable, KEL_Return* result) override;
  bool SetCompensation(const Q51Compensation& compensation, KEL_Return* result) override;
  bool ClearNVRAM(KEL_Return* result) override;
  bool ReadNVRAM(unsigned int length, KEL_Return* result) override;
  bool StartUp() override;
  bool Shutdown() override;
  void ProcessAsynchronousMessage(KELLoopInMessage* message) override;
  void ProcessDeviceSpecificMessage(KELLoopInMessage* message) override;

  bool SetHardwareConfiguration(const Q51HardwareConfiguration& record, KEL_Return* result);
  bool SetHardwareConfiguration2(const uint8_t* block, KEL_Return* result);
  // The version register as the device's FPGA version; the result's data
  // points at the version record (type 123).
  bool GetFirmwareVersion(KEL_Return* result);

  // The device's defaults.
  static Q51VariableConfiguration DefaultConfiguration();
  static Q51Output DefaultOutput();

  // Stores a calibration reply by its length and the part sent (the whole
  // record, the channel bank, a group of 32 channels, one entry, the ADC or
  // DAC pair); false, nothing stored, for a length or part it does not know.
  bool StoreCalibrationReply(const KELLoopMessage::Message& data, uint32_t part);

  bool mapped() const;
  // The register block, null while not mapped.
  std::shared_ptr<devctl::osi::RegisterBlock> registers() const;
  unsigned pendingCommand() const { return m_forward.lastCommand(); }
  // Waits for the last upload's thread to end.
  void JoinUpload();

 private:
  bool Forward(unsigned char command, const char* name, const void* data, unsigned length,
               KEL_Return* result);
  // Whether the hardware side (the simulator on a host) takes the command.
  bool HardwareTakes(unsigned char command) const;
  // A reply's or message's configuration image applied to the device: the
  // code (0, -224, -291) and its text.
  KEL_Error ApplyConfiguration(const unsigned char* data, unsigned length, std::string* text);
  // One record into the settings block; logs, never fails the caller.
  bool SaveSettings(q51settings::Part part, const unsigned char* image, KEL_Return* result);
  void SaveCalibration();
  void ProcessStatusMessage(const unsigned char* data, unsigned length);
  void ProcessAcquisitionBlock(const unsigned char* data, unsigned length);
  bool RecoverLocked(devctl::osi::RegisterBlock& registers, KELNVRAMBuffer* buffer,
                     KEL_Return* result);
  // NVRAM access: the register block (null with -914 or -913 in the result).
  std::shared_ptr<devctl::osi::RegisterBlock> NvramRegisters(KEL_Return* result);
  void UploadThread();
  void Log(DeviceEventType type, const std::string& text);
  void Unmap();

  Q51* m_device;
  KELEndpointForward m_forward;  // its last command is the pending code
  std::vector<uint8_t> m_firmwareImage;
  std::mutex m_uploadLock;
  std::thread m_uploadThread;
  std::atomic<bool> m_uploading{false};  // from the start to the thread's end
  mutable std::mutex m_registerLock;
  std::mutex m_nvramLock;
  std::mutex m_settingsLock;  // the settings partition
  std::shared_ptr<devctl::osi::RegisterBlock> m_registers;
  std::shared_ptr<devctl::osi::RegisterBlock> m_i2cRegisters;
  std::shared_ptr<devctl::osi::RegisterBlock> m_sharedMemory;
  FirmwareVersion m_firmwareVersion{0, 0};
  // Scratch of the acquisition blocks (messaging thread).
  std::vector<unsigned char> m_blockBytes;
  std::vector<Q51Data> m_blockSamples;
};

#endif
