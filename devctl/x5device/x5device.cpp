// The device-resident server as a program: runs the library as the X5
// devices a description names, each with its simulator, the way a simulated
// installation (and every test that meets a device) runs them.
//
//   x5device DESCRIPTION [--flash DIR] [--erase-pause MS] [--nvram PATH]
//            [--identity PATH] [--misc-control WORD] [--calibration-delay MS]
//            [--registers q51] [--firmware-version WORD] [--stand-ins]
//            [--record-timeout MS] [--tcp-port PORT] [--udp-port PORT]
//            [--log-loop-messages] [--late-sample BOARD MS]
//            [--clock-back BOARD SECONDS MS]
//
// DESCRIPTION is a system description whose "loopcontroller" elements carry
// localhost="true", ip and sn. The program starts them, prints one ready line
//   ready NAME HASH TCPPORT UDPPORT
// per device, then a line "ready" alone, and stops on SIGTERM or SIGINT.
// A stop signal during the start ends it there, a flash erase in progress
// too, and the program exits 0 as from any other stop.
// Every line it writes carries its time first, the ready lines too (they sit
// in the same log): "dd.mm.yyyy hh:mm:ss:mmm    ready ...". Its log lines go
// to standard error, the devices' progress lines to standard output.
// --flash DIR holds the flash partitions (mtd4 ... mtd12) in place of the
// device's own; --erase-pause is each pause of a simulated erase in ms.
// The K93's register block is emulated (never the real /dev/mem): its NVRAM
// and identity area are the stand-in files given, by default DIR/nvram and
// DIR/identity, and its miscellaneous control register reads WORD (default
// 0); without --flash or either path there are no registers.
// --calibration-delay shortens the simulated R88X's calibration delay.
// --record-timeout is how long the devices' services keep a silent
// connection (20 s by default).
// --tcp-port and --udp-port give the device service's ports (any free ones
// by default), so that a program started again comes back where the one
// before it was.
// --log-loop-messages writes one line per loop message a host sends to a
// board behind a device, as it arrives: "loop message for NAME: LENGTH
// bytes: HEX".
// --late-sample BOARD MS: MS after each board command BOARD's simulator
// takes, it hands the data record it sent before the command once more, as
// a sample that came late (the device posts it as its newest), and writes
// "late sample for BOARD".
// --clock-back BOARD SECONDS MS: BOARD's simulator starts the clock of each
// acquisition SECONDS ahead and sets it back by as much MS into it, its
// sample number going on, and writes "clock back for BOARD".
// --registers q51 emulates a Q51's registers instead (they lie where the
// K93's do): DIR/nvram, DIR/eeprom, DIR/secondary-flash and
// DIR/shared-memory behind them, `misc_ctl` reading WORD, the version
// register the --firmware-version WORD (default 4). Without it, each Q51 of
// the description has registers of its own beside the K93's, as a device of
// its own has: the same stand-ins in DIR/NAME/, `misc_ctl` 0, its EEPROM
// programmed on first use with its identity and the default baseboard
// configuration; a missing settings partition (DIR/mtd12) is written as one
// that holds no saved settings yet.
//
// For tests, --stand-ins stands in for models not linked in yet by a plain
// device of the model's type (a model's own registration, when linked, takes
// precedence), and gives a model without a simulator of its own one that
// reports the device's own controller state.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Device_Sim.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELNvram.h"
#include "KELShutdown.h"
#include "KELSystem.h"
#include "LogQueue.h"
#include "LogStamp.h"
#include "R88X_Sim.h"
#include "ep/Q51Hardware.h"
#include "ep/Q51Settings.h"
#include "XMLNode.h"
#include "osi/osiProcess.h"
#include "rpc/KELDeviceService.h"

