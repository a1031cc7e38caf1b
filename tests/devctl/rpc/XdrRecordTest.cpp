// Our XDR routines against rpcgen's, compiled from the same interface
// definition and run on libtirpc, and against golden bytes made by python.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "KELRecordsXdr.h"
#include "RpcTestSupport.h"
#include "TirpcPeer.h"

namespace xdrrecordtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;
using rpctest::hex;
using rpctest::pyBytes;

namespace {

// In-memory sizes of the framework records as the devices lay them out.
const std::map<std::string, size_t> kFrameworkSizes = {
    {"RPCDeviceHeader", 12},       {"DeviceID", 12},
    {"IPConfiguration", 76},       {"RegisterValue", 8},
    {"KEL_DeviceDiagnostics", 32}, {"DeviceEvent", 84},
    {"MemChannelArgs", 8},         {"InterlockCommand", 8},
    {"DataUpdateSubscription", 8},
};

// The output buffer gets 4096 bytes more than the input because the second encoding may be longer.
// Unless *result is 1 the returned vector is empty, so a caller that skips *result still sees a
// failure as a mismatch against non-empty bytes.
Bytes peerReencode(const char* name, const Bytes& in, int* result, uint32_t* consumed) {
  Bytes out(in.size() + 4096);
  uint32_t len = 0;
  *result = peer_reencode(name, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                          static_cast<uint32_t>(out.size()), &len, consumed);
  out.resize(*result == 1 ? len : 0);
  return out;
}

}  // namespace

// For each record and seed, rpcgen supplies the bytes, our routine decodes and encodes them, and
// rpcgen then decodes our encoding. Both the in-memory records and the encodings are compared, so
// a swapped field or a wrong width shows up in at least one of them.
TEST(XdrRecords, FixedRecordsMatchRpcgenOnTheWireAndInMemory) {
  for (const rpctest::OurRecord& r : rpctest::fixedRecords()) {
    SCOPED_TRACE(r.name);
    // This must stop the test on failure: the image buffer is sized from r.size and the memcmp
    // below reads that many bytes from both sides. A name the peer doesn't know gives 0 and ends
    // here as well.
    ASSERT_EQ(r.size, peer_record_size(r.name)) << "memory image differs from rpcgen's";
    auto size = kFrameworkSizes.find(r.name);
    // Records missing from kFrameworkSizes are checked against rpcgen's size alone.
    if (size != kFrameworkSizes.end()) {
      EXPECT_EQ(r.size, size->second);
    }
    for (unsigned seed : {1u, 2u, 7u}) {
      // 16384 is only the capacity offered to the peer; wire is cut to the real length once that
      // is known.
      Bytes wire(16384), image(r.size);
      uint32_t wireLen = 0;
      ASSERT_EQ(peer_canonical(r.name, seed, wire.data(), static_cast<uint32_t>(wire.size()),
                               &wireLen, image.data(), static_cast<uint32_t>(image.size())),
                1);
      wire.resize(wireLen);

      // Ours decodes rpcgen's bytes (booleans become 0 or 1)...
      std::unique_ptr<uint8_t[]> mine(new uint8_t[r.size]());
      XDR x;
      xdrmem_create(&x, wire.data(), wireLen, XDR_DECODE);
      ASSERT_TRUE(r.routine(&x, mine.get()));
      EXPECT_EQ(xdr_remaining(&x), 0u);
      Bytes ourWire;
      // The same XDR object is set up again, now as an encoder that appends to ourWire, with a
      // limit of 1 MiB.
      xdrvec_create(&x, &ourWire, 1u << 20);
      ASSERT_TRUE(r.routine(&x, mine.get()));
      ASSERT_EQ(ourWire.size(), wire.size());

      // ...and rpcgen reads our encoding into the same memory image and
      // writes the same bytes.
      Bytes theirs(ourWire.size() + 64);
      uint32_t theirLen = 0;
      // This overwrites the image from peer_canonical, so the memcmp below compares our record
      // with what rpcgen made of our own encoding.
      ASSERT_EQ(peer_decode_image(r.name, ourWire.data(), static_cast<uint32_t>(ourWire.size()),
                                  image.data(), static_cast<uint32_t>(image.size()), theirs.data(),
                                  static_cast<uint32_t>(theirs.size()), &theirLen),
                1);
      theirs.resize(theirLen);
      // The whole image is compared, any padding included and floats by their bits; that is why
      // mine is allocated zeroed.
      EXPECT_EQ(std::memcmp(mine.get(), image.data(), r.size), 0) << "seed " << seed;
      EXPECT_EQ(hex(theirs, 4096), hex(ourWire, 4096)) << "seed " << seed;
    }
  }
}

