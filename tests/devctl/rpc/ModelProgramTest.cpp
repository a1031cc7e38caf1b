// The model programs of the K93 (20000006 v1) and the K71 (20000007 v1) as
// a device serves them, called by libtirpc clients made from the library's
// own interface definition; their argument records against golden bytes
// from python; the model service shared by the devices of a model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "K71.h"
#include "K71Program.h"
#include "K93.h"
#include "K93Program.h"
#include "LocalDevice.h"
#include "RpcTestSupport.h"
#include "TempDir.h"
#include "TirpcModels.h"
#include "rpc/KELDeviceService.h"

namespace modelprogramtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;

namespace {

constexpr uint32_t kA = 1001, kB = 1002, kC = 1003;

// Two K93s and a K71 running as this device, in process.
class ModelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    local.Start(
        {K93::Service(), K71::Service()},
        {{"K93", "a", "0000001001"}, {"K93", "b", "0000001002"}, {"K71", "c", "0000001003"}});
    k93Port = local.Port(0);
    k71Port = local.Port(1);
  }
  void TearDown() override { local.Stop(); }

  rpctest::LocalDevice local;
  uint16_t k93Port = 0, k71Port = 0;
};

TEST_F(ModelProgram, VersionsNullAndUnknownProcedures) {
  dev_answer answer{};
  EXPECT_EQ(model_version(k93Port, 20000006, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "0.0.1.1");
  EXPECT_EQ(model_version(k71Port, 20000007, &answer), 0);
  EXPECT_STREQ(answer.text, "0.0.1.0");
  EXPECT_EQ(model_null(k93Port, 20000006), 0);
  EXPECT_EQ(model_null(k71Port, 20000007), 0);
  struct Case {
    uint16_t port;
    uint32_t program;
    uint32_t proc;
  } unavailable[] = {{k71Port, 20000007, 2},
                     {k71Port, 20000007, 10},
                     {k93Port, 20000006, 2},
                     {k93Port, 20000006, 11},
                     {k93Port, 20000006, 16}};
  for (const Case& c : unavailable) {
    SCOPED_TRACE(c.proc);
    const uint32_t header[3] = {kA, 0, 0};
    EXPECT_EQ(model_raw(c.port, c.program, c.proc, header, 3, &answer), 10);  // PROC_UNAVAIL
  }
}

TEST_F(ModelProgram, ServerCallsFindTheirDeviceOrAnswer17) {
  struct Case {
    const char* what;
    uint32_t hash;
    uint32_t loop;
    int status;
    const char* text;
  } cases[] = {
      {"unknown hash", 999, 0, 17, ""},
      {"a K71's hash", kC, 0, 17, ""},
      {"loop above the slots", kA, 11, -910, "Invalid loop number."},
      {"second K93 on the same service", kB, 12, -910, "Invalid loop number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_answer answer{};
    ASSERT_EQ(k93_interlock(k93Port, c.hash, c.loop, 33, &answer), 0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_STREQ(answer.text, c.text);
  }
  dev_answer answer{};
  ASSERT_EQ(k93_clear(k93Port, 999, &answer), 0);
  EXPECT_EQ(answer.status, 17);
  uint8_t bytes[16];
  uint32_t got = 77;
  ASSERT_EQ(k93_read(k93Port, 999, 0, bytes, sizeof bytes, &got), 0);
  EXPECT_EQ(got, 0u);
}

TEST_F(ModelProgram, ArgumentsThatDoNotDecodeAreGarbage) {
  struct Case {
    uint32_t proc;
    std::vector<uint32_t> words;
  } cases[] = {
      {10, {kA, 0, 0, 1}},  // the interlock command cut short
      {10, {kA}},
      {14, {kA, 0}},
      {15, {kA, 0, 0}},  // no length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    dev_answer answer{};
    EXPECT_EQ(model_raw(k93Port, 20000006, c.proc, c.words.data(),
                        static_cast<uint32_t>(c.words.size()), &answer),
              11);  // GARBAGE_ARGS
  }
  // The service still answers.
  dev_answer answer{};
  EXPECT_EQ(model_version(k93Port, 20000006, &answer), 0);
}

TEST(ModelArguments, GoldenBytes) {
  K93InterlockArgs interlock;
  interlock.header = RPCDeviceHeader{0xCAFEF00D, 0, 0};
  interlock.arg = InterlockCommand{3, 225};
  K93ReadNVRAMArgs read;
  read.header = RPCDeviceHeader{7, 0, 0};
  read.arg = 0xFFFFFFFF;
  ModelHeaderArgs header{RPCDeviceHeader{0x80000001, 0, 0}};
  const std::vector<rpctest::GoldenArgs> cases = {
      {"interlock command after the header", &K93InterlockArgs::xdr, &interlock,
       "struct.pack('>5I', 0xCAFEF00D, 0, 0, 3, 225)"},
      {"NVRAM length after the header", &K93ReadNVRAMArgs::xdr, &read,
       "struct.pack('>4I', 7, 0, 0, 0xFFFFFFFF)"},
      {"header alone", &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>, &header,
       "struct.pack('>3I', 0x80000001, 0, 0)"},
  };
  rpctest::expectGoldenArgs(cases);
}

// Two K93s started as this device share the model's one service; it stops
// only when the device that holds the last handle shuts its comms down.
TEST(ModelService, SharedByTheDevicesOfTheModel) {
  testsupport::TempDir dir;
  rpctest::MoveFlash(dir);
  std::shared_ptr<Service> deviceSvc = rpctest::RunService(deviceService());
  std::shared_ptr<Service> started = rpctest::RunService(K93::Service());
  std::weak_ptr<Service> watched = started;
  auto a = std::make_unique<K93>("a", "127.0.0.1", KEL_K93, 10, nullptr, nullptr);
  auto b = std::make_unique<K93>("b", "127.0.0.1", KEL_K93, 10, nullptr, nullptr);
  for (K93* d : {a.get(), b.get()}) {
    d->setThisDevice(true);
    ASSERT_TRUE(d->StartUp());
  }
  EXPECT_EQ(K93::Service().get(), started.get());
  started.reset();  // the devices hold it now
  ASSERT_TRUE(a->ShutdownComms());
  EXPECT_EQ(watched.lock()->state(), Service::Running);
  a.reset();
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(watched.lock()->state(), Service::Running);
  ASSERT_TRUE(b->ShutdownComms());
  EXPECT_EQ(watched.lock()->state(), Service::NotConfigured);
  b.reset();
  EXPECT_TRUE(watched.expired());
  deviceSvc->Stop();
  deviceSvc->Shutdown();
}

}  // namespace

}  // namespace modelprogramtest_cpp
