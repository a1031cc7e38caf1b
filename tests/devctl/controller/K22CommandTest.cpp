// The K22's instrument commands against a fake K22 on 127.0.0.1: the bytes
// of every command, the checks on every reply, the ownership lock on its own
// socket (and its broadcast query inside private network namespaces), and
// the application upload with the controller closed to everything else.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "ControllerSupport.h"
#include "NetNamespace.h"
#include "TempDir.h"

namespace k22commandtest_cpp {

using fakek22::FakeK22;
using loopwire::Bytes;
using loopwire::Command;

namespace {

ctltest::Recorder<KEL_Return> s_results;
void Record(KEL_Return r) { s_results.add(r); }

// A broadcast answer's sender, read while the callback runs (the record's
// source is valid only then).
std::mutex s_senderLock;
sockaddr_in s_sender{};
// Stores the sender before recording the result, so whoever sees the result also finds its sender.
// A result without a source leaves a zeroed address.
void RecordWithSender(KEL_Return r) {
  {
    std::lock_guard<std::mutex> guard(s_senderLock);
    s_sender = r.Source ? *reinterpret_cast<const sockaddr_in*>(r.Source) : sockaddr_in{};
  }
  Record(r);
}

// A K22 whose lock socket goes to a port of the test's choosing and whose
// wait after the upload's start answer is left out. The fake answers every
// command unless a test silences it, so the command wait is generous: a
// loaded machine may schedule the fake late.
struct TestK22 : K22 {
  TestK22(uint16_t port, int commandTimeoutMs = 5000)
      : K22("k22", new UDPSocket("127.0.0.1", port, 1 << 20, commandTimeoutMs)) {
    m_uploadStartWaits = 0;
  }
  // Replaces the socket the base class made, and so has to delete it first. K22Rig calls this
  // before StartUp, when no command can be using the old one.
  void UseLockPort(uint16_t port) {
    delete m_lockSocket;
    // Generous: a loaded machine may take a while to schedule the fake.
    m_lockSocket = new UDPSocket("127.0.0.1", port, 1 << 20, 2000);
  }
};

struct K22Rig {
  // The K22 is built from the fake's port, so `fake` must stay declared before `k22`; members are
  // initialised in order of declaration. Rate 0 keeps the asynchronous channel off, so the fake
  // records only commands that the test caused.
  explicit K22Rig(int commandTimeoutMs = 5000) : k22(fake.port(), commandTimeoutMs) {
    ctltest::Rig::configure(k22, 0, 500);
    k22.UseLockPort(lock.port());
    s_results.clear();
    EXPECT_TRUE(k22.StartUp());
  }
  // Stops the K22 while both fakes still exist, so a test can return early, even from a failed
  // ASSERT, without its own Shutdown.
  ~K22Rig() { k22.Shutdown(); }

  // EXPECT is used because ASSERT needs a function that returns void. An empty list therefore
  // fails the test and yields a default command instead of calling back() on nothing.
  Command last() {
    auto seen = fake.commands();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? Command{} : seen.back();
  }

