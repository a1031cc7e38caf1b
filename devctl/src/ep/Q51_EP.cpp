/*
 * Runs the controller side of a Q51: commands go out as byte images through Forward, and their
 * replies update the device's records. StartUp maps the hardware, sends it its configuration and
 * restores the saved settings; later calls borrow the mapped blocks by shared pointer.
 * ProcessDeviceSpecificMessage handles the replies to commands, ProcessAsynchronousMessage the
 * unsolicited status, samples and records. Separate locks guard the mapped blocks, the NVRAM, the
 * settings block and the secondary FPGA upload, which does its programming on a thread of its own.
 */
#include "Q51_EP.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "FirmwareBlock.h"
#include "KELByteOrder.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELInterlockBoard.h"
#include "KELLoopMessage.h"
#include "KELNvram.h"
#include "KELShutdown.h"
#include "LogStamp.h"
#include "Q51Hardware.h"
#include "X5_Sim.h"
#include "models/Q51Images.h"

namespace {

AbstractQ51* MakeEndpoint(Q51* device) { return new Q51_EP(device); }

// Encodes a record into a fresh buffer of its image size. The same image serves the loop messages,
// the saved settings and the comparison of two calibrations.
template <class R>
std::vector<unsigned char> Image(const R& record, unsigned size) {
  std::vector<unsigned char> bytes(size);
  q51image::Encode(record, bytes.data(), size);
  return bytes;
}

// Byte offsets of the calibration image's parts.
constexpr unsigned kCalibrationGains = 16;
constexpr unsigned kCalibrationOffsets = 528;
// One word for each of the four channel groups, then 128 gains and 128 offsets of 4 bytes: 16 +
// 512 + 512 = 1040.
constexpr unsigned kChannelBank = 1040;
constexpr unsigned kEntry = 12;  // {valid, gain, offset}
// The entries start right behind the channel bank. Parts 4 to 7 lie at 1040, 1052, 1064 and 1076
// and end at 1088, where the next entry begins.
constexpr unsigned kHccEntries = 1040;
constexpr unsigned kHvDac = 1088;
constexpr unsigned kHvAdc = 1100;
constexpr unsigned kPair = 20;  // {flags, gain x 2, offset x 2}
constexpr unsigned kAdc = 1124;
constexpr unsigned kDac = 1144;
constexpr unsigned kGroup = 32;  // channels of one part
constexpr unsigned kGroupBytes = 4 * kGroup;
// Parts 0 to 3 are channel groups, 4 to 10 single entries, 11 and 12 pairs. Together they cover
// the image: 4 * 260 + 7 * 12 + 2 * 20 = 1164 bytes.
constexpr unsigned kCalibrationParts = 13;
constexpr unsigned kCompensationParts = 4;
// Compensation image: flags, HCC gain and offset, gains, offsets.
constexpr unsigned kCompensationHcc = 8;
constexpr unsigned kCompensationGains = 16;
constexpr unsigned kCompensationOffsets = 528;

// The offset of a {valid, gain, offset} entry of calibration part 4 to 10.
unsigned EntryOffset(uint32_t part) {
  // Part 6 gives 1040 + 12 * 2 = 1064 and part 10 gives 1100 + 12 = 1112. The subtraction is
  // unsigned, so a part below 4 must not get here; both callers check the range first.
  if (part < 8) return kHccEntries + kEntry * (part - 4);
  if (part == 8) return kHvDac;
  return kHvAdc + kEntry * (part - 9);
}

KEL_Error ReplyError(KELLoopInMessage* message) {
  return static_cast<KEL_Error>(message->GetErrorCode());
}

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(Q51, &MakeEndpoint)

Q51_EP::Q51_EP(Q51* device) : m_device(device), m_forward(device) {}

// The upload thread works on this object, so it is joined before the mapped blocks are dropped and
// the members go away.
Q51_EP::~Q51_EP() {
  JoinUpload();
  Unmap();
}

// Moves the thread handle out under the lock but joins without it, because UploadThread takes
// m_uploadLock itself; joining with the lock held would deadlock.
void Q51_EP::JoinUpload() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_uploadLock);
    thread = std::move(m_uploadThread);
  }
  if (thread.joinable()) thread.join();
}

void Q51_EP::Log(DeviceEventType type, const std::string& text) {
  KELDeviceX5* device = m_device;
  device->LogEvent(type, text.c_str());
}

bool Q51_EP::mapped() const {
  std::lock_guard<std::mutex> guard(m_registerLock);
  return m_registers != nullptr;
}

// The returned pointer shares ownership, so a caller's block stays usable when Unmap drops the
// member in the meantime.
std::shared_ptr<devctl::osi::RegisterBlock> Q51_EP::registers() const {
  std::lock_guard<std::mutex> guard(m_registerLock);
  return m_registers;
}

// Drops only the endpoint's own references. A call or upload that is still running keeps the block
// it has fetched until it is done.
void Q51_EP::Unmap() {
  std::lock_guard<std::mutex> guard(m_registerLock);
  m_registers.reset();
  m_i2cRegisters.reset();
  m_sharedMemory.reset();
}

bool Q51_EP::Shutdown() {
  Unmap();
  return true;
}

// The fallback of StartUp when no saved configuration could be restored. Fields not set here keep
// their value-initialized state.
Q51VariableConfiguration Q51_EP::DefaultConfiguration() {
  Q51VariableConfiguration c{};
  c.integrationTime = {0, 250000};
  c.conversionsPerSample = 1;
  c.currentRange = 2e-7;
  c.acquisitionMode = 1;
  c.hcc.range = 3;
  c.hcc.int1 = 1;
  c.fit.float1 = 1e-15f;
  c.fit.float2 = 0.05f;
  c.fit.int1 = 4;
  c.analogConversionsPerSample = 41667;
  c.savedMarker = 1;
  return c;
}

Q51Output Q51_EP::DefaultOutput() {
  Q51Output o{};
  o.outputFloat1 = 1.0f;
  o.actuatorDigitals = 0xF0;
  return o;
}

// ---------------------------------------------------------------- forwarding

