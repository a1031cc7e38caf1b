// Board firmware upload against a fake board on a fake loop: HEX files made
// by objcopy from known bytes, the packets that reach the board, the reply
// sequence, the FPGA read-back, and files that must be refused before
// anything is sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "BoardFixture.h"
#include "TempDir.h"
#include "VersionCompatibility.h"

namespace boarduploadtest_cpp {

using namespace boardtest;

namespace {

const unsigned char kApplicationOffset[] = {0, 0x10, 0, 0};

// A scratch folder of its own per test.
class TempDir {
 public:
  // The destructor removes the folder, so a copy of this object would delete it while the original
  // still needs it. That is why the helpers below take it by reference.
  TempDir() : m_path(testsupport::makeTempDir("devctl-upload")) {}
  ~TempDir() {
    if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
  }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the raw image and the line ends of a header, \n or \r\n, exactly as the test
  // spells them.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Intel HEX made by objcopy from `image`, placed at `address`.
std::string MakeHex(const TempDir& dir, const Bytes& image, uint32_t address) {
  // The two names are the same on each call, so a second image in one test overwrites the first.
  // The caller gets the HEX text, not the path, and can put a header in front of it.
  const std::string bin = dir.file("image.bin");
  const std::string hex = dir.file("image.hex");
  WriteFile(bin, std::string(image.begin(), image.end()));
  char command[512];
  // Raw binary input has no addresses and starts at 0, so the address change moves the whole image
  // to where the test wants it.
  std::snprintf(command, sizeof command,
                "objcopy -I binary -O ihex --change-addresses 0x%x '%s' '%s'", address, bin.c_str(),
                hex.c_str());
  // EXPECT rather than ASSERT, because an ASSERT can only return from a void function. On a
  // failure the test goes on with whatever the HEX file holds.
  EXPECT_EQ(std::system(command), 0) << command;
  return ReadFile(hex);
}

// Writes to one fixed path, so a new file replaces the one before it. A test with several files
// must finish with each before it makes the next.
std::string FirmwareFile(const TempDir& dir, const std::string& header, const std::string& hex) {
  const std::string path = dir.file("firmware.hex");
  WriteFile(path, header + hex);
  return path;
}

// The fixed seed gives the same bytes on each run, since the standard defines the output of
// mt19937. The last byte can come out as 0xFF, which an upload takes for erased flash, so callers
// overwrite it to keep the image length known.
Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

class BoardUploadTest : public ::testing::Test {
 protected:
  // Brings the board to the point where an upload may start. StartUp leads to a CONNECT, and the
  // poll waits until its reply has been taken in, since the packet being sent does not yet mean
  // that the record is there. The list of sent packets is cleared last, so that a test's counts
  // and indexes start with its own first command.
  void SetUp() override {
    g_log.clear();
    board = rig.addBoard(5);
    ASSERT_TRUE(board->StartUp());
    ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 1));
    ASSERT_TRUE(PollFor([&] {
      unsigned char record[KELBoard::kConnectRecordSize];
      return board->GetConnectRecord(record);
    }));
    rig.controller->clearSent();
  }
  // The version table is reached through static calls and not through the fixture, so a filter
  // loaded by one test would still apply in the next.
  void TearDown() override { VersionCompatibility::DestroyVersionTable(); }