namespace {

class StandInDevice : public KELDeviceX5 {
 public:
  StandInDevice(const char* ip, const char* name, KELDeviceTypes type, unsigned loops,
                KELHardware* parent, KELSystem* system)
      : KELDeviceX5(ip, name, type, loops, parent, system) {}
  // As a model does: hosts read the type back from the description.
  void toXML(XMLNode* node, int level) const override {
    KELDeviceX5::toXML(node, level);
    node->updateAttribute(deviceTypeString(), "type");
  }
};

template <KELDeviceTypes Type>
KELDeviceX5* CreateStandIn(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                           unsigned loops, const XMLNode&) {
  return new StandInDevice(ip, name, Type, loops, parent, system);
}

// Reports the device's controller state back as its own: the map cycle's
// states stay where the commands put them.
class StandInSim : public Device_Sim {
 public:
  using Device_Sim::Device_Sim;
  uint32_t status() override { return static_cast<uint32_t>(device()->state()) << 24; }
  bool Idle() override { return true; }  // it sends no data
};

Device_Sim* CreateStandInSim(KELDeviceX5* device) { return new StandInSim(device); }

// Both registries refuse a type that is taken: what is linked in stays.
void RegisterStandIns() {
  const KELDeviceX5Model models[] = {
      {"K93", KEL_K93, &CreateStandIn<KEL_K93>},    {"K71", KEL_K71, &CreateStandIn<KEL_K71>},
      {"R88X", KEL_R88X, &CreateStandIn<KEL_R88X>}, {"Q51", KEL_Q51, &CreateStandIn<KEL_Q51>},
      {"J84", KEL_J84, &CreateStandIn<KEL_J84>},    {"R36", KEL_R36, &CreateStandIn<KEL_R36>},
      {"Q85", KEL_Q85, &CreateStandIn<KEL_Q85>},
  };
  for (const KELDeviceX5Model& model : models) {
    KELDeviceX5::RegisterModel(model);
    Device_Sim::Register(model.type, &CreateStandInSim);
  }
}

void MoveFlash(const std::string& dir) {
  for (const char* partition :
       {KELFlash::FPGA_PARTITION, KELFlash::OS_PARTITION, KELFlash::SECONDARY_FPGA_PARTITION,
        KELFlash::RTA_PARTITION, KELFlash::SETTINGS_PARTITION}) {
    const char* base = std::strrchr(partition, '/') + 1;
    KELFlash::SetPartitionPath(partition, dir + "/" + base);
  }
}

q51hw::StandIns Q51StandIns(const std::string& dir, uint32_t miscControl, uint32_t version) {
  q51hw::StandIns standIns;
  standIns.nvram = dir + "/nvram";
  standIns.eeprom = dir + "/eeprom";
  standIns.flash = dir + "/secondary-flash";
  standIns.sharedMemory = dir + "/shared-memory";
  standIns.miscControl = miscControl;
  standIns.version = version;
  standIns.revision = q51hw::SLOW_FLASH_REVISION;
  return standIns;
}

// A new EEPROM stand-in is programmed as a device leaves the factory: its
// identity names the device, its baseboard configuration is the default.
// The device's start-up checks both as it would on the real part.
bool ProgramEeprom(KELDeviceX5* device) {
  devctl::osi::MemoryDevice memory(device->deviceName());
  if (!memory.open(true)) return false;
  std::unique_ptr<devctl::osi::RegisterBlock> block =
      memory.map(q51hw::REGISTER_BLOCK_ADDRESS, q51hw::REGISTER_BLOCK_SIZE, true);
  if (!block) return false;
  const uint32_t osVersion = device->OSVersion().major;
  nvram::IdentityPort identity(*block, q51hw::EEPROM_CONTROL, q51hw::EEPROM_DATA);
  const bool named = nvram::SyncIdentity(identity, device->serialNumber(), osVersion).rewritten;
  const bool nvramFlag = q51hw::ReadFirmwareVersion(*block) >= q51hw::NVRAM_REVISION;
  return named && q51hw::CheckBaseboard(*block, nvramFlag, osVersion).written;
}

// Every Q51 of the system gets stand-ins of its own in DIR/NAME.
bool EmulateEachQ51(KELSystem& system, const std::string& flashDir, uint32_t version) {
  for (KELHardware* node : system.GetLoops()) {
    auto* device = dynamic_cast<KELDeviceX5*>(node);
    if (!device || device->deviceType() != KEL_Q51) continue;
    const std::string dir = flashDir + "/" + device->deviceName();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
      devctl::WriteStampedLine(stderr,
                               ("x5device: cannot make " + dir + ": " + error.message()).c_str());
      return false;
    }
    q51hw::StandIns standIns = Q51StandIns(dir, 0, version);
    standIns.owner = device->deviceName();
    const bool blank = !std::filesystem::exists(standIns.eeprom);
    q51hw::EmulateQ51(standIns);
    if (blank && !ProgramEeprom(device)) {
      devctl::WriteStampedLine(stderr, ("x5device: cannot program " + standIns.eeprom).c_str());
      return false;
    }
    // Its settings partition, as it leaves the factory: none saved yet.
    const std::string settings = KELFlash::PartitionPath(KELFlash::SETTINGS_PARTITION);
    if (!std::filesystem::exists(settings) &&
        !q51settings::WriteBlank(settings, device->OSVersion().major)) {
      devctl::WriteStampedLine(stderr, ("x5device: cannot write " + settings).c_str());
      return false;
    }
  }
  return true;
}

