/*
 * Exercises a tagged value that holds one of fifteen kinds or none, together with the bounded
 * sequences it can carry. A table with one row per kind supplies functions that set, read and
 * change a value, and the copy, move and wrong-kind tests run over the whole table. Failures
 * arrive as thrown std::string objects, which a helper turns into text so that exact messages can
 * be compared. The remaining tests cover replacement of the held kind, length and index limits,
 * independence of nested copies, and typed reading through variantAs.
 */
#include "core/PropertyValue.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <vector>

namespace propertyvaluetest_cpp {

using namespace VantorDDS;

namespace {

// One row per kind: how to give a value that kind, how to read it through its
// own getter, and how to change a copy of it in place or through its setter.
struct KindCase {
  // The tag that _d() returns for this kind. It is a character, so it can be appended directly to
  // the expected messages.
  ValueKind label;
  // The getter's name as it stands in parentheses at the end of the wrong-kind message.
  const char* getter;
  std::function<void(PropertyValue&)> set;
  std::function<void(const PropertyValue&)> read;
  // Must leave the kind as it is but make the value differ from what set produced, because the
  // copy test checks both.
  std::function<void(PropertyValue&)> change;
};

// Builds the list ["inner text", [1, 2, 3], ["inner text"]]. Tests rely on this layout: index
// [2][0] reaches the deepest string, so reordering the pushes would break them.
PropertyValue nested() {
  PropertyValue a, b, c;
  a.stringValue("inner text");
  b.floatValueSeq(FloatSeq{1.f, 2.f, 3.f});
  PropertyValueSeq deeper;
  deeper.push_back(a);
  c.propValueSeq(deeper);
  PropertyValueSeq seq;
  seq.push_back(a);
  seq.push_back(b);
  seq.push_back(c);
  PropertyValue v;
  v.propValueSeq(seq);
  return v;
}

// The table is built on the first call and then shared by reference. Rows hold functions, not
// values, so that each test builds fresh values and cannot disturb another.
const std::vector<KindCase>& kindCases() {
  static const std::vector<KindCase> cases = {
      {'1', "booleanValue", [](PropertyValue& v) { v.booleanValue(true); },
       [](const PropertyValue& v) { (void)v.booleanValue(); },
       [](PropertyValue& v) { v.booleanValue(false); }},
      {'2', "byteValue", [](PropertyValue& v) { v.byteValue(0xA5); },
       [](const PropertyValue& v) { (void)v.byteValue(); },
       [](PropertyValue& v) { v.byteValue(7); }},
      {'3', "bytesValue",
       [](PropertyValue& v) {
         v.bytesValue(OctetSeq{1, 2, 3, 255});
       },
       [](const PropertyValue& v) { (void)v.bytesValue(); },
       [](PropertyValue& v) { v.bytesValue()[0] = 9; }},
      {'4', "charValue", [](PropertyValue& v) { v.charValue('x'); },
       [](const PropertyValue& v) { (void)v.charValue(); },
       [](PropertyValue& v) { v.charValue('y'); }},
      {'5', "doubleValue", [](PropertyValue& v) { v.doubleValue(2.5e300); },
       [](const PropertyValue& v) { (void)v.doubleValue(); },
       [](PropertyValue& v) { v.doubleValue(-1.0); }},
      {'6', "floatValue", [](PropertyValue& v) { v.floatValue(1.5f); },
       [](const PropertyValue& v) { (void)v.floatValue(); },
       [](PropertyValue& v) { v.floatValue(2.5f); }},
      {'7', "intValue", [](PropertyValue& v) { v.intValue(-123456); },
       [](const PropertyValue& v) { (void)v.intValue(); }, [](PropertyValue& v) { v.intValue(5); }},
      {'8', "longValue", [](PropertyValue& v) { v.longValue(INT64_C(1) << 40); },
       [](const PropertyValue& v) { (void)v.longValue(); },
       [](PropertyValue& v) { v.longValue(-1); }},
      {'9', "shortValue", [](PropertyValue& v) { v.shortValue(-300); },
       [](const PropertyValue& v) { (void)v.shortValue(); },
       [](PropertyValue& v) { v.shortValue(300); }},
      {'A', "stringValue", [](PropertyValue& v) { v.stringValue("a text on the heap"); },
       [](const PropertyValue& v) { (void)v.stringValue(); },
       [](PropertyValue& v) { v.stringValue("other"); }},
      {'B', "stringValueSeq",
       [](PropertyValue& v) {
         v.stringValueSeq(StringSeq{"one", "two", std::string(300, 'z')});
       },
       [](const PropertyValue& v) { (void)v.stringValueSeq(); },
       [](PropertyValue& v) { v.stringValueSeq()[1] += " changed"; }},
      {'C', "doubleValueSeq",
       [](PropertyValue& v) {
         v.doubleValueSeq(DoubleSeq{1.0, 2.0});
       },
       [](const PropertyValue& v) { (void)v.doubleValueSeq(); },
       [](PropertyValue& v) { v.doubleValueSeq().push_back(3.0); }},
      {'D', "longValueSeq",
       [](PropertyValue& v) {
         // The change for this kind shrinks the sequence from three elements to one, as the double
         // sequence before it grows from two to three; a copy must have its own length as well as
         // its own elements.
         v.longValueSeq(LongSeq{-1, 0, 1});
       },
       [](const PropertyValue& v) { (void)v.longValueSeq(); },
       [](PropertyValue& v) { v.longValueSeq().length(1); }},
      {'E', "floatValueSeq",
       [](PropertyValue& v) { v.floatValueSeq(FloatSeq(std::vector<float>(4096, 0.25f))); },
       [](const PropertyValue& v) { (void)v.floatValueSeq(); },
       [](PropertyValue& v) { v.floatValueSeq()[4095] = 1.f; }},
      {'F', "propValueSeq", [](PropertyValue& v) { v = nested(); },
       [](const PropertyValue& v) { (void)v.propValueSeq(); },
       [](PropertyValue& v) {
         // Changes only the string two levels down, so a copy that duplicated just the outer list
         // would alter its source too.
         v.propValueSeq()[2].propValueSeq()[0].stringValue("changed deep inside");
       }},
  };
  return cases;
}

// Gives a new value equal to any other made from the same row. Tests compare against it to prove
// that an original was not altered.
PropertyValue make(const KindCase& c) {
  PropertyValue v;
  c.set(v);
  return v;
}

// Only std::string is caught: an exception of another type escapes and fails the test. The marker
// text returned when nothing is thrown lets success be compared in the same way as an error.
std::string thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& e) {
    return e;
  }
  return "<nothing thrown>";
}

}  // namespace