namespace {

// A post that uses every kind of item arm.
struct SamplePost {
  // The records below point into one another inside this object, so a SamplePost must stay where
  // it was built: a copy would still point at the original's arrays. Nothing here is heap memory,
  // and the tests pass only decoded records to xdr_free, never this one.
  J84VariableConfiguration j84{};
  R88XSweepData sweep{};
  R88XSweepBlock blocks[2]{};
  RegisterValue pairs[2] = {{1, 2}, {0xFFFFFFFF, 0x80000000}};
  uint8_t image[5] = {1, 2, 3, 4, 5};
  char error[6] = "fault";
  // The constructor fills exactly 15 slots and the item helper checks no bound. Adding an item
  // means enlarging this array, and one added in the middle shifts the indices that
  // DecodedPostKeepsEveryItem uses.
  DeviceData items[15];
  DeviceMessage messages[2];
  HostUpdateArgs args;

  SamplePost() {
    j84.period = {3, 500};
    j84.discriminatorHigh[2] = -1.5f;
    j84.hvEnable[3] = 1;
    j84.extra[2] = 0xDEADBEEF;
    sweep.time = {-1, 2};
    sweep.analogOut[2] = 7.25f;
    sweep.pointsCount = 2;
    sweep.points = blocks;
    blocks[1].current[31] = 1e-9f;
    int i = 0;
    // Takes the next free slot, sets its type and returns it so that the caller can fill in the
    // value. The type selects the union arm, so the member written must be the one belonging to
    // that type. Afterwards i is the item count.
    auto item = [&](uint32_t type) -> DeviceData& {
      items[i].type = static_cast<KEL_DataTypes>(type);
      return items[i++];
    };
    item(1).value.boolean = 1;
    // Negative values in the narrow arms show whether the sign survives being widened to a 32-bit
    // XDR word and narrowed again.
    item(2).value.character = -3;
    item(3).value.ushort = 65535;
    item(4).value.sshort = -2;
    item(5).value.ulong = 0xFEDCBA98;
    item(6).value.slong = -123456;
    item(9).value.real = 0.1f;
    item(42);
    DeviceData& opaque = item(189);
    // Here length counts bytes: 5 bytes are followed by 3 of padding on the wire. For item 120
    // below, length counts register pairs instead.
    opaque.value.length = 5;
    opaque.bytes = image;
    item(145).value.pointer = &j84;
    item(133).value.pointer = &sweep;
    item(119).value.registerValue = {7, 8};
    DeviceData& registers = item(120);
    registers.value.length = 2;
    registers.bytes = pairs;
    item(121);  // an absent record
    item(128);  // opaque of length 0
    messages[0].header.deviceIDHash = 0x11223344;
    messages[0].id = {KEL_R88X, 0, 5};
    messages[0].status.status = 0x104;
    messages[0].status.state = 8;
    // The 6 covers the five letters of "fault" and the terminating NUL.
    messages[0].status.errorLength = 6;
    messages[0].status.errorText = error;
    messages[0].dataCount = static_cast<uint32_t>(i);
    messages[0].data = items;
    // A second message with its own loop number shows that decoding resumes at the right place
    // after the first message's items.
    messages[1].id = {KEL_Q13, 2, 9};
    args.header = {0, 0, 0};
    args.message.count = 2;
    args.message.messages = messages;
  }
};

}  // namespace