bool Q51_EP::Forward(unsigned char command, const char* name, const void* data, unsigned length,
                     KEL_Return* result) {
  // A command the simulated hardware side does not take gets its answer
  // here: the caller hears the same refusal, and the device is not put in
  // error by a reply to a command it was never able to take (the baseboard
  // block at start-up, the host's dosimetry reset).
  if (!HardwareTakes(command)) {
    // The refusal counts as sent: it returns true with an error status, so callers have to look at
    // the status as well as the return value.
    result->Status = KEL_UndefinedHeader;
    result->DataType = KEL_DataNone;
    result->Data = nullptr;
    result->Message = kelsim::kCommandDoesNotExist;
    return true;
  }
  return m_forward.Forward(m_device->loopNumber(), m_device->address(), command, name, data, length,
                           result);
}

bool Q51_EP::SetConfiguration(const Q51VariableConfiguration& configuration, KEL_Return* result) {
  const bool wasValid = m_device->configurationValid();
  // Validity is withdrawn before the message leaves, so that the held record does not pass for the
  // requested one while the reply is outstanding.
  m_device->setConfigurationValid(false);
  const auto image = Image(configuration, Q51::kConfigurationSize);
  const bool sent = Forward(Q51::kSetConfiguration, "Q51_SetConfiguration", image.data(),
                            Q51::kConfigurationSize, result);
  // The request went nowhere, so the held record still stands and gets its former validity back. A
  // command refused inside Forward also ends up here, because of its status.
  if (!sent || result->Status != None) {
    m_device->setConfigurationValid(wasValid);
    m_device->records().MarkNew(Q51::kVariableConfigurationType);
  }
  return sent;
}

bool Q51_EP::SetOutput(const Q51Output& output, KEL_Return* result) {
  const auto image = Image(output, Q51::kOutputSize);
  return Forward(Q51::kSetOutput, "Q51_SetOutput", image.data(), Q51::kOutputSize, result);
}

// Its reply only acknowledges the start. The result comes later as an unsolicited calibration
// message, and that message releases the busy mark.
bool Q51_EP::Calibrate(int channel, KEL_Return* result) {
  unsigned char payload[4];
  kelbytes::PutLE32(payload, static_cast<uint32_t>(channel));
  return Forward(Q51::kCalibrate, "Q51_Calibrate", payload, sizeof payload, result);
}

bool Q51_EP::ClearCalibration(KEL_Return* result) {
  return Forward(Q51::kClearCalibration, "Q51_ClearCalibration", nullptr, 0, result);
}

// On loop 0 the 1164-byte image goes out as one message. On other loops each message is a 4-byte
// part number followed by its pieces of the image. The first part that fails ends the transfer,
// with the earlier parts already sent.
bool Q51_EP::SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) {
  const auto image = Image(calibrations, Q51::kCalibrationsSize);
  if (m_device->loopNumber() == 0)
    return Forward(Q51::kSetCalibration, "Q51_SetCalibration", image.data(), Q51::kCalibrationsSize,
                   result);
  // Behind another controller the loop carries the record in parts.
  for (uint32_t part = 0; part < kCalibrationParts; ++part) {
    std::vector<unsigned char> payload(4);
    kelbytes::PutLE32(payload.data(), part);
    auto append = [&payload, &image](unsigned offset, unsigned length) {
      payload.insert(payload.end(), image.begin() + offset, image.begin() + offset + length);
    };
    // A group part carries one word, 32 gains and 32 offsets. Part 2 takes image bytes 8 to 11,
    // 272 to 399 and 784 to 911, which makes a payload of 4 + 4 + 128 + 128 = 264 bytes.
    if (part < 4) {
      append(4 * part, 4);
      append(kCalibrationGains + kGroupBytes * part, kGroupBytes);
      append(kCalibrationOffsets + kGroupBytes * part, kGroupBytes);
    } else if (part <= 10) {
      append(EntryOffset(part), kEntry);
    } else {
      // The last part, 12, ends at 1144 + 20 = 1164, the end of the image.
      append(part == 11 ? kAdc : kDac, kPair);
    }
    // The parts share one result, so on success the caller sees the outcome of the last part.
    if (!Forward(Q51::kSetCalibration, "Q51_SetCalibration", payload.data(),
                 static_cast<unsigned>(payload.size()), result) ||
        result->Status != None)
      return false;
  }
  return true;
}

// Splits the record by channel group on loops other than 0, as SetCalibration does. There are four
// parts, and each one repeats the 8 bytes of HCC gain and offset, so a payload is 4 + 8 + 128 +
// 128 = 268 bytes.
bool Q51_EP::SetCompensation(const Q51Compensation& compensation, KEL_Return* result) {
  const auto image = Image(compensation, Q51::kCompensationSize);
  if (m_device->loopNumber() == 0)
    return Forward(Q51::kSetCompensation, "Q51_SetCompensation", image.data(),
                   Q51::kCompensationSize, result);
  for (uint32_t part = 0; part < kCompensationParts; ++part) {
    std::vector<unsigned char> payload(4);
    kelbytes::PutLE32(payload.data(), part);
    auto append = [&payload, &image](unsigned offset, unsigned length) {
      payload.insert(payload.end(), image.begin() + offset, image.begin() + offset + length);
    };
    append(kCompensationHcc, 8);
    append(kCompensationGains + kGroupBytes * part, kGroupBytes);
    append(kCompensationOffsets + kGroupBytes * part, kGroupBytes);
    if (!Forward(Q51::kSetCompensation, "Q51_SetCompensation", payload.data(),
                 static_cast<unsigned>(payload.size()), result) ||
        result->Status != None)
      return false;
  }
  return true;
}

bool Q51_EP::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(command.loop, command.command, payload);
  return Forward(Q51::kSendInterlockCommand, "Q51_SendInterlockCommand", payload, sizeof payload,
                 result);
}

bool Q51_EP::SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) {
  const auto image = Image(settings, Q51::kDosimetrySize);
  return Forward(Q51::kSetDosimetry, "Q51_SetDosimetry", image.data(), Q51::kDosimetrySize, result);
}

