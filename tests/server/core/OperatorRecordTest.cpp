// The operator's record on disk: the text of its values, its file through
// many writers, a kill at any moment, a failing disk and every file it cannot
// trust at a start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LogLines.h"
#include "LoopbackEnv.h"
#include "TempDir.h"
#include "core/interpreterlog.h"
#include "core/operatorrecord.h"
#include "osi/osiFile.h"

namespace operatorrecordtest_cpp {

namespace {

namespace fs = std::filesystem;
using interpreter_X5::operatorrecord;
using testsupport::eventually;
using testsupport::LogLines;
using VantorDDS::PropertyValue;
typedef operatorrecord::kind kind;

// --- values ------------------------------------------------------------------

template <typename F, typename B>
bool sameReal(F a, F b) {
  B x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

template <typename Seq, typename Same>
bool sameSeq(const Seq& a, const Seq& b, Same same) {
  if (a.length() != b.length()) return false;
  for (uint32_t i = 0; i < a.length(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// Equal kind and payload, reals by their bits (a NaN's payload and -0 count).
bool sameBits(const PropertyValue& a, const PropertyValue& b) {
  if (a._d() != b._d()) return false;
  switch (a._d()) {
    case VantorDDS::kind::Double:
      return sameReal<double, uint64_t>(a.doubleValue(), b.doubleValue());
    case VantorDDS::kind::Float:
      return sameReal<float, uint32_t>(a.floatValue(), b.floatValue());
    case VantorDDS::kind::DoubleSeq:
      return sameSeq(a.doubleValueSeq(), b.doubleValueSeq(), sameReal<double, uint64_t>);
    case VantorDDS::kind::FloatSeq:
      return sameSeq(a.floatValueSeq(), b.floatValueSeq(), sameReal<float, uint32_t>);
    case VantorDDS::kind::PropSeq:
      return sameSeq(a.propValueSeq(), b.propValueSeq(), sameBits);
    default:
      return a == b;
  }
}

double doubleOfBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

float floatOfBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A value made by one setter: by value (scalars) or by reference (texts and
// sequences); the other argument takes the setter's type.
template <typename V>
PropertyValue valueOf(void (PropertyValue::*set)(V), typename std::common_type<V>::type v) {
  PropertyValue p;
  (p.*set)(v);
  return p;
}
template <typename V>
PropertyValue valueOf(void (PropertyValue::*set)(const V&),
                      const typename std::common_type<V>::type& v) {
  PropertyValue p;
  (p.*set)(v);
  return p;
}

PropertyValue floatValue(float f) { return valueOf(&PropertyValue::floatValue, f); }
PropertyValue intValue(int32_t i) { return valueOf(&PropertyValue::intValue, i); }
PropertyValue stringValue(const std::string& text) {
  return valueOf(&PropertyValue::stringValue, text);
}

struct valuecase {
  const char* name;
  PropertyValue value;
  const char* text;  // the file's text of it, where pinned; null: not pinned
};

std::vector<valuecase> valueCases() {
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  const double dmax = std::numeric_limits<double>::max();
  const float fmax = std::numeric_limits<float>::max();
  PropertyValue nested = valueOf(
      &PropertyValue::propValueSeq,
      VantorDDS::PropertyValueSeq{
          floatValue(1.5f), stringValue("a b"),
          valueOf(&PropertyValue::propValueSeq, VantorDDS::PropertyValueSeq{PropertyValue()})});
  return {
      {"no value", PropertyValue(), "-"},
      {"true", valueOf(&PropertyValue::booleanValue, true), "1 1"},
      {"false", valueOf(&PropertyValue::booleanValue, false), "1 0"},
      {"byte 255", valueOf(&PropertyValue::byteValue, VantorDDS::Octet(255)), "2 255"},
      {"bytes", valueOf(&PropertyValue::bytesValue, VantorDDS::OctetSeq{0, 0x7f, 0xff}),
       "3 3 007fff"},
      {"no bytes", valueOf(&PropertyValue::bytesValue, VantorDDS::OctetSeq()), "3 0"},
      {"char 255", valueOf(&PropertyValue::charValue, static_cast<char>(-1)), "4 255"},
      {"double 0.1", valueOf(&PropertyValue::doubleValue, 0.1), "5 0.1"},
      {"double -0", valueOf(&PropertyValue::doubleValue, -0.0), "5 -0"},
      {"double max", valueOf(&PropertyValue::doubleValue, dmax), nullptr},
      {"double subnormal", valueOf(&PropertyValue::doubleValue, doubleOfBits(1)), nullptr},
      {"double third", valueOf(&PropertyValue::doubleValue, 1.0 / 3.0), nullptr},
      {"double -inf",
       valueOf(&PropertyValue::doubleValue, -std::numeric_limits<double>::infinity()), "5 -inf"},
      {"double NaN payload", valueOf(&PropertyValue::doubleValue, doubleOfBits(0xfff8000000000123)),
       "5 nan:fff8000000000123"},
      {"float 2.5", floatValue(2.5f), "6 2.5"},
      {"float 0.1", floatValue(0.1f), "6 0.1"},
      {"float max", floatValue(fmax), nullptr},
      {"float smallest normal", floatValue(std::numeric_limits<float>::min()), nullptr},
      {"float subnormal", floatValue(floatOfBits(1)), nullptr},
      {"float -0", floatValue(-0.0f), "6 -0"},
      {"float inf", floatValue(std::numeric_limits<float>::infinity()), "6 inf"},
      {"float NaN payload", floatValue(floatOfBits(0x7fa00001)), "6 nan:7fa00001"},
      {"int min", intValue(std::numeric_limits<int32_t>::min()), "7 -2147483648"},
      {"long max", valueOf(&PropertyValue::longValue, std::numeric_limits<int64_t>::max()),
       "8 9223372036854775807"},
      {"short min", valueOf(&PropertyValue::shortValue, std::numeric_limits<int16_t>::min()),
       "9 -32768"},
      {"empty string", stringValue(""), "A \"\""},
      {"string with blanks and quotes", stringValue("a \"b\"\\\n\xe9"),
       "A \"a\\x20\\x22b\\x22\\x5c\\x0a\\xe9\""},
      {"string of every byte", stringValue(everyByte), nullptr},
      {"longest string", stringValue(std::string(VantorDDS::kStringBound, 'x')), nullptr},
      {"strings", valueOf(&PropertyValue::stringValueSeq, VantorDDS::StringSeq{"", "x y", "z"}),
       "B 3 \"\" \"x\\x20y\" \"z\""},
      {"doubles", valueOf(&PropertyValue::doubleValueSeq, VantorDDS::DoubleSeq{1e300, -0.0, 0.5}),
       "C 3 1e+300 -0 0.5"},
      {"longs", valueOf(&PropertyValue::longValueSeq, VantorDDS::LongSeq{-1, 0, 2147483647}),
       "D 3 -1 0 2147483647"},
      {"floats", valueOf(&PropertyValue::floatValueSeq, VantorDDS::FloatSeq{0.1f, -2.5f}),
       "E 2 0.1 -2.5"},
      {"no floats", valueOf(&PropertyValue::floatValueSeq, VantorDDS::FloatSeq()), "E 0"},
      {"longest floats",
       valueOf(&PropertyValue::floatValueSeq,
               VantorDDS::FloatSeq(std::vector<float>(VantorDDS::FloatSeq::maximum(), 1.25f))),
       nullptr},
      {"values within values", nested, "F 3 6 1.5 A \"a\\x20b\" F 1 -"},
  };
}

TEST(OperatorRecordValues, EveryKindReadsBackBitForBitFromOneLineOfText) {
  for (const valuecase& c : valueCases()) {
    const std::string text = operatorrecord::valueText(c.value);
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << c.name;
    PropertyValue back;
    ASSERT_TRUE(operatorrecord::parseValueText(text, back)) << c.name << ": " << text;
    EXPECT_TRUE(sameBits(c.value, back)) << c.name << ": " << text;
  }
}

TEST(OperatorRecordValues, TextsThatAreNoValueOfTheirKindAreRefused) {
  std::string tooManyFloats = "E 4097";
  for (int i = 0; i < 4097; ++i) tooManyFloats += " 1";
  std::string tooDeep = "-";
  for (int i = 0; i < 9; ++i) tooDeep = "F 1 " + tooDeep;
  const std::string tooLong = "A \"" + std::string(VantorDDS::kStringBound + 1, 'x') + "\"";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", "G 1"},
      {"boolean 2", "1 2"},
      {"byte 256", "2 256"},
      {"short out of range", "9 40000"},
      {"float not a number", "6 two"},
      {"float with trailing text", "6 2.5x"},
      {"NaN bits of another width", "6 nan:fff8000000000123"},
      {"NaN bits that are a number", "5 nan:1"},
      {"string without quotes", "A abc"},
      {"string with a bad escape", "A \"\\xzz\""},
      {"string with a raw blank", "A \"a b\""},
      {"string past its bound", tooLong},
      {"string with a NUL", "A \"a\\x00b\""},
      {"count beyond the items", "E 3 1 2"},
      {"items beyond the count", "E 1 1 2"},
      {"floats past their bound", tooManyFloats},
      {"bytes of odd length", "3 2 abc"},
      {"values nested too deep", tooDeep},
  };
  for (const auto& c : cases) {
    PropertyValue back;
    EXPECT_FALSE(operatorrecord::parseValueText(c.text, back)) << c.name;
  }
}

// --- the file ------------------------------------------------------------------

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Bytes over the file from offset, in place (no flush: a test reads them back).
bool writeAt(const fs::path& path, size_t offset, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string> linesOf(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream text(readAll(path));
  for (std::string line; std::getline(text, line);) out.push_back(line);
  return out;
}

operatorrecord::entry entryOf(const std::string& channel, kind k, const PropertyValue& value,
                              uint64_t order = 0) {
  operatorrecord::entry e;
  e.channel = channel;
  e.k = k;
  e.value = value;
  e.order = order;
  return e;
}

// "name=value" of each entry, in order, for readable comparisons.
std::vector<std::string> shown(const std::vector<operatorrecord::entry>& entries) {
  std::vector<std::string> out;
  for (const operatorrecord::entry& e : entries)
    out.push_back(std::string(1, static_cast<char>(e.k)) + " " + e.channel + "=" +
                  operatorrecord::valueText(e.value));
  return out;
}

class OperatorRecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    interpreter_X5::INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    interpreter_X5::setEngineLogHook(&LogLines::hook);
    LogLines::clear();
    fs::create_directories(folder());
  }
  void TearDown() override { interpreter_X5::setEngineLogHook(nullptr); }

  fs::path folder() const { return m_dir.path() / "logs"; }
  fs::path file() const { return folder() / "plant.record"; }
  fs::path description() const { return m_dir.path() / "config" / "plant.xml"; }

  // With a stall bound no loaded machine's disk reaches, but where the
  // test is about the bound.
  std::unique_ptr<operatorrecord> open(
      operatorrecord::channeltypes channels, operatorrecord::replacer replace = {},
      std::chrono::milliseconds stallBound = std::chrono::minutes(10)) {
    return std::make_unique<operatorrecord>(file(), description(), std::move(channels),
                                            std::move(replace), stallBound);
  }
  std::unique_ptr<operatorrecord> open() { return open(m_channels); }

  std::string notKeptLine(const std::string& why, const fs::path& path) const {
    return "[ALERT] Operator record " + path.string() + " cannot be written (" + why +
           "): writes are applied and answered but not kept through a restart; tried again "
           "every second";
  }
  std::string notKeptLine(const std::string& why) const { return notKeptLine(why, file()); }
  std::string keptAgainLine(const fs::path& path) const {
    return "[ALERT] Operator record " + path.string() +
           " written again: what clients wrote meanwhile is kept";
  }
  std::string keptAgainLine() const { return keptAgainLine(file()); }

  // Waits until a start that stalled on a loaded machine's disk is over (a
  // put and an erase of the variant channel answered kept, and the alerts
  // of the stall logged both ways), then forgets the lines: a test about a
  // stall of its own must not meet the start's.
  void settle(operatorrecord& record) {
    int n = 0;
    ASSERT_TRUE(eventually([&] {
      return record.put(entryOf("table", kind::value, intValue(++n))) &&
             record.erase("table", kind::value);
    }));
    const auto count = [&](const std::string& part) {
      const std::vector<std::string> lines = recordLines();
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
      });
    };
    ASSERT_TRUE(eventually([&] { return count(" cannot be written (") == count(" written again: "); }));
    LogLines::clear();
  }

  // The lines that name the record's file, or say there was none.
  std::vector<std::string> recordLines() const {
    std::vector<std::string> out;
    for (const std::string& line : LogLines::all())
      if (line.find("perator record") != std::string::npos) out.push_back(line);
    return out;
  }

  // A record as the server leaves it: free1 2.5, mode 7, label "x y".
  std::string goodRecord() {
    {
      auto record = open();
      EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(2.5f))));
      EXPECT_TRUE(record->put(entryOf("mode", kind::value, intValue(7))));
      EXPECT_TRUE(record->put(entryOf("label", kind::value, stringValue("x y"))));
    }
    LogLines::clear();
    return readAll(file());
  }

