// The bootloader port against a fake unit on 127.0.0.1: request bytes of
// every command, reply handling, sector erases and firmware uploads.

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeBootloader.h"
#include "FirmwareBlock.h"
#include "K6.h"
#include "KELSocket.h"
#include "XMLNode.h"

namespace k6test_cpp {

using fakeboot::Answer;
using fakeboot::Bytes;
using fakeboot::Command;
using fakeboot::FakeBootloader;

namespace {

// The four bytes of a word as the requests carry it. The byte order is left to putWord, the
// counterpart of the fakeboot::word that other tests use to read addresses back.
Bytes le(uint32_t v) {
  Bytes out;
  fakeboot::putWord(out, v);
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A started port talking to the fake unit.
class K6Fixture : public ::testing::Test {
 protected:
  // The unit has to exist first, because the port is built with the UDP port number the unit
  // reports. A fatal failure of StartUp here keeps the test body from running, so the tests can
  // take a started port for granted.
  void SetUp() override {
    unit = std::make_unique<FakeBootloader>(fakeboot::HealthyUnit);
    port = std::make_unique<K6>("boot", KEL_K6, new UDPSocket("127.0.0.1", unit->port()));
    ASSERT_TRUE(port->StartUp());
  }
  // The port goes first, so that it is gone before the unit it talks to.
  void TearDown() override {
    port.reset();
    unit.reset();
  }

  std::unique_ptr<FakeBootloader> unit;
  std::unique_ptr<K6> port;
};

// A block that passes the port's checks: header first, then dataBytes of pattern. The factor 7 is
// odd, so the pattern repeats only after 256 bytes and neighbouring 128-byte writes differ, which
// makes a swapped or repeated write visible.
Bytes firmwareBlock(size_t dataBytes) {
  Bytes block(FIRMWARE_BLOCK_HEADER_SIZE + dataBytes);
  for (size_t i = FIRMWARE_BLOCK_HEADER_SIZE; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  // The data must be filled in before this call, since the header is computed over it; a later
  // change to the data is refused with KEL_BlockCRCError.
  FirmwareBlockHeaderInit(block.data(), block.data() + FIRMWARE_BLOCK_HEADER_SIZE,
                          static_cast<unsigned>(dataBytes));
  return block;
}

// The process id in the name keeps parallel test runs apart. The stream is a temporary, so the
// file is flushed and closed before the path is returned. Empty input still creates a file, and
// the caller removes it.
std::string writeTemp(const Bytes& bytes, const std::string& name) {
  const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

}  // namespace

// Each command is called once and compared with the one request the unit recorded. Callers pass
// offsets into flash, and the request carries them with 0x15000000 added: ReadFlash(16) must send
// 0x15000010.
TEST_F(K6Fixture, CommandRequestBytes) {
  unsigned char record[44];
  for (int i = 0; i < 44; ++i) record[i] = uint8_t(i + 1);
  unsigned char block[128];
  for (int i = 0; i < 128; ++i) block[i] = uint8_t(255 - i);
  const Bytes blockBytes(block, block + 128);

  struct Case {
    const char* name;
    std::function<bool(K6&, KEL_Return*)> call;
    uint8_t code;
    Bytes payload;
  };
  // A configuration is sent in the same form as a flash write: 4 address bytes, the 44-byte record
  // and 84 zeros, so the part after the address is again 44 + 84 = 128 bytes.
  const Bytes configPayload = cat(cat(le(0x15000000), Bytes(record, record + 44)), Bytes(84, 0));
  const std::vector<Case> cases = {
      {"GetConfiguration", [](K6& k, KEL_Return* r) { return k.GetConfiguration(r); }, 32, {}},
      {"WriteConfiguration", [&](K6& k, KEL_Return* r) { return k.WriteConfiguration(record, r); },
       34, configPayload},
      {"ReadFlash", [](K6& k, KEL_Return* r) { return k.ReadFlash(16, r); }, 35, le(0x15000010)},
      {"WriteFlash", [&](K6& k, KEL_Return* r) { return k.WriteFlash(0x100, block, r); }, 36,
       cat(le(0x15000100), blockBytes)},
      {"EraseFlash", [](K6& k, KEL_Return* r) { return k.EraseFlash(0x8000, r); }, 37,
       le(0x15008000)},
      {"VerifyImage", [](K6& k, KEL_Return* r) { return k.VerifyImage(0x2A0000, r); }, 38,
       le(0x152A0000)},
      {"VerifyOSFirmware", [](K6& k, KEL_Return* r) { return k.VerifyOSFirmware(r); }, 38,
       le(0x15540000)},
      {"VerifyConfiguration", [](K6& k, KEL_Return* r) { return k.VerifyConfiguration(r); }, 38,
       le(0x15000000)},
      {"LoadImage", [](K6& k, KEL_Return* r) { return k.LoadImage(r); }, 39, {}},
      {"LoadImageSpecial", [](K6& k, KEL_Return* r) { return k.LoadImage(0x540000, r); }, 40,
       le(0x15540000)},
      {"TestMemory", [](K6& k, KEL_Return* r) { return k.TestMemory(1, 2, r); }, 41,
       cat(le(1), le(2))},
      {"WriteBootloader", [&](K6& k, KEL_Return* r) { return k.WriteBootloader(0, block, r); }, 43,
       cat(le(0x15000000), blockBytes)},
      {"GetMemoryError", [](K6& k, KEL_Return* r) { return k.GetMemoryError(r); }, 44, {}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    // A new buffer for each call, with room for the longest data reply these tests use, the 132
    // bytes of ReadFlash.
    unsigned char reply[200];
    KEL_Return result;
    result.Data = reply;
    ASSERT_TRUE(c.call(*port, &result)) << c.name;
    EXPECT_EQ(result.Status, None) << c.name;
    const auto commands = unit->commands();
    // Exactly one more request than before, so a resend or an extra command fails here. The check
    // is fatal because back() needs a recorded command.
    ASSERT_EQ(commands.size(), seen + 1) << c.name;
    const Command& sent = commands.back();
    EXPECT_EQ(sent.loop, 0) << c.name;
    EXPECT_EQ(sent.address, 0) << c.name;
    EXPECT_EQ(sent.senderType, 250) << c.name;
    EXPECT_EQ(sent.code, c.code) << c.name;
    EXPECT_EQ(sent.payload, c.payload) << c.name;
    seen = commands.size();
  }
  EXPECT_EQ(unit->corrupt(), 0);

  // The erase guards: 8 bytes each, different from each other.
  KEL_Return result;
  ASSERT_TRUE(port->EraseConfiguration(&result));
  ASSERT_TRUE(port->EraseBootloader(&result));
  const auto commands = unit->commands();
  // Fatal, because the lines below index the two new entries.
  ASSERT_EQ(commands.size(), seen + 2);
  EXPECT_EQ(commands[seen].code, 33);
  EXPECT_EQ(commands[seen + 1].code, 42);
  EXPECT_EQ(commands[seen].payload.size(), 8u);
  EXPECT_EQ(commands[seen + 1].payload.size(), 8u);
  EXPECT_NE(commands[seen].payload, commands[seen + 1].payload);
}

TEST_F(K6Fixture, DataRepliesReachTheCaller) {
  unsigned char config[44] = {};
  KEL_Return result;
  // The port copies reply data to where Data points, so the buffer must hold the full reply of the
  // command. Checking the first and last byte shows that the copy covers the whole length.
  result.Data = config;
  ASSERT_TRUE(port->GetConfiguration(&result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, 152u);
  EXPECT_EQ(config[0], 0xC0);
  EXPECT_EQ(config[43], 0xC0 + 43);
  // Besides filling the caller's buffer, GetConfiguration keeps its own copy in the port, which
  // configuration() hands out.
  unsigned char stored[44];
  port->configuration(stored);
  EXPECT_EQ(std::memcmp(stored, config, 44), 0);

  unsigned char flash[132] = {};
  // Starts from a fresh result, so that a status or type left by the previous command cannot
  // satisfy the checks.
  result = KEL_Return();
  result.Data = flash;
  ASSERT_TRUE(port->ReadFlash(0, &result));
  EXPECT_EQ(result.DataType, 155u);
  EXPECT_EQ(flash[131], 131);

  unsigned char verify[16] = {};
  result = KEL_Return();
  result.Data = verify;
  ASSERT_TRUE(port->VerifyFPGAFirmware(&result));
  EXPECT_EQ(result.DataType, 153u);
  EXPECT_EQ(verify[15], 0x5A);

  unsigned char memory[8] = {};
  result = KEL_Return();
  result.Data = memory;
  ASSERT_TRUE(port->GetMemoryError(&result));
  EXPECT_EQ(result.DataType, 154u);
  EXPECT_EQ(memory[7], 8);
}

TEST_F(K6Fixture, WrongReplyLengthsAreCorrupt) {
  unsigned char good[44];
  KEL_Return result;
  // Data is not set here: the configuration is stored in the port even when the caller asks for no
  // copy. It is the reference for the comparison after the corrupt reply.
  ASSERT_TRUE(port->GetConfiguration(&result));
  port->configuration(good);

  // Every length is one byte off the size accepted in the test above: 43 for 44, 17 for 16, 7 for
  // 8 and 131 for 132. Both too short and too long must be refused.
  unit->setScript([](const Command& c) {
    if (c.code == 32) return Answer::Data(Bytes(43, 0x11));
    if (c.code == 38) return Answer::Data(Bytes(17, 0x11));
    if (c.code == 41) return Answer::Data(Bytes(7, 0x11));
    return Answer::Data(Bytes(131, 0x11));
  });
  unsigned char buffer[200];
  // The fill differs from the 0x11 in the replies, so a copied byte would show.
  std::memset(buffer, 0xEE, sizeof buffer);
  result = KEL_Return();
  result.Data = buffer;
  // A single command returns true once its exchange has run its course, even when the reply is
  // unusable. The outcome is in Status, so callers must look at both.
  ASSERT_TRUE(port->GetConfiguration(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing copied";
  unsigned char after[44];
  port->configuration(after);
  EXPECT_EQ(std::memcmp(good, after, 44), 0) << "the stored configuration is unchanged";

  for (auto call : std::vector<std::function<bool(KEL_Return*)>>{
           [&](KEL_Return* r) { return port->VerifyImage(0, r); },
           [&](KEL_Return* r) { return port->TestMemory(0, 0, r); },
           [&](KEL_Return* r) { return port->ReadFlash(0, r); }}) {
    result = KEL_Return();
    result.Data = buffer;
    ASSERT_TRUE(call(&result));
    EXPECT_EQ(result.Status, KEL_CorruptMessage);
  }
}

TEST_F(K6Fixture, UnitTextsBecomeCodes) {
  struct Case {
    Answer answer;
    KEL_Error expected;
    const char* message;
  };
  // Case does not matter in the fault texts. An unknown text counts as KEL_FlashFault, while the
  // text "flash fault" itself gives KEL_NotHandled. An empty payload is neither a text nor a
  // success and is reported as corrupt.
  const std::vector<Case> cases = {
      {Answer::Text("Ok"), None, "Ok"},
      {Answer::Text("OK"), None, "OK"},
      {Answer::Text("Addr Fault"), KEL_IllegalParameter, "Addr Fault"},
      {Answer::Text("key fault"), KEL_IllegalParameter, "key fault"},
      {Answer::Text("flash fault"), KEL_NotHandled, "flash fault"},
      {Answer::Text("Sector locked"), KEL_FlashFault, "Sector locked"},
      {Answer::Data(Bytes{'O', 'k'}), None, "Ok"},  // no terminator in the payload
      {Answer::Text(std::string(150, 'x')), KEL_FlashFault, nullptr},
      {Answer::Data(Bytes{}), KEL_CorruptMessage, ""},
      {Answer::Error(-224, "bad address"), KEL_IllegalParameter, nullptr},
  };
  for (const Case& c : cases) {
    // The answer is copied into the script, which runs on the unit's thread and so should not
    // refer to this loop's data.
    unit->setScript([answer = c.answer](const Command&) { return answer; });
    KEL_Return result;
    ASSERT_TRUE(port->EraseFlash(0u, &result));
    EXPECT_EQ(result.Status, c.expected) << (c.message ? c.message : "?");
    // A null message marks the rows whose text is not compared; it must not reach the string
    // comparison.
    if (c.message != nullptr) {
      EXPECT_EQ(result.Message, c.message);
    }
  }
  // A long text keeps its first 99 characters.
  unit->setScript([](const Command&) { return Answer::Text(std::string(150, 'x')); });
  KEL_Return result;
  ASSERT_TRUE(port->LoadImage(&result));
  EXPECT_EQ(result.Message, std::string(99, 'x'));
  EXPECT_EQ(result.DataType, KEL_DataString);
}

TEST_F(K6Fixture, EraseRangeWalksSectors) {
  KEL_Return result;
  // One byte more than two sectors of 0x8000, so a third sector has to be erased for the last
  // byte: the length is rounded up.
  ASSERT_TRUE(port->EraseFlash(0, 0x10001, &result));
  auto commands = unit->commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].payload, le(0x15000000));
  EXPECT_EQ(commands[1].payload, le(0x15008000));
  EXPECT_EQ(commands[2].payload, le(0x15010000));

  EXPECT_TRUE(port->EraseFlash(0x1000, 0, &result));
  EXPECT_EQ(unit->commands().size(), 3u) << "a length of 0 erases nothing";

  // The first refused sector ends the walk.
  unit->setScript([](const Command& c) {
    return fakeboot::word(c.payload.data()) == 0x15008000 ? Answer::Text("Flash Fault")
                                                          : Answer::Text("Ok");
  });
  // The range has four sectors and the second is refused, so two more requests join the three from
  // above. Unlike a single command, the walk returns false when the unit refuses, and Status keeps
  // the code of that refusal.
  EXPECT_FALSE(port->EraseFlash(0, 0x20000, &result));
  EXPECT_EQ(result.Status, KEL_NotHandled);
  EXPECT_EQ(unit->commands().size(), 5u);
}

TEST_F(K6Fixture, UploadErasesRegionThenWritesPaddedBlocks) {
  const Bytes image = firmwareBlock(300);  // 332 bytes: two whole blocks and one partial
  const std::string path = writeTemp(image, "k6image");
  KEL_Return result;
  ASSERT_TRUE(port->UploadRealtimeApplication(path.c_str(), &result));
  EXPECT_EQ(result.Status, None);
  std::remove(path.c_str());

  const auto commands = unit->commands();
  const size_t sectors = K6::RealtimeSize / K6::EraseSectorSize;
  // The whole region is erased, however small the image is. After that come the writes: 332 bytes
  // in pieces of 128 make three.
  ASSERT_EQ(commands.size(), sectors + 3);
  for (size_t i = 0; i < sectors; ++i) {
    EXPECT_EQ(commands[i].code, 37);
    EXPECT_EQ(fakeboot::word(commands[i].payload.data()),
              0x15000000u + K6::RealtimeAddress + i * K6::EraseSectorSize);
  }
  Bytes written;
  for (size_t i = 0; i < 3; ++i) {
    const Command& w = commands[sectors + i];
    EXPECT_EQ(w.code, 36);
    // 4 address bytes and always 128 bytes of data, also for the last, partial piece.
    ASSERT_EQ(w.payload.size(), 132u);
    EXPECT_EQ(fakeboot::word(w.payload.data()), 0x15000000u + K6::RealtimeAddress + i * 128);
    written.insert(written.end(), w.payload.begin() + 4, w.payload.end());
  }
  // The three writes carry 384 bytes: the 332 of the image, header included, and 52 bytes of 0xFF
  // that fill up the last one.
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 332), image);
  EXPECT_EQ(Bytes(written.begin() + 332, written.end()), Bytes(384 - 332, 0xFF));
}

TEST_F(K6Fixture, UploadStopsAtAddrFault) {
  // 432 bytes with the header, which would take four writes. The fault on the second therefore
  // leaves two that must not be sent.
  const Bytes image = firmwareBlock(400);
  // The unit's thread runs the script: what it counts lives with the script,
  // not on this test's stack.
  auto writes = std::make_shared<std::atomic<int>>(0);
  unit->setScript([writes](const Command& c) {
    // The code is tested first, so only writes are counted and the erases before them are answered
    // with Ok.
    if (c.code == 36 && ++*writes == 2) return Answer::Text("Addr Fault");
    return Answer::Text("Ok");
  });
  KEL_Return result;
  EXPECT_FALSE(port->UploadFirmware(image.data(), image.size(), 0, 0x10000, &result));
  EXPECT_EQ(result.Status, KEL_IllegalParameter);
  EXPECT_EQ(result.Message, "Addr Fault");
  const auto commands = unit->commands();
  ASSERT_EQ(commands.size(), 2u + 2u) << "two erases, two writes, nothing after the fault";
  EXPECT_EQ(commands.back().code, 36);
}

TEST_F(K6Fixture, CorruptImagesAreRefusedBeforeAnythingIsSent) {
  Bytes corrupt = firmwareBlock(300);
  // Byte 100 lies behind the 32-byte header, so only the data changes. Byte 12 below lies inside
  // the header, and the truncated image is one byte shorter than its header says.
  corrupt[100] ^= 0x40;
  Bytes truncated = firmwareBlock(300);
  truncated.pop_back();
  Bytes badHeader = firmwareBlock(300);
  badHeader[12] ^= 1;
  const Bytes good = firmwareBlock(300);

  // A null image stands for the 20-byte one below, which is shorter than the 32-byte header. The
  // good image has 332 bytes, so a limit of 331 is the closest one that must refuse it.
  struct Case {
    const char* name;
    const Bytes* image;
    uint32_t maxLength;
    KEL_Error expected;
  };
  const std::vector<Case> cases = {
      {"data changed", &corrupt, 0x10000, KEL_BlockCRCError},
      {"truncated", &truncated, 0x10000, KEL_MessageLengthError},
      {"header changed", &badHeader, 0x10000, KEL_BlockCRCError},
      {"larger than the region", &good, 331, KEL_IllegalParameter},
      {"too short for a header", nullptr, 0x10000, KEL_MessageLengthError},
  };
  const Bytes tiny(20, 0);
  for (const Case& c : cases) {
    const Bytes& image = c.image ? *c.image : tiny;
    KEL_Return result;
    // Keeps what the refused upload prints out of the test output; the captured text is dropped.
    testsupport::captureStdout();
    EXPECT_FALSE(port->UploadFirmware(image.data(), image.size(), 0, c.maxLength, &result))
        << c.name;
    testsupport::capturedStdout();
    EXPECT_EQ(result.Status, c.expected) << c.name;
  }
  KEL_Return result;
  EXPECT_FALSE(port->UploadOSFirmware("/nonexistent/image.bin", &result));
  EXPECT_EQ(result.Status, KEL_FileError);
  // A file that exists but is empty gives the same KEL_FileError as a missing one, not the length
  // error of a short image.
  const std::string empty = writeTemp(Bytes{}, "k6empty");
  EXPECT_FALSE(port->UploadFPGAFirmware(empty.c_str(), &result));
  EXPECT_EQ(result.Status, KEL_FileError);
  std::remove(empty.c_str());

  EXPECT_TRUE(unit->commands().empty()) << "nothing erased or written";
}

TEST_F(K6Fixture, SilentUnitTimesOutWithRetries) {
  unit->setScript([](const Command&) { return Answer::Silence(); });
  // A short wait, because every attempt here runs into it. Two retries come on top of the first
  // send, which gives the three requests below.
  port->SetTimeout(50);
  port->SetMaxTimeoutRetries(2);
  KEL_Return result;
  // Running out of attempts still returns true; only Status tells of the timeout.
  EXPECT_TRUE(port->LoadImage(&result));
  EXPECT_EQ(result.Status, KEL_Timeout);
  const auto commands = unit->commands();
  ASSERT_EQ(commands.size(), 3u);
  // A resend gets a new tag, so a late answer to an earlier send cannot be taken for the answer to
  // this one.
  EXPECT_NE(commands[0].tag, commands[1].tag);
  EXPECT_NE(commands[1].tag, commands[2].tag);

  // A stale answer (an older tag) is skipped and counts as an attempt; the
  // next send carries a new tag and its answer is taken. Answers must not
  // miss the wait on a loaded machine, so it is longer now.
  port->SetTimeout(1000);
  auto calls = std::make_shared<std::atomic<int>>(0);  // lives with the script
  unit->setScript([calls](const Command&) {
    Answer answer = Answer::Text("Ok");
    // Only the first answer carries the tag before the one just sent; the second answer is normal.
    // That makes two sends, five with the three from above.
    if (++*calls == 1) answer.tagDelta = -1;
    return answer;
  });
  result = KEL_Return();
  EXPECT_TRUE(port->LoadImage(&result));
  EXPECT_EQ(result.Status, None);
  const auto again = unit->commands();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_NE(again[3].tag, again[4].tag);

  // With one attempt the stale answer ends the exchange at the next silence.
  port->SetMaxTimeoutRetries(0);
  *calls = 0;
  result = KEL_Return();
  EXPECT_TRUE(port->LoadImage(&result));
  EXPECT_EQ(result.Status, KEL_Timeout);
  EXPECT_EQ(unit->commands().size(), 6u);
}

TEST_F(K6Fixture, ShutdownEndsAWaitingCommand) {
  unit->setScript([](const Command&) { return Answer::Silence(); });
  port->SetTimeout(300);
  KEL_Return result;
  std::atomic<bool> returned{false};
  // Starts as true, so the false expected below can only come from LoadImage.
  bool answer = true;
  std::thread caller([&] {
    answer = port->LoadImage(&result);
    returned = true;
  });
  while (unit->commands().empty()) std::this_thread::yield();
  // Called from this thread while the other one waits for its reply. The interrupted command
  // returns false, which sets it apart from an ordinary timeout with the same KEL_Timeout status.
  port->Shutdown();
  // The result and the answer are plain variables written by the other thread, so they may be read
  // only after the join.
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(answer);
  EXPECT_EQ(result.Status, KEL_Timeout);

  // It starts again and works.
  unit->setScript(fakeboot::HealthyUnit);
  port->SetTimeout(3000);
  ASSERT_TRUE(port->StartUp());
  result = KEL_Return();
  EXPECT_TRUE(port->LoadImage(&result));
  EXPECT_EQ(result.Status, None);
}

TEST_F(K6Fixture, MessageCallbackSeesEveryReply) {
  // Static, so the callback can count without capturing anything. It outlives the test, hence the
  // reset below for repeated runs.
  static std::atomic<int> seen{0};
  seen = 0;
  port->SetMessageCallback([](KELLoopInMessage*) { ++seen; });
  KEL_Return result;
  ASSERT_TRUE(port->LoadImage(&result));
  ASSERT_TRUE(port->EraseFlash(0u, &result));
  // Read without waiting: the callback has to have run by the time the command returns.
  EXPECT_EQ(seen.load(), 2);
}

TEST(K6, CreateFromXML) {
  struct Case {
    const char* xml;
    bool made;
    KELDeviceTypes type;
  };
  // The type is found anywhere in the attribute, as 'xxK25yy' shows, but its case counts: 'k6' is
  // refused. A missing name or type or a port that is not a number makes no node.
  const std::vector<Case> cases = {
      {"<loopcontroller name='b' type='K6' ip='127.0.0.1'/>", true, KEL_K6},
      {"<loopcontroller name='b' type='R88X' ip='127.0.0.1'/>", true, KEL_R88X},
      {"<loopcontroller name='b' type='Q51' ip='127.0.0.1'/>", true, KEL_Q51},
      {"<loopcontroller name='b' type='xxK25yy' ip='127.0.0.1'/>", true, KEL_K93},
      {"<loopcontroller name='b' type='J84' ip='127.0.0.1'/>", true, KEL_J84},
      {"<loopcontroller name='b' type='k6' ip='127.0.0.1'/>", false, KEL_DeviceUnknown},
      {"<loopcontroller name='b' type='K22' ip='127.0.0.1'/>", false, KEL_DeviceUnknown},
      {"<loopcontroller type='K6' ip='127.0.0.1'/>", false, KEL_DeviceUnknown},
      {"<loopcontroller name='b' ip='127.0.0.1'/>", false, KEL_DeviceUnknown},
      {"<loopcontroller name='b' type='K6' ip='127.0.0.1' port='x'/>", false, KEL_DeviceUnknown},
  };
  for (const Case& c : cases) {
    // The caller owns the node. A refused description gives a null pointer.
    std::unique_ptr<K6> node(K6::CreateFromXML(XMLNode::parseString(c.xml)));
    EXPECT_EQ(node != nullptr, c.made) << c.xml;
    if (node) {
      EXPECT_EQ(node->deviceType(), c.type) << c.xml;
    }
  }

  std::unique_ptr<K6> node(K6::CreateFromXML(
      XMLNode::parseString("<loopcontroller name='boot' type='K6' ip='127.0.0.1'/>")));
  ASSERT_TRUE(node);
  // The address is in network byte order, while the port numbers below are plain host values.
  // Without a port attribute the port is 100.
  EXPECT_EQ(node->IPAddress(), htonl(0x7F000001));
  EXPECT_EQ(node->port(), 100);
  EXPECT_STREQ(node->deviceName(), "boot");
  std::unique_ptr<K6> other(K6::CreateFromXML(
      XMLNode::parseString("<loopcontroller name='boot' type='K6' ip='127.0.0.1' port='4321'/>")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->port(), 4321);
  // The stream is handed out as a more general type, so the cast also proves that a socket was
  // made. The timeout of 3000 is the default, as the XML sets none.
  auto* socket = dynamic_cast<KELSocket*>(other->GetStream());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->GetTimeout(), 3000);
}

TEST(K6, Identity) {
  // The node is never started here, so nothing has to listen on the port.
  K6 node("boot", KEL_K6, new UDPSocket("127.0.0.1", 9));
  const DeviceID id = node.deviceID();
  EXPECT_EQ(id.type, KEL_K6);
  EXPECT_EQ(id.loopNumber, 0u);
  EXPECT_EQ(id.address, 0u);
  EXPECT_TRUE(node == id);
  DeviceID other = id;
  other.loopNumber = 1;
  EXPECT_FALSE(node == other);
  // Back to the matching id first, so that each comparison differs from the node in one field
  // only.
  other = id;
  other.type = KEL_K22;
  EXPECT_FALSE(node == other);
}

}  // namespace k6test_cpp