bool Q51_EP::SetBeamEnable(bool enable, KEL_Return* result) {
  const unsigned char byte = enable ? 1 : 0;
  return Forward(Q51::kSetBeamEnable, "Q51_SetBeamEnable", &byte, 1, result);
}

bool Q51_EP::SetHardwareConfiguration(const Q51HardwareConfiguration& record, KEL_Return* result) {
  const auto image = Image(record, Q51::kHardwareConfigurationSize);
  return Forward(kSetHardwareConfiguration, "Q51_SetHardwareConfiguration", image.data(),
                 Q51::kHardwareConfigurationSize, result);
}

// The block must hold BASEBOARD_SIZE (96) bytes; the pointer comes without a length that could be
// checked here.
bool Q51_EP::SetHardwareConfiguration2(const uint8_t* block, KEL_Return* result) {
  return Forward(kSetHardwareConfiguration2, "Q51_SetHardwareConfiguration2", block,
                 q51hw::BASEBOARD_SIZE, result);
}

// Asks the simulator behind the server, if there is one. Without a server or a simulator each
// command counts as taken, and real hardware answers for itself.
bool Q51_EP::HardwareTakes(unsigned char command) const {
  auto* server = dynamic_cast<KELDeviceX5_Server*>(m_device->implementation());
  Device_Sim* simulator = server ? server->simulator() : nullptr;
  return !simulator || simulator->Takes(command);
}

// Reads the register anew on each call, including the trigger and its 100 microsecond wait. The
// result points at m_firmwareVersion, a member that the next call overwrites.
bool Q51_EP::GetFirmwareVersion(KEL_Return* result) {
  auto block = registers();
  if (!block) {
    result->Status = KEL_InvalidConfiguration;
    return false;
  }
  const uint32_t version = q51hw::ReadFirmwareVersion(*block);
  {
    KELDeviceX5* device = m_device;
    std::lock_guard<std::mutex> guard(device->m_identityLock);
    device->m_fpgaVersion = {version, 0};
    device->m_hardwareVersion = version >> 28;
  }
  m_firmwareVersion = {version, 0};
  result->DataType = kFirmwareVersionType;
  result->Data = &m_firmwareVersion;
  result->Status = None;
  return true;
}

// ---------------------------------------------------------------- settings

bool Q51_EP::SaveSettings(q51settings::Part part, const unsigned char* image, KEL_Return* result) {
  auto* server = dynamic_cast<KELDeviceX5_Server*>(m_device->implementation());
  q51settings::Flash flash;
  // Without a server there is no eraser, and Save then goes straight from the changed block to the
  // write.
  if (server)
    flash.erase = [server](const std::string& path) { return server->EraseFlashPartition(path); };
  flash.log = [this](DeviceEventType type, const std::string& text) { Log(type, text); };
  flash.osVersion = m_device->OSVersion().major;
  // A save reads, erases and rewrites the block: one at a time.
  std::lock_guard<std::mutex> guard(m_settingsLock);
  return q51settings::Save(KELFlash::PartitionPath(KELFlash::SETTINGS_PARTITION), part, image,
                           flash, result);
}

// The outcome is dropped: the calibration in use does not depend on whether it could be saved. The
// flash work runs on the caller's thread, so it holds up the handling of the reply that led here.
void Q51_EP::SaveCalibration() {
  const auto image = Image(m_device->calibrations(), Q51::kCalibrationsSize);
  KEL_Return saved;
  SaveSettings(q51settings::Part::Calibration, image.data(), &saved);
}

// Sends no message. The save happens within this call, which is why it sets the busy mark and the
// last command by itself. A Q51 behind another controller is refused, since the partition written
// here belongs to this controller.
bool Q51_EP::SaveConfiguration(KEL_Return* result) {
  if (m_device->loopNumber() != 0) {
    result->Status = KEL_IdentityMismatch;
    return false;
  }
  m_device->setBusy(true);
  m_forward.setLastCommand(Q51::kSaveConfiguration);
  // The saved copy carries the mark; the device's record stays as the poster
  // reads it.
  Q51VariableConfiguration saved = m_device->configuration();
  saved.savedMarker = 1;
  const auto image = Image(saved, Q51::kConfigurationSize);
  const bool ok = SaveSettings(q51settings::Part::Configuration, image.data(), result);
  // Another command may have started during the flash work. The busy mark is then that command's
  // to release, not this one's.
  if (m_forward.lastCommand() == Q51::kSaveConfiguration) m_device->setBusy(false);
  return ok;
}

// ---------------------------------------------------------------- start-up