  // The FPGA end of the fake board: keeps what DLFPGADATA wrote and sends
  // it back for ULFPGADATA, after `readBack` had its say.
  void EmulateFPGA(std::function<void(uint32_t offset, Bytes& data)> readBack = nullptr) {
    // Shared, because the script outlives this call and std::function may copy it. All copies must
    // see the same memory, or a read would miss what was written.
    auto memory = std::make_shared<std::map<uint32_t, Bytes>>();
    rig.device->setScript(
        [memory, readBack](FakeBoardDevice& device, const KELLoopOutMessage9Bit& command) {
          KELLoopMessage::Message data = command.GetData();
          // The offset is little-endian in the first four data bytes: 0x80, 0, 0, 0 is 128. It is
          // a lambda so that the bytes are read only after a branch has checked the length. The
          // top byte is cast first because shifting it as an int could reach the sign bit.
          auto offset = [&] {
            return data.data[0] | (data.data[1] << 8) | (data.data[2] << 16) |
                   (static_cast<uint32_t>(data.data[3]) << 24);
          };
          // 133 bytes are the four of the offset, one for the count and 128 of data. The branch
          // only records and then falls through to false, which leaves the reply to the fake
          // device. The read branch returns true because it has replied itself.
          if (command.GetCommand() == KELBoard::DLFPGADATA && data.length == 133) {
            (*memory)[offset()] = Bytes(data.data + 5, data.data + 133);
          } else if (command.GetCommand() == KELBoard::ULFPGADATA && data.length == 5) {
            // A copy, so that readBack can spoil the reply without changing the memory. An offset
            // that was never written gives an empty block.
            Bytes back = (*memory)[offset()];
            if (readBack) readBack(offset(), back);
            device.reply(command, back);
            return true;
          }
          return false;
        });
  }

  // Returns one snapshot and fills codes from the same snapshot, so index i is the same packet in
  // both even if the board sends more in the meantime.
  std::vector<FakeController::Sent> SentCodes(std::vector<unsigned char>* codes) {
    auto sent = rig.controller->sent();
    codes->clear();
    for (const auto& s : sent) codes->push_back(s.code);
    return sent;
  }

  // Tries the lock and gives it straight back, so the check changes nothing for the steps after
  // it. False means that something else, such as a running upload, holds it.
  bool LockFree() {
    if (!board->AcquireCriticalLock()) return false;
    board->ReleaseCriticalLock();
    return true;
  }

  BoardRig rig{3};
  FakeBoard* board = nullptr;
  TempDir dir;
};

}  // namespace

TEST_F(BoardUploadTest, ApplicationPacketsCarryExactlyTheImageBytes) {
  // Past 64 KiB, so that objcopy writes a segment record; the last byte
  // decides where the packets end.
  Bytes image = RandomBytes(0x10100, 7);
  // Any value but 0xFF would do. A trailing 0xFF counts as erased, and the packets could end
  // earlier than the count below expects.
  image.back() = 0x00;
  const std::string path =
      FirmwareFile(dir, "deviceType=100\r\nversion=2.10\r\n", MakeHex(dir, image, 0x1000));

  // None here only says that the upload was accepted. The outcome comes later through Record into
  // g_log, which is why the test waits before it looks at the packets.
  ASSERT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityLow, &Record), None);
  ASSERT_TRUE(g_log.waitCount(1));
  auto results = g_log.all();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, None);
  EXPECT_EQ(results[0].Source, board);

  std::vector<unsigned char> codes;
  auto sent = SentCodes(&codes);
  // 0x10100 is 65792 bytes, which is 1028 packets of 64. The three others are the reset, the start
  // and the end.
  const size_t packets = (image.size() + 63) / 64;
  ASSERT_EQ(sent.size(), packets + 3);
  EXPECT_EQ(codes.front(), KELBoard::RESETNOBOOT);
  EXPECT_EQ(sent[1].code, KELBoard::DLSTART);
  // The minor number goes first: version 2.10 is sent as 10, 2.
  EXPECT_EQ(sent[1].payload, (Bytes{10, 2}));
  EXPECT_EQ(codes.back(), KELBoard::DLEND);
  Bytes carried;
  for (size_t i = 0; i < packets; ++i) {
    const auto& s = sent[2 + i];
    ASSERT_EQ(s.code, KELBoard::DLDATA);
    ASSERT_EQ(s.payload.size(), 68u);
    const uint32_t offset = 0x1000 + static_cast<uint32_t>(64 * i);
    // Four offset bytes, low byte first. The last packet, i = 1027, starts at 0x110C0 and so
    // begins C0 10 01 00; the offset must carry into the third byte once the image passes 64 KiB.
    EXPECT_EQ(Bytes(s.payload.begin(), s.payload.begin() + 4),
              (Bytes{static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                     static_cast<uint8_t>(offset >> 16), 0}));
    carried.insert(carried.end(), s.payload.begin() + 4, s.payload.end());
  }
  // The upload was asked for at low priority, yet its packets go out at high priority and marked
  // to be processed in any case.
  for (const auto& s : sent) {
    EXPECT_EQ(s.priority, KEL_PriorityHigh);
    EXPECT_TRUE(s.alwaysProcess);
  }
  // The image, then unwritten flash (0xFF) up to the packet boundary.
  Bytes expected = image;
  // This image fills its 1028 packets exactly, so the padding only comes into play if the size
  // above is changed to something that is not a multiple of 64.
  expected.resize(carried.size(), 0xFF);
  EXPECT_EQ(carried, expected);

  // Lock released; the versions are gone until the next CONNECT reply.
  EXPECT_TRUE(LockFree());
  unsigned char record[KELBoard::kConnectRecordSize];
  EXPECT_FALSE(board->GetConnectRecord(record));
  KEL_Return result;
  EXPECT_TRUE(board->GetOutput(&result));
  EXPECT_EQ(result.Status, None);
}

