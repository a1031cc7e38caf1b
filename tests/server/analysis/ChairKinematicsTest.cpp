// The chair positioner's lookup tables, forward and inverse kinematics and
// motion plan against chair_reference.py, which writes tables sampled from
// planes (so the bilinear result is exact) and computes the expected values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ChairFixture.h"
#include "FitReference.h"

namespace chairkinematicstest_cpp {

namespace {

using namespace chairtest;
using ::testing::HasSubstr;

// Builds a positioner on tables that the reference script writes, and keeps the script's cases for
// the tests to pick from by kind.
class ChairKinematicsTest : public ChairFixture {
 protected:
  void SetUp() override {
    // The base class must come first, and the script must run before buildChair: building the
    // positioner reads the four tables, and a missing one ends the build.
    ChairFixture::SetUp();
    // The script writes the four tables into the current directory.
    m_cases = loadReferenceCases("server/analysis/chair_reference.py");
    // With no cases there would be no sign here that the script had failed to run, so the test
    // stops at once.
    ASSERT_FALSE(m_cases.empty());
    ASSERT_EQ(buildChair(), "");
  }

  // One script run serves several tests; the fit field of a case says which kind it belongs to:
  // "fk", "ik" or "plan".
  std::vector<ReferenceCase> casesOf(const std::string& kind) {
    std::vector<ReferenceCase> out;
    for (const ReferenceCase& c : m_cases)
      if (c.fit == kind) out.push_back(c);
    return out;
  }

  // Rotation and lateral position default to 0 for tests that move the lift drives alone.
  void setPositions(float p1, float p2, float p3, float pR = 0, float pX = 0) {
    setPosition("1", p1);
    setPosition("2", p2);
    setPosition("3", p3);
    setPosition("R", pR);
    setPosition("X", pX);
  }

  std::vector<float> publishedPose() {
    return floatsOf(channel(chairChannelName("analog[5]_in_forward_kinematics"))->value());
  }