bool Q51_EP::StartUp() {
  // A Q51 behind another controller has no hardware of its own here.
  if (m_device->loopNumber() != 0) return true;
  KELDeviceX5* device = m_device;

  Q51HardwareConfiguration hardware{};
  hardware.hwFloat1[0] = 2e-7f;
  hardware.hwFloat2 = 10.0f;
  hardware.hwFloat3 = 10.0f;
  // Stored before the jumpers are known, so that the record has values even if the memory device
  // cannot be opened.
  m_device->records().Store(Q51::kHardwareConfigurationType, &hardware);

  devctl::osi::MemoryDevice memory(m_device->deviceName());
  // A memory device that does not open still lets the start go on, with default hardware options
  // and no mapped blocks. A register block that cannot be mapped ends the start with false.
  if (!memory.open(true)) {
    Log(DeviceEventError, "error opening /dev/mem");
    m_device->records().MarkNew(Q51::kHardwareConfigurationType);
    KEL_Return sent;
    if (!SetHardwareConfiguration(hardware, &sent))
      Log(DeviceEventError, "Failed to get hardware configuration.");
    Unmap();
  } else {
    std::shared_ptr<devctl::osi::RegisterBlock> block =
        memory.map(q51hw::REGISTER_BLOCK_ADDRESS, q51hw::REGISTER_BLOCK_SIZE, true);
    if (!block) {
      Log(DeviceEventError, "Error mapping registers.");
      memory.close();
      Unmap();
      return false;
    }
    const uint32_t misc = block->read(q51hw::MISC_CONTROL);
    devctl::WriteStampedFormat(stdout, "misc_ctl (jumpers): %x", misc);
    // A misc_ctl of 0x340000 prints 3 here, from bits 20 and 21; its bit 18 is the board option.
    devctl::WriteStampedFormat(stdout, "HV Jumpers: %x", (misc >> 20) & 0xF);
    {
      std::lock_guard<std::mutex> guard(m_registerLock);
      // From here on registers() hands the block out to other calls.
      m_registers = block;
    }
    const q51hw::Jumpers jumpers = q51hw::DecodeJumpers(misc);
    hardware.boardOption = jumpers.boardOption;
    hardware.hvRange = jumpers.hvRange;
    // Replaces the record stored above, now with the jumpers' options. The reply to the command
    // below stores it once more, as the hardware reports it.
    m_device->records().Store(Q51::kHardwareConfigurationType, &hardware);
    KEL_Return sent;
    if (!SetHardwareConfiguration(hardware, &sent))
      Log(DeviceEventError, "Failed to get hardware configuration.");

    // NVRAM access needs the firmware revision, which the version register
    // gives.
    m_device->setFirmwareRevision(q51hw::ReadFirmwareVersion(*block));
    const uint32_t osVersion = m_device->OSVersion().major;

    nvram::IdentityPort identity(*block, q51hw::EEPROM_CONTROL, q51hw::EEPROM_DATA);
    const nvram::IdentityOutcome outcome =
        nvram::SyncIdentity(identity, device->serialNumber(), osVersion);
    if (outcome.valid) device->setBaseboardSerialNumber(outcome.baseboardSerial.c_str());
    if (!outcome.event.empty()) Log(DeviceEventInformation, outcome.event);

    const bool nvramFlag = m_device->firmwareRevision() >= q51hw::NVRAM_REVISION;
    q51hw::BaseboardOutcome baseboard = q51hw::CheckBaseboard(*block, nvramFlag, osVersion);
    // Fills the block in memory only, so that the command below has a complete block to send. A
    // block that could be read but failed its check has already been replaced inside
    // CheckBaseboard.
    if (!baseboard.readable) q51hw::BaseboardDefaults(baseboard.block, nvramFlag, osVersion);
    if (baseboard.rewritten || !baseboard.readable)
      Log(DeviceEventError, "Baseboard configuration is invalid, using defaults.");
    if (!SetHardwareConfiguration2(baseboard.block, &sent))
      Log(DeviceEventError, "Failed to get baseboard configuration.");

    {
      std::lock_guard<std::mutex> guard(m_nvramLock);
      KEL_Return recovery;
      // Passes no buffer, because start-up only needs to know whether the NVRAM holds a sample;
      // the callback notes and logs a find. Firmware below revision 4 returns at once, and that is
      // no error for the start.
      RecoverLocked(*block, nullptr, &recovery);
    }
    // The mapping stays in use after the close; m_registers holds on to it.
    memory.close();
  }

  // The I2C block and the shared memory are only read, so they are mapped through a second open
  // without write access.
  devctl::osi::MemoryDevice readOnly(m_device->deviceName());
  if (!readOnly.open(false)) {
    Log(DeviceEventError, "error opening /dev/mem");
    // Drops the register block mapped above as well. Later version, NVRAM and upload calls then
    // answer KEL_InvalidConfiguration.
    Unmap();
  } else {
    std::shared_ptr<devctl::osi::RegisterBlock> i2c =
        readOnly.map(q51hw::I2C_BLOCK_ADDRESS, q51hw::I2C_BLOCK_SIZE, false);
    // A missing I2C block is only logged, whereas missing shared memory ends the start, since the
    // acquired samples are fetched from there.
    if (!i2c) Log(DeviceEventError, "Error mapping i2c registers.");
    std::shared_ptr<devctl::osi::RegisterBlock> shared =
        readOnly.map(q51hw::SHARED_MEMORY_ADDRESS, q51hw::SHARED_MEMORY_SIZE, false);
    if (!shared) {
      Log(DeviceEventError, "error mapping shared_mem_area");
      readOnly.close();
      Unmap();
      return false;
    }
    std::lock_guard<std::mutex> guard(m_registerLock);
    m_i2cRegisters = i2c;
    m_sharedMemory = shared;
  }
  readOnly.close();

  // The saved settings, else the defaults.
  bool calibrationSet = false;
  bool configurationSet = false;
  q51settings::Contents saved;
  KEL_Return read;
  if (q51settings::Read(KELFlash::PartitionPath(KELFlash::SETTINGS_PARTITION), &saved, &read)) {
    // A sound block may have neither part saved, as WriteBlank leaves it. Both flags then stay
    // false and the defaults follow without an error.
    if (saved.calibrationSaved) {
      const auto calibrations =
          q51image::Decode<Q51Calibrations>(saved.calibration.data(), Q51::kCalibrationsSize);
      KEL_Return restored;
      // The reply to this command runs SaveCalibration. The comparison in q51settings::Save keeps
      // an unchanged calibration from being erased and rewritten at each start.
      calibrationSet = SetCalibration(calibrations, &restored) && restored.Status == None;
      if (!calibrationSet) Log(DeviceEventError, "Failed to restore calibrations.");
    }
    if (saved.configurationSaved) {
      const auto configuration = q51image::Decode<Q51VariableConfiguration>(
          saved.configuration.data(), Q51::kConfigurationSize);
      KEL_Return restored;
      // Goes through the device's SetConfiguration rather than the endpoint's own, because the
      // record has to pass the device's checks first.
      const bool sent = m_device->SetConfiguration(configuration, &restored);
      configurationSet = sent && restored.Status == None;
      // A saved configuration that the checks refuse gives way to the default.
      if (!configurationSet && restored.Status != KEL_IllegalParameter)
        Log(DeviceEventError, "Failed to restore configuration.");
    }
  } else if (read.Status != None && !read.Message.empty()) {
    // A block that holds no settings comes back with a status but no text, so it leads to the
    // defaults without a log entry.
    Log(DeviceEventError, read.Message);
  }
  if (!calibrationSet) {
    KEL_Return cleared;
    // The default calibration is whatever the hardware answers to a clear; the reply handler
    // stores it and saves it to flash.
    calibrationSet = ClearCalibration(&cleared) && cleared.Status == None;
    // The program's stop cut the save short (the erase said so): the start
    // ends here, nothing failed.
    if (!calibrationSet && KELShutdown::Begun()) return false;
    if (!calibrationSet) Log(DeviceEventError, "Failed to set default calibration.");
  }
  if (!configurationSet) {
    KEL_Return set;
    configurationSet =
        m_device->SetConfiguration(DefaultConfiguration(), &set) && set.Status == None;
    if (!configurationSet) Log(DeviceEventError, "Failed to set default configuration.");
  }
  KEL_Return version;
  if (!GetFirmwareVersion(&version)) Log(DeviceEventError, "Failed to get firmware version.");
  KEL_Return output;
  if (!SetOutput(DefaultOutput(), &output) || output.Status != None)
    Log(DeviceEventError, "Failed to set default outputs.");
  devctl::WriteStampedLine(stdout, "Q51_EP started.");
  // Only the calibration and the configuration decide the result. A failed version read or default
  // output is logged and the start still counts.
  return calibrationSet && configurationSet;
}