TEST_F(BoardUploadTest, ApplicationImageSkipsTheBootAreaAndEndsAtTheLastWrittenByte) {
  // :0108000011E6 is in the boot area and never written; 0x1040 is the last byte.
  const std::string path = FirmwareFile(dir, "deviceType=100\nversion=1.0\n",
                                        ":0108000011E6\n"
                                        ":02100000223399\n"
                                        ":01104000446B\n"
                                        ":00000001FF\n");
  ASSERT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), None);
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, None);
  std::vector<unsigned char> codes;
  auto sent = SentCodes(&codes);
  // Reset, start, two data packets, end. The image runs from 0x1000 to 0x1040, which is 65 bytes,
  // so the single byte at 0x1040 needs a second packet.
  EXPECT_EQ(codes, (std::vector<unsigned char>{252, 243, 244, 244, 245}));
  Bytes first(sent[2].payload.begin(), sent[2].payload.begin() + 8);
  // After the four offset bytes come the two written bytes; the gap up to 0x1040 is sent as 0xFF.
  EXPECT_EQ(first, (Bytes{0, 0x10, 0, 0, 0x22, 0x33, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(sent[3].payload.begin(), sent[3].payload.begin() + 6),
            (Bytes{0x40, 0x10, 0, 0, 0x44, 0xFF}));
  EXPECT_EQ(sent[1].payload, (Bytes{0, 1}));
}

TEST_F(BoardUploadTest, FPGAImageIsWrittenThenReadBackWhole) {
  Bytes image = RandomBytes(300, 11);
  image.back() = 0x01;
  EmulateFPGA();
  const std::string path =
      FirmwareFile(dir, "deviceType=100\nversion=3.4\n", MakeHex(dir, image, 0));
  ASSERT_EQ(board->UploadFPGA(path.c_str(), KEL_PriorityNormal, &Record), None);
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, None);

  std::vector<unsigned char> codes;
  auto sent = SentCodes(&codes);
  // One start, three writes, then three reads. Reading back begins only when the whole image has
  // been written, and no end command follows. 300 bytes need three packets of 128.
  EXPECT_EQ(codes, (std::vector<unsigned char>{232, 234, 234, 234, 233, 233, 233}));
  Bytes carried;
  for (int i = 0; i < 3; ++i) {
    const auto& s = sent[1 + i];
    ASSERT_EQ(s.payload.size(), 133u);
    // Offset, then the count of 128. For i = 2 the offset is 256, so the bytes are 0, 1, 0, 0,
    // 128.
    EXPECT_EQ(
        Bytes(s.payload.begin(), s.payload.begin() + 5),
        (Bytes{static_cast<uint8_t>(128 * i), static_cast<uint8_t>((128 * i) >> 8), 0, 0, 128}));
    carried.insert(carried.end(), s.payload.begin() + 5, s.payload.end());
    // A read request is the header of the matching write without its data, so it asks for just the
    // block that was written.
    EXPECT_EQ(sent[4 + i].payload, Bytes(s.payload.begin(), s.payload.begin() + 5));
  }
  Bytes expected = image;
  // Three packets carry 384 bytes, so the last 84 are padding.
  expected.resize(384, 0xFF);
  EXPECT_EQ(carried, expected);
  EXPECT_TRUE(LockFree());
}