  testsupport::TempDir m_dir{"ostro-record"};
  operatorrecord::channeltypes m_channels{{"free1", KEL_ChannelAnalog},
                                          {"mode", KEL_ChannelInteger},
                                          {"label", KEL_ChannelString},
                                          {"table", KEL_ChannelVariant},
                                          {"run", KEL_ChannelDigital}};
};

TEST_F(OperatorRecordFile, TheFirstStartSaysOnceThatNoRecordWasKeptAndWritesAnEmptyOne) {
  auto record = open();
  EXPECT_FALSE(record->existed());
  EXPECT_TRUE(record->atStart().empty());
  EXPECT_EQ(recordLines(), std::vector<std::string>{
                               "No operator record was kept yet for " + description().string() +
                               ": one is kept from now on, at " + file().string()});
  EXPECT_EQ(readAll(file()),
            "ostroserver operator record 1\ndescription " + description().string() + "\nend\n");
  for (const std::string& line : LogLines::all())
    EXPECT_EQ(line.find("[ALERT]"), std::string::npos) << line;
}

TEST_F(OperatorRecordFile, WhatWasPutAndNotErasedIsReadAtTheNextStartInTheOrderOfTheWrites) {
  uint64_t largest = 0;
  {
    auto record = open();
    const PropertyValue table = valueOf(&PropertyValue::floatValueSeq, VantorDDS::FloatSeq{1, 2});
    EXPECT_TRUE(record->put(entryOf("table", kind::value, table)));
    EXPECT_TRUE(record->put(entryOf("free1", kind::inflight, floatValue(1.25f))));
    EXPECT_TRUE(record->put(entryOf("run", kind::running, PropertyValue())));
    EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(2.5f))));
    // A later write of a channel takes its later place.
    EXPECT_TRUE(record->put(entryOf("table", kind::value, floatValue(0.5f))));
    EXPECT_TRUE(record->erase("free1", kind::inflight));
    // Not one of the description's channels: not kept.
    EXPECT_FALSE(record->put(entryOf("gone", kind::value, floatValue(1))));
    largest = record->entries().back().order;
  }
  LogLines::clear();
  auto record = open();
  EXPECT_TRUE(record->existed());
  EXPECT_EQ(shown(record->atStart()),
            (std::vector<std::string>{"r run=-", "v free1=6 2.5", "v table=6 0.5"}));
  EXPECT_GT(record->nextOrder(), largest);
  EXPECT_EQ(recordLines(),
            std::vector<std::string>{"Operator record " + file().string() + " read: 3 entries"});
  EXPECT_TRUE(record->setAside().empty());
}

TEST_F(OperatorRecordFile, ARestoresChangesAreOneReplacementOfTheFile) {
  auto record = open();
  const uint64_t before = record->replacements();
  EXPECT_TRUE(record->apply(
      {entryOf("free1", kind::value, floatValue(1)), entryOf("mode", kind::value, intValue(2)),
       entryOf("run", kind::running, PropertyValue())},
      {{"free1", kind::inflight}}));
  EXPECT_EQ(record->replacements(), before + 1);
  // A value it holds already changes nothing and writes nothing.
  EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(1))));
  EXPECT_EQ(record->submit({entryOf("free1", kind::value, floatValue(1))}, {}), 0u);
  EXPECT_EQ(record->replacements(), before + 1);
}

// Changes of one channel reaching the record out of their order, as writers
// that take their order under a lock of their own and keep it after letting
// the lock go: what it holds, and the next start reads, is the newest.
TEST_F(OperatorRecordFile, AChangeOlderThanTheOneHeldChangesNothing) {
  // A step: a put (value) or an erase (no value) of free1's entry of kind k,
  // with the order taken at that index (-1: order 0).
  struct step {
    kind k;
    int order;
    bool put;
    float value;
  };
  const struct {
    const char* name;
    std::vector<step> steps;
    std::vector<std::string> held;
  } cases[] = {
      {"a put older than the value held",
       {{kind::value, 2, true, 5}, {kind::value, 1, true, 1}},
       {"v free1=6 5"}},
      {"an erase older than the value held",
       {{kind::value, 3, true, 5}, {kind::value, 2, false, 0}},
       {"v free1=6 5"}},
      {"a put older than an erase",
       {{kind::value, 1, true, 5}, {kind::value, 3, false, 0}, {kind::value, 2, true, 7}},
       {}},
      {"a put of the erase's own write",
       {{kind::inflight, 1, true, 5}, {kind::inflight, 1, false, 0}, {kind::inflight, 1, true, 5}},
       {}},
      {"a put older than an erase of nothing held",
       {{kind::value, 3, false, 0}, {kind::value, 2, true, 7}},
       {}},
      {"a put newer than an erase",
       {{kind::value, 1, true, 5}, {kind::value, 2, false, 0}, {kind::value, 3, true, 7}},
       {"v free1=6 7"}},
      {"an erase of order 0 erases a newer entry, and an older put stays out",
       {{kind::value, 3, true, 5}, {kind::value, -1, false, 0}, {kind::value, 2, true, 7}},
       {}},
      {"a put of order 0 after an erase takes the next order",
       {{kind::value, 1, true, 5}, {kind::value, 2, false, 0}, {kind::value, -1, true, 7}},
       {"v free1=6 7"}},
      {"each kind its own order",
       {{kind::inflight, 2, true, 5}, {kind::value, 1, true, 1}},
       {"v free1=6 1", "f free1=6 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    {
      auto record = open();
      // Orders as writers take them: from the record, in a row.
      std::vector<uint64_t> orders(4);
      for (uint64_t& o : orders) o = record->nextOrder();
      for (const step& s : c.steps) {
        const uint64_t order = s.order < 0 ? 0 : orders[s.order];
        if (s.put)
          record->submit({entryOf("free1", s.k, floatValue(s.value), order)}, {});
        else
          record->submit({}, {{"free1", s.k, order}});
      }
      std::vector<std::string> held = shown(record->entries());
      std::sort(held.rbegin(), held.rend());
      EXPECT_EQ(held, c.held);
    }
    std::vector<std::string> read = shown(open()->atStart());
    std::sort(read.rbegin(), read.rend());
    EXPECT_EQ(read, c.held);
  }
}

// A disk the test holds still: every replacement waits until it is let go.
class gateddisk {
 public:
  operatorrecord::replacer replacer() {
    return [this](const std::string& path, const std::string& text) {
      std::unique_lock<std::mutex> lock(m_mutex);
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_open || m_passes > 0; });
      if (!m_open) --m_passes;
      --m_waiting;
      lock.unlock();
      const bool ok = devctl::osi::replaceFileDurably(path, text);
      lock.lock();
      ++m_done;
      m_changed.notify_all();
      return ok;
    };
  }
  // Lets one replacement through and holds the next.
  void releaseOne() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_passes;
    m_changed.notify_all();
  }
  int done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  bool writerWaits() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_waiting != 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_passes = 0;
  int m_waiting = 0;
  int m_done = 0;
};