// ---------------------------------------------------------------- NVRAM

std::shared_ptr<devctl::osi::RegisterBlock> Q51_EP::NvramRegisters(KEL_Return* result) {
  auto block = registers();
  if (!block) {
    result->Status = KEL_InvalidConfiguration;
    return nullptr;
  }
  // Tested after the mapping, so a caller can tell missing registers (KEL_InvalidConfiguration)
  // from firmware that is too old (KEL_NotYetSupported).
  if (m_device->firmwareRevision() < q51hw::NVRAM_REVISION) {
    result->Status = KEL_NotYetSupported;
    return nullptr;
  }
  return block;
}

// The caller must hold m_nvramLock. The found mark is cleared before the search and set again only
// by the callback, which receives the slice of the sample. A null buffer searches without handing
// a sample out.
bool Q51_EP::RecoverLocked(devctl::osi::RegisterBlock& registers, KELNVRAMBuffer* buffer,
                           KEL_Return* result) {
  if (m_device->firmwareRevision() < q51hw::NVRAM_REVISION) {
    result->Status = KEL_NotYetSupported;
    return false;
  }
  m_device->setNvramSampleFound(false);
  nvram::NvramPort port(registers, q51hw::NVRAM_CONTROL, q51hw::NVRAM_DATA);
  return nvram::RecoverSample(port, buffer ? &buffer->size : nullptr,
                              buffer ? buffer->data : nullptr, result, [this](int32_t slice) {
                                m_device->setNvramSampleFound(true);
                                Log(DeviceEventInformation, nvram::FoundSampleText(slice));
                              });
}

bool Q51_EP::ClearNVRAM(KEL_Return* result) {
  result->DataType = KEL_DataNone;
  result->Data = nullptr;
  std::lock_guard<std::mutex> guard(m_nvramLock);
  auto block = NvramRegisters(result);
  if (!block) return false;
  m_device->setBusy(true);
  nvram::NvramPort port(*block, q51hw::NVRAM_CONTROL, q51hw::NVRAM_DATA);
  const bool ok = port.clear();
  if (ok) {
    // Only a clear that went through resets the two marks. After a timeout the NVRAM may still
    // hold its sample, so they stay as they were.
    m_device->setNvramSampleFound(false);
    m_device->setNvramRecoveryRequired(false);
    result->Status = None;
  } else {
    result->Status = KEL_Timeout;
    result->Message = nvram::NOT_READY_TEXT;
  }
  m_device->setBusy(false);
  return ok;
}

// Holds m_nvramLock for the whole command. The recovery callback therefore calls RecoverLocked
// directly: a method that takes the lock again would deadlock, as std::mutex is not recursive.
bool Q51_EP::ReadNVRAM(unsigned int length, KEL_Return* result) {
  std::lock_guard<std::mutex> guard(m_nvramLock);
  auto block = NvramRegisters(result);
  if (!block) return false;
  nvram::NvramPort port(*block, q51hw::NVRAM_CONTROL, q51hw::NVRAM_DATA);
  return nvram::ReadCommand(
      port, length, result,
      [this, &block, result](KELNVRAMBuffer* b) { return RecoverLocked(*block, b, result); },
      [this](bool on) { m_device->setBusy(on); });
}

// ---------------------------------------------------------------- upload

bool Q51_EP::UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  result->Status = None;
  result->DataType = KEL_DataNone;
  result->Data = nullptr;
  // UploadThread holds this lock while it programs the flash. Trying it instead of waiting means
  // that a second request is refused at once.
  std::unique_lock<std::mutex> lock(m_uploadLock, std::try_to_lock);
  // Our own mark as well as the device's: the device's flag follows the
  // reported status.
  if (!lock.owns_lock() || m_uploading.load() || m_device->firmwareUpdateInProgress()) {
    result->Status = KEL_Busy;
    result->Message = "Firmware update already in progress.";
    return false;
  }
  // Nothing is erased for an image that is not a sound block.
  const KEL_Error check =
      image.data ? FirmwareBlockVerify(image.data, image.length) : KEL_MessageLengthError;
  if (check != None) {
    result->Status = check;
    result->Message = "Invalid secondary FPGA image.";
    return false;
  }
  if (!registers()) {
    result->Status = KEL_InvalidConfiguration;
    result->Message = "Flash controller not mapped.";
    return false;
  }
  // The last upload's thread is past its last step.
  if (m_uploadThread.joinable()) m_uploadThread.join();
  m_uploading.store(true);
  m_device->setFirmwareUpdateInProgress(true);
  m_device->setBusy(true);
  m_forward.setLastCommand(kUpload);
  try {
    // The service frees its decoded argument when the call returns.
    m_firmwareImage.assign(image.data, image.data + image.length);
    // The new thread begins with its abort but reaches the flash only after this call has returned
    // and released m_uploadLock. A return of true therefore means started; how the programming
    // went appears in the device events.
    m_uploadThread = std::thread([this] { UploadThread(); });
  } catch (const std::system_error& e) {
    devctl::WriteStampedLine(
        stderr, (std::string("devctl::Q51_EP::UploadSecondaryFPGAFirmware: ") + e.what()).c_str());
    // No thread exists to take the marks back at its end, so they are undone here. Otherwise each
    // later upload would be refused as busy.
    m_firmwareImage.clear();
    m_uploading.store(false);
    m_device->setFirmwareUpdateInProgress(false);
    m_device->setBusy(false);
    result->Status = KEL_AllocationFailed;
    result->Message = "Error starting firmware update process.";
    return false;
  }
  return true;
}