struct Options {
  std::string description, flashDir, nvramPath, identityPath;
  long erasePauseMs = -1;
  uint32_t miscControl = 0;
  uint32_t firmwareVersion = 4;
  long calibrationDelayMs = -1;
  long recordTimeoutMs = 0;
  unsigned short tcpPort = 0;
  unsigned short udpPort = 0;
  bool q51Registers = false;
  bool standIns = false;
  bool logLoopMessages = false;
  std::string lateBoard;
  long lateMs = 0;
  std::string clockBoard;
  long clockBackSeconds = 0, clockBackMs = 0;
};

// The service keeps its ports in network byte order.
unsigned HostOrder(unsigned short networkPort) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&networkPort);
  return (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
}

bool Number(const char* text, unsigned long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, 0);
  return *text && *text != '-' && !*end && errno == 0;
}

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool valued = i + 1 < argc;
    unsigned long number = 0;
    if (option == "--stand-ins") {
      options->standIns = true;
    } else if (option == "--log-loop-messages") {
      options->logLoopMessages = true;
    } else if (valued && option == "--flash") {
      options->flashDir = argv[++i];
    } else if (valued && option == "--nvram") {
      options->nvramPath = argv[++i];
    } else if (valued && option == "--identity") {
      options->identityPath = argv[++i];
    } else if (valued && option == "--registers") {
      if (std::string(argv[++i]) != "q51") return false;
      options->q51Registers = true;
    } else if (valued && (option == "--misc-control" || option == "--firmware-version")) {
      if (!Number(argv[++i], &number) || number > 0xFFFFFFFFul) return false;
      (option == "--misc-control" ? options->miscControl : options->firmwareVersion) =
          static_cast<uint32_t>(number);
    } else if (valued && (option == "--tcp-port" || option == "--udp-port")) {
      if (!Number(argv[++i], &number) || number == 0 || number > 65535ul) return false;
      (option == "--tcp-port" ? options->tcpPort : options->udpPort) =
          static_cast<unsigned short>(number);
    } else if (i + 3 < argc && option == "--clock-back") {
      options->clockBoard = argv[++i];
      if (!Number(argv[++i], &number) || number == 0 || number > 86400ul) return false;
      options->clockBackSeconds = static_cast<long>(number);
      if (!Number(argv[++i], &number) || number > 3600000ul) return false;
      options->clockBackMs = static_cast<long>(number);
    } else if (i + 2 < argc && option == "--late-sample") {
      options->lateBoard = argv[++i];
      if (!Number(argv[++i], &number) || number == 0 || number > 3600000ul) return false;
      options->lateMs = static_cast<long>(number);
    } else if (valued && option == "--record-timeout") {
      if (!Number(argv[++i], &number) || number == 0 || number > 3600000ul) return false;
      options->recordTimeoutMs = static_cast<long>(number);
    } else if (valued && (option == "--erase-pause" || option == "--calibration-delay")) {
      if (!Number(argv[++i], &number) || number > 3600000ul) return false;
      (option == "--erase-pause" ? options->erasePauseMs : options->calibrationDelayMs) =
          static_cast<long>(number);
    } else if (option.rfind("--", 0) != 0 && options->description.empty()) {
      options->description = option;
    } else {
      return false;
    }
  }
  return !options->description.empty();
}

// What the program says as it ends at once is written within this, or lost
// (the time the platform gives it is a second).
constexpr std::chrono::milliseconds kLastWords{900};