TEST_F(OperatorRecordFile, WritesOfManyThreadsShareReplacementsAndEachReturnsOnceTheFileHoldsIt) {
  gateddisk disk;
  operatorrecord::channeltypes channels;
  const int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) channels["c" + std::to_string(t)] = KEL_ChannelAnalog;
  auto record = open(channels, disk.replacer());
  const uint64_t before = record->replacements();

  // The first write is held on the disk while all the others come in.
  disk.hold();
  std::vector<std::thread> writers;
  std::vector<int> results(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string channel = "c" + std::to_string(t);
      const bool put = record->put(entryOf(channel, kind::value, floatValue(t + 0.5f)));
      // Returned: the file on disk holds it.
      const std::string text = record->onDiskText();
      results[t] = put && text.find(channel + " analog 6 " + std::to_string(t) + ".5\n") !=
                              std::string::npos;
    });
  }
  ASSERT_TRUE(disk.writerWaits());
  ASSERT_TRUE(eventually([&] { return record->entries().size() == kThreads; }));
  EXPECT_EQ(record->replacements(), before);
  disk.release();
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(results, std::vector<int>(kThreads, 1));
  // The held one, then one for all that came meanwhile.
  EXPECT_LE(record->replacements(), before + 2);
}

TEST_F(OperatorRecordFile, ASubmittedChangeIsToldKeptOnlyOnceTheFileHoldsItAndNeverWaits) {
  gateddisk disk;
  auto record = open(m_channels, disk.replacer());
  disk.hold();
  // Returns at once although the disk is held.
  const uint64_t ticket =
      record->submit({entryOf("free1", kind::value, floatValue(1.5f))}, {{"mode", kind::value, 0}});
  ASSERT_NE(ticket, 0u);
  std::atomic<int> told{-1};
  std::atomic<bool> heldWhenTold{true};
  record->whenKept(ticket, [&](bool kept) {
    heldWhenTold = record->onDiskText().find("free1 analog 6 1.5\n") == std::string::npos;
    told = kept ? 1 : 0;
  });
  ASSERT_TRUE(disk.writerWaits());
  EXPECT_EQ(told.load(), -1);
  disk.release();
  ASSERT_TRUE(eventually([&] { return told.load() != -1; }));
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(heldWhenTold.load());
  // Nothing to wait for: told at once, on this thread.
  bool now = false;
  record->whenKept(0, [&](bool kept) { now = kept; });
  EXPECT_TRUE(now);
  record->whenKept(ticket, [&](bool kept) { now = !kept; });
  EXPECT_FALSE(now);
}

TEST_F(OperatorRecordFile, AFloodOfWritesReturnsEachOnlyOnceTheFileHoldsIt) {
  operatorrecord::channeltypes channels;
  const int kThreads = 6, kWrites = 100;
  for (int t = 0; t < kThreads; ++t) channels["c" + std::to_string(t)] = KEL_ChannelInteger;
  auto record = open(channels);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string channel = "c" + std::to_string(t);
      for (int n = 1; n <= kWrites; ++n) {
        const bool put = record->put(entryOf(channel, kind::value, intValue(n)));
        // Only this thread writes its channel: the files hold exactly this.
        // They are read as a start reads them, text then journal, but while
        // the writer may replace the text and start the journal over in
        // between: a read that met a replacement is read again.
        const std::string want = channel + " integer 7 " + std::to_string(n) + "\n";
        bool held = false;
        for (int read = 0; read < 3 && !held; ++read)
          held = record->onDiskText().find(want) != std::string::npos;
        if (!put || !held) ++failures[t];
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Clients each with one completion waiting at a time, as Channel Access
// puts with callback come: alone (nothing more to write when a replacement
// ends) and several (more to write meanwhile). Each is told once, kept,
// and only once the file holds its value.
TEST_F(OperatorRecordFile, SubmitsOfClientsOneAtATimeAreEachToldOnceAndOnlyOnceOnDisk) {
  const struct {
    const char* name;
    int clients;
  } cases[] = {{"one client", 1}, {"six clients", 6}};
  const int kWrites = 60;
  // Outlives the record, so that an answer given twice is counted, not lost.
  struct client {
    std::mutex mutex;
    std::condition_variable answered;
    int told = 0, early = 0, refused = 0;
  };
  for (const auto& c : cases) {
    operatorrecord::channeltypes channels;
    for (int t = 0; t < c.clients; ++t) channels["c" + std::to_string(t)] = KEL_ChannelInteger;
    std::vector<std::unique_ptr<client>> state;
    for (int t = 0; t < c.clients; ++t) state.push_back(std::make_unique<client>());
    auto record = open(channels);
    std::vector<std::thread> clients;
    for (int t = 0; t < c.clients; ++t) {
      clients.emplace_back([&, t] {
        client& me = *state[t];
        const std::string channel = "c" + std::to_string(t);
        for (int n = 1; n <= kWrites; ++n) {
          const std::string line = channel + " integer 7 " + std::to_string(n) + "\n";
          record->whenKept(record->submit({entryOf(channel, kind::value, intValue(n))}, {}),
                           [&, line](bool kept) {
                             const bool onDisk =
                                 record->onDiskText().find(line) != std::string::npos;
                             std::lock_guard<std::mutex> lock(me.mutex);
                             me.early += onDisk ? 0 : 1;
                             me.refused += kept ? 0 : 1;
                             ++me.told;
                             me.answered.notify_all();
                           });
          std::unique_lock<std::mutex> lock(me.mutex);
          me.answered.wait(lock, [&] { return me.told >= n; });
        }
      });
    }
    for (std::thread& t : clients) t.join();
    record.reset();
    for (int t = 0; t < c.clients; ++t) {
      EXPECT_EQ(state[t]->told, kWrites) << c.name << ", client " << t;
      EXPECT_EQ(state[t]->early, 0) << c.name << ", client " << t;
      EXPECT_EQ(state[t]->refused, 0) << c.name << ", client " << t;
    }
  }
}

// A disk that refuses every replacement while the test says so, each in its
// own way, then takes them again: one alert each way however many writes
// came, tried again every second with no write to make it, and everything
// written meanwhile on disk once it takes them.
TEST_F(OperatorRecordFile, ADiskThatRefusesTheRecordIsTriedEverySecondAndOneAlertEachWay) {
  const struct {
    const char* name;
    bool (*refused)(const std::string& path, const std::string& text);
    const char* why;
  } cases[] = {
      {"a full disk",
       [](const std::string&, const std::string&) {
         errno = ENOSPC;
         return false;
       },
       "No space left on device"},
      {"a folder whose flush fails",
       [](const std::string& path, const std::string& text) {
         return devctl::osi::replaceFileDurably(path, text, [](int) {
           errno = EIO;
           return -1;
         });
       },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    std::atomic<bool> refusing{false};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> tries;  // while refusing
    auto record = open(m_channels, [&](const std::string& path, const std::string& text) {
      if (!refusing.load()) return devctl::osi::replaceFileDurably(path, text);
      {
        std::lock_guard<std::mutex> lock(mutex);
        tries.push_back(std::chrono::steady_clock::now());
      }
      return c.refused(path, text);
    });
    const auto triedTimes = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return tries.size();
    };
    LogLines::clear();
    refusing = true;
    EXPECT_FALSE(record->put(entryOf("free1", kind::value, floatValue(1))));
    // Answered at once while it is not kept, however many.
    for (int n = 1; n <= 20; ++n)
      EXPECT_FALSE(record->put(entryOf("mode", kind::value, intValue(n))));
    const uint64_t ticket = record->submit({entryOf("label", kind::value, stringValue("x"))}, {});
    int told = -1;
    record->whenKept(ticket, [&](bool kept) { told = kept; });
    EXPECT_EQ(told, 0);
    ASSERT_TRUE(eventually([&] { return triedTimes() >= 3; }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t i = 1; i < tries.size(); ++i)
        EXPECT_GE(tries[i] - tries[i - 1], std::chrono::milliseconds(990)) << "try " << i;
    }
    EXPECT_EQ(recordLines(), std::vector<std::string>{notKeptLine(c.why)});
    refusing = false;
    ASSERT_TRUE(eventually([&] { return recordLines().size() == 2; }));
    EXPECT_EQ(recordLines(), (std::vector<std::string>{notKeptLine(c.why), keptAgainLine()}));
    EXPECT_EQ(shown(operatorrecord::onDisk(file(), description(), m_channels)),
              (std::vector<std::string>{"v free1=6 1", "v mode=7 20", "v label=A \"x\""}));
    // Kept again: a write waits for the disk as before, and no line more.
    LogLines::clear();
    EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(2))));
    EXPECT_TRUE(recordLines().empty());
  }
}

