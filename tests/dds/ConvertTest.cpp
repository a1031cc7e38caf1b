// The converters between our sample types and Cyclone's generated C types:
// every kind round-trips, bounds are enforced by trimming on the way out and
// refused on the way in, and nesting is bounded both ways.
#include <gtest/gtest.h>

#include <cstring>

#include "DdsFixture.h"
#include "communication/dds/ddsconvert.h"

namespace converttest_cpp {

namespace {

using namespace VantorDDS;
using vantor_dds::fromC;
using vantor_dds::toC;

// A Channel in Cyclone's form that frees itself.
struct CChannel {
  // Zeroed so that the destructor hands freeC null pointers, not stray ones, for whatever toC has
  // not filled.
  CChannel() { std::memset(&c, 0, sizeof c); }
  ~CChannel() { vantor_dds::freeC(c); }
  VantorDDS_Channel c;
};

// Counts the innermost int as a level: nested(1) is a plain int, and nested(3) is a sequence
// holding a sequence holding the int 3.
PropertyValue nested(int levels) {
  PropertyValue v;
  v.intValue(levels);
  for (int i = 1; i < levels; ++i) {
    PropertyValue outer;
    outer.propValueSeq(PropertyValueSeq{v});
    v = outer;
  }
  return v;
}

// The inverse of nested(): depthOf(nested(n)) is n for n of 1 or more. An empty sequence counts as
// one level, like a plain value.
int depthOf(const PropertyValue& v) {
  if (v._d() != kind::PropSeq) return 1;
  int deepest = 0;
  for (const auto& e : v.propValueSeq()) deepest = std::max(deepest, depthOf(e));
  return 1 + deepest;
}

TEST(DdsConvert, EveryKindRoundTripsInAChannel) {
  for (const auto& kase : ddstest::allKinds()) {
    SCOPED_TRACE(std::string("kind ") + kase.label);
    Channel in;
    in.name = std::string("k") + kase.label;
    // Negative seconds and the largest nanosecond count below a full second show that both fields
    // keep sign and range.
    in.timestamp = TimeSpec{-5, 999999999};
    in.dataStatus = DataOutOfRange;
    in.reserved = 42;
    in.data.value = kase.value;
    in.data.unit = U_CELCIUS;
    in.data.name = "unit text";
    CChannel c;
    std::string note;
    toC(in, c.c, note);
    // An empty note means nothing was trimmed, so even the table's 4096 floats lie within the
    // bounds.
    EXPECT_EQ(note, "");
    Channel out;
    std::string why;
    ASSERT_TRUE(fromC(c.c, out, why)) << why;
    EXPECT_TRUE(out == in);
  }
}

TEST(DdsConvert, CommandAndChannelSeqRoundTrip) {
  Command cmd;
  cmd.key = 3;
  cmd.issuer_id = eAPP_BCS;
  cmd.room_id = -2;
  cmd.command = eCMD_BCS_DEVICE_CHN;
  cmd.op = OP_REQUEST;
  // One item per kind puts the whole table through a single sequence, so the items' order is
  // compared as well.
  for (const auto& kase : ddstest::allKinds())
    cmd.items.push_back(Property{kase.value, U_COUNTS, std::string(1, kase.label)});
  VantorDDS_Command c;
  std::memset(&c, 0, sizeof c);
  std::string note, why;
  toC(cmd, c, note);
  Command back;
  ASSERT_TRUE(fromC(c, back, why)) << why;
  vantor_dds::freeC(c);
  EXPECT_TRUE(back == cmd);

  Channel_seq seq;
  seq.timestamp = TimeSpec{1, 2};
  for (int i = 0; i < 3; ++i) {
    Channel ch;
    ch.name = "c" + std::to_string(i);
    ch.data.value.doubleValue(i);
    seq.channels.push_back(ch);
  }
  // The second pass sends an empty sequence, which must clear the five channels already in the
  // target.
  for (const Channel_seq& s : {seq, Channel_seq()}) {
    VantorDDS_Channel_seq cs;
    std::memset(&cs, 0, sizeof cs);
    toC(s, cs, note);
    Channel_seq out;
    out.channels.resize(5);  // replaced, not appended to
    ASSERT_TRUE(fromC(cs, out, why)) << why;
    vantor_dds::freeC(cs);
    EXPECT_TRUE(out == s);
  }
}

TEST(DdsConvert, WritingTrimsToTheBoundsWithOneNote) {
  struct Case {
    const char* what;
    std::function<void(Command&)> make;
    std::function<void(const VantorDDS_Command&)> check;
    const char* note;
  };
  // Longer than the 2048 characters a name may have, so that the cut and the original length in
  // the note can both be checked.
  const std::string longText(3000, 'n');
  const std::vector<Case> cases = {
      {"item name of 3000 characters",
       [&](Command& c) {
         c.items.push_back(Property{PropertyValue(), U_INVALID, longText});
       },
       [](const VantorDDS_Command& c) { EXPECT_EQ(std::strlen(c.items._buffer[0].name), 2048u); },
       "trimmed to the type's bounds: Property name of 3000 characters"},
      {"70 items", [](Command& c) { c.items.resize(70); },
       [](const VantorDDS_Command& c) { EXPECT_EQ(c.items._length, 64u); },
       "trimmed to the type's bounds: Command items of 70 elements"},
      {"40 levels of 'F'",
       [](Command& c) {
         c.items.push_back(Property{nested(40), U_INVALID, "n"});
       },
       [](const VantorDDS_Command& c) {
         PropertyValue back;
         std::string why;
         // fromC refuses anything deeper than the limit, so a successful read together with a
         // depth of exactly 32 shows that toC cut 40 levels at the limit and no earlier.
         ASSERT_TRUE(fromC(c.items._buffer[0].value, back, why)) << why;
         EXPECT_EQ(depthOf(back), vantor_dds::kMaxNesting);
       },
       "trimmed to the type's bounds: propValueSeq nested deeper than 32 levels"},
      {"a text with a NUL",
       [](Command& c) {
         // The explicit length 5 keeps the NUL and the text after it, where a plain literal would
         // end at "ab". The C string ends at the NUL, and this cut leaves no note.
         c.items.push_back(Property{PropertyValue(), U_INVALID, std::string("ab\0cd", 5)});
       },
       [](const VantorDDS_Command& c) { EXPECT_STREQ(c.items._buffer[0].name, "ab"); }, ""},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.what);
    Command cmd;
    kase.make(cmd);
    VantorDDS_Command c;
    // Each case starts from a zeroed struct and an empty note, so nothing of the case before can
    // satisfy its checks.
    std::memset(&c, 0, sizeof c);
    std::string note;
    toC(cmd, c, note);
    kase.check(c);
    EXPECT_EQ(note, kase.note);
    vantor_dds::freeC(c);
  }

