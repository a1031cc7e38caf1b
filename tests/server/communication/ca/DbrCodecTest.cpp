// Value records field by field: golden bytes for the forms the client library
// in Python does not decode (STS, GR) and the conversions of client writes.
#include <gtest/gtest.h>

#include <cstring>

#include "communication/ca/caProto.h"
#include "communication/ca/casDbr.h"
#include "communication/ca/gddAppTable.h"

namespace dbrcodectest_cpp {

using namespace ca;

namespace {

// The value is given as a double and stored as type t. The defaults appear in the golden bytes as
// 0003 0001, and each byte of the stamp differs, so a swapped or shifted byte shows.
gdd scalar(aitEnum t, double v, aitInt16 stat = 3, aitInt16 sevr = 1) {
  gdd g(gddAppType_value, t);
  g.put(v);
  g.setStatSevr(stat, sevr);
  aitTimeStamp ts(0x01020304, 0x05060708);
  g.setTimeStamp(&ts);
  return g;
}

gdd className(const char* name) {
  gdd g(gddAppType_class, aitEnumString);
  g.put(name);
  return g;
}

// No two limits are equal, so a record that writes them in the wrong order fails. All fit a signed
// byte, which lets the CHAR records use the same set: -100 becomes 9c.
DbrMeta meta() {
  DbrMeta m;
  m.units = "mm";
  m.precision = 3;
  m.upperDisp = 100;
  m.lowerDisp = -100;
  m.upperAlarm = 90;
  m.upperWarning = 80;
  m.lowerWarning = -80;
  m.lowerAlarm = -90;
  m.upperCtrl = 50;
  m.lowerCtrl = -50;
  m.enums = {"Zero", "One"};
  return m;
}

// Spaces just set fields apart for the reader. Digits must come in pairs, as each step reads two
// and moves on by two.
std::vector<uint8_t> hexBytes(const char* hex) {
  std::vector<uint8_t> out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned v;
    std::sscanf(p, "%2x", &v);
    out.push_back(static_cast<uint8_t>(v));
    p += 2;
  }
  return out;
}

TEST(DbrCodec, RecordsMatchTheirGoldenBytes) {
  const DbrMeta m = meta();
  // The value's own type need not match the record: 34 turns the LONG 7 into the double
  // 401c000000000000. Type 1 keeps the low 16 bits of a LONG, so 40000 goes out as 9c40, which
  // reads back as -25536.
  struct Case {
    const char* what;
    unsigned type;
    gdd value;
    const char* hex;
  } cases[] = {
      {"STS_CHAR pads before the value", 11, scalar(aitEnumUint8, 65), "0003 0001 00 41"},
      {"STS_DOUBLE pads 4", 13, scalar(aitEnumFloat64, 1.0), "0003 0001 00000000 3ff0000000000000"},
      {"TIME_SHORT pads 2 after the stamp", 15, scalar(aitEnumInt16, -2),
       "0003 0001 01020304 05060708 0000 fffe"},
      {"TIME_CHAR pads 3", 18, scalar(aitEnumUint8, 7), "0003 0001 01020304 05060708 000000 07"},
      {"TIME_DOUBLE pads 4", 20, scalar(aitEnumFloat64, 2.0),
       "0003 0001 01020304 05060708 00000000 4000000000000000"},
      {"GR_SHORT", 22, scalar(aitEnumInt16, 5),
       "0003 0001 6d6d000000000000 0064 ff9c 005a 0050 ffb0 ffa6 0005"},
      {"GR_FLOAT has precision and pad", 23, scalar(aitEnumFloat32, 1.5),
       "0003 0001 0003 0000 6d6d000000000000 42c80000 c2c80000 42b40000 42a00000 c2a00000 c2b40000 "
       "3fc00000"},
      {"GR_CHAR pads 1 before the value", 25, scalar(aitEnumUint8, 9),
       "0003 0001 6d6d000000000000 64 9c 5a 50 b0 a6 00 09"},
      {"CTRL_LONG adds the control limits", 33, scalar(aitEnumInt32, -1),
       "0003 0001 6d6d000000000000 00000064 ffffff9c 0000005a 00000050 ffffffb0 ffffffa6 00000032 "
       "ffffffce ffffffff"},
      {"CTRL_DOUBLE from a LONG value", 34, scalar(aitEnumInt32, 7),
       "0003 0001 0003 0000 6d6d000000000000 4059000000000000 c059000000000000 4056800000000000 "
       "4054000000000000 c054000000000000 c056800000000000 4049000000000000 c049000000000000 "
       "401c000000000000"},
      {"STS_STRING of a number", 7, scalar(aitEnumFloat64, 0.1),
       "0003 0001 "
       "302e3100000000000000000000000000000000000000000000000000000000000000000000000000"},
      {"plain SHORT wraps as a C cast", 1, scalar(aitEnumInt32, 40000), "9c40"},
      {"STSACK_STRING has nothing to acknowledge", 37, scalar(aitEnumFloat64, 0.1),
       "0003 0001 0000 0000 "
       "302e3100000000000000000000000000000000000000000000000000000000000000000000000000"},
      {"CLASS_NAME is the text alone", 38, className("casPV"),
       "63617350560000000000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> expected = hexBytes(c.hex);
    // The size is that of the fields alone, not rounded up to a multiple of 8: STS_CHAR takes 2 +
    // 2 + 1 + 1 = 6 bytes.
    ASSERT_EQ(dbrSize(c.type, 1), expected.size()) << c.what;
    // Filled with 0xAA so that a pad byte the encoder fails to write shows up instead of passing
    // as zero.
    std::vector<uint8_t> out(expected.size(), 0xAA);
    EXPECT_EQ(encodeDbr(out.data(), c.type, 1, c.value, &m), ECA_NORMAL) << c.what;
    EXPECT_EQ(out, expected) << c.what;
  }
}

TEST(DbrCodec, EnumRecordsCarryTheirStrings) {
  const DbrMeta m = meta();
  std::vector<uint8_t> out(dbrSize(24, 1));
  // Status, severity and string count take 6 bytes, then come 16 slots of 26 bytes and the 2-byte
  // value: 6 + 416 + 2 = 424. The value therefore sits at offset 422, however few strings are in
  // use.
  ASSERT_EQ(out.size(), 424u);
  EXPECT_EQ(encodeDbr(out.data(), 24, 1, scalar(aitEnumEnum16, 1), &m), ECA_NORMAL);
  EXPECT_EQ(get16(&out[4]), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[6]), "Zero");
  EXPECT_STREQ(reinterpret_cast<const char*>(&out[6 + 26]), "One");
  EXPECT_EQ(get16(&out[422]), 1);
  // Read as text, an enum gives its string.
  std::vector<uint8_t> s(40);
  // The string is looked up in the metadata, so m is needed here even though type 0 is a plain
  // record.
  EXPECT_EQ(encodeDbr(s.data(), 0, 1, scalar(aitEnumEnum16, 1), &m), ECA_NORMAL);
  EXPECT_STREQ(reinterpret_cast<const char*>(s.data()), "One");
}

TEST(DbrCodec, ArraysArePaddedWithZerosAndTextThatIsNoNumberFails) {
  gdd a(gddAppType_value, aitEnumFloat64, 1);
  // Two elements starting at index 0. The request below is for three, and the third must come out
  // as zero.
  a.setBound(0, 0, 2);
  const double v[] = {1, 2};
  a.put(v);
  std::vector<uint8_t> out(dbrSize(6, 3));
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(encodeDbr(out.data(), 6, 3, a, nullptr), ECA_NORMAL);
  EXPECT_EQ(out, hexBytes("3ff0000000000000 4000000000000000 0000000000000000"));

  gdd t(gddAppType_value, aitEnumString);
  t.put("abc");
  std::vector<uint8_t> d(8, 0xAA);
  EXPECT_EQ(encodeDbr(d.data(), 6, 1, t, nullptr), ECA_NOCONVERT);
  // On a failed conversion the output is cleared; the 0xAA filling must be gone, so no stale bytes
  // could reach a client.
  EXPECT_EQ(d, std::vector<uint8_t>(8, 0));
}

TEST(DbrCodec, ClientWritesDecodeIntoTheNativeType) {
  const std::vector<std::string> enums = {"Zero", "One", "Two"};
  // A string may be sent shorter than its 40-byte record, and one without a NUL is read for 40
  // bytes at most: 48 sevens give a number of 40 digits. Numbers convert as C casts do, so 2.5
  // (4004...) becomes 2 and -1 becomes 4294967295 when unsigned. Two LONGs need 8 bytes, so 4
  // bytes give ECA_BADCOUNT.
  struct Case {
    const char* what;
    unsigned type;
    uint32_t count;
    std::vector<uint8_t> payload;
    aitEnum native;
    uint32_t eca;
    double expected;
  } cases[] = {
      {"trimmed string to double",
       0,
       1,
       {'1', '.', '5', 0, 0, 0, 0, 0},
       aitEnumFloat64,
       ECA_NORMAL,
       1.5},
      {"string without NUL stops at 40 bytes", 0, 1, std::vector<uint8_t>(48, '7'), aitEnumFloat64,
       ECA_NORMAL, 7777777777777777777777777777777777777777.0},
      {"enum by name", 0, 1, {'T', 'w', 'o', 0, 0, 0, 0, 0}, aitEnumEnum16, ECA_NORMAL, 2},
      {"enum by number", 0, 1, {'1', 0, 0, 0, 0, 0, 0, 0}, aitEnumEnum16, ECA_NORMAL, 1},
      {"text that is no number", 0, 1, {'x', 0, 0, 0, 0, 0, 0, 0}, aitEnumInt32, ECA_NOCONVERT, 0},
      {"long to double",
       5,
       1,
       {0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0},
       aitEnumFloat64,
       ECA_NORMAL,
       -2},
      {"double truncates into long",
       6,
       1,
       {0x40, 0x04, 0, 0, 0, 0, 0, 0},
       aitEnumInt32,
       ECA_NORMAL,
       2},
      {"negative long into unsigned wraps",
       5,
       1,
       {0xff, 0xff, 0xff, 0xff},
       aitEnumUint32,
       ECA_NORMAL,
       4294967295.0},
      {"count beyond the payload", 5, 2, {0, 0, 0, 1}, aitEnumInt32, ECA_BADCOUNT, 0},
      {"a STS record cannot be written", 9, 1, std::vector<uint8_t>(8), aitEnumFloat32, ECA_BADTYPE,
       0},
  };
  for (const Case& c : cases) {
    // One element goes into a scalar, more into an array of one dimension, whose bound has to be
    // set before decoding.
    gdd out(gddAppType_value, c.native, c.count > 1 ? 1 : 0);
    if (c.count > 1) out.setBound(0, 0, c.count);
    EXPECT_EQ(decodeDbr(c.payload.data(), c.payload.size(), c.type, c.count, out, &enums), c.eca)
        << c.what;
    // After a refusal the status is the whole result; the value in out is not looked at.
    if (c.eca != ECA_NORMAL) continue;
    // No case expects -1, so a getElement that stores nothing makes the comparison fail.
    double d = -1;
    out.getElement(0, d);
    EXPECT_DOUBLE_EQ(d, c.expected) << c.what;
  }
}

}  // namespace

}  // namespace dbrcodectest_cpp
