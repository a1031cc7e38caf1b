// Feeds arbitrary replies and unsolicited messages, of any length, to the
// endpoint of a Q51 running as this device over emulated registers (the
// shared memory holds 40 samples at 0x2000). The input is a sequence of
// messages {kind, code, u16 length (little-endian), bytes}: kind 0 is an
// unsolicited message of data type `code` (0xFF: the persistent status
// message), kind 1 a reply to command `code` whose request carried the
// first 4 bytes as its part number. Replies must complete with their own
// code or the endpoint's verdict; the data buffer never holds more than it
// has room for.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KELByteOrder.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELLoopMessage.h"
#include "Q51.h"
#include "OfflineDevice.h"
#include "TempDir.h"
#include "X5_Sim.h"
#include "ep/KELEndpointForward.h"
#include "ep/Q51Hardware.h"
#include "ep/Q51_EP.h"
#include "models/Q51Images.h"

namespace {

// A Q51 as this device, named q51, without the network; started once,
// stopped at exit.
typedef testsupport::OfflineDevice<Q51> OfflineQ51;
OfflineQ51* q51 = nullptr;

Q51_EP* Endpoint() {
  static testsupport::TempDir dir("fuzz-q51");
  static Q51_EP* endpoint = nullptr;
  if (endpoint) return endpoint;
  auto path = [](const char* name) { return (dir.path() / name).string(); };
  std::vector<unsigned char> shared(q51hw::SHARED_MEMORY_SIZE, 0);
  for (uint32_t i = 0; i < 40; ++i) {
    Q51Data sample{};
    sample.timestamp = {static_cast<int32_t>(i + 1), 0};
    sample.integrationTime = i % 2 ? 260000 : 100000;
    q51image::Encode(sample, shared.data() + 0x2000 + 608 * i, 608);
  }
  std::ofstream(path("shared"), std::ios::binary)
      .write(reinterpret_cast<const char*>(shared.data()),
             static_cast<std::streamsize>(shared.size()));
  q51hw::StandIns s;
  s.nvram = path("nvram");
  s.eeprom = path("eeprom");
  s.flash = path("flash");
  s.flashSize = 0x1000;
  s.sharedMemory = path("shared");
  s.version = 4;
  s.revision = 0x32;
  q51hw::EmulateQ51(s);
  KELFlash::SetPartitionPath(KELFlash::SETTINGS_PARTITION, path("mtd12"));
  KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(0));
  q51 = new OfflineQ51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  q51->StartUp();
  // Stopped before the directory goes.
  std::atexit([] { delete q51; });
  endpoint = dynamic_cast<Q51_EP*>(q51->modelImplementation());
  if (!endpoint) __builtin_trap();
  return endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Q51_EP* endpoint = Endpoint();
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t kind = data[at] & 1;
    const uint8_t code = data[at + 1];
    unsigned length = data[at + 2] | unsigned(data[at + 3]) << 8;
    at += 4;
    if (length > size - at) length = static_cast<unsigned>(size - at);
    const unsigned char* bytes = data + at;
    at += length;
    if (kind == 0) {
      KELLoopInMessage9Bit* message =
          code == 0xFF
              ? kelsim::CreateUnsolicited(kelsim::Unsolicited::Data, KEL_DataNone, bytes, length)
              : kelsim::CreateUnsolicited(kelsim::Unsolicited::Calibration,
                                          static_cast<KEL_DataTypes>(code), bytes, length);
      if (!message) continue;
      endpoint->ProcessAsynchronousMessage(message);
      delete message;
    } else {
      unsigned char part[4] = {};
      std::memcpy(part, bytes, length < 4 ? length : 4);
      KEL_Return user;
      user.Status = static_cast<KEL_Error>(12345);
      auto* request = static_cast<KELLoopOutMessage9Bit*>(
          KELEndpointForward::CreateMessage(q51, 0, 0, code, "Q51_Fuzz", part, sizeof part, &user));
      KELLoopInMessage9Bit* reply =
          kelsim::NewReply(true, false, false, bytes, length, request, kelsim::RequestUse::Borrow);
      endpoint->ProcessDeviceSpecificMessage(reply);
      switch (static_cast<int>(user.Status)) {
        case None:
        case KEL_CorruptMessage:
        case KEL_UndefinedHeader:
        case KEL_IllegalParameter:
        case KEL_AllocationFailed:
          break;
        default:
          __builtin_trap();
      }
      delete reply;
      delete request;
    }
    if (q51->dataBufferSize() > q51->dataBufferCapacity()) __builtin_trap();
  }
  return 0;
}