// Each record goes from our encoder through rpcgen's decoder and encoder, then through our decoder
// and encoder again. All three encodings must be equal.
TEST(XdrRecords, VariableRecordsMatchRpcgen) {
  SamplePost post;
  char text[] = "configured";
  RPCResult result{-224, text, 0};
  RTMap map{3, nullptr};
  uint32_t entries[3] = {1, 0x80000000, 3};
  map.entries = entries;
  uint8_t firmware[7] = {9, 8, 7, 6, 5, 4, 3};
  FirmwareUpdate update{7, firmware};
  // 1500 bytes is the longest loop message accepted; BoundsAndMalformedInput checks that 1501 is
  // refused.
  std::vector<uint8_t> loop(1500, 0xA5);
  KELLegacyLoopMessage loopMessage{1500, loop.data()};
  uint8_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  RTDatabase database{{1, 2}, -3, 2, 8, values};
  DataUpdateSubscription subscriptions[2] = {{KEL_DataTypes(144), KEL_Rate100ms},
                                             {KEL_DataTypes(121), KEL_RateOnChange}};
  DeviceSubscription subscription{{KEL_J84, 0, 0}, 2, subscriptions};
  UpdateSubscriptionList list{1, &subscription};

  struct Case {
    const char* name;
    void* record;
  } cases[] = {
      {"RPCResult", &result},
      {"DeviceStatus", &post.messages[0].status},
      {"RegisterContents", &post.items[11].value},  // {count, pointer}: same shape
      {"RTMap", &map},
      {"FirmwareUpdate", &update},
      {"KELLegacyLoopMessage", &loopMessage},
      {"RTDatabase", &database},
      {"DeviceSubscription", &subscription},
      {"UpdateSubscriptionList", &list},
      {"DeviceMessage", &post.messages[0]},
      {"HostUpdateMessage", &post.args.message},
      {"R88XSweepData", &post.sweep},
  };
  RegisterContents contents{2, post.pairs};
  // Replaces the record of the RegisterContents entry before the loop runs, so the union value
  // named in the table is never encoded. The index 2 is that entry's position: reordering the
  // table means changing it here too.
  cases[2].record = &contents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rpctest::OurRecord* r = rpctest::findRecord(c.name);
    ASSERT_NE(r, nullptr);
    Bytes mine;
    XDR x;
    xdrvec_create(&x, &mine, 1u << 20);
    ASSERT_TRUE(r->routine(&x, c.record));
    int status = 0;
    uint32_t consumed = 0;
    Bytes theirs = peerReencode(c.name, mine, &status, &consumed);
    ASSERT_EQ(status, 1) << "rpcgen could not decode " << hex(mine);
    // Equal encodings alone would not show input that rpcgen left unread.
    EXPECT_EQ(consumed, mine.size());
    // hex stops at 64 bytes by default and ends with "...", which would hide later differences,
    // hence the larger limit.
    EXPECT_EQ(hex(theirs, 1 << 16), hex(mine, 1 << 16));

    // Ours decodes the bytes back to the same encoding and frees cleanly.
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[r->size]());
    // The buffer is raw zeroed memory, not a constructed record, so decoding starts from null
    // pointers and zero counts.
    xdrmem_create(&x, theirs.data(), static_cast<uint32_t>(theirs.size()), XDR_DECODE);
    ASSERT_TRUE(r->routine(&x, decoded.get()));
    EXPECT_EQ(xdr_remaining(&x), 0u);
    Bytes again;
    xdrvec_create(&x, &again, 1u << 20);
    ASSERT_TRUE(r->routine(&x, decoded.get()));
    EXPECT_EQ(hex(again, 1 << 16), hex(mine, 1 << 16));
    // The unique_ptr owns only the outer record; what decoding allocated for its pointers has to
    // be released through the routine itself.
    xdr_free(r->routine, decoded.get());
  }
}

