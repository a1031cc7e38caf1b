// Arbitrary datagrams through the UDP command receiver's handler, as its poll
// hands them over. The first input byte picks the receiver (words as sent, or
// byte-reversed); the rest is the datagram. A system with two monitors
// ("bpm1", and "bpm_long" whose name fills the 8-byte field) is loaded once,
// so that the reply-building paths are reached. The reply must fit the
// receive buffer and no read may leave it. The system goes at exit, its
// threads (the operator record's) joined, as a server's at its end.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "EngineTestSupport.h"
#include "StandInBpm.h"
#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "instruments/udp/bgureceiver.h"

using namespace interpreter_X5;

namespace {

struct Rig {
  std::shared_ptr<engineX5> engine;
  std::shared_ptr<bgureceiver> receivers[2];

  Rig() {
    INTERPRETER_LOG_CONFIG(0, "");
    testsupport::StandInBpm::registerKind();
    std::string dir = testsupport::makeTempDir("bgu-fuzz").string();
    const std::filesystem::path path = std::filesystem::path(dir) / "system.xml";
    std::ofstream(path) << R"(<system type="simulation"><interpreter><devices>
      <bgureceiver name="rx" reversewords="false" listenport="0"/>
      <bgureceiver name="rxr" reversewords="true" listenport="0"/>
      <testbpm name="bpm1" type="bpm"><channels>
        <channel name="s1" wire="variant_in_channels"/></channels></testbpm>
      <testbpm name="bpm_long" type="bpm"><channels>
        <channel name="s2" wire="variant_in_channels"/></channels></testbpm>
    </devices></interpreter></system>)";
    engine = engineX5::initialize(path, nullptr);
    std::filesystem::remove_all(dir);
    receivers[0] = std::dynamic_pointer_cast<bgureceiver>(engine->idevice("rx"));
    receivers[1] = std::dynamic_pointer_cast<bgureceiver>(engine->idevice("rxr"));
    if (!receivers[0] || !receivers[1]) std::abort();
  }
  ~Rig() {
    engine->stop();
    receivers[0].reset();
    receivers[1].reset();
    testsupport::resetEngineState();
    engine.reset();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made on the first input; destroyed at exit before the statics it uses.
  static Rig rig;
  if (size < 1 || size - 1 > bgureceiver::kBufferSize) return 0;
  unsigned char buffer[bgureceiver::kBufferSize];
  std::memcpy(buffer, data + 1, size - 1);
  const int reply = rig.receivers[data[0] & 1]->handleDatagram(buffer, static_cast<int>(size - 1));
  if (reply < 0 || reply > static_cast<int>(bgureceiver::kBufferSize)) std::abort();
  return 0;
}