  // The same name bound holds for a Channel, and the note names the type and field that were cut.
  Channel ch;
  ch.name = longText;
  CChannel c;
  std::string note;
  toC(ch, c.c, note);
  EXPECT_EQ(std::strlen(c.c.name), 2048u);
  EXPECT_EQ(note, "trimmed to the type's bounds: Channel name of 3000 characters");
}

TEST(DdsConvert, ReadingRefusesDeepNestingAndBrokenBounds) {
  {
    CChannel c;
    std::string note, why;
    // 32 levels are the deepest value accepted: toC leaves them whole and fromC reads them back.
    toC(Channel{"n", {}, DataValid, 0, Property{nested(32), U_INVALID, ""}}, c.c, note);
    Channel out;
    EXPECT_TRUE(fromC(c.c, out, why)) << why;
    EXPECT_EQ(depthOf(out.data.value), 32);
  }
  {
    // 33 levels can only come from a peer: build them in C.
    std::vector<VantorDDS_PropertyValue> chain(33);
    std::memset(chain.data(), 0, chain.size() * sizeof chain[0]);
    // Elements 0 to 31 become sequences of one, each pointing at the next element, and the last
    // becomes the int: 32 sequences and a value make 33 levels, one too many. The vector owns all
    // of them, so freeC must not be called on this chain.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      chain[i]._d = 'F';
      chain[i]._u.propValueSeq._length = chain[i]._u.propValueSeq._maximum = 1;
      chain[i]._u.propValueSeq._buffer = &chain[i + 1];
    }
    chain.back()._d = '7';
    PropertyValue out;
    std::string why;
    EXPECT_FALSE(fromC(chain[0], out, why));
    EXPECT_EQ(why, "propValueSeq nested deeper than 32 levels");
  }
  {
    VantorDDS_PropertyValue v;
    std::memset(&v, 0, sizeof v);
    double d[2] = {1, 2};
    v._d = 'C';
    // The length claims 1025 elements while the buffer holds two, so the refusal must come from
    // the length, before any element beyond the second is read.
    v._u.doubleValueSeq._length = 1025;
    v._u.doubleValueSeq._buffer = d;
    PropertyValue out;
    std::string why;
    EXPECT_FALSE(fromC(v, out, why));
    EXPECT_EQ(why, "sequence of kind 'C' outside its bound");
  }
  {
    VantorDDS_PropertyValue v;
    std::memset(&v, 0, sizeof v);
    v._d = ':';  // no member
    PropertyValue out;
    // Given a value beforehand, so that ending with no kind shows that fromC reset the target and
    // did not merely leave it untouched.
    out.intValue(1);
    std::string why;
    EXPECT_TRUE(fromC(v, out, why));
    EXPECT_EQ(out._d(), kind::None);
  }
}

}  // namespace

}  // namespace converttest_cpp