// Checks the values themselves, which the round trips above cannot do: an arm misread the same way
// in both directions would still give equal bytes there.
TEST(XdrRecords, DecodedPostKeepsEveryItem) {
  SamplePost post;
  Bytes wire;
  ASSERT_TRUE(rpctest::encode(xdr_HostUpdateArgs, &post.args, &wire));
  HostUpdateArgs got{};
  ASSERT_TRUE(rpctest::decode(xdr_HostUpdateArgs, wire, &got));
  ASSERT_EQ(got.message.count, 2u);
  const DeviceMessage& m = got.message.messages[0];
  EXPECT_EQ(m.header.deviceIDHash, 0x11223344u);
  EXPECT_EQ(m.id.type, KEL_R88X);
  EXPECT_EQ(m.id.address, 5u);
  EXPECT_EQ(m.status.state, 8);
  EXPECT_STREQ(m.status.errorText, "fault");
  ASSERT_EQ(m.dataCount, 15u);
  // The indices follow the order of the item calls in SamplePost, not the type numbers: data[1] is
  // type 2 and data[8] is type 189.
  EXPECT_EQ(m.data[1].value.character, -3);
  EXPECT_EQ(m.data[3].value.sshort, -2);
  EXPECT_EQ(m.data[4].value.ulong, 0xFEDCBA98u);
  EXPECT_FLOAT_EQ(m.data[6].value.real, 0.1f);
  // The length is asserted first because the memcmp reads 5 bytes.
  ASSERT_EQ(m.data[8].value.length, 5u);
  EXPECT_EQ(std::memcmp(m.data[8].bytes, post.image, 5), 0);
  auto* j84 = static_cast<J84VariableConfiguration*>(m.data[9].value.pointer);
  ASSERT_NE(j84, nullptr);
  EXPECT_EQ(j84->period.tv_nsec, 500);
  // Exact comparison is right here, as XDR carries a float's 32 bits unchanged.
  EXPECT_EQ(j84->discriminatorHigh[2], -1.5f);
  EXPECT_EQ(j84->extra[2], 0xDEADBEEFu);
  auto* sweep = static_cast<R88XSweepData*>(m.data[10].value.pointer);
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->pointsCount, 2u);
  EXPECT_EQ(sweep->points[1].current[31], 1e-9f);
  EXPECT_EQ(m.data[11].value.registerValue.value, 8u);
  ASSERT_EQ(m.data[12].value.length, 2u);
  EXPECT_EQ(static_cast<RegisterValue*>(m.data[12].bytes)[1].value, 0x80000000u);
  // An absent record must come back as a null pointer, not as a record of zeros.
  EXPECT_EQ(m.data[13].value.pointer, nullptr);
  EXPECT_EQ(got.message.messages[1].id.loopNumber, 2u);
  xdr_free(xdr_HostUpdateArgs, &got);
  // Freeing must also clear the pointer, so the record keeps no dangling reference.
  EXPECT_EQ(got.message.messages, nullptr);
}