void Q51_EP::UploadThread() {
  KEL_Return aborted;
  if (!m_device->Abort(&aborted) || aborted.Status != None)
    Log(DeviceEventError, "Upload failed: unable to abort acquisition.");
  // The abort's reply released the mark.
  m_device->setBusy(true);
  m_forward.setLastCommand(kUpload);

  {
    std::lock_guard<std::mutex> lock(m_uploadLock);
    // If the blocks were unmapped in the meantime there is nothing to program, and only the
    // clean-up below runs.
    if (auto block = registers()) {
      // The header has done its work in the check before the upload; only the bytes behind it go
      // into the flash.
      const uint8_t* bytes = m_firmwareImage.data() + FIRMWARE_BLOCK_HEADER_SIZE;
      const uint32_t length =
          static_cast<uint32_t>(m_firmwareImage.size()) - FIRMWARE_BLOCK_HEADER_SIZE;
      q51hw::ProgramSecondaryFlash(
          *block, bytes, length,
          [this](DeviceEventType type, const std::string& text) { Log(type, text); });
    }
    std::this_thread::yield();
    // A command sent during the programming owns the busy mark by now, and it must not be released
    // on that command's behalf.
    if (m_forward.lastCommand() == kUpload) m_device->setBusy(false);
    m_firmwareImage.clear();
    // Clearing alone would keep the capacity of a whole image allocated until the next upload.
    m_firmwareImage.shrink_to_fit();
    m_device->setFirmwareUpdateInProgress(false);
  }
  // Comes last and outside the lock: a request that sees false here goes on to join this thread
  // while it holds m_uploadLock.
  m_uploading.store(false);
}

// ---------------------------------------------------------------- replies

KEL_Error Q51_EP::ApplyConfiguration(const unsigned char* data, unsigned length,
                                     std::string* text) {
  const auto configuration = q51image::Decode<Q51VariableConfiguration>(data, length);
  // The record follows what the hardware reports, so it is stored before the checks and stays even
  // when they return an error. The old data buffer goes with each new configuration, whether or
  // not that one asks for a buffer.
  m_device->StoreConfiguration(configuration);
  m_device->DeleteDataBuffer();
  // The cast turns a negative mode into a large number, so one comparison holds both ends of the
  // range 0 to 5.
  if (static_cast<uint32_t>(configuration.acquisitionMode) > 5) {
    *text = "Invalid acquisition mode.";
    return KEL_IllegalParameter;
  }
  if (!configuration.bufferedAcquisition) return None;
  // A stopCount of 500 gives a buffer of 500 samples, provided the maximum is larger. A stopCount
  // of 0, or one at or above the maximum, gives MAX_DATA_BUFFER.
  unsigned size = Q51::MAX_DATA_BUFFER;
  if (configuration.stopCount != 0 && configuration.stopCount < Q51::MAX_DATA_BUFFER)
    size = configuration.stopCount;
  devctl::WriteStampedLine(stdout, ("Creating Q51 buffer of size " + std::to_string(size)).c_str());
  if (!m_device->CreateDataBuffer(size)) {
    *text = "Could not allocate data buffer on EP.";
    return KEL_AllocationFailed;
  }
  return None;
}

// Lays the reply over an image of the held calibration, then decodes and stores the whole, so a
// partial reply leaves the other parts as they were. The length tells what kind of piece it is,
// and the part number from the command tells where it goes. A length and part that do not match
// return false with nothing stored. The caller makes sure that the data pointer is not null.
bool Q51_EP::StoreCalibrationReply(const KELLoopMessage::Message& data, uint32_t part) {
  auto image = Image(m_device->calibrations(), Q51::kCalibrationsSize);
  auto put = [&image, &data](unsigned at, unsigned from, unsigned length) {
    std::memcpy(image.data() + at, data.data + from, length);
  };
  switch (data.length) {
    case Q51::kCalibrationsSize:
      put(0, 0, Q51::kCalibrationsSize);
      break;
    // All four channel groups at once, laid out like the start of the image; taken only in answer
    // to part 0.
    case kChannelBank:
      if (part != 0) return false;
      put(0, 0, kChannelBank);
      break;
    // The reply does not repeat the part number, so its word, gains and offsets start at 0, 4 and
    // 132. For part 1 they go to image offsets 4, 144 and 656.
    case 4 + 2 * kGroupBytes:
      if (part > 3) return false;
      put(4 * part, 0, 4);
      put(kCalibrationGains + kGroupBytes * part, 4, kGroupBytes);
      put(kCalibrationOffsets + kGroupBytes * part, 4 + kGroupBytes, kGroupBytes);
      break;
    case kEntry:
      if (part < 4 || part > 10) return false;
      put(EntryOffset(part), 0, kEntry);
      break;
    case kPair:
      if (part != 11 && part != 12) return false;
      put(part == 11 ? kAdc : kDac, 0, kPair);
      break;
    default:
      return false;
  }
  const auto calibrations = q51image::Decode<Q51Calibrations>(image.data(), Q51::kCalibrationsSize);
  m_device->records().Store(Q51::kCalibrationsType, &calibrations);
  return true;
}

