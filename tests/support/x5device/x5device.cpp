// Runs the library as X5 devices, the way tests meet a device: a process of
// its own (registrations and the device service are process-wide), started
// by a test inside a network namespace with its own rpcbind.
//
//   x5device DESCRIPTION [FLASHDIR [ERASEPAUSE]] [--nvram PATH]
//            [--identity PATH] [--misc-control WORD] [--calibration-delay MS]
//            [--registers q51] [--firmware-version WORD]
//
// DESCRIPTION is a system description whose "loopcontroller" elements carry
// localhost="true", ip and sn. The program starts them, prints one ready line
//   ready NAME HASH TCPPORT UDPPORT
// per device, then a line "ready" alone, and stops on SIGTERM or SIGINT.
// FLASHDIR, when given, holds the flash partitions (mtd4 ... mtd12);
// ERASEPAUSE is each pause of a simulated erase in ms (default 10).
// The K93's register block is emulated (never the real /dev/mem): its NVRAM
// and identity area are the stand-in files given, by default FLASHDIR/nvram
// and FLASHDIR/identity, and its miscellaneous control register reads WORD
// (default 0); without FLASHDIR or either path there are no registers.
// --calibration-delay shortens the simulated R88X's calibration delay.
// --registers q51 emulates a Q51's registers instead (they lie where the
// K93's do): FLASHDIR/nvram, FLASHDIR/eeprom, FLASHDIR/secondary-flash and
// FLASHDIR/shared-memory behind them, `misc_ctl` reading WORD, the version
// register the --firmware-version WORD (default 4).
//
// Models not linked in yet are stood in for by a plain device of the model's
// type; a model's own registration, when linked, takes precedence. Likewise a
// model without a simulator of its own gets one that reports the device's own
// controller state.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Device_Sim.h"
#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELNvram.h"
#include "KELSystem.h"
#include "ep/Q51Hardware.h"
#include "R88X_Sim.h"
#include "XMLNode.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  std::string nvramPath, identityPath;
  uint32_t miscControl = 0;
  long calibrationDelayMs = -1;
  bool q51Registers = false;
  uint32_t firmwareVersion = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 < argc && option == "--nvram") {
      nvramPath = argv[++i];
    } else if (i + 1 < argc && option == "--identity") {
      identityPath = argv[++i];
    } else if (i + 1 < argc && option == "--misc-control") {
      miscControl = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (i + 1 < argc && option == "--registers") {
      q51Registers = std::string(argv[++i]) == "q51";
    } else if (i + 1 < argc && option == "--firmware-version") {
      firmwareVersion = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (i + 1 < argc && option == "--calibration-delay") {
      calibrationDelayMs = std::strtol(argv[++i], nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: x5device DESCRIPTION [FLASHDIR [ERASEPAUSE]] [--nvram PATH] "
                 "[--identity PATH] [--misc-control WORD] [--calibration-delay MS] "
                 "[--registers q51] [--firmware-version WORD]\n");
    return 2;
  }
  if (argc > 2) {
    if (nvramPath.empty()) nvramPath = std::string(argv[2]) + "/nvram";
    if (identityPath.empty()) identityPath = std::string(argv[2]) + "/identity";
  }
  if (q51Registers && argc > 2) {
    const std::string dir = argv[2];
    q51hw::StandIns standIns;
    standIns.nvram = nvramPath;
    standIns.eeprom = dir + "/eeprom";
    standIns.flash = dir + "/secondary-flash";
    standIns.sharedMemory = dir + "/shared-memory";
    standIns.miscControl = miscControl;
    standIns.version = firmwareVersion;
    standIns.revision = q51hw::SLOW_FLASH_REVISION;
    q51hw::EmulateQ51(standIns);
  } else if (!nvramPath.empty() && !identityPath.empty()) {
    devctl::osi::SetRegisterEmulation(nvram::K93Emulation(nvramPath, identityPath, miscControl));
  }
  // Every thread inherits the mask; this one waits for the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  RegisterStandIns();
  if (argc > 2) MoveFlash(argv[2]);
  // A test waits for the flash steps, not for the seconds a chip takes.
  KELDeviceX5_Server::SetErasePause(
      std::chrono::milliseconds(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10));

  KELSystem system;
  if (!system.LoadSystem(argv[1])) {
    for (const std::string& line : system.LoadMessages())
      std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "x5device: cannot load %s\n", argv[1]);
    return 1;
  }
  if (!system.StartSystem()) {
    std::fprintf(stderr, "x5device: cannot start %s\n", argv[1]);
    return 1;
  }
  for (KELHardware* node : system.GetLoops()) {
    auto* device = dynamic_cast<KELDeviceX5*>(node);
    auto* server = device ? dynamic_cast<KELDeviceX5_Server*>(device->implementation()) : nullptr;
    auto* r88x = server ? dynamic_cast<R88X_Sim*>(server->simulator()) : nullptr;
    if (r88x && calibrationDelayMs >= 0)
      r88x->SetCalibrationDelay(std::chrono::milliseconds(calibrationDelayMs));
  }
  {
    // Held only for the ports: the last device to stop stops the service
    // while it is still whole, which it cannot do while we hold it.
    std::shared_ptr<DeviceService> service = deviceService();
    for (KELHardware* node : system.GetLoops()) {
      auto* device = dynamic_cast<KELDeviceX5*>(node);
      if (!device) continue;
      std::printf("ready %s %u %u %u\n", device->deviceName(), device->deviceIDHash(),
                  service ? ntohs(service->ServerPortTCP()) : 0u,
                  service ? ntohs(service->ServerPortUDP()) : 0u);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  system.StopSystem();
  return 0;
}