TEST_F(BoardUploadTest, FPGAReadBackThatDiffersOrFallsShortFailsWith14) {
  struct Case {
    const char* name;
    std::function<void(uint32_t, Bytes&)> readBack;
  };
  const Case cases[] = {
      {"one byte differs",
       [](uint32_t offset, Bytes& b) {
         // Offset 128 is the second of the two packets that 256 bytes make. Changing a single bit
         // there shows that the comparison covers the data and not only the length.
         if (offset == 128) b[77] ^= 1;
       }},
      {"short",
       [](uint32_t offset, Bytes& b) {
         if (offset == 128) b.resize(100);
       }},
      {"empty",
       [](uint32_t offset, Bytes& b) {
         if (offset == 128) b.clear();
       }},
  };
  Bytes image = RandomBytes(256, 3);
  image.back() = 0;
  const std::string path =
      FirmwareFile(dir, "deviceType=100\nversion=3.4\n", MakeHex(dir, image, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result of the case before would satisfy waitCount(1) at once, and its packets would be
    // added to the count of reads.
    g_log.clear();
    rig.controller->clearSent();
    // Each call starts with an empty memory and replaces the script of the previous case.
    EmulateFPGA(c.readBack);
    ASSERT_EQ(board->UploadFPGA(path.c_str(), KEL_PriorityNormal, &Record), None);
    ASSERT_TRUE(g_log.waitCount(1));
    auto results = g_log.all();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Status, KEL_VerifyFailed);
    EXPECT_EQ(results[0].Message, "FPGA data verification error.");
    // The first packet compared fine, the second ended it.
    EXPECT_EQ(rig.controller->countSent(KELBoard::ULFPGADATA), 2u);
    EXPECT_TRUE(LockFree());
  }
}

TEST_F(BoardUploadTest, AnErrorReplyEndsTheUploadOnceAndFreesTheBoard) {
  rig.device->setScript([](FakeBoardDevice& device, const KELLoopOutMessage9Bit& command) {
    KELLoopMessage::Message data = command.GetData();
    // 200 bytes from 0x1000 make four packets, at 0x1000, 0x1040, 0x1080 and 0x10C0. Only the
    // second has 0x40 as its low offset byte, so the first goes through and the error comes
    // mid-upload.
    if (command.GetCommand() == KELBoard::DLDATA && data.length == 68 && data.data[0] == 0x40) {
      device.error(command, KEL_Timeout, nullptr);
      return true;
    }
    return false;
  });
  Bytes image = RandomBytes(200, 5);
  image.back() = 0;
  const std::string path =
      FirmwareFile(dir, "deviceType=100\nversion=1.2\n", MakeHex(dir, image, 0x1000));
  ASSERT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), None);
  ASSERT_TRUE(g_log.waitCount(1));
  auto results = g_log.all();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, KEL_Timeout);
  // The device gave no text with its error, so the message is made from the number.
  EXPECT_EQ(results[0].Message, "ERROR: 4");
  EXPECT_EQ(rig.controller->countSent(KELBoard::DLDATA), 2u);
  // After the error nothing more goes out: neither the two packets left nor the end command.
  EXPECT_EQ(rig.controller->countSent(KELBoard::DLEND), 0u);

  // With the script gone the fake board answers normally again, and GetOutput shows that the
  // failed upload no longer blocks other commands.
  rig.device->setScript(nullptr);
  KEL_Return result;
  EXPECT_TRUE(board->GetOutput(&result));
  EXPECT_EQ(result.Status, None);
}