  FakeK22 fake;
  FakeK22 lock;  // stands for the controller's lock port
  TestK22 k22;
};

// The low byte goes first: 70000 is 0x00011170 and becomes 70 11 01 00 in hex.
Bytes Le32(uint32_t v) {
  Bytes b;
  loopwire::putWord(b, v);
  return b;
}

Bytes FloatBytes(float f) {
  // Copies the bit pattern and converts nothing: 1.5f is 0x3FC00000 and goes out as 00 00 C0 3F.
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return Le32(bits);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Answers command `code` with `payload`.
FakeK22::Hook AnswerWith(uint8_t code, Bytes payload) {
  // Captures by value, because the hook runs long after this function has returned.
  return [code, payload](const Command& c, std::vector<Bytes>& out) {
    if (c.command != code) return false;
    out.push_back(loopwire::reply(c, payload));
    return true;
  };
}

}  // namespace

TEST(K22InstrumentCommands, EveryCommandSendsItsBytesInBothForms) {
  K22Rig rig;
  const float samples[2] = {1.5f, -2.0f};
  using P = KELMessagePriority;
  using C = void (*)(KEL_Return);
  // Each command is written out twice, once with a callback and once blocking, and both must
  // produce the same payload.
  struct Case {
    const char* name;
    uint8_t code;
    Bytes payload;
    std::function<bool(K22&, P, C)> async;
    std::function<bool(K22&, KEL_Return*)> sync;
  };
  // The payloads spell out the encoding. Commands without arguments carry two zero bytes. A time
  // base of -2 is FE FF, 16-bit two's complement with the low byte first. Unassigning scope 3 is
  // the assign command 208 with zeros after the 3. The waveform segment has one byte, the start
  // and count as 16-bit values, then the floats.
  const Case cases[] = {
      {"ScalerConfiguration", 192, Concat({Le32(70000), FloatBytes(2.5f), {7, 9}}),
       [](K22& k, P p, C c) { return k.SetScalerConfiguration(70000, 2.5f, 7, 9, p, c); },
       [](K22& k, KEL_Return* r) { return k.SetScalerConfiguration(70000, 2.5f, 7, 9, r); }},
      {"ScalerInitiate", 193, Le32(0x01020304),
       [](K22& k, P p, C c) { return k.ScalerInitiate(0x01020304, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScalerInitiate(0x01020304, r); }},
      {"ScalerAbort",
       194,
       {0, 0},
       [](K22& k, P p, C c) { return k.ScalerAbort(p, c); },
       [](K22& k, KEL_Return* r) { return k.ScalerAbort(r); }},
      {"SetGateConfiguration",
       197,
       {1, 2, 3, 4},
       [](K22& k, P p, C c) {
         return k.SetGateConfiguration({{1, 2, 3, 4}}, p, c);
       },
       [](K22& k, KEL_Return* r) {
         return k.SetGateConfiguration({{1, 2, 3, 4}}, r);
       }},
      {"ScopeAssign",
       208,
       {1, 2, 3, 4, 5},
       [](K22& k, P p, C c) { return k.ScopeAssignWaveform(1, 2, 3, 4, 5, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeAssignWaveform(1, 2, 3, 4, 5, r); }},
      {"ScopeUnassign",
       208,
       {3, 0, 0, 0, 0},
       [](K22& k, P p, C c) { return k.ScopeUnassignWaveform(3, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeUnassignWaveform(3, r); }},
      {"ScopeClear",
       209,
       {0, 0},
       [](K22& k, P p, C c) { return k.ScopeClearWaveforms(p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeClearWaveforms(r); }},
      {"ScopeTimeBase",
       211,
       {0xFE, 0xFF},
       [](K22& k, P p, C c) { return k.SetScopeTimeBase(-2, p, c); },
       [](K22& k, KEL_Return* r) { return k.SetScopeTimeBase(-2, r); }},
      {"ScopeTrigger",
       212,
       {0, 0},
       [](K22& k, P p, C c) { return k.ScopeTrigger(1, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeTrigger(1, r); }},
      {"ScopeWaveform", 213, Concat({{1, 10, 0, 2, 0}, FloatBytes(1.5f), FloatBytes(-2.0f)}),
       [&](K22& k, P p, C c) { return k.ScopeUploadWaveformSegment(1, 10, 2, samples, p, c); },
       [&](K22& k, KEL_Return* r) { return k.ScopeUploadWaveformSegment(1, 10, 2, samples, r); }},
      {"ScopeTriggerDeviceDigital",
       215,
       {9, 8, 7, 6, 5},
       [](K22& k, P p, C c) { return k.ScopeTriggerDeviceDigital(9, 8, 7, 6, 5, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeTriggerDeviceDigital(9, 8, 7, 6, 5, r); }},
      {"ScopeWaveformSize", 216, Le32(4096),
       [](K22& k, P p, C c) { return k.ScopeSetWaveformSize(4096, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeSetWaveformSize(4096, r); }},
      {"ScopeRead", 210, Concat({Le32(1), Le32(2), Le32(3)}),
       [](K22& k, P p, C c) { return k.ScopeRead(1, 2, 3, p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeRead(1, 2, 3, r); }},
      {"ScopeOutput",
       214,
       {0, 0},
       [](K22& k, P p, C c) { return k.ScopeOutput(p, c); },
       [](K22& k, KEL_Return* r) { return k.ScopeOutput(r); }},
      {"GetGCOutput",
       198,
       {0, 0},
       [](K22& k, P p, C c) { return k.GetGCOutput(p, c); },
       [](K22& k, KEL_Return* r) { return k.GetGCOutput(r); }},
      {"GetProgramError",
       234,
       {0, 0},
       [](K22& k, P p, C c) { return k.GetProgramError(p, c); },
       [](K22& k, KEL_Return* r) { return k.GetProgramError(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    // Replies of the data commands are checked elsewhere: only the bytes here.
    ASSERT_TRUE(c.sync(rig.k22, &result));
    // The blocking call returns only after its exchange, so the newest command the fake has seen
    // is the one just sent.
    Command sent = rig.last();
    EXPECT_EQ(sent.command, c.code);
    // Loop 0 and address 0: these commands are for the controller itself, not for a board on a
    // loop.
    EXPECT_EQ(sent.loop, 0);
    EXPECT_EQ(sent.address, 0);
    EXPECT_EQ(sent.payload, c.payload);
    EXPECT_TRUE(sent.checksumOk);

    s_results.clear();
    ASSERT_TRUE(c.async(rig.k22, KEL_PriorityLow, &Record));
    // Waits for the callback before looking at the fake again, since the call with a callback
    // returns while its command may still be queued.
    s_results.waitForAny();
    sent = rig.last();
    EXPECT_EQ(sent.command, c.code);
    EXPECT_EQ(sent.payload, c.payload);
  }
  // Nothing reaches the command socket from the lock commands.
  for (const Command& c : rig.fake.commands()) EXPECT_NE(c.command, 144);
}

TEST(K22InstrumentCommands, WaveformSegmentsOutsideZeroTo200AreNotSent) {
  K22Rig rig;
  // Holds 201 samples, so even a version that wrongly accepted the first call would read within
  // the array.
  std::vector<float> samples(201, 0.5f);
  KEL_Return result;
  EXPECT_FALSE(rig.k22.ScopeUploadWaveformSegment(1, 0, 201, samples.data(), &result));
  // The callback form has to refuse a bad count as well, here a negative one.
  EXPECT_FALSE(
      rig.k22.ScopeUploadWaveformSegment(1, 0, -1, samples.data(), KEL_PriorityNormal, &Record));
  EXPECT_EQ(rig.fake.countOf(213), 0u);
  ASSERT_TRUE(rig.k22.ScopeUploadWaveformSegment(1, 0, 200, samples.data(), &result));
  EXPECT_EQ(result.Status, None);
  // 5 header bytes and 200 floats of 4 bytes each: 5 + 800 = 805.
  EXPECT_EQ(rig.last().payload.size(), 805u);
}

TEST(K22InstrumentCommands, DataRepliesAreCheckedAndHandedOver) {
  K22Rig rig;
  struct Case {
    const char* name;
    uint8_t code;
    size_t length;
    bool good;
    KEL_DataTypes type;
    std::function<bool(K22&, KEL_Return*)> call;
  };
  // The lengths sit at the edges of what is accepted. A scaler reply may have from 16 to 9616
  // bytes, while the GC output must have exactly 14. For the others, a length one byte short or
  // far too short is paired with one that passes.
  const Case cases[] = {
      {"scaler short", 195, 15, false, K22::kScalerDataType,
       [](K22& k, KEL_Return* r) { return k.ScalerRead(r); }},
      {"scaler shortest", 195, 16, true, K22::kScalerDataType,
       [](K22& k, KEL_Return* r) { return k.ScalerRead(r); }},
      {"scaler longest", 195, 9616, true, K22::kScalerDataType,
       [](K22& k, KEL_Return* r) { return k.ScalerRead(r); }},
      {"GC output", 198, 14, true, K22::kGCOutputDataType,
       [](K22& k, KEL_Return* r) { return k.GetGCOutput(r); }},
      {"GC output long", 198, 15, false, K22::kGCOutputDataType,
       [](K22& k, KEL_Return* r) { return k.GetGCOutput(r); }},
      {"scope read", 210, 1412, true, K22::kScopeReadDataType,
       [](K22& k, KEL_Return* r) { return k.ScopeRead(0, 0, 0, r); }},
      {"scope read short", 210, 11, false, K22::kScopeReadDataType,
       [](K22& k, KEL_Return* r) { return k.ScopeRead(0, 0, 0, r); }},
      {"scope output", 214, 24, true, K22::kScopeOutputDataType,
       [](K22& k, KEL_Return* r) { return k.ScopeOutput(r); }},
      {"scope output short", 214, 23, false, K22::kScopeOutputDataType,
       [](K22& k, KEL_Return* r) { return k.ScopeOutput(r); }},
      {"program error", 234, 262, true, K22::kProgramErrorDataType,
       [](K22& k, KEL_Return* r) { return k.GetProgramError(r); }},
      {"program error short", 234, 261, false, K22::kProgramErrorDataType,
       [](K22& k, KEL_Return* r) { return k.GetProgramError(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.length);
    // Since 7 is odd, the pattern takes 256 different values before it repeats, so bytes shifted
    // or swapped on the way show up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    rig.fake.setHook(AnswerWith(c.code, payload));
    // As large as the longest good reply, because the payload is copied into memory that the
    // caller provides through Data.
    std::vector<unsigned char> buffer(9616, 0);
    KEL_Return result;
    result.Data = buffer.data();
    // The call returns true even for a reply of the wrong length. The exchange took place, and the
    // verdict on the reply is in Status.
    ASSERT_TRUE(c.call(rig.k22, &result));
    if (c.good) {
      EXPECT_EQ(result.Status, None);
      EXPECT_EQ(result.DataType, c.type);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.length), payload);
    } else {
      EXPECT_EQ(result.Status, KEL_CorruptMessage);
    }
  }
  // Two good scaler replies so far: the next read sends 2.
  KEL_Return result;
  rig.fake.setHook(nullptr);
  rig.k22.ScalerRead(&result);
  EXPECT_EQ(rig.last().command, 195);
  EXPECT_EQ(rig.last().payload, Le32(2));
}

namespace {

// Bytes 2 to 5 hold the owner's address, followed by two text fields of 32 bytes, 6 to 37 and 38
// to 69. Filling them with 'x' to the last byte leaves no room for a terminator, so the K22 has to
// make one.
Bytes LockRecord() {
  Bytes record(70, 'x');  // neither text terminated
  record[0] = 0x5A;
  record[2] = 192;
  record[3] = 168;
  record[4] = 1;
  record[5] = 20;
  return record;
}

}  // namespace

TEST(K22Lock, QueryAndStateChangeUseTheLockSocket) {
  K22Rig rig;
  rig.lock.setHook(AnswerWith(144, LockRecord()));
  unsigned char record[70] = {};
  KEL_Return result;
  result.Data = record;
  ASSERT_TRUE(rig.k22.K8LockQuery(&result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, K22::kLockDataType);
  // The last byte of each text field is overwritten with zero. That is why the owner message has
  // 31 characters and not 32.
  EXPECT_EQ(record[37], 0);
  EXPECT_EQ(record[69], 0);
  EXPECT_EQ(std::string(rig.k22.GetOwnerMessage()), std::string(31, 'x'));
  // The first octet is in the lowest byte: 192, then 168 shifted by 8, 1 by 16 and 20 by 24.
  EXPECT_EQ(rig.k22.GetOwnerIPAddress(), 192u | 168u << 8 | 1u << 16 | 20u << 24);

  ASSERT_TRUE(rig.k22.K8LockStateChange(1, "hello world", &result));
  EXPECT_EQ(result.Status, None);
  Command sent = rig.lock.commands().back();
  EXPECT_EQ(sent.command, 145);
  // Four leading bytes, with the new state in the third, then the message padded with zeros to 32
  // bytes, 36 in all.
  Bytes expected{0x5A, 0, 1, 0, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  expected.resize(36, 0);
  EXPECT_EQ(sent.payload, expected);

  // A long message fills the field without a terminator.
  ASSERT_TRUE(
      rig.k22.K8LockStateChange(2, std::string(40, 'm').c_str(), KEL_PriorityNormal, &Record));
  // The message came from a temporary string that is gone once the call's statement ends, so the
  // K22 must have copied the text before it returned.
  EXPECT_EQ(s_results.waitForAny().Status, None);
  sent = rig.lock.commands().back();
  EXPECT_EQ(Bytes(sent.payload.begin() + 4, sent.payload.end()), Bytes(32, 'm'));
  // Lock commands must leave the command socket alone. Both counts are unsigned, so the sum is
  // zero only if each of them is.
  EXPECT_EQ(rig.fake.countOf(144) + rig.fake.countOf(145), 0u);
}

TEST(K22Lock, WrongLengthsAreCorruptAndSilenceIsOneTimeout) {
  K22Rig rig;
  // One byte short of the 70 that a lock record has.
  rig.lock.setHook(AnswerWith(144, Bytes(69, 1)));
  KEL_Return result;
  ASSERT_TRUE(rig.k22.K8LockQuery(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);

  // Claims the command as handled but puts nothing into `out`, so the query runs into the lock
  // socket's time-out of 2000 ms.
  rig.lock.setHook([](const Command&, std::vector<Bytes>&) { return true; });  // no answer
  // Taken just before the query, so the comparison below counts only what this one call sends.
  const size_t before = rig.lock.commands().size();
  ASSERT_TRUE(rig.k22.K8LockQuery(&result));
  EXPECT_EQ(result.Status, KEL_Timeout);
  EXPECT_EQ(rig.lock.commands().size(), before + 1) << "no second attempt";
}

TEST(K22Lock, QueryAllHearsEveryControllerOnThePrivateNetwork) {
  VethPair net("10.213.7.");
  if (!net.ok) GTEST_SKIP() << NetNamespace::unavailable();
  // The controller's side: port 101 of the right namespace.
  std::promise<void> ready;
  std::atomic<bool> stop{false};
  std::thread controller = net.right.start([&] {
    // Created inside the thread on purpose: on Linux a socket belongs to the network namespace of
    // the thread that creates it.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = fakek22::Address("0.0.0.0", K22::kLockPort);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Signalled only after bind. A broadcast sent before a socket is bound to the port would be
    // lost, and nothing would repeat it.
    ready.set_value();
    while (!stop) {
      pollfd p{s, POLLIN, 0};
      // The short poll lets the loop look at `stop` about every 10 ms instead of blocking in
      // recvfrom for good.
      if (poll(&p, 1, 10) <= 0) continue;
      unsigned char buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // recvfrom returns -1 on failure. Without the max the end of the range would lie before its
      // start.
      Command c = loopwire::parse(Bytes(buffer, buffer + std::max<ssize_t>(n, 0)));
      if (c.command != 144 || !c.checksumOk) continue;
      // Each query gets two answers, first one of the wrong length and then a valid record, so the
      // K22 has to skip the first and go on listening.
      for (const Bytes& reply :
           {loopwire::reply(c, Bytes(12, 0)), loopwire::reply(c, LockRecord())})
        sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    close(s);
  });
  ready.get_future().wait();
  bool sent = false;
  // Runs in the other namespace of the pair, so the broadcast crosses the virtual link. The query
  // is a static function and needs no K22 object.
  ASSERT_TRUE(net.left.within([&] { sent = K22::K8LockQueryAll(&RecordWithSender); }));
  stop = true;
  controller.join();
  EXPECT_TRUE(sent);
  // The 12-byte answer is not a lock record.
  auto answers = s_results.values();
  // Read without waiting, so each callback must have run before K8LockQueryAll returned.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Status, None);
  EXPECT_EQ(answers[0].DataType, K22::kLockDataType);
  std::lock_guard<std::mutex> guard(s_senderLock);
  EXPECT_EQ(s_sender.sin_family, AF_INET);
  // The recorded source must be the controller's end of the link: its lock port and its address.
  EXPECT_EQ(ntohs(s_sender.sin_port), K22::kLockPort);
  EXPECT_EQ(s_sender.sin_addr.s_addr, inet_addr("10.213.7.2"));
}

// ------------------------------------------------------------------ application upload

namespace {

// mkstemp replaces the pattern inside the string with the name it picked, so the path has to be
// writable and is complete only after the call. The caller removes the file.
std::string WriteImage(const Bytes& image) {
  std::string path = testsupport::tempPattern("k22-upload");
  int fd = mkstemp(&path[0]);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  close(fd);
  return path;
}

}  // namespace

TEST(K22Upload, TheImageGoesOutIn128BytePacketsThenStop) {
  K22Rig rig;
  // 300 is deliberately no multiple of 128: two full packets leave 44 bytes, and the third is
  // filled up with 84 zeros to make 384.
  Bytes image(300);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::string path = WriteImage(image);
  // None here only says that the upload has started. How it ended comes through the callback.
  ASSERT_EQ(rig.k22.UploadApplication(path.c_str(), KEL_PriorityLow, &Record), None);
  KEL_Return done = s_results.waitForAny();
  EXPECT_EQ(done.Status, None);
  std::vector<Command> seen;
  for (const Command& c : rig.fake.commands())
    if (c.command >= 226 && c.command <= 228) seen.push_back(c);
  // One start (226), three data packets (227) and one stop (228).
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].command, 226);
  EXPECT_EQ(seen[0].payload, (Bytes{0, 0}));
  Bytes carried;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(seen[i].command, 227);
    ASSERT_EQ(seen[i].payload.size(), 128u);
    carried.insert(carried.end(), seen[i].payload.begin(), seen[i].payload.end());
  }
  EXPECT_EQ(seen[4].command, 228);
  Bytes expected = image;
  expected.resize(384, 0);
  EXPECT_EQ(carried, expected);
  // The callback runs once for the whole upload, not once per packet.
  EXPECT_EQ(s_results.values().size(), 1u);
  KEL_Return result;
  // After the end the controller must take ordinary commands again.
  EXPECT_TRUE(rig.k22.Reset(&result));
  EXPECT_EQ(result.Status, None);
  std::remove(path.c_str());
}

TEST(K22Upload, AnErrorAfterTheStartEndsItOnce) {
  K22Rig rig;
  // The hook may be copied when it is stored, so the count is in shared memory that all copies
  // use.
  auto data = std::make_shared<std::atomic<int>>(0);
  rig.fake.setHook([data](const Command& c, std::vector<Bytes>& out) {
    // The counter moves only for data packets, as the second test is skipped for other commands.
    // The first packet gets the normal answer and the second the error.
    if (c.command != 227 || ++*data != 2) return false;
    out.push_back(fakek22::ErrorReply(c, -908));
    return true;
  });
  // Exactly two packets, so the error meets the last one, when only the stop is left to send.
  const std::string path = WriteImage(Bytes(256, 0x33));
  ASSERT_EQ(rig.k22.UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), None);
  // The reply's -908 reaches the caller as KEL_FlashFault, and the stop command must not follow
  // it.
  EXPECT_EQ(s_results.waitForAny().Status, KEL_FlashFault);
  EXPECT_EQ(rig.fake.countOf(228), 0u);
  KEL_Return result;
  EXPECT_TRUE(rig.k22.ScopeClearWaveforms(&result));
  EXPECT_EQ(result.Status, None);
  // Checked after another full exchange, which gives a second, mistaken callback time to appear.
  EXPECT_EQ(s_results.values().size(), 1u);
  std::remove(path.c_str());
}

TEST(K22Upload, OtherCommandsAreRefusedWhileItRuns) {
  K22Rig rig;
  std::promise<void> release;
  // Shared because the hook is stored as a copyable function object, and a plain future cannot be
  // copied.
  std::shared_future<void> released = release.get_future().share();
  rig.fake.setHook([released](const Command& c, std::vector<Bytes>&) {
    // Holds back the answer to the start command. The upload stays under way until the test
    // releases it, so the refusals below do not depend on timing.
    if (c.command == 226) released.wait();
    return false;
  });
  const std::string path = WriteImage(Bytes(10, 1));
  ASSERT_EQ(rig.k22.UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), None);
  // A second upload is refused through the return value alone; the count of two refusals below
  // shows that its callback was not called.
  EXPECT_EQ(rig.k22.UploadApplication(path.c_str(), KEL_PriorityNormal, &Record), KEL_Busy);

  // From another thread, as a user would.
  std::thread other([&] {
    // The callback form reports a refusal twice, by returning false and by calling the callback
    // with KEL_Busy. The blocking form returns false and sets the status in its result.
    EXPECT_FALSE(rig.k22.ScopeRead(1, 2, 3, KEL_PriorityNormal, &Record));
    KEL_Return result;
    EXPECT_FALSE(rig.k22.ScopeRead(1, 2, 3, &result));
    EXPECT_EQ(result.Status, KEL_Busy);
    EXPECT_FALSE(rig.k22.EnableFastUpdate(true, 0, 1, KEL_PriorityNormal, &Record));
  });
  other.join();
  // One entry each from ScopeRead and EnableFastUpdate. Nothing is waited for, since a refusal is
  // delivered before the call returns.
  auto refused = s_results.values();
  ASSERT_EQ(refused.size(), 2u);
  for (const KEL_Return& r : refused) EXPECT_EQ(r.Status, KEL_Busy);

  release.set_value();
  // Looks for None because the two busy entries are still in the recorder.
  s_results.waitFor([](const KEL_Return& r) { return r.Status == None; });
  // Refused commands are dropped and not kept for later, so none goes out once the upload has
  // ended.
  EXPECT_EQ(rig.fake.countOf(210), 0u);
  KEL_Return result;
  ASSERT_TRUE(rig.k22.ScopeRead(1, 2, 3, &result));
  EXPECT_EQ(rig.fake.countOf(210), 1u);
  std::remove(path.c_str());
}

TEST(K22Upload, AFileThatCannotBeOpenedIs5) {
  K22Rig rig;
  // The file error comes back from the call itself, before any packet could be sent.
  EXPECT_EQ(rig.k22.UploadApplication("/nonexistent/k22.bin", KEL_PriorityNormal, &Record),
            KEL_FileError);
  KEL_Return result;
  // A failed open must not leave the controller closed to other commands, so an ordinary one has
  // to succeed right after it.
  EXPECT_TRUE(rig.k22.ScopeClearWaveforms(&result));
  EXPECT_EQ(result.Status, None);
}

}  // namespace k22commandtest_cpp