  // Looks for the text anywhere in a line, across everything logged since the last clear, so tests
  // that need a fresh answer clear the log first.
  bool logged(const std::string& text) {
    for (const std::string& line : LogLines::all())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<ReferenceCase> m_cases;
};

TEST_F(ChairKinematicsTest, ForwardKinematicsInterpolatesTheTables) {
  const std::vector<ReferenceCase> cases = casesOf("fk");
  ASSERT_EQ(cases.size(), 7u);
  // Holds the pose of the last published case. The order of the cases matters: one outside the
  // grid is compared with the pose before it, so a published one has to come first.
  std::vector<float> last;
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    setPositions(c.param("p1"), c.param("p2"), c.param("p3"), c.param("pR"), c.param("pX"));
    m_chair->computeForwardKinematics();
    const std::vector<float> pose = publishedPose();
    const std::array<float, 5> stored = m_chair->pose();
    if (c.want("published") == 0) {
      // Outside the grid: nothing published, the pose kept.
      EXPECT_EQ(pose, last);
      EXPECT_EQ(std::vector<float>(stored.begin(), stored.end()), last);
      continue;
    }
    ASSERT_EQ(pose.size(), 5u);
    // The order of the published sequence. A correction uses the same order, with Theta and Phi in
    // the places of Pitch and R.
    const char* const keys[] = {"Z", "X", "Y", "Pitch", "R"};
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(pose[i], c.want(keys[i]), 1e-4) << keys[i];
      // The stored pose and the published one must be identical, so no tolerance is given, unlike
      // in the comparison with the reference.
      EXPECT_EQ(stored[i], pose[i]) << keys[i];
    }
    last = pose;
  }
}

TEST_F(ChairKinematicsTest, InverseKinematicsOfTheThreeRodLinkage) {
  const std::vector<ReferenceCase> cases = casesOf("ik");
  ASSERT_EQ(cases.size(), 4u);
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The array is both input and output. It goes in as Z, X, Y, Theta, Phi and comes back as the
    // three lift positions, then Phi, then X.
    float record[5] = {float(c.param("Z")), float(c.param("X")), float(c.param("Y")),
                       float(c.param("Theta")), float(c.param("Phi"))};
    // Needed because a successful call overwrites the input, while a failed one has to leave all
    // five values as they were.
    const float before[5] = {record[0], record[1], record[2], record[3], record[4]};
    LogLines::clear();
    const bool ok = m_chair->computeInverseKinematics(record);
    if (c.want("ok") == 0) {
      EXPECT_FALSE(ok);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(record[i], before[i]);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_NEAR(record[0], c.want("q1"), 2e-3);
    EXPECT_NEAR(record[1], c.want("q2"), 2e-3);
    EXPECT_NEAR(record[2], c.want("q3"), 2e-3);
    // Phi and X pass through unchanged but change places: Phi moves from index 4 to 3, and X from
    // index 1 to 4.
    EXPECT_EQ(record[3], before[4]);  // Phi
    EXPECT_EQ(record[4], before[1]);  // X
    char expected[64];
    // The corrected Z and Y are intermediate values that the call does not return, so they are
    // checked through the log line, to the six digits of %g.
    std::snprintf(expected, sizeof expected, " Z: %g X: %g Y:%g", c.want("Zc"), before[1],
                  c.want("Yc"));
    EXPECT_TRUE(logged(expected)) << expected;
    std::snprintf(expected, sizeof expected, " / %g", c.want("t"));
    EXPECT_TRUE(logged(expected)) << expected;
  }
}

TEST_F(ChairKinematicsTest, ACorrectionPlansTenSegmentsFromTheMeasuredPose) {
  const std::vector<ReferenceCase> cases = casesOf("plan");
  ASSERT_EQ(cases.size(), 1u);
  const ReferenceCase& c = cases[0];
  setPositions(c.param("p1"), c.param("p2"), c.param("p3"));
  // The plan starts from the measured pose, so that has to be computed from the positions before
  // the correction is given.
  m_chair->computeForwardKinematics();
  const std::vector<float> before = publishedPose();
  correct({c.want("Z"), c.want("X"), c.want("Y"), c.want("Theta"), c.want("Phi")});
  const std::array<float, 5> target = m_chair->target();
  EXPECT_EQ(target[0], float(c.want("Z")));
  EXPECT_EQ(target[3], float(c.want("Theta")));
  // Rotation and lateral movement have their own targets beside the five-value one; they are taken
  // from Phi and X of the correction.
  EXPECT_EQ(m_chair->rotationTarget(), float(c.want("Phi")));
  EXPECT_EQ(m_chair->lateralTarget(), float(c.want("X")));
  // Targets only: the measured pose is untouched.
  EXPECT_EQ(publishedPose(), before);

  m_chair->planSegments();  // the worker's job, run here
  const chairstate::Plan plan = m_chair->plan();
  // The move takes 10 in ten equal segments, so each lasts 1.
  EXPECT_NEAR(plan.moveDuration, 10.0, 1e-4);
  EXPECT_NEAR(plan.segmentDuration, 1.0, 1e-5);
  EXPECT_NEAR(plan.moveDuration, c.want("moveDuration"), 1e-4);
  const float* positions[3] = {plan.pos1Seg, plan.pos2Seg, plan.pos3Seg};
  const float* speeds[3] = {plan.vel1Seg, plan.vel2Seg, plan.vel3Seg};
  for (int k = 0; k < 3; ++k) {
    // Ten segments have eleven end points, so there are positions 0 to 10 but speeds 0 to 9. The
    // keys follow the same count, from pos1_0 to pos3_10 and vel1_0 to vel3_9.
    for (int j = 0; j < 11; ++j) {
      const std::string key = "pos" + std::to_string(k + 1) + "_" + std::to_string(j);
      EXPECT_NEAR(positions[k][j], c.want(key), 5e-3) << key;
    }
    for (int j = 0; j < 10; ++j) {
      const std::string key = "vel" + std::to_string(k + 1) + "_" + std::to_string(j);
      EXPECT_NEAR(speeds[k][j], c.want(key), 5e-3) << key;
    }
  }
  EXPECT_TRUE(logged("Segment Duration: 1"));
  EXPECT_TRUE(logged("moveDuration: 10"));
}

TEST_F(ChairKinematicsTest, ACorrectionToTheMeasuredPoseMovesNothing) {
  setPositions(450, 455, 453);
  m_chair->computeForwardKinematics();
  const std::array<float, 5> pose = m_chair->pose();
  // The stored pose has the order of a correction, so it can be handed back as it is, and start
  // and target are the same.
  correct({pose[0], pose[1], pose[2], pose[3], pose[4]});
  m_chair->planSegments();
  const chairstate::Plan plan = m_chair->plan();
  // With nothing to move, the duration is 0, and a speed found by dividing by it would be NaN. NaN
  // equals nothing, so the exact comparisons below would catch it.
  EXPECT_EQ(plan.moveDuration, 0.0f);
  EXPECT_EQ(plan.segmentDuration, 0.0f);
  for (int j = 0; j < 10; ++j) {
    EXPECT_EQ(plan.vel1Seg[j], 0.0f);
    EXPECT_EQ(plan.vel2Seg[j], 0.0f);
    EXPECT_EQ(plan.vel3Seg[j], 0.0f);
  }
}

// A refusal must show in three places: setValue returns false, the log names the channel, and
// neither the target nor the ready flag changes.
TEST_F(ChairKinematicsTest, RefusedCorrectionsChangeNothing) {
  startByHand();
  // The checks are made at the x-ray position, and the assertions after this confirm both that it
  // was reached and that no correction is waiting.
  toXrayPosition();
  ASSERT_TRUE(m_chair->atXrayPosition());
  ASSERT_FALSE(m_chair->correctionReady());
  const std::array<float, 5> target = m_chair->target();
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  // The first three rows are malformed: a wrong count, a NaN and an infinity. The last has five
  // finite values, but the linkage cannot reach a Y of 300.
  const Case table[] = {
      {"four values", {1, 2, 3, 4}},
      {"not finite", {1, 2, NAN, 4, 5}},
      {"infinite", {1, 2, 3, INFINITY, 5}},
      {"no real solution", {0, 0, 300, 0, 0}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    LogLines::clear();
    EXPECT_FALSE(correct(c.values));
    EXPECT_TRUE(logged("[chairstate] Correction refused"));
    EXPECT_TRUE(logged(chairChannelName("analog[5]_out_corrections")));
    EXPECT_EQ(m_chair->target(), target);
    EXPECT_FALSE(m_chair->correctionReady());
  }
}

TEST_F(ChairKinematicsTest, APlanWithoutSolutionWithdrawsTheCorrection) {
  startByHand();
  toXrayPosition();
  setPositions(450, 455, 453);
  m_chair->computeForwardKinematics();
  const chairstate::Plan before = m_chair->plan();
  // This correction has a solution with the rod lengths of 302.5 from chairElement, so it is
  // accepted at first.
  correct({0, 0, 100, 0, 0});
  EXPECT_TRUE(m_chair->correctionReady());
  // The rods shrink before the plan is made: its segments have no solution.
  for (const char* rod :
       {"analog_out_rodlength1", "analog_out_rodlength2", "analog_out_rodlength3"})
    channel(chairChannelName(rod))->setFloatValue(100.0f);
  m_chair->planSegments();
  // The plan is made after the correction was accepted, so a failure there has to take the
  // acceptance back.
  EXPECT_FALSE(m_chair->correctionReady());
  EXPECT_TRUE(logged("[chairstate] Motion plan refused"));
  const chairstate::Plan after = m_chair->plan();
  // The earlier plan stays in place. A partly written one would differ here in its first
  // positions.
  EXPECT_EQ(std::vector<float>(after.pos1Seg, after.pos1Seg + 11),
            std::vector<float>(before.pos1Seg, before.pos1Seg + 11));
  // Nothing reaches the drives: the x-ray stage never loads it.
  setInputs(0);
  // The input word goes to 0 for one step and then back to 0x4000. The writes up to that point are
  // dropped, so the check below covers just the four steps, or 20 ms, that follow.
  step();
  setInputs(0x4000);
  m_writes.take();
  step(4);
  EXPECT_NE(m_chair->states()[4], 7);
  EXPECT_TRUE(only(m_writes.take(), "MT_LOAD").empty());
}

// Each row is a whole small file and one cell to look at. Cells without a usable number, the
// corner marker and #N/A, become -10000, while cells that the file does not have stay 0.
TEST_F(ChairKinematicsTest, TablesAreReadFromCsv) {
  struct Case {
    const char* name;
    const char* text;
    int row, col;
    float value;
  };
  const Case table[] = {
      {"corner marker", "Pos3/Pos2,-50,-40\n", 0, 0, -10000.0f},
      {"first breakpoint", "Pos3/Pos2,-50,-40\n", 0, 1, -50.0f},
      {"second breakpoint", "Pos3/Pos2,-50,-40\n", 0, 2, -40.0f},
      {"#N/A", "1,2\n3,#N/A\n", 1, 1, -10000.0f},
      {"a blank before a number", "1, 12.5\n", 0, 1, 12.5f},
      {"characters after the number", "1,7.25mm\n", 0, 1, 7.25f},
      {"CR LF", "1,2\r\n3,4.5\r\n", 1, 1, 4.5f},
      {"a trailing comma adds no cell", "1,2,\n", 0, 2, 0.0f},
      {"an empty line is a row without cells", "1\n\n5,6\n", 2, 1, 6.0f},
      {"missing cells are 0", "1\n", 5, 5, 0.0f},
      {"a number with a sign and exponent", "-1.5e2,+3\n", 0, 0, -150.0f},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // Opening the file again empties it, and the temporary stream closes it at the end of the
    // statement, before it is read.
    std::ofstream(m_dir / "t.csv") << c.text;
    // A new zeroed table for each row keeps values of the row before from passing as results. It
    // lives on the heap, as 201 by 201 cells are a lot for the stack.
    auto t = std::make_unique<chairstate::Table>();
    chairstate::loadLookupTable("t.csv", *t);
    EXPECT_EQ((*t)[c.row][c.col], c.value);
  }
}

TEST_F(ChairKinematicsTest, TablesThatAreNoTablesEndStartUp) {
  std::string tooManyLines;
  // One line more than the 201 allowed.
  for (int i = 0; i < 202; ++i) tooManyLines += "1\n";
  // One cell more than allowed: the leading 0 and 201 ones make 202.
  std::string tooManyCells = "0";
  for (int i = 0; i < 201; ++i) tooManyCells += ",1";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case table[] = {
      {"202 lines", tooManyLines, "Lookup file t.csv has more than 201 lines"},
      {"202 cells", tooManyCells + "\n", "Lookup file t.csv has more than 201 cells in line 1"},
      {"a word", "1,2\n3,high\n", "Lookup file t.csv line 2: the cell \"high\" is not a number"},
      {"not finite", "1,nan\n", "Lookup file t.csv line 1: the cell \"nan\" is not a number"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    std::ofstream(m_dir / "t.csv") << c.text;
    auto t = std::make_unique<chairstate::Table>();
    EXPECT_THAT(testsupport::thrownText([&] { chairstate::loadLookupTable("t.csv", *t); }),
                HasSubstr(c.message));
  }
  // The limits themselves are fine: 201 lines of 201 cells.
  std::string full;
  // Dropping the first two characters, "0,", leaves exactly 201 ones, the largest line allowed.
  for (int i = 0; i < 201; ++i) full += tooManyCells.substr(2) + "\n";
  std::ofstream(m_dir / "t.csv") << full;
  auto t = std::make_unique<chairstate::Table>();
  EXPECT_EQ(testsupport::thrownText([&] { chairstate::loadLookupTable("t.csv", *t); }),
            "(nothing thrown)");
  // The last cell of the last line proves that the file was read to its very end.
  EXPECT_EQ((*t)[200][200], 1.0f);
}

TEST_F(ChairKinematicsTest, AMissingOrBadTableEndsStartUp) {
  // The fixture has already built a positioner on good tables, so it is torn down first.
  // ChairFixture::SetUp is then called in place of this class's own, which would build again
  // before a table could be spoilt.
  TearDown();
  ChairFixture::SetUp();
  // Run again for its files: the script writes all four tables, and one of them is then removed.
  m_cases = loadReferenceCases("server/analysis/chair_reference.py");
  fs::remove(m_dir / "KinLookupY.csv");
  EXPECT_THAT(buildChair(), HasSubstr("Lookup file KinLookupY.csv does not exist!"));
  TearDown();
  ChairFixture::SetUp();
  m_cases = loadReferenceCases("server/analysis/chair_reference.py");
  // Appends to a table that is otherwise good, so the one cell that is not a number is what ends
  // the build.
  std::ofstream(m_dir / "KinLookupPitch.csv", std::ios::app) << "1,x\n";
  EXPECT_THAT(buildChair(), HasSubstr("Lookup file KinLookupPitch.csv"));
}

}  // namespace

}  // namespace chairkinematicstest_cpp
