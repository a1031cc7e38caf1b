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
       {{10, 200, 0, true}, {10.1, 202, 0.1, true}, {10.05, 201, 0.12, false},
        {10.15, 203, 0.15, true}}},
      {"a post 1.5 s late", {{10, 200, 0, true}, {10.1, 202, 0.1, true}, {9.9, 198, 1.4, false}}},
      {"the same post late a second time",
       {{10, 200, 0, true}, {10.1, 202, 0.1, true}, {10.05, 201, 0.3, false},
        {10.05, 201, 0.4, false}, {10.15, 203, 0.45, true}}},
      // An initiate: time and number begin again.
      {"a new acquisition", {{10, 200, 0, true}, {0.05, 1, 0.5, true}, {0.1, 2, 0.55, true}}},
      {"a new acquisition of a young one",
       {{1, 20, 0, true}, {0.05, 1, 0.3, true}, {0.1, 2, 0.35, true}}},
      {"a new acquisition, its first post late",
       {{10, 200, 0, true}, {0.5, 10, 3, true}, {0.55, 11, 3.05, true}}},
      // A clock that stepped back, or a post later than any post is late.
      {"a sample far older", {{3600, 0, 0, true}, {3590, 0, 70, true}, {3590.05, 0, 70.05, true}}},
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
      const auto came =
          start + std::chrono::duration_cast<samplegate::clock::duration>(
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
}

}  // namespace

}  // namespace samplegatetest_cpp