// Matches a reply to the command it answers, stores the record it carries and passes the outcome
// to the callback. Commands that are finished by their reply also call ReplyArrived. A failed
// reply stores nothing but still takes these last steps, while one too short for its record goes
// to ProcessCorruptMessage and returns before them.
void Q51_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  KELDeviceX5* device = m_device;
  KELLoopOutMessage* answered = message->GetOutMessage();
  const unsigned command = answered ? answered->GetCommand() : 0;
  KEL_Return result(nullptr, KEL_DataNone, ReplyError(message));
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  // A message that is not a 9-bit one counts as failed too, so its data is never decoded.
  const bool failed = !nine || nine->GetError() || result.Status != None;
  const KELLoopMessage::Message data = message->GetData();
  const unsigned length = data.data ? data.length : 0;
  // A reply too short for the record it fills.
  auto corrupt = [&](unsigned needed) {
    // A failed reply is not measured, since it need not carry a record.
    if (failed || length >= needed) return false;
    device->ProcessCorruptMessage(message);
    return true;
  };
  switch (command) {
    case Q51::kSetConfiguration:
      if (corrupt(Q51::kConfigurationSize)) return;
      if (!failed) {
        std::string text;
        const KEL_Error code = ApplyConfiguration(data.data, Q51::kConfigurationSize, &text);
        if (code != None) {
          // The hardware took the configuration, but its mode or data buffer failed on this side.
          // The callback reports that code in place of the reply's success.
          result.Status = code;
          result.Message = text;
        }
      }
      m_forward.ReplyArrived(command);
      break;
    case Q51::kSetOutput:
      if (corrupt(Q51::kOutputSize)) return;
      if (!failed) {
        const auto output = q51image::Decode<Q51Output>(data.data, Q51::kOutputSize);
        m_device->records().Store(Q51::kOutputType, &output);
      }
      m_forward.ReplyArrived(command);
      break;
    // ReplyArrived is not called here, because the command is not over yet.
    // ProcessAsynchronousMessage releases the busy mark when the calibration comes.
    case Q51::kCalibrate:
      // The calibration follows as message 139.
      break;
    case Q51::kClearCalibration:
      if (corrupt(Q51::kCalibrationsSize)) return;
      if (!failed) {
        const auto calibrations =
            q51image::Decode<Q51Calibrations>(data.data, Q51::kCalibrationsSize);
        m_device->records().Store(Q51::kCalibrationsType, &calibrations);
        SaveCalibration();
      }
      m_forward.ReplyArrived(command);
      break;
    case Q51::kSetCalibration: {
      if (!failed) {
        uint32_t part = 0;
        const KELLoopMessage::Message sent = answered->GetData();
        // A command of 1164 bytes carried the whole image and starts with calibration data, not a
        // part number. The part stays 0 for it.
        if (sent.data && sent.length >= 4 && sent.length != Q51::kCalibrationsSize)
          part = kelbytes::GetLE32(sent.data);
        // Replies of several lengths are valid here, so StoreCalibrationReply judges the length
        // instead of corrupt().
        if (!data.data || !StoreCalibrationReply(data, part)) {
          device->ProcessCorruptMessage(message);
          return;
        }
        SaveCalibration();
      }
      m_forward.ReplyArrived(command);
      break;
    }
    case Q51::kSendInterlockCommand:
      if (corrupt(4)) return;
      if (!failed) {
        // The reply brings only the interlock word. Starting from the held record keeps the other
        // readbacks.
        Q51AuxiliaryReadbacks readbacks = m_device->auxiliaryReadbacks();
        readbacks.interlockReadbacks = kelbytes::GetLE32(data.data);
        m_device->records().Store(Q51::kAuxiliaryReadbacksType, &readbacks);
      }
      m_forward.ReplyArrived(command);
      break;
    case Q51::kSetCompensation:
      if (corrupt(Q51::kCompensationSize)) return;
      if (!failed) {
        const auto compensation =
            q51image::Decode<Q51Compensation>(data.data, Q51::kCompensationSize);
        m_device->records().Store(Q51::kCompensationType, &compensation);
      }
      m_forward.ReplyArrived(command);
      break;
    case kSetHardwareConfiguration:
      if (corrupt(Q51::kHardwareConfigurationSize)) return;
      if (!failed) {
        const auto hardware =
            q51image::Decode<Q51HardwareConfiguration>(data.data, Q51::kHardwareConfigurationSize);
        m_device->records().Store(Q51::kHardwareConfigurationType, &hardware);
      }
      m_forward.ReplyArrived(command);
      break;
    // Nothing in these replies is stored; they only end their command.
    case Q51::kSaveConfiguration:
    case Q51::kSetDosimetry:
    case Q51::kSetBeamEnable:
    case kSetHardwareConfiguration2:
      m_forward.ReplyArrived(command);
      break;
    default:
      result.Status = KEL_UndefinedHeader;
      break;
  }
  message->ProcessCallback(result);
}

// ---------------------------------------------------------------- unsolicited

void Q51_EP::ProcessStatusMessage(const unsigned char* data, unsigned) {
  // One status message carries the latest data at offset 0, then the auxiliary readbacks, the IC
  // readbacks and the diagnostics at fixed offsets. The caller has checked the length against
  // kStatusSize, so it is not tested again here.
  m_device->StoreLatestData(q51image::Decode<Q51Data>(data, Q51::kDataSize));
  const auto readbacks = q51image::Decode<Q51AuxiliaryReadbacks>(data + kStatusReadbacksOffset,
                                                                 Q51::kAuxiliaryReadbacksSize);
  m_device->records().Store(Q51::kAuxiliaryReadbacksType, &readbacks);
  const auto ic = q51image::Decode<Q51ICReadbacks>(data + kStatusICOffset, Q51::kICReadbacksSize);
  m_device->records().Store(Q51::kICReadbacksType, &ic);
  const unsigned char* at = data + kStatusDiagnosticsOffset;
  const KEL_DeviceDiagnostics diagnostics = KELEndpointForward::DecodeDiagnostics(at);
  m_device->ProcessDeviceDiagnostics(diagnostics);
}