// A replacement that does not finish (a frozen file system, here the
// server's own stand-in for one) holds no answer longer than the stall
// bound: answered not kept while it still waits, new ones at once, and
// once it finishes what was written meanwhile is on disk.
TEST_F(OperatorRecordFile, AStalledDiskHoldsNoAnswerLongerThanTheStallBound) {
  const fs::path hold = m_dir.path() / "hold", journal = m_dir.path() / "journal";
  testsupport::ScopedEnv env(
      {{"OSTRO_TEST_RECORD_HOLD", hold.string()}, {"OSTRO_TEST_RECORD_JOURNAL", journal.string()}});
  auto record = open(m_channels, {}, operatorrecord::kStallBound);
  settle(*record);
  const size_t tried = linesOf(journal).size();
  // Let go whatever fails, so that the record can end.
  struct letgo {
    fs::path hold;
    ~letgo() { fs::remove(hold); }
  } letGoAtEnd{hold};
  writeAll(hold, "");
  const uint64_t first = record->submit({entryOf("free1", kind::value, floatValue(1.5f))}, {});
  std::atomic<int> told{-1};
  record->whenKept(first, [&](bool kept) { told = kept; });
  ASSERT_TRUE(eventually([&] { return told.load() != -1; }));
  EXPECT_EQ(told.load(), 0);
  // The commit still waits: no line of it.
  EXPECT_EQ(linesOf(journal).size(), tried);
  ASSERT_TRUE(eventually([&] { return !recordLines().empty(); }));
  EXPECT_EQ(recordLines(), std::vector<std::string>{
                               notKeptLine("the disk has not finished writing it within 0.5 s")});
  int now = -1;
  record->whenKept(record->submit({entryOf("mode", kind::value, intValue(4))}, {}),
                   [&](bool kept) { now = kept; });
  EXPECT_EQ(now, 0);
  EXPECT_FALSE(record->put(entryOf("label", kind::value, stringValue("y"))));

  fs::remove(hold);
  ASSERT_TRUE(eventually([&] { return recordLines().size() == 2; }))
      << ::testing::PrintToString(recordLines()) << ::testing::PrintToString(linesOf(journal));
  EXPECT_EQ(recordLines()[1], keptAgainLine());
  EXPECT_EQ(shown(operatorrecord::onDisk(file(), description(), m_channels)),
            (std::vector<std::string>{"v free1=6 1.5", "v mode=7 4", "v label=A \"y\""}));
  const std::vector<std::string> lines = linesOf(journal);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i + 1) + " kept");
}

// A stall is found whether it begins after a quiet spell (the answer thread
// asleep until a replacement begins) or right after a replacement (the
// answer thread on its own timer): answered not kept, and once the disk
// takes it, the change is on disk.
TEST_F(OperatorRecordFile, AStallIsFoundAfterAQuietSpellAsRightAfterAReplacement) {
  const std::chrono::milliseconds bound(300);
  const struct {
    const char* name;
    bool quiet;
  } cases[] = {{"after a quiet spell", true}, {"right after a replacement", false}};
  int value = 0;
  for (const auto& c : cases) {
    gateddisk disk;
    auto record = open(m_channels, disk.replacer(), bound);
    settle(*record);
    // The quiet spell itself is the case: nothing to wait for but time.
    if (c.quiet)
      std::this_thread::sleep_for(4 * bound);
    else
      record->put(entryOf("mode", kind::value, intValue(++value)));
    disk.hold();
    std::atomic<int> told{-1};
    ++value;
    record->whenKept(record->submit({entryOf("mode", kind::value, intValue(value))}, {}),
                     [&](bool kept) { told = kept; });
    ASSERT_TRUE(disk.writerWaits()) << c.name;
    ASSERT_TRUE(eventually([&] { return told.load() != -1; })) << c.name;
    EXPECT_EQ(told.load(), 0) << c.name;
    disk.release();
    const std::string line = "mode integer 7 " + std::to_string(value) + "\n";
    EXPECT_TRUE(eventually([&] { return record->onDiskText().find(line) != std::string::npos; }))
        << c.name;
  }
}

// The log's daily file beside the record, on the same stalled disk: the
// alert's line waits, and the answers do not wait behind it.
std::mutex s_logGate;
std::condition_variable s_logOpened;
bool s_logOpen = true;

void gatedLog(const std::string& line) {
  if (line.find("[ALERT]") != std::string::npos) {
    std::unique_lock<std::mutex> lock(s_logGate);
    s_logOpened.wait(lock, [] { return s_logOpen; });
  }
  LogLines::hook(line);
}

void openLog(bool open) {
  std::lock_guard<std::mutex> lock(s_logGate);
  s_logOpen = open;
  s_logOpened.notify_all();
}

TEST_F(OperatorRecordFile, AnswersDoNotWaitForTheAlertsLine) {
  gateddisk disk;
  auto record = open(m_channels, disk.replacer(), operatorrecord::kStallBound);
  settle(*record);
  interpreter_X5::setEngineLogHook(&gatedLog);
  openLog(false);
  // Open again before the record ends, whatever fails.
  struct reopen {
    ~reopen() { openLog(true); }
  } reopenAtEnd;
  disk.hold();
  std::atomic<int> told{-1};
  record->whenKept(record->submit({entryOf("free1", kind::value, floatValue(1))}, {}),
                   [&](bool kept) { told = kept; });
  ASSERT_TRUE(disk.writerWaits());
  ASSERT_TRUE(eventually([&] { return told.load() != -1; }));
  EXPECT_EQ(told.load(), 0);
  EXPECT_TRUE(recordLines().empty());
  openLog(true);
  ASSERT_TRUE(eventually([&] { return recordLines().size() == 1; }));
  disk.release();
  ASSERT_TRUE(eventually([&] { return recordLines().size() == 2; }));
  EXPECT_EQ(recordLines()[1], keptAgainLine());
}

// What the file held when the record said it is written again, seen from
// the log as the line comes.
std::mutex s_seenLock;
fs::path s_watched;
std::string s_seenWhenKeptAgain;

void keptAgainWatch(const std::string& line) {
  if (line.find(" written again: ") != std::string::npos) {
    std::lock_guard<std::mutex> lock(s_seenLock);
    s_seenWhenKeptAgain = readAll(s_watched);
  }
  LogLines::hook(line);
}

// A change nobody waits for (a plain put, a device's post, a restore's
// line) made while the disk stalls is owed as much as an answered one: the
// record is said written again only once the file holds it, and the stall
// is one pair of alerts.
TEST_F(OperatorRecordFile, WrittenAgainOnlyOnceTheFileHoldsWhatWasChangedDuringTheStall) {
  const struct {
    const char* name;
    std::vector<operatorrecord::entry> puts;
    std::vector<operatorrecord::removal> erases;
    const char* held;    // a line the file must hold then
    const char* erased;  // a text it must no longer hold
  } cases[] = {
      {"a plain put", {entryOf("mode", kind::value, intValue(9))}, {}, "mode integer 7 9\n", ""},
      {"an erase", {}, {{"label", kind::value, 0}}, "", "label string"},
      {"a restore's changes",
       {entryOf("mode", kind::value, intValue(11)), entryOf("run", kind::running, PropertyValue())},
       {},
       "mode integer 7 11\n",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    gateddisk disk;
    auto record = open(m_channels, disk.replacer(), std::chrono::milliseconds(300));
    record->put(entryOf("label", kind::value, stringValue("here")));
    settle(*record);
    {
      std::lock_guard<std::mutex> lock(s_seenLock);
      s_watched = file();
      s_seenWhenKeptAgain.clear();
    }
    interpreter_X5::setEngineLogHook(&keptAgainWatch);
    LogLines::clear();
    disk.hold();
    std::atomic<int> told{-1};
    record->whenKept(record->submit({entryOf("free1", kind::value, floatValue(++n))}, {}),
                     [&](bool kept) { told = kept; });
    ASSERT_TRUE(disk.writerWaits());
    ASSERT_TRUE(eventually([&] { return told.load() != -1; }));
    EXPECT_EQ(told.load(), 0);
    record->submit(c.puts, c.erases);
    // The stalled replacement ends, without the change; the next is held.
    const int done = disk.done();
    disk.releaseOne();
    ASSERT_TRUE(eventually([&] { return disk.done() > done; }));
    ASSERT_TRUE(disk.writerWaits());
    // Time for a wrong line to come before the file holds the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    disk.release();
    ASSERT_TRUE(eventually([&] { return recordLines().size() == 2; }));
    EXPECT_EQ(recordLines()[1], keptAgainLine());
    std::string seen;
    {
      std::lock_guard<std::mutex> lock(s_seenLock);
      seen = s_seenWhenKeptAgain;
    }
    if (*c.held) {
      EXPECT_NE(seen.find(c.held), std::string::npos) << seen;
    }
    if (*c.erased) {
      EXPECT_EQ(seen.find(c.erased), std::string::npos) << seen;
    }
    record.reset();
    interpreter_X5::setEngineLogHook(&LogLines::hook);
    EXPECT_EQ(recordLines().size(), 2u);
  }
}

// Answers are given in the order their writes were taken, whichever thread
// gives them: one given while the record stalls does not overtake an older
// one still being given, nor does the writer's answer to a later
// replacement overtake the answer thread's to an earlier one.
TEST_F(OperatorRecordFile, CompletionsAreAnsweredInTheOrderTheirWritesWereTaken) {
  const struct {
    const char* name;
    bool stall;
  } cases[] = {{"across a stall", true},
               {"a replacement answered while the next is written", false}};
  int value = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateddisk disk;
    auto record = open(m_channels, disk.replacer(),
                       c.stall ? std::chrono::milliseconds(300) : std::chrono::minutes(10));
    settle(*record);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    bool inFirst = false, laterAsked = false;
    const auto answered = [&](int n) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(n);
      changed.notify_all();
    };
    disk.hold();
    const int replaced = disk.done();
    // The first answer is slow to give (a client's socket), and only then sent.
    record->whenKept(record->submit({entryOf("free1", kind::value, floatValue(++value))}, {}),
                     [&](bool) {
                       std::unique_lock<std::mutex> lock(mutex);
                       inFirst = true;
                       changed.notify_all();
                       changed.wait_for(lock, std::chrono::seconds(30), [&] { return laterAsked; });
                       lock.unlock();
                       // Time for a later answer to overtake, were it given elsewhere.
                       if (!c.stall) {
                         eventually([&] { return disk.done() >= replaced + 2; });
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                       }
                       answered(1);
                     });
    ASSERT_TRUE(disk.writerWaits());
    if (c.stall) {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inFirst; }));
    }
    // Later writes: a change, and one that changes nothing (an older ticket).
    record->whenKept(record->submit({entryOf("mode", kind::value, intValue(++value))}, {}),
                     [&](bool) { answered(2); });
    record->whenKept(record->submit({entryOf("free1", kind::value, floatValue(value - 1))}, {}),
                     [&](bool) { answered(3); });
    {
      std::lock_guard<std::mutex> lock(mutex);
      laterAsked = true;
      changed.notify_all();
    }
    disk.release();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
}

