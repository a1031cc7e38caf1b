// The sample gate: a reading shows a sample taken after the one shown last,
// or the first of a new acquisition, by the time and number its record's
// head carries and when it came; never the same sample again, a record of
// zeros or a post that came late behind a newer one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "WireSupport.h"
#include "core/wire.h"
#include "wires/samplegate.h"

namespace samplegatetest_cpp {

namespace {

using interpreter_X5::samplegate;
using std::chrono::milliseconds;

// A head as a board's record starts: {seconds, nanoseconds} of its
// acquisition, then its sample number, little-endian.
struct step {
  double seconds;   // the sample's time in its acquisition
  uint32_t number;  // its sample number
  double cameAt;    // when it came here, seconds from the case's start
  bool shown;
};
struct gatecase {
  const char* name;
  std::vector<step> steps;
};

void put32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

TEST(SampleGate, ShowsASampleTakenSinceTheLastShownOrTheFirstOfANewAcquisition) {
  const std::vector<gatecase> cases = {
      {"a record never filled", {{0, 0, 0, false}}},
      {"the same sample posted again", {{5, 100, 0, true}, {5, 100, 0.05, false}}},
      {"newer samples", {{5, 100, 0, true}, {5.05, 101, 0.05, true}, {5.1, 102, 0.1, true}}},
      {"one sample number further, the same time", {{5, 100, 0, true}, {5, 101, 0.05, true}}},
      // Its samples come every 50 ms; one of them was delayed on its way
      // behind the next.
      {"a post late behind a newer one",
       {{10, 200, 0, true},
        {10.1, 202, 0.1, true},
        {10.05, 201, 0.12, false},
        {10.15, 203, 0.15, true}}},
      {"a post 1.5 s late", {{10, 200, 0, true}, {10.1, 202, 0.1, true}, {9.9, 198, 1.4, false}}},
      {"the same post late a second time",
       {{10, 200, 0, true},
        {10.1, 202, 0.1, true},
        {10.05, 201, 0.3, false},
        {10.05, 201, 0.4, false},
        {10.15, 203, 0.45, true}}},
      // An initiate: time and number begin again.
      {"a new acquisition", {{10, 200, 0, true}, {0.05, 1, 0.5, true}, {0.1, 2, 0.55, true}}},
      {"a new acquisition of a young one",
       {{1, 20, 0, true}, {0.05, 1, 0.3, true}, {0.1, 2, 0.35, true}}},
      {"a new acquisition, its first post late",
       {{10, 200, 0, true}, {0.5, 10, 3, true}, {0.55, 11, 3.05, true}}},
      // A clock that stepped back: no number tells it late.
      {"a sample far older", {{3600, 0, 0, true}, {3590, 0, 70, true}, {3590.05, 0, 70.05, true}}},
      // Its sample number goes on: the same run, its clock set back.
      {"a clock stepped back 30 s",
       {{100, 1000, 0, true},
        {100.1, 1001, 0.1, true},
        {70.2, 1002, 0.2, true},
        {70.3, 1003, 0.3, true},
        {70.25, 1002, 0.35, false},
        {70.4, 1004, 0.4, true}}},
      // Back by less than the slack, its number on: late all the same.
      {"a clock stepped back a little",
       {{100, 1000, 0, true}, {99.95, 1001, 0.1, false}, {100.05, 1002, 0.2, true}}},
      // Older by its time and its number: a late post, however late.
      {"a post 5 s late behind newer ones",
       {{100, 1000, 0, true},
        {105, 1050, 5, true},
        {100.1, 1001, 5.1, false},
        {105.1, 1051, 5.1, true}}},
      // Posts the device sent again after their deadline, the host having
      // taken them: a young acquisition's, as its start's would look.
      {"posts sent again in a young acquisition",
       {{0.05, 1, 0, true},
        {0.1, 2, 0.05, true},
        {0.15, 3, 0.1, true},
        {0.05, 1, 0.9, false},
        {0.1, 2, 0.9, false},
        {0.15, 3, 0.9, false},
        {0.2, 4, 0.9, true}}},
      {"posts sent again after a slow host took them",
       {{20, 400, 0, true},
        {20.05, 401, 8, true},
        {20.1, 402, 8, true},
        {20.05, 401, 8.1, false},
        {20.1, 402, 8.1, false},
        {20.15, 403, 8.15, true}}},
      // A board that started again with nothing this host could tell it by:
      // its samples go on after a second of them, not held back for good.
      {"late posts that go on",
       {{100, 1000, 0, true},
        {99.2, 10, 0.1, false},
        {99.4, 11, 0.5, false},
        {99.6, 12, 0.9, false},
        {99.8, 13, 1.2, true},
        {100.0, 14, 1.3, true}}},
  };
  for (const gatecase& c : cases) {
    SCOPED_TRACE(c.name);
    samplegate gate;
    const samplegate::clock::time_point start = samplegate::clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      unsigned char head[samplegate::kBoardHead] = {};
      const uint32_t whole = static_cast<uint32_t>(s.seconds);
      put32(head, whole);
      put32(head + 4, static_cast<uint32_t>((s.seconds - whole) * 1e9 + 0.5));
      put32(head + 8, s.number);
      const auto came = start + std::chrono::duration_cast<samplegate::clock::duration>(
                                    std::chrono::duration<double>(s.cameAt));
      EXPECT_EQ(gate.fresh(head, sizeof head, came), s.shown) << "step " << i + 1;
    }
  }
}

// A source that tells its samples by a sequence of its own (the Q51's byte),
// or posts the same record again (a time-slice database), asks only that
// none is late: the same time stamp passes again, as does no time at all.
TEST(SampleGate, ASourceWithASequenceOfItsOwnIsKeptFromLatePostsOnly) {
  samplegate gate;
  const auto start = samplegate::clock::now();
  const auto head = [](uint32_t seconds) {
    std::vector<unsigned char> h(8, 0);
    put32(h.data(), seconds);
    return h;
  };
  EXPECT_TRUE(gate.notLate(head(100).data(), 8, start));
  EXPECT_TRUE(gate.notLate(head(100).data(), 8, start + milliseconds(50)));
  EXPECT_TRUE(gate.notLate(head(101).data(), 8, start + milliseconds(1000)));
  EXPECT_FALSE(gate.notLate(head(100).data(), 8, start + milliseconds(1100)));
  EXPECT_TRUE(gate.notLate(head(0).data(), 8, start + milliseconds(1200)));
  EXPECT_TRUE(gate.notLate(head(101).data(), 8, start + milliseconds(1300)));
  // Started again: its times come again, each a new sample.
  EXPECT_TRUE(gate.notLate(head(1).data(), 8, start + milliseconds(5000)));
  EXPECT_TRUE(gate.notLate(head(1).data(), 8, start + milliseconds(5050)));
  EXPECT_TRUE(gate.notLate(head(100).data(), 8, start + milliseconds(104000)));
  EXPECT_TRUE(gate.notLate(head(101).data(), 8, start + milliseconds(105000)));
}

// A source whose head is its time alone (a device's data record): its clock
// going back by more than the slack is a new run, shown at once and said in
// one line naming the wire; a post older by less is late, and one sent
// again is dropped however far back it lies.
TEST(SampleGate, ASourceWhoseClockStepsBackGoesOnAsANewRunWithOneLine) {
  wiretest::loglines log;
  interpreter_X5::wire owner("r36_data");
  samplegate gate(&owner);
  const auto start = samplegate::clock::now();
  const auto head = [](double seconds) {
    std::vector<unsigned char> h(8, 0);
    const uint32_t whole = static_cast<uint32_t>(seconds);
    put32(h.data(), whole);
    put32(h.data() + 4, static_cast<uint32_t>((seconds - whole) * 1e9 + 0.5));
    return h;
  };
  const auto at = [&](double s) {
    return start + std::chrono::duration_cast<samplegate::clock::duration>(
                       std::chrono::duration<double>(s));
  };
  for (int i = 0; i <= 40; ++i)
    EXPECT_TRUE(gate.fresh(head(100 + 0.1 * i).data(), 8, at(0.1 * i))) << "post " << i;
  // Late, by less than the slack: dropped, no line.
  EXPECT_FALSE(gate.fresh(head(103.5).data(), 8, at(4.05)));
  // Sent again after its deadline: dropped.
  EXPECT_FALSE(gate.fresh(head(100.5).data(), 8, at(4.06)));
  EXPECT_TRUE(log.all().empty());
  // Stepped back 30 s: shown, and what follows it.
  EXPECT_TRUE(gate.fresh(head(74.1).data(), 8, at(4.1)));
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(gate.fresh(head(74.1 + 0.1 * i).data(), 8, at(4.1 + 0.1 * i))) << "post " << i;
  EXPECT_EQ(log.all(), std::vector<std::string>{
                           "r36_data: its clock went back 29.9 s; its samples are shown from "
                           "there as a new run"});
}

}  // namespace

}  // namespace samplegatetest_cpp