TEST_F(BoardUploadTest, WhileAnUploadRunsEveryOtherCommandIsRefused) {
  // Holds back the reply to the reset, so the upload stays open for as long as the checks need.
  // The script must be copyable, hence a shared_future. If an ASSERT leaves the test early,
  // destroying the promise makes the future ready, so the script does not wait for ever.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.device->setScript([released](FakeBoardDevice&, const KELLoopOutMessage9Bit& command) {
    if (command.GetCommand() == KELBoard::RESETNOBOOT) released.wait();
    return false;
  });
  Bytes image = RandomBytes(64, 9);
  image.back() = 0;
  const std::string path =
      FirmwareFile(dir, "deviceType=100\nversion=1.2\n", MakeHex(dir, image, 0x1000));
  ASSERT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), None);
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::RESETNOBOOT, 1));

  // The refused uploads report KEL_Busy only as their return value. Connect returns false and also
  // reports through Record, so the first entry in the log is its refusal and not the end of the
  // upload.
  EXPECT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), KEL_Busy);
  EXPECT_EQ(board->UploadFPGA(path.c_str(), KEL_PriorityNormal, &Record), KEL_Busy);
  KEL_Return result;
  EXPECT_FALSE(board->GetOutput(&result));
  EXPECT_EQ(result.Status, KEL_Busy);
  EXPECT_FALSE(board->Connect(KEL_PriorityNormal, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_Busy);
  // Only the reset of the running upload has gone out, so a refused command sends nothing.
  EXPECT_EQ(rig.controller->sent().size(), 1u);

  release.set_value();
  ASSERT_TRUE(g_log.waitCount(2));
  EXPECT_EQ(g_log.all()[1].Status, None);
  EXPECT_EQ(g_log.all().size(), 2u);
}

TEST_F(BoardUploadTest, BadFilesAreRefusedBeforeAnythingIsSent) {
  // A valid record, so that the cases with a bad header can fail on nothing but the header.
  const std::string good = ":02100000223399\n";
  struct Case {
    const char* name;
    std::string text;
    KEL_Error expected;
  };
  // Each text has one thing wrong. The wrong count of 3 comes with a checksum that fits it, so
  // only the length can give it away. An upper address of 0002 moves the good record to 0x21000;
  // with 0001 the last record covers 0x1FFFF and 0x20000, either side of the image end. An empty
  // device type is a mismatch and not a file error. The last two are well-formed but leave nothing
  // to write.
  const Case cases[] = {
      {"key in lower case", "devicetype=100\nversion=1.0\n" + good, KEL_FileError},
      {"no version line", "deviceType=100\n" + good, KEL_FileError},
      {"version unreadable", "deviceType=100\nversion=one\n" + good, KEL_FileError},
      {"major version 0", "deviceType=100\nversion=0.9\n" + good, KEL_FileError},
      {"header line too long", "deviceType=100         \nversion=1.0\n" + good, KEL_FileError},
      {"other device type", "deviceType=9\nversion=1.0\n" + good, KEL_IdentityMismatch},
      {"device type missing", "deviceType=\nversion=1.0\n" + good, KEL_IdentityMismatch},
      {"bad record checksum", "deviceType=100\nversion=1.0\n:0210000022339A\n", KEL_FileError},
      {"count does not match", "deviceType=100\nversion=1.0\n:03100000223398\n", KEL_FileError},
      {"not a hex digit", "deviceType=100\nversion=1.0\n:0210000022G399\n", KEL_FileError},
      {"no colon", "deviceType=100\nversion=1.0\n02100000223399\n", KEL_FileError},
      {"record line too long",
       "deviceType=100\nversion=1.0\n" + good + ":" + std::string(300, '0') + "\n", KEL_FileError},
      {"data past the image", "deviceType=100\nversion=1.0\n:020000040002F8\n" + good,
       KEL_FileError},
      {"record across the image end",
       "deviceType=100\nversion=1.0\n:020000040001F9\n:02FFFF001122CD\n", KEL_FileError},
      {"only the boot area", "deviceType=100\nversion=1.0\n:0108000011E6\n", KEL_FileError},
      {"only erased bytes", "deviceType=100\nversion=1.0\n:02100000FFFFF0\n", KEL_FileError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = FirmwareFile(dir, "", c.text);
    // The error is the return value itself. Record is not called for a file that is refused, which
    // the empty log at the end confirms.
    EXPECT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), c.expected);
    EXPECT_TRUE(LockFree());
  }
  EXPECT_EQ(board->UploadApplication(dir.file("missing.hex").c_str(), KEL_PriorityNormal, &Record),
            KEL_FileError);
  EXPECT_EQ(board->UploadFPGA(dir.file("missing.hex").c_str(), KEL_PriorityNormal, &Record),
            KEL_FileError);
  EXPECT_TRUE(rig.controller->sent().empty());
  EXPECT_TRUE(g_log.all().empty());
  EXPECT_TRUE(LockFree());
}