TEST(PropertyValue, DefaultHoldsNoKindAndCopiesAsNoKind) {
  PropertyValue v;
  // No kind is the number 0, not the character '0'.
  EXPECT_EQ(v._d(), 0);
  PropertyValue c(v);
  EXPECT_EQ(c._d(), 0);
  PropertyValue s;
  s.stringValueSeq(StringSeq{"a", "b"});
  s = v;  // frees the sequence and its strings (ASan watches)
  EXPECT_EQ(s._d(), 0);
  EXPECT_EQ(s, v);
}

// Takes each kind through copy, assignment, self-assignment, move construction and move
// assignment. After each change to a copy the original is compared with a freshly made value, so
// shared storage shows up on either side.
TEST(PropertyValue, EveryKindCopiesAssignsAndMovesDeeply) {
  for (const auto& c : kindCases()) {
    SCOPED_TRACE(std::string("kind ") + c.label);
    const PropertyValue original = make(c);
    ASSERT_EQ(original._d(), c.label);
    c.read(original);

    PropertyValue copy(original);
    EXPECT_EQ(copy, original);
    c.change(copy);
    EXPECT_EQ(copy._d(), c.label);
    // If both used the same storage, the change would appear in both and they would still compare
    // equal.
    EXPECT_NE(copy, original) << "a copy shares storage with its source";
    EXPECT_EQ(original, make(c));

    // Assignment over a target that owns heap storage of another kind.
    PropertyValue target;
    // For row 'B' the target already holds the same kind, so replacement of like by like is
    // covered as well.
    target.stringValueSeq(StringSeq{"will", "be", "freed"});
    target = original;
    EXPECT_EQ(target, original);
    c.change(target);
    EXPECT_EQ(original, make(c));

    PropertyValue& self = target;
    // Assignment that freed the target's storage before copying would destroy its own source here.
    target = self;
    EXPECT_EQ(target._d(), c.label);
    EXPECT_EQ(target, self);

    PropertyValue moved(std::move(target));
    // A moved-from value is left with no kind, so it no longer claims the storage that its new
    // owner will free.
    EXPECT_EQ(target._d(), 0);
    EXPECT_EQ(moved._d(), c.label);
    PropertyValue moveAssigned;
    moveAssigned.stringValue("freed by the move");
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned._d(), c.label);

    { PropertyValue temporary(original); }  // destroying a copy leaves the source intact
    EXPECT_EQ(original, make(c));
  }
}

