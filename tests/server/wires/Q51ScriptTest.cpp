// A script reaches a Q51's wire through the module's service (_q51 and its
// twin getQ51) and calls the wire's exported operations: the sample buffer,
// whose samples it gets as the device's 608-byte images, and the register
// operations. The wire is the one a "vantor" engine made for its Q51 node;
// samples reach it through its kelwire::handler, as the host update service
// hands them on.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "LogLines.h"
#include "Q51WireRig.h"
#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "idevices/pythonutilities.h"
#include "idevices/script.h"
#include "wires/q51wire.h"

namespace q51scripttest_cpp {

namespace {

using namespace interpreter_X5;
namespace fs = std::filesystem;

class Q51Script : public ::testing::Test {
 protected:
  // A Q51 and an R36 described, their wires made; the nodes are not started.
  void SetUp() override {
    previousDir = fs::current_path();
    fs::current_path(dir.path());  // the engine writes "tempsystem.xml" here
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    testsupport::resetEngineState();
    testsupport::useRealHardwareEngine();
    const fs::path path = dir.path() / "system.xml";
    std::ofstream(path) << "<system type=\"vantor\">\n<loopcontrollers>\n"
                           "<loopcontroller type=\"Q51\" name=\"q51\" ip=\"127.0.0.1\" "
                           "sn=\"0000005101\"/>\n"
                           "<loopcontroller type=\"R36\" name=\"r36\" ip=\"127.0.0.1\" "
                           "sn=\"0000003601\"/>\n"
                           "</loopcontrollers>\n</system>\n";
    engine = engineX5::initialize(path, nullptr);
    ASSERT_TRUE(engine);
    engineX5::wirePtr made;
    ASSERT_TRUE(engine->wire("q51", made));
    w = dynamic_cast<q51wire*>(made.get());
    ASSERT_NE(w, nullptr);
    script::intialize();
    pythonutilities::activeEngine(nullptr);
    testsupport::LogLines::clear();
    setEngineLogHook(&testsupport::LogLines::hook);
  }
  void TearDown() override {
    pythonutilities::activeEngine(nullptr);
    w = nullptr;
    engine.reset();
    testsupport::resetEngineState();
    if (!previousDir.empty()) fs::current_path(previousDir);
  }

  // What the script printed, line by line.
  std::vector<std::string> run(const std::string& name, const std::string& text) {
    testsupport::LogLines::clear();
    std::ofstream(name) << text;
    script::executeScriptFile(name);
    std::vector<std::string> printed;
    for (const std::string& line : testsupport::LogLines::after("[PYTHON LOG]: "))
      if (line != "\n") printed.push_back(line);
    return printed;
  }

  testsupport::TempDir dir;
  fs::path previousDir;
  std::shared_ptr<engineX5> engine;
  q51wire* w = nullptr;
};

Q51Data sample(unsigned n) {
  Q51Data d{};
  d.timestamp.tv_sec = static_cast<int32_t>(1000 + n);
  d.timestamp.tv_nsec = static_cast<int32_t>(n * 1000);
  d.flags = n & 0xFF;  // the sequence byte
  d.channelMask[3] = 0x80000000u;
  for (unsigned i = 0; i < 128; ++i) d.current[i] = 0.25f * static_cast<float>(i + n);
  d.hcc = -1.5f;
  d.dataInt = -static_cast<int32_t>(n);
  d.integrationTime = 1000000;
  d.adc[1] = 3.75f;
  d.state = 1;
  return d;
}

std::string hexOf(const Q51Data& d) {
  unsigned char image[Q51::kDataSize];
  q51image::Encode(d, image, sizeof image);
  std::string text;
  char two[3];
  for (unsigned char b : image) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

TEST_F(Q51Script, AScriptBuffersSamplesAndReadsRegisters) {
  EXPECT_EQ(run("on.py",
                "s = libvantor_py.pythonservice(False)\n"
                "q = s._q51('q51')\n"
                "q.bufferData(True)\n"
                "print('buffered %d' % s.getQ51('q51').getDataBufferSize())\n"
                "del s, q\n"),
            (std::vector<std::string>{"buffered 0"}));
  for (unsigned n = 1; n <= 12; ++n) q51rig::PushSample(*w, sample(n));
  ASSERT_EQ(w->getDataBufferSize(), 12u);

  const std::vector<std::string> printed = run(
      "read.py",
      "import struct\n"
      "s = libvantor_py.pythonservice(False)\n"
      "q = s.getQ51('q51')\n"
      "d = q.getData(10, 60000)\n"
      "print('%d samples of %d bytes, %d left' % (len(d), len(d[0]), q.getDataBufferSize()))\n"
      "print(d[0].hex())\n"
      "sec, ns, seq = struct.unpack_from('<iiI', d[9], 0)\n"
      "print('last %d %d %d strip 5 %g' % (sec, ns, seq, struct.unpack_from('<f', d[9], 48)[0]))\n"
      "q.freeData(d)\n"
      "q.bufferData(False)\n"
      "print('after %d' % len(q.getData(5, 50)))\n"
      "q.clearDataBuffer()\n"
      "print('cleared %d' % q.getDataBufferSize())\n"
      "r = q.getRegisterContents(16)\n"
      "print('register %d %d %d %d' % (r.status, r.offset, r.contents, r.baseAddress))\n"
      "print('set %d' % q.setRegisterContents(16, 5))\n"
      "for name in ('r36', 'nope'):\n"
      "    try:\n"
      "        s._q51(name)\n"
      "    except RuntimeError as e:\n"
      "        print(str(e))\n"
      // Module-level names outlive the run: the engine is let go.
      "del s, q, d, r\n");
  // A node that is not running answers the register operations with 4.
  EXPECT_EQ(printed,
            (std::vector<std::string>{
                "10 samples of 608 bytes, 2 left", hexOf(sample(1)),
                "last 1010 10000 10 strip 5 3.75", "after 2", "cleared 0", "register 4 0 0 0",
                "set 4", "[EXCEPTION] error - wire name: r36 is not a q51wire",
                "[EXCEPTION] error - wire name: nope does not exist in table"}));
}

}  // namespace

}  // namespace q51scripttest_cpp