// --- the journal ---------------------------------------------------------------

// The files a kill leaves: the text as the start wrote it, and the journal
// holding every commit since.
struct killed {
  std::string text, journal;
};

// An entry of the journal: where it begins in the file, and its size.
struct span {
  size_t at = 0, size = 0;
};

std::vector<span> entriesOf(const std::string& journal) {
  std::vector<span> out;
  size_t at = 0;
  while (at + 28 <= journal.size() / 2 && static_cast<unsigned char>(journal[at]) == 0xa5) {
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(journal[at + 4 + i]);
    out.push_back({at, 28 + static_cast<size_t>(length)});
    at += 28 + length;
  }
  return out;
}

class OperatorRecordJournal : public OperatorRecordFile {
 protected:
  fs::path journal() const { return operatorrecord::journalOf(file()); }

  // A record whose text is never replaced after its start (so that every
  // commit is in the journal alone), given puts, then the files as they are.
  killed killedAfter(const std::vector<operatorrecord::entry>& puts, const fs::path& description) {
    std::atomic<bool> started{false};
    const std::string text = file().string();
    {
      operatorrecord record(
          file(), description, m_channels,
          [&](const std::string& path, const std::string& bytes) {
            if (path == text && started.load()) {
              errno = EIO;
              return false;
            }
            return devctl::osi::replaceFileDurably(path, bytes, nullptr, ".tmp-ostroserver-");
          },
          std::chrono::minutes(10),
          [](const std::string& path, uint64_t offset, const std::string& bytes) {
            return devctl::osi::writeInPlaceDurably(path, offset, bytes);
          });
      started = true;
      for (const operatorrecord::entry& e : puts) EXPECT_TRUE(record.put(e));
      killed k{readAll(file()), readAll(journal())};
      return k;
    }
  }
  killed killedAfter(const std::vector<operatorrecord::entry>& puts) {
    return killedAfter(puts, description());
  }
  void lay(const killed& k) {
    writeAll(file(), k.text);
    writeAll(journal(), k.journal);
  }
};

// A kill at any byte of a commit's entry: what the next start reads is the
// value its answer would have given, or the one before (its answer not
// given yet), never another; so too with a replacement of the text cut
// short beside it.
TEST_F(OperatorRecordJournal, AKillAtEveryByteOfACommitLeavesTheAnsweredValueOrTheOneBefore) {
  const killed k = killedAfter({entryOf("free1", kind::value, floatValue(1)),
                                entryOf("mode", kind::value, intValue(5)),
                                entryOf("free1", kind::value, floatValue(2))});
  EXPECT_EQ(k.text.find("free1"), std::string::npos) << "the text was replaced";
  const std::vector<span> spans = entriesOf(k.journal);
  ASSERT_EQ(spans.size(), 3u);
  const std::vector<std::vector<std::string>> before = {
      {}, {"v free1=6 1"}, {"v free1=6 1", "v mode=7 5"}};
  const std::vector<std::vector<std::string>> after = {
      {"v free1=6 1"}, {"v free1=6 1", "v mode=7 5"}, {"v mode=7 5", "v free1=6 2"}};
  const size_t used = spans.back().at + spans.back().size;
  for (const char rest : {'\0', '\xff'}) {
    // Entries after the one cut were never written: from the cut to the
    // half's end, rest. The journal is laid whole once; each cut then
    // rewrites the bytes from its entry to the end of the used part.
    std::string laid = k.journal;
    std::fill(laid.begin() + used, laid.begin() + laid.size() / 2, rest);
    lay({k.text, laid});
    for (size_t n = 0; n < spans.size(); ++n) {
      for (size_t cut = 0; cut <= spans[n].size; ++cut) {
        std::string window = k.journal.substr(spans[n].at, used - spans[n].at);
        std::fill(window.begin() + cut, window.end(), rest);
        ASSERT_TRUE(writeAt(journal(), spans[n].at, window));
        // Bytes that were what the cut writes (a checksum's last byte 0 or
        // 0xff) leave the entry whole.
        const bool whole =
            window.compare(0, spans[n].size, k.journal, spans[n].at, spans[n].size) == 0;
        EXPECT_EQ(shown(operatorrecord::onDisk(file(), description(), m_channels)),
                  whole ? after[n] : before[n])
            << "entry " << n + 1 << " cut at byte " << cut << ", then bytes "
            << static_cast<int>(static_cast<unsigned char>(rest));
      }
    }
  }
  // A replacement of the text cut short leaves the old text and a file of
  // its own; so does one of the journal as it is made.
  lay(k);
  writeAll(folder() / "plant.record.tmp-ostroserver-Zz12Yy",
           "ostroserver operator record 1\ndescription " + description().string() + "\nv 9 fr");
  writeAll(folder() / "plant.record.journal.tmp-ostroserver-Qq34Rr", std::string(4096, '\0'));
  auto record = open();
  EXPECT_EQ(shown(record->atStart()), (std::vector<std::string>{"v mode=7 5", "v free1=6 2"}));
  EXPECT_TRUE(eventually([&] {
    return LogLines::has("Operator record " + file().string() +
                         ": 2 temporary files of replacements cut short removed");
  }));
  EXPECT_FALSE(fs::exists(folder() / "plant.record.tmp-ostroserver-Zz12Yy"));
  EXPECT_FALSE(fs::exists(folder() / "plant.record.journal.tmp-ostroserver-Qq34Rr"));
  // The start wrote a fresh text and emptied the journal.
  record.reset();
  EXPECT_NE(readAll(file()).find(" free1 analog 6 2\n"), std::string::npos);
  EXPECT_TRUE(entriesOf(readAll(journal())).empty());
}

// A journal is read only as far as its entries go: a run far longer than
// a first read (entries of the longest texts a channel takes) is read
// whole, by a start as by onDisk, and the entry after it still ends where
// the zeros begin.
TEST_F(OperatorRecordJournal, ALongRunOfEntriesIsReadWhole) {
  const auto longest = [](int n) {
    return std::string(VantorDDS::kStringBound, static_cast<char>('a' + n % 26));
  };
  const int texts = 110;
  std::vector<operatorrecord::entry> puts;
  for (int n = 0; n < texts; ++n)
    puts.push_back(entryOf("label", kind::value, stringValue(longest(n))));
  puts.push_back(entryOf("mode", kind::value, intValue(9)));
  const killed k = killedAfter(puts);
  const std::vector<span> spans = entriesOf(k.journal);
  ASSERT_EQ(spans.size(), puts.size());
  ASSERT_GT(spans.back().at, 200000u);
  const std::vector<std::string> want = {"v label=A \"" + longest(texts - 1) + "\"", "v mode=7 9"};
  lay(k);
  EXPECT_EQ(shown(operatorrecord::onDisk(file(), description(), m_channels)), want);
  LogLines::clear();
  auto record = open();
  EXPECT_EQ(shown(record->atStart()), want);
  EXPECT_TRUE(LogLines::has("Operator record " + file().string() + ": its journal " +
                            journal().string() + " read: " + std::to_string(puts.size()) +
                            " commits made after the record was last written"));
}