// Tries each kind against every other, 15 held times 14 asked, or 210 pairs. A value set through
// booleanValue and read through byteValue must give "holds kind '1', not kind '2' (byteValue)".
TEST(PropertyValue, GetterOfAnotherKindThrowsNamingBothKinds) {
  for (const auto& held : kindCases()) {
    const PropertyValue v = make(held);
    for (const auto& asked : kindCases()) {
      if (asked.label == held.label) continue;
      std::string expected = std::string("Error - PropertyValue holds kind '") + held.label +
                             "', not kind '" + asked.label + "' (" + asked.getter + ")";
      EXPECT_EQ(thrownBy([&] { asked.read(v); }), expected);
    }
  }
  // A value with no kind has its own wording, as there is no tag to quote.
  const PropertyValue none;
  for (const auto& asked : kindCases()) {
    EXPECT_EQ(thrownBy([&] { asked.read(none); }),
              std::string("Error - PropertyValue holds no kind, not kind '") + asked.label + "' (" +
                  asked.getter + ")");
  }
  // The mutable sequence getters check too.
  PropertyValue f;
  f.floatValue(1.f);
  // f is not const, so this goes through the getter that returns a modifiable sequence. It must
  // throw before push_back runs rather than turn the float into an empty sequence.
  EXPECT_EQ(thrownBy([&] { f.floatValueSeq().push_back(1.f); }),
            "Error - PropertyValue holds kind '6', not kind 'E' (floatValueSeq)");
}

TEST(PropertyValue, SettersReplaceTheHeldKind) {
  PropertyValue v;
  v.stringValue("text");
  v.floatValue(1.5f);  // frees the text
  EXPECT_EQ(v._d(), '6');
  EXPECT_EQ(v.floatValue(), 1.5f);

  // A setter given this value's own payload copies before it frees.
  v.floatValueSeq(FloatSeq{1.f, 2.f});
  // The argument refers to storage inside v. Freeing the old payload first would leave the setter
  // copying from released memory.
  v.floatValueSeq(v.floatValueSeq());
  EXPECT_EQ(v.floatValueSeq(), (FloatSeq{1.f, 2.f}));
  v = nested();
  // Copied out beforehand, because the next statement replaces the list that contains it.
  PropertyValue inner = v.propValueSeq()[2];
  // The new payload lies two levels inside the old one: v goes from three elements to the single
  // "inner text" of its third element.
  v.propValueSeq(v.propValueSeq()[2].propValueSeq());
  EXPECT_EQ(v.propValueSeq(), inner.propValueSeq());

  v.booleanValue(true);
  EXPECT_TRUE(v.booleanValue());
  // Drops the held payload and returns the value to the no-kind state.
  v.releaseBranch();
  EXPECT_EQ(v._d(), 0);
}

TEST(PropertyValue, StringsAndSequencesKeepTheirBounds) {
  PropertyValue v;
  v.stringValue(std::string(2048, 'a'));
  EXPECT_EQ(std::string(v.stringValue()).size(), 2048u);
  // 2048 characters are accepted and 2049 refused. The length is checked before the old text is
  // given up, so the 2048 characters are still there afterwards.
  EXPECT_EQ(thrownBy([&] { v.stringValue(std::string(2049, 'a')); }),
            "Error - string length 2049 exceeds its bound of 2048");
  EXPECT_EQ(std::string(v.stringValue()).size(), 2048u) << "a refused text changed the value";
  EXPECT_EQ(thrownBy([&] { v.stringValue(static_cast<const char*>(nullptr)); }),
            "Error - PropertyValue cannot hold a null string");
  // The explicit length 5 is needed to get the NUL and "cd" into the std::string at all; the value
  // then keeps only "ab".
  v.stringValue(std::string("ab\0cd", 5));  // a NUL ends the text, as on the wire
  EXPECT_STREQ(v.stringValue(), "ab");

  struct Bound {
    const char* name;
    uint32_t bound;
    // A sequence can reach a length by construction, by length(n) or by push_back, and each way
    // has to enforce the bound.
    std::function<void(uint32_t)> construct;
    std::function<void(uint32_t)> resize;
    std::function<void(uint32_t)> append;  // appends one to a sequence of n
  };
  auto table = std::vector<Bound>{
      {"StringSeq", 1024, [](uint32_t n) { StringSeq s{std::vector<std::string>(n)}; },
       [](uint32_t n) {
         StringSeq s;
         s.length(n);
       },
       [](uint32_t n) {
         StringSeq s;
         s.length(n);
         s.push_back("x");
       }},
      {"DoubleSeq", 1024, [](uint32_t n) { DoubleSeq s{std::vector<double>(n)}; },
       [](uint32_t n) {
         DoubleSeq s;
         s.length(n);
       },
       [](uint32_t n) {
         DoubleSeq s;
         s.length(n);
         s.push_back(1);
       }},
      {"LongSeq", 1024, [](uint32_t n) { LongSeq s{std::vector<int32_t>(n)}; },
       [](uint32_t n) {
         LongSeq s;
         s.length(n);
       },
       [](uint32_t n) {
         LongSeq s;
         s.length(n);
         s.push_back(1);
       }},
      {"FloatSeq", 4096, [](uint32_t n) { FloatSeq s{std::vector<float>(n)}; },
       [](uint32_t n) {
         FloatSeq s;
         s.length(n);
       },
       [](uint32_t n) {
         FloatSeq s;
         s.length(n);
         s.push_back(1);
       }},
      {"PropertyValueSeq", 1024,
       [](uint32_t n) { PropertyValueSeq s{std::vector<PropertyValue>(n)}; },
       [](uint32_t n) {
         PropertyValueSeq s;
         s.length(n);
       },
       [](uint32_t n) {
         PropertyValueSeq s;
         s.length(n);
         s.push_back(PropertyValue());
       }},
  };
  // With a bound of 1024, building or resizing to 1024 passes, and so does appending to 1023
  // elements. Building or resizing to 1025, or appending to 1024, must report 1025 against 1024.
  for (const auto& b : table) {
    SCOPED_TRACE(b.name);
    std::string over = "Error - sequence length " + std::to_string(b.bound + 1) +
                       " exceeds its bound of " + std::to_string(b.bound);
    EXPECT_EQ(thrownBy([&] { b.construct(b.bound); }), "<nothing thrown>");
    EXPECT_EQ(thrownBy([&] { b.resize(b.bound); }), "<nothing thrown>");
    EXPECT_EQ(thrownBy([&] { b.append(b.bound - 1); }), "<nothing thrown>");
    EXPECT_EQ(thrownBy([&] { b.construct(b.bound + 1); }), over);
    EXPECT_EQ(thrownBy([&] { b.resize(b.bound + 1); }), over);
    EXPECT_EQ(thrownBy([&] { b.append(b.bound); }), over);
  }
  static_assert(std::is_same<LongSeq::value_type, int32_t>::value, "'D' holds 32-bit integers");
  static_assert(OctetSeq::maximum() == 0, "'3' is unbounded");
  // A maximum of 0 means no limit, not an empty sequence, so a length far above the other bounds
  // is accepted.
  OctetSeq big(std::vector<Octet>(100000, 1));
  EXPECT_EQ(big.length(), 100000u);

  FloatSeq s{1.f, 2.f};
  // Valid indexes run from 0 to length minus 1, so with two elements index 2 is the first one
  // refused.
  EXPECT_EQ(thrownBy([&] { (void)s[2]; }), "Error - sequence index 2 is outside its length of 2");
  // The const reference selects the const operator[], which checks its index too.
  const FloatSeq& cs = s;
  EXPECT_EQ(thrownBy([&] { (void)cs[7]; }), "Error - sequence index 7 is outside its length of 2");
}