// The stop signals' numbers, as the platform layer hands them on.
const char* SignalName(int signal) {
  return signal == 2 ? "SIGINT" : signal == 15 ? "SIGTERM" : "stop signal";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: x5device DESCRIPTION [--flash DIR] [--erase-pause MS] [--nvram PATH] "
                 "[--identity PATH] [--misc-control WORD] [--calibration-delay MS] "
                 "[--registers q51] [--firmware-version WORD] [--stand-ins] "
                 "[--record-timeout MS] [--tcp-port PORT] [--udp-port PORT] [--log-loop-messages] "
                 "[--late-sample BOARD MS] [--clock-back BOARD SECONDS MS]\n");
    return 2;
  }
  if (!options.flashDir.empty()) {
    if (options.nvramPath.empty()) options.nvramPath = options.flashDir + "/nvram";
    if (options.identityPath.empty()) options.identityPath = options.flashDir + "/identity";
  }
  if (options.q51Registers && !options.flashDir.empty()) {
    q51hw::StandIns standIns =
        Q51StandIns(options.flashDir, options.miscControl, options.firmwareVersion);
    standIns.nvram = options.nvramPath;
    q51hw::EmulateQ51(standIns);
  } else if (!options.nvramPath.empty() && !options.identityPath.empty()) {
    devctl::osi::SetRegisterEmulation(
        nvram::K93Emulation(options.nvramPath, options.identityPath, options.miscControl));
  }
  devctl::StampLibraryLines();
  // Before any thread starts: only the waiter below ever takes the signals.
  devctl::osi::StopSignals::block();
  std::promise<void> stopRequested;
  devctl::osi::StopSignals stopSignals(
      [&stopRequested](int signal) {
        // Said before the stop begins: what the stop cuts short (an erase
        // under way) logs after it, never before.
        devctl::WriteStampedLine(
            stderr,
            (std::string("x5device: ") + SignalName(signal) + " received: stopping").c_str());
        // No call to a host waits longer than the grace from here on.
        KELShutdown::Begin();
        stopRequested.set_value();
      },
      [](int) {
        devctl::WriteStampedLine(
            stderr, "x5device: stop signal received again while stopping: exiting at once");
        devctl::DrainLog(kLastWords);
      });

  if (options.standIns) RegisterStandIns();
  if (!options.flashDir.empty()) MoveFlash(options.flashDir);
  SetLoopMessageLog(options.logLoopMessages);
  if (!options.lateBoard.empty())
    KELBoard_Sim::LateSample(options.lateBoard, std::chrono::milliseconds(options.lateMs));
  if (!options.clockBoard.empty())
    KELBoard_Sim::ClockBack(options.clockBoard, std::chrono::seconds(options.clockBackSeconds),
                            std::chrono::milliseconds(options.clockBackMs));
  if (options.recordTimeoutMs > 0)
    KELDeviceX5::SetServiceRecordTimeout(std::chrono::milliseconds(options.recordTimeoutMs));
  KELDeviceX5::SetServicePorts(options.tcpPort, options.udpPort);
  if (options.erasePauseMs >= 0)
    KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(options.erasePauseMs));

  // Outlives the system, whose destruction is part of the stop: whatever
  // hosts and simulators are doing, the stop ends within the bound.
  std::unique_ptr<devctl::osi::StopDeadline> deadline;
  auto boundTheStop = [&deadline] {
    deadline = std::make_unique<devctl::osi::StopDeadline>(
        KELShutdown::kStopBound,
        [] {
          devctl::WriteStampedLine(stderr, ("x5device: stop did not end within " +
                                            std::to_string(KELShutdown::kStopBound.count() / 1000) +
                                            " s: exiting without waiting for it")
                                               .c_str());
          devctl::DrainLog(kLastWords);
        },
        1);
  };
  KELSystem system;
  if (!system.LoadSystem(options.description.c_str())) {
    for (const std::string& line : system.LoadMessages())
      devctl::WriteStampedLine(stderr, line.c_str());
    devctl::WriteStampedLine(stderr, ("x5device: cannot load " + options.description).c_str());
    return 1;
  }
  if (!options.q51Registers && !options.flashDir.empty() &&
      !EmulateEachQ51(system, options.flashDir, options.firmwareVersion))
    return 1;
  if (!system.StartSystem()) {
    // A stop signal during the start cuts it short: a stop, not a failure.
    if (KELShutdown::Begun()) {
      devctl::WriteStampedLine(stderr, "x5device: stopped during its start, before it was ready");
      boundTheStop();
      system.StopSystem();
      devctl::WriteStampedLine(stderr, "x5device: stopped");
      devctl::DrainLog(deadline->end() - kLastWords);
      return 0;
    }
    devctl::WriteStampedLine(stderr, ("x5device: cannot start " + options.description).c_str());
    return 1;
  }
  for (KELHardware* node : system.GetLoops()) {
    auto* device = dynamic_cast<KELDeviceX5*>(node);
    auto* server = device ? dynamic_cast<KELDeviceX5_Server*>(device->implementation()) : nullptr;
    auto* r88x = server ? dynamic_cast<R88X_Sim*>(server->simulator()) : nullptr;
    if (r88x && options.calibrationDelayMs >= 0)
      r88x->SetCalibrationDelay(std::chrono::milliseconds(options.calibrationDelayMs));
  }
  {
    // Held only for the ports: the last device to stop stops the service
    // while it is still whole, which it cannot do while we hold it.
    std::shared_ptr<DeviceService> service = deviceService();
    for (KELHardware* node : system.GetLoops()) {
      auto* device = dynamic_cast<KELDeviceX5*>(node);
      if (!device) continue;
      devctl::WriteStampedFormat(stdout, "ready %s %u %u %u", device->deviceName(),
                                 device->deviceIDHash(),
                                 service ? HostOrder(service->ServerPortTCP()) : 0u,
                                 service ? HostOrder(service->ServerPortUDP()) : 0u);
    }
  }
  devctl::WriteStampedLine(stdout, "ready");

  stopRequested.get_future().wait();
  boundTheStop();
  system.StopSystem();
  devctl::WriteStampedLine(stderr, "x5device: stopped");
  // Written out within what is left of the stop's bound, or lost.
  devctl::DrainLog(deadline->end() - kLastWords);
  return 0;
}