// A value larger than a journal half is kept by the text itself. One the
// file cannot hold so that a start reads it (a text larger than a start
// reads, values nested deeper than a line reads) is not kept, said once as
// a disk that refuses it, rather than answered kept and then set aside with
// every other entry at the next start; a later write of the channel that
// it can hold keeps all again.
TEST_F(OperatorRecordJournal, AValueTooLargeForTheJournalOrTheFileIsKeptOrSaidNotKept) {
  // Every byte written as \xHH: four times its size in the text.
  const auto strings = [](uint32_t n) {
    PropertyValue p;
    p.stringValueSeq(VantorDDS::StringSeq(
        std::vector<std::string>(n, std::string(VantorDDS::kStringBound, '\xff'))));
    return p;
  };
  const auto sequence = [](std::vector<PropertyValue> items) {
    PropertyValue p;
    p.propValueSeq(VantorDDS::PropertyValueSeq(std::move(items)));
    return p;
  };
  const PropertyValue overHalf = strings(VantorDDS::StringSeq::maximum());
  ASSERT_GT(operatorrecord::valueText(overHalf).size(), operatorrecord::kJournalBytes / 2);
  PropertyValue deep = intValue(1);
  for (int n = 0; n < 9; ++n) deep = sequence({deep});
  const struct {
    const char* name;
    PropertyValue value;
    const char* why;
  } cases[] = {
      {"text larger than a start reads",
       sequence(std::vector<PropertyValue>(VantorDDS::PropertyValueSeq::maximum(), strings(9))),
       "File too large"},
      {"values nested nine deep", deep, "Value too large for defined data type"},
  };
  ASSERT_GT(operatorrecord::valueText(cases[0].value).size(), size_t(64) << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    {
      auto record = open();
      EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(2.5f))));
      EXPECT_TRUE(record->put(entryOf("table", kind::value, overHalf)));
      EXPECT_TRUE(record->put(entryOf("mode", kind::value, intValue(3))));
      std::vector<operatorrecord::entry> held =
          operatorrecord::onDisk(file(), description(), m_channels);
      ASSERT_EQ(held.size(), 3u);
      EXPECT_TRUE(held[1].value == overHalf);
      LogLines::clear();
      EXPECT_FALSE(record->put(entryOf("table", kind::value, c.value)));
      EXPECT_TRUE(eventually([&] { return LogLines::has(notKeptLine(c.why)); }))
          << testing::PrintToString(recordLines());
      // The disk holds the last record a start reads whole.
      held = operatorrecord::onDisk(file(), description(), m_channels);
      ASSERT_EQ(held.size(), 3u);
      EXPECT_TRUE(held[1].value == overHalf);
      // Answered at once while not kept; kept by the next try.
      record->put(entryOf("table", kind::value, intValue(4)));
      EXPECT_TRUE(eventually([&] { return LogLines::has(keptAgainLine()); }));
    }
    LogLines::clear();
    auto record = open();
    EXPECT_EQ(shown(record->atStart()),
              (std::vector<std::string>{"v free1=6 2.5", "v mode=7 3", "v table=7 4"}));
    EXPECT_TRUE(record->setAside().empty());
  }
}

// An entry that is whole but not this record's: a damaged one (its
// checksum), one of another description, one out of the journal's order.
// Nothing from it on is used, with one line.
TEST_F(OperatorRecordJournal, AnEntryDamagedOfAnotherDescriptionOrOutOfOrderEndsWhatIsUsed) {
  const killed mine = killedAfter({entryOf("free1", kind::value, floatValue(1)),
                                   entryOf("free1", kind::value, floatValue(2)),
                                   entryOf("free1", kind::value, floatValue(3))});
  fs::remove_all(folder());
  fs::create_directories(folder());
  const killed other = killedAfter(
      {entryOf("free1", kind::value, floatValue(7)), entryOf("free1", kind::value, floatValue(8))},
      m_dir.path() / "config" / "other.xml");
  const std::vector<span> m = entriesOf(mine.journal), o = entriesOf(other.journal);
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(o.size(), 2u);
  const struct {
    const char* name;
    std::function<std::string(std::string)> spoil;
    const char* says;
  } cases[] = {
      {"a byte of the second changed",
       [&](std::string j) {
         j[m[1].at + 30] ^= 1;
         return j;
       },
       "cut short or damaged (its checksum)"},
      {"the second of another description",
       [&](std::string j) {
         j.replace(m[1].at, o[1].size, other.journal.substr(o[1].at, o[1].size));
         for (size_t i = m[1].at + o[1].size; i < j.size() / 2; ++i) j[i] = '\0';
         return j;
       },
       "of another description"},
      {"the third where the second was",
       [&](std::string j) {
         const std::string third = j.substr(m[2].at, m[2].size);
         for (size_t i = m[1].at; i < j.size() / 2; ++i) j[i] = '\0';
         return j.replace(m[1].at, third.size(), third);
       },
       "out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay({mine.text, c.spoil(mine.journal)});
    LogLines::clear();
    auto record = open();
    EXPECT_EQ(shown(record->atStart()), std::vector<std::string>{"v free1=6 1"});
    const std::string line = "Operator record " + file().string() + ": its journal " +
                             journal().string() + ": what follows its last whole entry is " +
                             c.says + ", not used";
    const std::vector<std::string> lines = recordLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(lines);
  }
}

// The bytes a start found not used (an entry of another description, a
// damaged one) are no older run of this record's: the commit after the
// start, of the same size, ends where the next of them begins. Killed then,
// the next start reads that commit and nothing more, without a line about
// what follows them: the start that told it made the journal whole again.
TEST_F(OperatorRecordJournal, WhatAStartFoundNotUsedIsNotToldAgainBehindTheNewCommits) {
  const std::vector<operatorrecord::entry> three = {
      entryOf("free1", kind::value, floatValue(7), 1),
      entryOf("free1", kind::value, floatValue(8), 2),
      entryOf("free1", kind::value, floatValue(9), 3)};
  const killed mine = killedAfter(three);
  fs::remove_all(folder());
  fs::create_directories(folder());
  const killed other = killedAfter(three, m_dir.path() / "config" / "other.xml");
  const std::vector<span> m = entriesOf(mine.journal);
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(entriesOf(other.journal).size(), 3u);
  const struct {
    const char* name;
    std::string journal;
    size_t used;  // the entries the first start reads
  } cases[] = {
      {"of another description", other.journal, 0},
      {"the second damaged",
       [&] {
         std::string j = mine.journal;
         j[m[1].at + 30] ^= 1;
         return j;
       }(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay({mine.text, c.journal});
    killed after;
    {
      auto record = open();
      // As large as the first entry laid: the second begins where it ends.
      const uint64_t n = c.used + 1;
      EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(n), n)));
      after = {readAll(file()), readAll(journal())};
    }
    lay(after);
    LogLines::clear();
    auto record = open();
    EXPECT_EQ(shown(record->atStart()),
              std::vector<std::string>{"v free1=6 " + std::to_string(c.used + 1)});
    for (const std::string& line : recordLines())
      EXPECT_EQ(line.find("what follows its last whole entry"), std::string::npos) << line;
  }
}

// An operator's edit of the text, the server stopped after a kill: a write
// the journal holds applies over the edit only where it is newer than the
// edited line (its order larger), as README says.
TEST_F(OperatorRecordJournal, AHandEditedRecordMeetsTheJournalAsReadmeSays) {
  const killed k = killedAfter({entryOf("free1", kind::value, floatValue(1), 10),
                                entryOf("mode", kind::value, intValue(5), 11)});
  std::string edited = k.text;
  edited.replace(edited.rfind("end\n"), 4,
                 "v 5 free1 analog 6 4\nv 20 mode integer 7 9\nv 21 label string A \"ed\"\nend\n");
  lay({edited, k.journal});
  auto record = open();
  EXPECT_EQ(shown(record->atStart()),
            (std::vector<std::string>{"v free1=6 1", "v mode=7 9", "v label=A \"ed\""}));
}

// No answer says kept before the entry holding its change was flushed: the
// stand-in disk records what each flush held, and each answer looks.
TEST_F(OperatorRecordJournal, NoAnswerIsGivenBeforeItsEntryIsFlushed) {
  std::mutex mutex;
  std::vector<std::string> flushed;
  operatorrecord record(
      file(), description(), m_channels,
      [](const std::string& path, const std::string& bytes) {
        return devctl::osi::replaceFileDurably(path, bytes, nullptr, ".tmp-ostroserver-");
      },
      std::chrono::minutes(10),
      [&](const std::string& path, uint64_t offset, const std::string& bytes) {
        const bool ok = devctl::osi::writeInPlaceDurably(path, offset, bytes);
        std::lock_guard<std::mutex> lock(mutex);
        if (ok) flushed.push_back(bytes);
        return ok;
      });
  const int kThreads = 4, kWrites = 50;
  std::atomic<int> early{0}, told{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      const std::string channel = t == 0 ? "free1" : t == 1 ? "mode" : t == 2 ? "label" : "table";
      for (int n = 1; n <= kWrites; ++n) {
        const PropertyValue v = t == 1   ? intValue(n)
                                : t == 2 ? stringValue(std::to_string(n))
                                         : floatValue(n);
        const std::string line = " " + channel + " " +
                                 (t == 1   ? "integer"
                                  : t == 2 ? "string"
                                  : t == 0 ? "analog"
                                           : "variant") +
                                 " " + operatorrecord::valueText(v) + "\n";
        std::promise<void> answered;
        record.whenKept(record.submit({entryOf(channel, kind::value, v)}, {}), [&](bool kept) {
          bool seen = false;
          {
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::string& entry : flushed)
              seen = seen || entry.find(line) != std::string::npos;
          }
          if (kept && !seen) ++early;
          ++told;
          answered.set_value();
        });
        answered.get_future().wait();
      }
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(told.load(), kThreads * kWrites);
  EXPECT_EQ(early.load(), 0);
}