// Copies a block of samples out of the shared memory, then gives the buffer back to the hardware
// through its release register. The release has to follow the copy, as the hardware may refill the
// buffer from then on. The samples go into the data buffer; without one, only the newest is kept,
// as the latest data.
void Q51_EP::ProcessAcquisitionBlock(const unsigned char* data, unsigned length) {
  q51hw::AcquisitionBlock block;
  if (!q51hw::DecodeAcquisitionBlock(data, length, &block)) return;
  std::shared_ptr<devctl::osi::RegisterBlock> registers, shared;
  {
    // Both pointers are taken under one lock and held for the whole call, so an Unmap on another
    // thread cannot remove the memory during the copy.
    std::lock_guard<std::mutex> guard(m_registerLock);
    registers = m_registers;
    shared = m_sharedMemory;
  }
  // This check bounds the buffer number, count and offset from the message. The release register
  // and the byte count below are computed from them without further tests.
  if (!registers || !shared || !q51hw::AcquisitionBlockFits(block)) {
    Log(DeviceEventError, "Acquisition block outside the shared memory, dropped.");
    return;
  }
  // Buffer 2 has its release register at 0x120 + 4 * 2 = 0x128.
  const uint32_t release = q51hw::ReleaseRegister(block.buffer);
  // An empty block still needs its release. It must also return before the code below, where
  // back() on an empty vector would be undefined.
  if (block.count == 0) {
    registers->write(release, q51hw::RELEASE_BUFFER);
    return;
  }
  const uint32_t bytes = block.count * q51hw::SAMPLE_SIZE;
  // These vectors are members, so their memory is reused from block to block. Two blocks must
  // therefore not be processed at the same time.
  m_blockBytes.resize(bytes);
  if (!shared->copyOut(block.offset, bytes, m_blockBytes.data())) {
    Log(DeviceEventError, "Acquisition block outside the shared memory, dropped.");
    return;
  }
  m_blockSamples.resize(block.count);
  for (uint32_t i = 0; i < block.count; ++i)
    m_blockSamples[i] =
        q51image::Decode<Q51Data>(m_blockBytes.data() + i * q51hw::SAMPLE_SIZE, q51hw::SAMPLE_SIZE);
  if (!m_device->hasDataBuffer()) {
    m_device->StoreLatestData(m_blockSamples.back());
    registers->write(release, q51hw::RELEASE_BUFFER);
    return;
  }
  const unsigned capacity = m_device->dataBufferCapacity();
  const unsigned held = m_device->dataBufferSize();
  // The comparison keeps the unsigned subtraction from wrapping. With a capacity of 1000, 990
  // samples held and a block of 16, the room is 10: ten samples are stored and the acquisition is
  // aborted.
  const unsigned room = capacity > held ? capacity - held : 0;
  const unsigned taken = std::min<unsigned>(block.count, room);
  if (taken) m_device->StoreData(m_blockSamples.data(), taken);
  // Released on an overflow as well, since the samples have already been copied out.
  registers->write(release, q51hw::RELEASE_BUFFER);
  if (taken < block.count) {
    Log(DeviceEventError, "Big Buffer overflow detected, aborting acquisition.");
    m_device->Abort(KEL_PriorityHigh, nullptr);
  }
  // With no room left no sample was stored, so the latest data stays as it is.
  if (taken == 0) return;
  const Q51Data& newest = m_blockSamples[taken - 1];
  m_device->StoreLatestData(newest);
  // An integration time of 200000 posts one update and one of 250000 posts two; at 199999 or less
  // none is posted here.
  if (newest.integrationTime > 199999) m_device->PostUpdate(KEL_Rate100ms);
  if (newest.integrationTime > 249999) m_device->PostUpdate(KEL_Rate100ms);
}

// Handles messages that are not replies to a command. A persistent message is the status, and the
// others are told apart by their data type; an unknown type is dropped without a log entry.
void Q51_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  KELDeviceX5* device = m_device;
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine) return;
  const KELLoopMessage::Message data = nine->GetData();
  const unsigned length = data.data ? data.length : 0;
  // A message too short for the record it fills stores nothing.
  auto corrupt = [&](unsigned needed) {
    if (length >= needed) return false;
    device->ProcessCorruptMessage(message);
    return true;
  };
  if (nine->IsPersistentMessage()) {
    if (!corrupt(kStatusSize)) ProcessStatusMessage(data.data, length);
    return;
  }
  switch (static_cast<uint32_t>(nine->GetDataType())) {
    case KEL_DataRTDatabase:
      device->ProcessRTDatabase(message);
      break;
    case KEL_DataTimesliceRTDatabase:
      device->ProcessRTTimesliceDatabase(message);
      break;
    case kAcquisitionBlockType:
      if (!corrupt(q51hw::ACQUISITION_BLOCK_SIZE)) ProcessAcquisitionBlock(data.data, length);
      break;
    case Q51::kVariableConfigurationType:
      if (!corrupt(Q51::kConfigurationSize)) {
        // No caller waits for an answer to an unsolicited configuration, so the code and text are
        // dropped. The record is stored all the same.
        std::string ignored;
        ApplyConfiguration(data.data, Q51::kConfigurationSize, &ignored);
      }
      break;
    case Q51::kCalibrationsType: {
      if (corrupt(Q51::kCalibrationsSize)) break;
      const auto held = Image(m_device->calibrations(), Q51::kCalibrationsSize);
      // The images are compared so that an unchanged calibration is neither stored nor written to
      // flash again. The length test matters because corrupt() refuses only short messages: a
      // longer one gets this far but is not stored.
      if (length == Q51::kCalibrationsSize &&
          std::memcmp(held.data(), data.data, Q51::kCalibrationsSize) != 0) {
        const auto calibrations =
            q51image::Decode<Q51Calibrations>(data.data, Q51::kCalibrationsSize);
        m_device->records().Store(Q51::kCalibrationsType, &calibrations);
        if (m_device->loopNumber() == 0) {
          SaveCalibration();
          Log(DeviceEventInformation, "Calibration changed.");
        }
      }
      // The end of a Calibrate.
      if (m_forward.lastCommand() == Q51::kCalibrate) m_device->setBusy(false);
      break;
    }
    case Q51::kHardwareConfigurationType:
      if (!corrupt(Q51::kHardwareConfigurationSize)) {
        const auto hardware =
            q51image::Decode<Q51HardwareConfiguration>(data.data, Q51::kHardwareConfigurationSize);
        m_device->records().Store(Q51::kHardwareConfigurationType, &hardware);
      }
      break;
    case Q51::kOutputType:
      if (!corrupt(Q51::kOutputSize)) {
        const auto output = q51image::Decode<Q51Output>(data.data, Q51::kOutputSize);
        m_device->records().Store(Q51::kOutputType, &output);
      }
      break;
    default:
      break;
  }
}