TEST(PropertyValue, NestedCopyIsIndependentOfItsSource) {
  PropertyValue source = nested();
  auto copy = std::make_unique<PropertyValue>(source);
  copy->propValueSeq()[0].stringValue("changed");
  // This also replaces the kind at the deepest level, a string by a float, so the copy has to own
  // its tags as well as its text.
  copy->propValueSeq()[2].propValueSeq()[0].floatValue(3.f);
  // Destroying the copy before the source is read means that storage shared at any level would
  // already be freed when the checks below reach it.
  copy.reset();
  ASSERT_EQ(source.propValueSeq().length(), 3u);
  EXPECT_STREQ(source.propValueSeq()[0].stringValue(), "inner text");
  EXPECT_STREQ(source.propValueSeq()[2].propValueSeq()[0].stringValue(), "inner text");
  EXPECT_EQ(source.propValueSeq()[1].floatValueSeq(), (FloatSeq{1.f, 2.f, 3.f}));
}

TEST(PropertyValue, VariantAsReadsTheNamedMember) {
  PropertyValue v;
  v.intValue(-1);
  EXPECT_EQ(variantAs<int>(v), -1);
  // The unsigned read uses the same kind '7' member and converts modulo 2^32, so -1 becomes
  // 4294967295.
  EXPECT_EQ(variantAs<unsigned int>(v), 4294967295u);
  // The type asked for selects one kind, and a held int is not converted to float: the kinds must
  // match or the read throws.
  EXPECT_EQ(thrownBy([&] { variantAs<float>(v); }),
            "Error - PropertyValue holds kind '7', not kind '6' (floatValue)");
  v.floatValue(0.5f);
  EXPECT_EQ(variantAs<float>(v), 0.5f);
  v.booleanValue(true);
  EXPECT_TRUE(variantAs<bool>(v));
  v.stringValue("text");
  EXPECT_EQ(variantAs<std::string>(v), "text");
  v.floatValueSeq(FloatSeq{4.f, 5.f});
  EXPECT_EQ(variantAs<FloatSeq>(v), (FloatSeq{4.f, 5.f}));
  EXPECT_EQ(thrownBy([&] { variantAs<bool>(PropertyValue()); }),
            "Error - PropertyValue holds no kind, not kind '1' (booleanValue)");
}

}  // namespace propertyvaluetest_cpp