// Eight clients whose writes come while one commit is written (held on
// the disk) share the next commit, one entry of the journal holding them
// all, and each is told kept only once that entry is flushed.
TEST_F(OperatorRecordJournal, EightClientsHeldBehindOneCommitShareTheNext) {
  const int kClients = 8;
  operatorrecord::channeltypes channels{{"first", KEL_ChannelAnalog}};
  for (int t = 0; t < kClients; ++t) channels["c" + std::to_string(t)] = KEL_ChannelAnalog;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int waiting = 0, asked = 0, told = 0, early = 0;
  std::vector<std::string> flushed;  // each entry of the journal flushed, in order
  operatorrecord record(
      file(), description(), channels,
      [](const std::string& path, const std::string& bytes) {
        return devctl::osi::replaceFileDurably(path, bytes, nullptr, ".tmp-ostroserver-");
      },
      std::chrono::minutes(10),
      [&](const std::string& path, uint64_t offset, const std::string& bytes) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        --waiting;
        lock.unlock();
        const bool ok = devctl::osi::writeInPlaceDurably(path, offset, bytes);
        lock.lock();
        // The heads of the halves emptied at a start are no entry.
        if (ok && static_cast<unsigned char>(bytes[0]) == 0xa5) flushed.push_back(bytes);
        return ok;
      });
  const auto answer = [&](const std::string& line) {
    return [&, line](bool kept) {
      std::lock_guard<std::mutex> lock(mutex);
      bool seen = false;
      for (const std::string& entry : flushed) seen = seen || entry.find(line) != std::string::npos;
      if (!kept || !seen) ++early;
      ++told;
      changed.notify_all();
    };
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  record.whenKept(record.submit({entryOf("first", kind::value, floatValue(1))}, {}),
                  answer(" first analog 6 1\n"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == 1; }));
  }
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      const std::string channel = "c" + std::to_string(t);
      record.whenKept(record.submit({entryOf(channel, kind::value, floatValue(t))}, {}),
                      answer(" " + channel + " analog 6 " + std::to_string(t) + "\n"));
      std::lock_guard<std::mutex> lock(mutex);
      ++asked;
      changed.notify_all();
    });
  for (std::thread& c : clients) c.join();
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_EQ(told, 0);
  EXPECT_EQ(flushed.size(), 0u);
  held = false;
  changed.notify_all();
  ASSERT_TRUE(
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return told == kClients + 1; }));
  EXPECT_EQ(early, 0);
  ASSERT_EQ(flushed.size(), 2u);
  for (int t = 0; t < kClients; ++t)
    EXPECT_NE(flushed[1].find(" c" + std::to_string(t) + " analog"), std::string::npos) << t;
}

// The stand-in the tests of the server process use: the record's own
// replacer fails while a file exists, with the errno it names, and each
// replacement tried is a line of a journal.
TEST_F(OperatorRecordFile, TheEnvironmentStandsInAFailingDiskAndAJournalOfTheReplacements) {
  const fs::path fail = m_dir.path() / "fail", journal = m_dir.path() / "journal";
  testsupport::ScopedEnv env(
      {{"OSTRO_TEST_RECORD_FAIL", fail.string()}, {"OSTRO_TEST_RECORD_JOURNAL", journal.string()}});
  auto record = open();
  EXPECT_EQ(linesOf(journal), std::vector<std::string>{"1 kept"});
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"EROFS\n", "failed EROFS"},
      {"", "failed ENOSPC"},
      {"5", "failed EIO"},
      {"ENOSUCH", "failed EIO"},
  };
  int32_t mode = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeAll(fail, c.text);
    const size_t before = linesOf(journal).size();
    EXPECT_FALSE(record->put(entryOf("mode", kind::value, intValue(++mode))));
    const std::vector<std::string> lines = linesOf(journal);
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], std::to_string(before + 1) + " " + c.line);
    fs::remove(fail);
    ASSERT_TRUE(
        eventually([&] { return record->put(entryOf("mode", kind::value, intValue(++mode))); }));
    EXPECT_EQ(linesOf(journal).back(), std::to_string(linesOf(journal).size()) + " kept");
  }
  record.reset();
  EXPECT_EQ(shown(open()->atStart()), std::vector<std::string>{"v mode=7 " + std::to_string(mode)});
}

TEST_F(OperatorRecordFile, AFolderThatCannotTakeTheFileLosesOnlyTheFile) {
  struct foldercase {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  std::vector<foldercase> cases = {
      {"missing folder", [](const fs::path&) {}, "No such file or directory"},
      {"folder that is a file", [](const fs::path& f) { writeAll(f, "x"); }, "Not a directory"},
  };
  // Root writes into any folder whatever its mode.
  if (geteuid() != 0)
    cases.push_back({"read-only folder",
                     [](const fs::path& f) {
                       fs::create_directories(f);
                       chmod(f.c_str(), 0555);
                     },
                     "Permission denied"});
  for (const foldercase& c : cases) {
    LogLines::clear();
    const fs::path where = m_dir.path() / (std::string("f-") + std::to_string(&c - &cases[0]));
    c.make(where);
    const fs::path path = where / "plant.record";
    {
      operatorrecord record(path, description(), m_channels);
      EXPECT_FALSE(record.put(entryOf("free1", kind::value, floatValue(4))));
      ASSERT_TRUE(eventually([&] { return LogLines::all().size() >= 2; })) << c.name;
      EXPECT_EQ(recordLines(), (std::vector<std::string>{
                                   "No operator record was kept yet for " + description().string() +
                                       ": one is kept from now on, at " + path.string(),
                                   notKeptLine(c.why, path)}))
          << c.name;
      // The folder made right: the next try keeps everything.
      chmod(where.c_str(), 0755);
      fs::remove(where);
      fs::create_directories(where);
      ASSERT_TRUE(eventually([&] { return recordLines().size() == 3; })) << c.name;
      EXPECT_EQ(recordLines().back(), keptAgainLine(path)) << c.name;
      EXPECT_TRUE(record.put(entryOf("mode", kind::value, intValue(1)))) << c.name;
    }
    operatorrecord again(path, description(), m_channels);
    EXPECT_EQ(shown(again.atStart()), (std::vector<std::string>{"v free1=6 4", "v mode=7 1"}))
        << c.name;
  }
}

// One faulty file: how it is made from a good record (free1, mode, label),
// the channels the next start has, what is used of it and what the line says.
struct faultcase {
  const char* name;
  std::function<std::string(const std::string& good, const std::string& description)> text;
  std::vector<std::string> used;  // empty: nothing; also existed() false
  std::string says;               // after "Operator record <file>: "
  bool usable;
  std::map<std::string, KELChannelDataType> channels = {};  // empty: the fixture's
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "(not found: " + from + ")";
  return text.replace(at, from.size(), to);
}

TEST_F(OperatorRecordFile, AFileThatCannotBeTrustedWholeIsOneLineKeptAsideAndTheRestUsed) {
  const std::vector<std::string> all = {"v free1=6 2.5", "v mode=7 7", "v label=A \"x\\x20y\""};
  std::vector<faultcase> cases = {
      {"cut in half",
       [](const std::string& good, const std::string&) {
         return good.substr(0, good.find(" label ") + 3);
       },
       {all[0], all[1]},
       "is cut short (no end line): only the lines before the cut are used; 2 entries used",
       true},
      {"cut after a whole line",
       [](const std::string& good, const std::string&) {
         return good.substr(0, good.rfind("end\n"));
       },
       all, "is cut short (no end line): only the lines before the cut are used; 3 entries used",
       true},
      {"another description's, naming a channel this one has not",
       [](const std::string& good, const std::string& description) {
         return replaced(good, description, "/elsewhere/plant.xml");
       },
       {},
       "is the record of another description (/elsewhere/plant.xml); nothing of it is used",
       false,
       {{"free1", KEL_ChannelAnalog}, {"label", KEL_ChannelString}}},
      {"another description's, of a channel of another type",
       [](const std::string& good, const std::string& description) {
         return replaced(good, description, "/elsewhere/plant.xml");
       },
       {},
       "is the record of another description (/elsewhere/plant.xml); nothing of it is used",
       false,
       {{"free1", KEL_ChannelDigital}, {"mode", KEL_ChannelInteger}, {"label", KEL_ChannelString}}},
      {"garbage",
       [](const std::string&, const std::string&) {
         return std::string(
             "\x7f"
             "ELF\x01\x02\n\x00z",
             9);
       },
       {},
       "is not an operator record; nothing of it is used",
       false},
      {"empty",
       [](const std::string&, const std::string&) { return std::string(); },
       {},
       "is empty; nothing of it is used",
       false},
      {"a line it cannot read",
       [](const std::string& good, const std::string&) {
         return replaced(good, "mode integer 7 7", "mode integer 7 seven");
       },
       {all[0], all[2]},
       "line 4 cannot be read; 2 entries used",
       true},
      {"a text for an analog channel",
       [](const std::string& good, const std::string&) {
         return replaced(good, "free1 analog 6 2.5", "free1 analog A \"2.5\"");
       },
       {all[1], all[2]},
       "line 3 cannot be read; 2 entries used",
       true},
      {"lines after its end",
       [](const std::string& good, const std::string&) { return good + "v 99 free1 analog 6 9\n"; },
       all, "has lines after its end, not used; 3 entries used", true},
      {"a channel the description no longer has",
       [](const std::string& good, const std::string&) { return good; },
       {all[0], all[2]},
       "names channels the description does not have: mode; 2 entries used",
       true,
       {{"free1", KEL_ChannelAnalog}, {"label", KEL_ChannelString}}},
      {"a channel of another type now",
       [](const std::string& good, const std::string&) { return good; },
       {all[1], all[2]},
       "names channels the description has with another type: free1 (analog, now digital); 2 "
       "entries used",
       true,
       {{"free1", KEL_ChannelDigital}, {"mode", KEL_ChannelInteger}, {"label", KEL_ChannelString}}},
  };
  for (const faultcase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    const std::string bad = c.text(goodRecord(), description().string());
    writeAll(file(), bad);
    const operatorrecord::channeltypes channels = c.channels.empty() ? m_channels : c.channels;
    fs::path aside;
    {
      auto record = open(channels);
      aside = record->setAside();
      ASSERT_FALSE(aside.empty());
      EXPECT_EQ(record->existed(), c.usable);
      EXPECT_EQ(shown(record->atStart()), c.used);
      EXPECT_EQ(recordLines(),
                std::vector<std::string>{"Operator record " + file().string() + ": " + c.says +
                                         "; the file is kept aside as " + aside.string()});
    }
    EXPECT_EQ(aside.parent_path(), folder());
    EXPECT_EQ(aside.filename().string().rfind("plant.record.aside-", 0), 0u) << aside;
    EXPECT_EQ(readAll(aside), bad);
    // What was used is the record now, and reads without a fault.
    LogLines::clear();
    auto again = open(channels);
    EXPECT_TRUE(again->setAside().empty());
    EXPECT_EQ(shown(again->atStart()), c.used);
  }
}

// Files the server did not write as they are, but that hold a whole
// record: used whole, not set aside, each with its line.
TEST_F(OperatorRecordFile, ARecordMovedEditedOrWithWindowsLineEndsIsUsedWhole) {
  const struct {
    const char* name;
    std::function<std::string(const std::string& good, const std::string& description)> text;
    std::vector<std::string> used;
    std::vector<std::string> says;  // the lines naming the file, after "Operator record <file>"
  } cases[] = {
      {"moved with its folder",
       [](const std::string& good, const std::string& description) {
         return replaced(good, description, "/elsewhere/plant.xml");
       },
       {"v free1=6 2.5", "v mode=7 7", "v label=A \"x\\x20y\""},
       {" of /elsewhere/plant.xml kept for " + description().string() +
            ": every channel it holds is this description's, of the same type",
        " read: 3 entries"}},
      {"Windows line ends",
       [](const std::string& good, const std::string&) {
         std::string text;
         for (char c : good) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return text;
       },
       {"v free1=6 2.5", "v mode=7 7", "v label=A \"x\\x20y\""},
       {" read: 3 entries"}},
      {"entries twice, a newer and an older",
       [](const std::string& good, const std::string&) {
         return replaced(good, "end\n", "v 9 free1 analog 6 9\nv 1 mode integer 7 1\nend\n");
       },
       {"v mode=7 7", "v label=A \"x\\x20y\"", "v free1=6 9"},
       {": entries written more than once, the newest write of each used: free1, mode",
        " read: 3 entries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    writeAll(file(), c.text(goodRecord(), description().string()));
    std::vector<std::string> says;
    for (const std::string& line : c.says)
      says.push_back("Operator record " + file().string() + line);
    {
      auto record = open();
      EXPECT_TRUE(record->existed());
      EXPECT_TRUE(record->setAside().empty());
      EXPECT_EQ(shown(record->atStart()), c.used);
      EXPECT_EQ(recordLines(), says);
      EXPECT_GT(record->nextOrder(), record->atStart().back().order);
    }
    // As this description's own record from now on.
    LogLines::clear();
    auto again = open();
    EXPECT_EQ(shown(again->atStart()), c.used);
    EXPECT_EQ(recordLines(),
              std::vector<std::string>{"Operator record " + file().string() + " read: 3 entries"});
    // The file and its journal, nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
  }
}

// Replacements killed before their rename leave their new file beside the
// record: the next start removes those, and only those (an operator's copy
// of the record, whatever its name, stays).
TEST_F(OperatorRecordFile, TemporaryFilesOfReplacementsCutShortAreRemovedAtTheStart) {
  const std::string good = goodRecord();
  const std::vector<std::string> leftovers = {"plant.record.tmp-ostroserver-Ab12Cd",
                                              "plant.record.tmp-ostroserver-zZ9xY0"};
  const std::vector<std::string> others = {"plant.record.aside-20260101-000000",
                                           "plant.record.backup",
                                           "plant.record.Ab12Cd",
                                           "plant.record.tmp-ostroserver-Ab12C",
                                           "plant.record.tmp-ostroserver-Ab12Cd7",
                                           "plant.record.tmp-ostroserver-Ab-2Cd",
                                           "other.record.tmp-ostroserver-Ab12Cd"};
  for (const std::string& name : leftovers) writeAll(folder() / name, good.substr(0, 20));
  for (const std::string& name : others) writeAll(folder() / name, "x");
  fs::create_directories(folder() / "plant.record.tmp-ostroserver-dir123");
  auto record = open();
  const std::string removed = "Operator record " + file().string() +
                              ": 2 temporary files of replacements cut short removed";
  // Removed off the start's way: the line may come after the record's.
  ASSERT_TRUE(eventually([&] { return recordLines().size() == 2; }));
  std::vector<std::string> lines = recordLines(),
                           expected = {removed,
                                       "Operator record " + file().string() + " read: 3 entries"};
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(folder() / name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(folder() / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder() / "plant.record.tmp-ostroserver-dir123"));
}

// A record file that is a link (to a file on another disk, say) is read and
// replaced where the link leads: the link stays, and so does what it holds.
TEST_F(OperatorRecordFile, ARecordThatIsALinkIsWrittenWhereItLeadsAndStaysALink) {
  const fs::path elsewhere = m_dir.path() / "disk2";
  const fs::path target = elsewhere / "kept.record";
  fs::create_directories(elsewhere);
  fs::create_symlink("../disk2/kept.record", file());
  {
    // Leading nowhere yet: the first record is made there.
    auto record = open();
    EXPECT_FALSE(record->existed());
    EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(2.5f))));
  }
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(readAll(target).find(" free1 analog 6 2.5\n"), std::string::npos);
  // What killed replacements left is beside the file they replace.
  writeAll(elsewhere / "kept.record.tmp-ostroserver-Qw12Er", "x");
  {
    auto record = open();
    EXPECT_EQ(shown(record->atStart()), std::vector<std::string>{"v free1=6 2.5"});
    EXPECT_TRUE(record->put(entryOf("mode", kind::value, intValue(3))));
  }
  EXPECT_FALSE(fs::exists(elsewhere / "kept.record.tmp-ostroserver-Qw12Er"));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(readAll(target).find(" mode integer 7 3\n"), std::string::npos);
  // A file it cannot trust is set aside there, and the link leads to the new one.
  writeAll(target, "garbage\n");
  auto record = open();
  EXPECT_EQ(record->setAside().parent_path(), elsewhere);
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(readAll(target),
            "ostroserver operator record 1\ndescription " + description().string() + "\nend\n");
}

