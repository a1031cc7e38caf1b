// Command payloads: fields at their wire widths, little-endian, and the
// loop's two-byte minimum.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "KELPayload.h"

namespace payloadtest_cpp {

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the payload into a vector, so one comparison in the test below checks its length as well
// as its bytes, which is what tells {0} from {0, 0}.
Bytes Of(const KELPayload& payload) {
  return Bytes(payload.data(), payload.data() + payload.size());
}

}  // namespace

// Each field appends at its own width with no alignment: U8(1).U8(0).U8(1).I32(65536) gives 1, 0,
// 1 and then 0x00010000 low byte first as 0, 0, 1, 0, seven bytes in all. A payload that would end
// below two bytes is filled with zeros, so U8(7) reads {7, 0}, while one built with Exact keeps
// its real length, even zero.
TEST(KELPayload, FieldsAreLittleEndianAndNeverShorterThanTwoBytes) {
  const unsigned char raw[3] = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* name;
    // A function rather than a finished payload, so each one is built inside the loop under its
    // own trace name.
    std::function<KELPayload()> build;
    Bytes bytes;
  } cases[] = {
      {"empty", [] { return KELPayload(); }, {0, 0}},
      {"lone byte", [] { return KELPayload().U8(7); }, {7, 0}},
      {"bool", [] { return KELPayload().Bool(true); }, {1, 0}},
      {"two bytes", [] { return KELPayload().U8(1).Bool(false); }, {1, 0}},
      {"u16", [] { return KELPayload().U16(0x1234); }, {0x34, 0x12}},
      {"i16", [] { return KELPayload().I16(-2); }, {0xFE, 0xFF}},
      {"u32", [] { return KELPayload().U32(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
      {"i32", [] { return KELPayload().I32(-65536); }, {0, 0, 0xFF, 0xFF}},
      {"f32", [] { return KELPayload().F32(1.5f); }, {0, 0, 0xC0, 0x3F}},
      {"mixed", [] { return KELPayload().U8(1).U8(0).U8(1).I32(65536); }, {1, 0, 1, 0, 0, 1, 0}},
      {"raw", [&] { return KELPayload().U8(3).Raw(raw, 3); }, {3, 0xAA, 0xBB, 0xCC}},
      {"raw nothing", [] { return KELPayload().Raw(nullptr, 0); }, {0, 0}},
      {"exact count alone", [] { return KELPayload(KELPayload::Exact).U8(0); }, {0}},
      {"exact empty", [] { return KELPayload(KELPayload::Exact); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KELPayload payload = c.build();
    EXPECT_EQ(Of(payload), c.bytes);
  }
  EXPECT_EQ(Of(KELPayload::Empty()), (Bytes{0, 0}));
}

}  // namespace payloadtest_cpp