TEST_F(BoardUploadTest, TheVersionFilterSeesAtMostFourCharacters) {
  const std::string filter = dir.file("filter.xml");
  // Lists a single device version, 10.1, for board type 100.
  WriteFile(filter,
            "<tovcompatibility><version><devicetype boardType=\"100\">"
            "<compatible><device>10.1</device><fpga>1.0.0</fpga></compatible>"
            "</devicetype></version></tovcompatibility>");
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(filter.c_str()));
  const std::string record = ":02100000223399\n";
  const std::string refused = FirmwareFile(dir, "deviceType=100\nversion=2.10\n", record);
  // 2.10 is four characters long, so it is compared whole and is not in the list.
  EXPECT_EQ(board->UploadApplication(refused.c_str(), KEL_PriorityNormal, &Record),
            KEL_VersionMismatch);
  EXPECT_TRUE(LockFree());
  EXPECT_TRUE(rig.controller->sent().empty());

  // Cut to four characters, 10.10 reads 10.1 and is let through. Only the comparison is cut: the
  // start packet still carries minor 10 and major 10.
  const std::string listed = FirmwareFile(dir, "deviceType=100\nversion=10.10\n", record);
  ASSERT_EQ(board->UploadApplication(listed.c_str(), KEL_PriorityNormal, &Record), None);
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, None);
  auto sent = rig.controller->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, (Bytes{10, 10}));
}

TEST_F(BoardUploadTest, StoppingTheBoardMidUploadLeavesItUnlocked) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The reply to the reset is held until after Shutdown, so the upload cannot end by itself.
  // Shutdown must therefore free the lock without waiting for that reply.
  rig.device->setScript([released](FakeBoardDevice&, const KELLoopOutMessage9Bit& command) {
    if (command.GetCommand() == KELBoard::RESETNOBOOT) released.wait();
    return false;
  });
  Bytes image = RandomBytes(64, 2);
  image.back() = 0;
  const std::string path =
      FirmwareFile(dir, "deviceType=100\nversion=1.2\n", MakeHex(dir, image, 0x1000));
  ASSERT_EQ(board->UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), None);
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::RESETNOBOOT, 1));
  EXPECT_FALSE(LockFree());
  board->Shutdown();
  EXPECT_TRUE(LockFree());
  release.set_value();
}

}  // namespace boarduploadtest_cpp