TEST_F(OperatorRecordFile, AFileThatCannotBeReadIsOneLineKeptAsideAndTheServerGoesOn) {
  struct unreadable {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* says;
  };
  std::vector<unreadable> cases = {
      {"a folder in its place", [](const fs::path& f) { fs::create_directories(f / "x"); },
       "is not a regular file"},
  };
  if (geteuid() != 0)
    cases.push_back({"no permission to read",
                     [](const fs::path& f) {
                       writeAll(f, "x");
                       chmod(f.c_str(), 0);
                     },
                     "cannot be read (Permission denied)"});
  for (const unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(file());
    LogLines::clear();
    auto record = open();
    ASSERT_FALSE(record->setAside().empty());
    EXPECT_FALSE(record->existed());
    EXPECT_EQ(recordLines(),
              std::vector<std::string>{"Operator record " + file().string() + ": " + c.says +
                                       "; nothing of it is used; the file is kept "
                                       "aside as " +
                                       record->setAside().string()});
    EXPECT_TRUE(record->put(entryOf("free1", kind::value, floatValue(3))));
  }
}

// The writer of a record in a child process, killed at a random moment, over
// and over: the file is always a whole record, and no write that returned is
// lost.
TEST_F(OperatorRecordFile, AKillAtAnyMomentLeavesTheLastWholeRecord) {
  operatorrecord::channeltypes channels;
  for (int c = 0; c < 40; ++c) channels["c" + std::to_string(c)] = KEL_ChannelInteger;
  open(channels).reset();  // the first, empty record
  // No thread runs here now: the child may start its own.
  std::mt19937 random(4711);
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  std::vector<int32_t> before(40, 0);
  int rounds = 0;  // those in which the child wrote
  for (int round = 0; round < 30; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      interpreter_X5::setEngineLogHook(nullptr);
      operatorrecord record(file(), description(), channels);
      // Each channel counts on from what the record holds.
      std::vector<int32_t> next(40, 0);
      for (const operatorrecord::entry& e : record.atStart())
        next[std::stoi(e.channel.substr(1))] = e.value.intValue();
      for (uint32_t n = 0;; ++n) {
        const int c = static_cast<int>(n % 40);
        // A put answered not kept (a replacement stalled past the bound on
        // a loaded disk) is not on disk yet: no floor.
        if (!record.put(entryOf("c" + std::to_string(c), kind::value, intValue(++next[c]))))
          continue;
        // Told after the put returned: the parent's floor for that channel.
        const int32_t told[2] = {c, next[c]};
        if (write(progress[1], told, sizeof told) != sizeof told) _exit(1);
      }
    }
    close(progress[1]);
    std::vector<int32_t> returned = before;
    int32_t told[2];
    // Every other round the child is seen writing first (a loaded machine
    // may take longer than the delay to get there), the others may end it
    // in its start.
    if (round % 2 == 0 && read(progress[0], told, sizeof told) == sizeof told)
      returned[told[0]] = told[1];
    // Killing at a random moment is the point of this test.
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    while (read(progress[0], told, sizeof told) == sizeof told) returned[told[0]] = told[1];
    close(progress[0]);

    LogLines::clear();
    auto record = open(channels);
    ASSERT_TRUE(record->setAside().empty()) << "round " << round << ": " << LogLines::all().back();
    ASSERT_TRUE(record->existed());
    std::vector<int32_t> held(40, 0);
    for (const operatorrecord::entry& e : record->atStart())
      held[std::stoi(e.channel.substr(1))] = e.value.intValue();
    for (int c = 0; c < 40; ++c)
      EXPECT_GE(held[c], returned[c]) << "round " << round << ", channel c" << c;
    // Rounds in which the child wrote before its kill: at least every other.
    if (held != before) ++rounds;
    before = held;
    record.reset();
  }
  EXPECT_GE(rounds, 15);
  // Nothing the killed replacements left stays past a start.
  open(channels).reset();
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plant.record", "plant.record.journal"}));
}

}  // namespace

}  // namespace operatorrecordtest_cpp