TEST(XdrRecords, GoldenBytesFromPython) {
  DeviceData arm42;
  arm42.type = KEL_DataTypes(42);
  DeviceData arm189;
  uint8_t abcde[5] = {'a', 'b', 'c', 'd', 'e'};
  arm189.type = KEL_DataTypes(189);
  arm189.value.length = 5;
  arm189.bytes = abcde;
  DeviceEvent event;
  event.kind = DeviceEventInformation;
  // Only 9 bytes are written, while the golden bytes expect zeros up to 80 characters, so the rest
  // of the text must already be zero. Each character takes a word on the wire: 4 + 80 * 4 = 324
  // bytes, against 84 in memory.
  std::strcpy(event.text, "beam off");
  HostUpdateArgs empty{};
  empty.header.deviceIDHash = 0;
  IPConfiguration ip;
  ip.address = 0x0100007F;
  // The word is 0x00323412, with 50 in the upper half and 0x3412 in the lower, and is sent as the
  // bytes 00 32 34 12.
  ip.port = (50u << 16) | 0x3412;
  std::strcpy(ip.name, "ctl");

  struct Case {
    const char* what;
    const char* peerName;  // rpcgen's routine that must agree, or null
    std::function<bool(Bytes*)> encode;
    std::string python;
  } cases[] = {
      {"void arm 42 is its discriminant alone", "DeviceData",
       [&](Bytes* b) { return rpctest::encode(xdr_DeviceData, &arm42, b); },
       "struct.pack('>i', 42)"},
      {"arm 189 is opaque", "DeviceData",
       [&](Bytes* b) { return rpctest::encode(xdr_DeviceData, &arm189, b); },
       "struct.pack('>iI5s3x', 189, 5, b'abcde')"},
      {"event text is 80 characters", "DeviceEvent",
       [&](Bytes* b) { return rpctest::encode(xdr_DeviceEvent, &event, b); },
       "struct.pack('>i80i', 1, *[ord(c) for c in 'beam off'.ljust(80, chr(0))])"},
      {"empty post is one word after the header", nullptr,
       [&](Bytes* b) { return rpctest::encode(xdr_HostUpdateArgs, &empty, b); },
       "struct.pack('>IIII', 0, 0, 0, 0)"},
      {"IP configuration with port word and 50 characters", "IPConfiguration",
       [&](Bytes* b) { return rpctest::encode(xdr_IPConfiguration, &ip, b); },
       "struct.pack('>iIIIII50i', 0, 0x0100007F, 0, (50 << 16) | 0x3412, 0, 0,"
       " *[ord(c) for c in 'ctl'.ljust(50, chr(0))])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes mine;
    ASSERT_TRUE(c.encode(&mine));
    Bytes golden = pyBytes(c.python);
    ASSERT_FALSE(golden.empty()) << "python3 gave nothing";
    // The longest case is 324 bytes, so a limit of 512 compares every byte.
    EXPECT_EQ(hex(mine, 512), hex(golden, 512));
    if (c.peerName) {
      int status = 0;
      uint32_t consumed = 0;
      // The status needs no check of its own: on failure peerReencode returns nothing, which
      // cannot equal the non-empty golden bytes.
      EXPECT_EQ(hex(peerReencode(c.peerName, golden, &status, &consumed), 512), hex(golden, 512));
    }
  }
}

TEST(XdrRecords, BoundsAndMalformedInput) {
  // The acquisition union: modes 0-5 carry nothing, 6 and 7 four words, any
  // other mode fails on both sides.
  auto config = [](int mode, int extra) {
    // Nineteen zero words put the mode in the twentieth, at byte offset 76. With the 100 zero
    // bytes after it the record is 180 bytes for extra 0 and 196 for extra 16. As everything but
    // the mode is zero, the place of the extra bytes doesn't matter.
    return pyBytes("struct.pack('>3I16ii', *([0] * 19), " + std::to_string(mode) + ") + bytes(" +
                   std::to_string(100 + extra) + ")");
  };
  struct Union {
    int mode;
    int extra;
    bool decodes;
  } unions[] = {{0, 0, true},  {5, 0, true},   {6, 16, true},  {7, 16, true},
                {8, 0, false}, {8, 16, false}, {-1, 0, false}, {6, 0, false}};
  for (const Union& u : unions) {
    SCOPED_TRACE("mode " + std::to_string(u.mode) + " +" + std::to_string(u.extra));
    Bytes wire = config(u.mode, u.extra);
    R88XVariableConfiguration c{};
    // The helper also fails on leftover bytes, so a true result means that the mode took exactly
    // the extra bytes given. {6, 0} fails for being 16 bytes short.
    EXPECT_EQ(rpctest::decode(xdr_R88XVariableConfiguration, wire, &c), u.decodes);
    int status = 0;
    uint32_t consumed = 0;
    peerReencode("R88XVariableConfiguration", wire, &status, &consumed);
    // The peer reports success even with input left over, so consumed is compared to make its
    // answer as strict as ours.
    EXPECT_EQ(status == 1 && consumed == wire.size(), u.decodes) << "rpcgen disagrees";
  }

  // Message lengths at and above their bounds, on both sides.
  for (uint32_t length : {65536u, 65537u}) {
    std::string text(length, 'x');
    RPCResult r{0, &text[0], 0};
    Bytes mine;
    // The helper allows 16 MiB of output, so a refusal at 65537 comes from the string's bound and
    // not from lack of room.
    EXPECT_EQ(rpctest::encode(xdr_RPCResult, &r, &mine), length <= 65536) << length;
    Bytes theirs(length + 64);
    uint32_t len = 0;
    EXPECT_EQ(peer_encode_result(length, theirs.data(), static_cast<uint32_t>(theirs.size()), &len),
              length <= 65536 ? 1 : 0);
    if (length <= 65536) {
      // theirs is larger than the encoding, so only its first len bytes count.
      EXPECT_TRUE(mine == Bytes(theirs.begin(), theirs.begin() + len));
    }
  }
  for (uint32_t length : {1500u, 1501u}) {
    std::vector<uint8_t> bytes(length);
    KELLegacyLoopMessage m{length, bytes.data()};
    Bytes mine;
    EXPECT_EQ(rpctest::encode(xdr_KELLegacyLoopMessage, &m, &mine), length <= 1500) << length;
    Bytes theirs(length + 64);
    uint32_t len = 0;
    EXPECT_EQ(
        peer_encode_loop_message(length, theirs.data(), static_cast<uint32_t>(theirs.size()), &len),
        length <= 1500 ? 1 : 0);
  }

  // Decoding refuses what the wire cannot hold and terminates texts.
  struct Bad {
    const char* what;
    std::string python;
    std::function<bool(const Bytes&)> decode;
  } bads[] = {
      {"negative discriminant", "struct.pack('>iI4s', -5, 4, b'abcd')",
       [](const Bytes& b) {
         DeviceData d;
         bool ok = rpctest::decode(xdr_DeviceData, b, &d);
         // Freed after a failed decode too, since the routine may have allocated something before
         // it gave up; xdr_free must therefore cope with a partly filled record.
         xdr_free(xdr_DeviceData, &d);
         return ok;
       }},
      {"item count above the bytes left",
       "struct.pack('>III iII IiIiI I', 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10000000)",
       [](const Bytes& b) {
         // The last word is an item count of 268435456 with no bytes behind it, so it has to be
         // refused.
         DeviceMessage m;
         bool ok = rpctest::decode(xdr_DeviceMessage, b, &m);
         xdr_free(xdr_DeviceMessage, &m);
         return ok;
       }},
      {"message count of all ones", "struct.pack('>I', 0xFFFFFFFF) + bytes(64)",
       [](const Bytes& b) {
         // The count is 4294967295 with 64 bytes following; multiplied by an element size it would
         // not fit 32 bits.
         HostUpdateMessage m;
         bool ok = rpctest::decode(xdr_HostUpdateMessage, b, &m);
         xdr_free(xdr_HostUpdateMessage, &m);
         return ok;
       }},
      {"opaque longer than the record", "struct.pack('>iI', 189, 100) + bytes(8)",
       [](const Bytes& b) {
         DeviceData d;
         bool ok = rpctest::decode(xdr_DeviceData, b, &d);
         xdr_free(xdr_DeviceData, &d);
         return ok;
       }},
      {"string longer than the record", "struct.pack('>iI', 0, 1000) + b'abcd'",
       [](const Bytes& b) {
         RPCResult r;
         bool ok = rpctest::decode(xdr_RPCResult, b, &r);
         xdr_free(xdr_RPCResult, &r);
         return ok;
       }},
      {"truncated record", "struct.pack('>III', 1, 2, 3)[:10]",
       [](const Bytes& b) {
         // Only 10 of the header's 12 bytes are there, so the third word is cut in half.
         RPCDeviceHeader h;
         return rpctest::decode(xdr_RPCDeviceHeader, b, &h);
       }},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.what);
    Bytes wire = pyBytes(bad.python);
    // Without this, a failing python3 would give empty input, which fails to decode, and the cases
    // would pass without testing anything.
    ASSERT_FALSE(wire.empty());
    EXPECT_FALSE(bad.decode(wire));
  }

  // An error text without its NUL on the wire still ends in memory.
  Bytes status = pyBytes("struct.pack('>IiIiI3i', 1, 2, 0, 0, 3, 97, 98, 99)");
  // The fifth word is the length 3, followed by one word for each of 'a', 'b' and 'c'. The length
  // stays 3 after decoding, so the terminator needs a fourth character in memory that errorLength
  // doesn't count.
  DeviceStatus s;
  ASSERT_TRUE(rpctest::decode(xdr_DeviceStatus, status, &s));
  EXPECT_EQ(s.errorLength, 3u);
  EXPECT_STREQ(s.errorText, "abc");
  xdr_free(xdr_DeviceStatus, &s);
}

}  // namespace xdrrecordtest_cpp
