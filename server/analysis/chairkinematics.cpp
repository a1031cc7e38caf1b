// Between drive positions and chair pose: the lookup tables and the forward
// kinematics over them, the inverse kinematics of the seat's three-rod
// linkage, and the ten-segment plan of a pose correction.

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "analysis/chairstate.h"
#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "core/PropertyValue.h"

namespace interpreter_X5 {

namespace {

const float kPi = 3.1415927f;
// planSegments divides the travel of each axis by these speeds; the axis that needs longest sets
// the duration of the whole move.
const float kSpeedZ = 10.0f;     // mm/s
const float kSpeedY = 4.0f;      // mm/s
const float kSpeedTheta = 0.5f;  // degrees/s
const float kMarker = -10000.0f;

// One cell; false when it is neither a number nor a marker. A blank cell is
// a missing one and reads 0. Numbers are read without the process locale.
bool parseCell(const std::string& cell, float& out) {
  // Compared with the cell exactly as read: a marker with a blank before it does not match, fails
  // as a number and gets the file refused.
  if (cell == "Pos3/Pos2" || cell == "#N/A") {
    out = kMarker;
    return true;
  }
  size_t start = 0;
  while (start < cell.size() && std::isspace(static_cast<unsigned char>(cell[start]))) ++start;
  if (start == cell.size()) {
    out = 0.0f;
    return true;
  }
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (cell[start] == '+') ++start;
  const char* first = cell.data() + start;
  float value = 0.0f;
  const std::from_chars_result r = std::from_chars(first, cell.data() + cell.size(), value);
  // The error code catches text and numbers beyond the range of float. The finite test is needed
  // as well, because from_chars reads "inf" and "nan" as valid values.
  if (r.ec != std::errc() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

std::string formatFloats(std::initializer_list<std::pair<const char*, float>> items) {
  std::ostringstream text;
  for (const auto& item : items) text << item.first << item.second;
  return text.str();
}

}  // namespace

// Reads a comma-separated file into a scratch table, row by row, and copies it to table only after
// the last line has been accepted.
void chairstate::loadLookupTable(const std::string& fileName, Table& table) {
  std::ifstream file(fileName);
  if (!file) logException("Lookup file " + fileName + " does not exist!");
  // Cells the file does not give are 0 (the new table is zeroed once, here);
  // a refused file leaves table as it was.
  std::unique_ptr<Table> loaded(new Table());
  std::string line;
  int r = 0;
  while (std::getline(file, line)) {
    // Tested before the row is used, so r stays a valid index; the cell loop does the same for c.
    if (r >= TABLE_SIZE)
      logException("Lookup file " + fileName + " has more than " + std::to_string(TABLE_SIZE) +
                   " lines");
    // Files with Windows line ends leave a carriage return here, which would otherwise become part
    // of the last cell.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t begin = 0;
    int c = 0;
    // Neighbouring commas give a blank cell: "1,,3" fills columns 0 to 2 with 1, 0 and 3.
    while (begin < line.size()) {
      size_t end = line.find(',', begin);
      if (end == std::string::npos) end = line.size();
      if (c >= TABLE_SIZE)
        logException("Lookup file " + fileName + " has more than " + std::to_string(TABLE_SIZE) +
                     " cells in line " + std::to_string(r + 1));
      const std::string cell = line.substr(begin, end - begin);
      float value = 0.0f;
      if (!parseCell(cell, value))
        logException("Lookup file " + fileName + " line " + std::to_string(r + 1) +
                     ": the cell \"" + cell + "\" is not a number");
      (*loaded)[r][c] = value;
      ++c;
      // A comma at the end of a line adds no cell.
      begin = end + 1;
    }
    // An empty line counts as a row too, and its cells stay 0, so it shifts the rows that follow.
    ++r;
  }
  table = *loaded;
}

// Works out the measured pose from the drive positions by interpolating in the lookup tables,
// publishes it and keeps it in m_pose, from which planSegments starts.
void chairstate::computeForwardKinematics() {
  DriveState d[DRIVES];
  {
    // All five drives are copied in one go so that the positions belong together; the lock is gone
    // before the slower table work and the publishing.
    std::lock_guard<std::mutex> guard(m_driveMutex);
    for (int i = 0; i < DRIVES; ++i) d[i] = m_drives[i];
  }
  const float offset = geometry().loadpositionoffset;
  const float a = d[0].position - offset;
  const float b = d[1].position - offset;
  const float c = d[2].position - offset;
  // The grid is entered with the differences to drive 1, so a lift common to all three drives
  // cancels out. It comes back below, where a is added to the Z result.
  const float dc = b - a;
  const float dr = c - a;

  const Table& range = m_tables->rangeMap;
  // Differences below the first or at or after the last breakpoint have no
  // cell of the grid; such a run publishes nothing.
  int col = -1;
  // Row 0 and column 0 of rangeMap hold the breakpoints, which have to ascend. The first one above
  // dc closes the cell: with 0, 10 and 20 in columns 1 to 3, dc = 12 stops at column 3 and gives
  // col = 2. The row search works alike.
  for (int i = 1; i < TABLE_SIZE; ++i)
    if (dc < range[0][i]) {
      col = i - 1;
      break;
    }
  int row = -1;
  for (int j = 1; j < TABLE_SIZE; ++j)
    if (dr < range[j][0]) {
      row = j - 1;
      break;
    }
  // Index 0 means below the first breakpoint, -1 that none was larger. Past this test col + 1 and
  // row + 1 are valid indices as well.
  if (col < 1 || row < 1) return;

  const float c0 = range[0][col], c1 = range[0][col + 1];
  const float r0 = range[row][0], r1 = range[row + 1][0];
  // The search guarantees c0 <= dc < c1 and r0 <= dr < r1, so both widths are greater than zero
  // and can be divided by.
  const float fc = dc - c0, wc = c1 - c0, fr = dr - r0, wr = r1 - r0;
  // Bilinear interpolation: first along the columns in the two enclosing rows, then between those
  // results. With u0 = 10, u1 = 20 and dr a quarter of the way through the cell, the result is
  // 12.5.
  auto v = [&](const Table& t) {
    const float u0 = t[row][col] + (t[row][col + 1] - t[row][col]) / wc * fc;
    const float u1 = t[row + 1][col] + (t[row + 1][col + 1] - t[row + 1][col]) / wc * fc;
    return u0 + (u1 - u0) / wr * fr;
  };
  // The order is the one inverse reads: Z, X, Y, Theta, Phi. X and Phi need no table, as they come
  // straight from the fifth and fourth drives.
  const std::array<float, 5> measured = {v(m_tables->kinLookupZ) + a, d[4].position,
                                         v(m_tables->kinLookupY), v(m_tables->kinLookupPitch),
                                         d[3].position};
  subwire("analog[5]_in_forward_kinematics")
      ->updateChannels(VantorDDS::FloatSeq(measured.begin(), measured.end()));
  // Taken only after publishing, so no client update runs while this lock is held.
  std::lock_guard<std::mutex> guard(m_kinematicsMutex);
  m_pose = measured;
}

bool chairstate::inverse(const std::array<float, 5>& in, const Geometry& g, float out[5],
                         std::string& log) const {
  const float Z = in[0], X = in[1], Y = in[2], Theta = in[3], Phi = in[4];
  // Both shifts grow linearly with the angle in degrees: Theta = 2 adds 0.3 to Z and takes 0.8
  // from Y.
  const float Zc = Theta * 0.15f + Z;
  const float Yc = Theta * -0.4f + Y;
  const float t = Theta * kPi / 180.0f;
  // Used for the log text alone. The pose being solved is in, which differs from the target for
  // the intermediate segments of a plan.
  const std::array<float, 5> target = this->target();
  log = formatFloats({{" Z: ", Zc},
                      {" X: ", X},
                      {" Y:", Yc},
                      {" Theta ", target[3]},
                      {" / ", t},
                      {" Phi: ", target[4]},
                      {" / ", Phi}}) +
        "\n";

  const float local = g.z0 - g.beamheight;
  const float xs[3] = {-g.seatbase * 0.5f, 0.0f, g.seatbase * 0.5f};
  float H[3], V[3];
  // Rotates each of the three seat joints by t about the beam point and then shifts it by the
  // pose. At t = 0 this reduces to H = xs + Zc + beamhorizpos and V = z0 + Yc.
  for (int j = 0; j < 3; ++j) {
    H[j] = std::cos(t) * xs[j] - std::sin(t) * local + Zc + g.beamhorizpos;
    V[j] = std::sin(t) * xs[j] + std::cos(t) * local + Yc + g.beamheight;
  }
  // Each rod reaches from its seat joint down to the motor height; a joint
  // the rod cannot reach has no solution.
  const float args[3] = {(V[1] - g.motorheight) / g.rodlength2,
                         (V[2] - g.motorheight) / g.rodlength3,
                         (V[0] - g.motorheight) / g.rodlength1};
  // Written as a negated range test so that NaN is refused too; asin is defined only from -1 to 1.
  for (float arg : args)
    if (!(arg >= -1.0f && arg <= 1.0f)) return false;
  // cos(asin(arg)) times the length is the horizontal reach of a rod: length 10 and a drop of 6
  // give arg 0.6 and reach 8. The middle joint drives q1, the right one q2 and the left one q3,
  // whose rod leans the other way, hence the plus.
  const float q1 = H[1] - std::cos(std::asin(args[0])) * g.rodlength2;
  const float q2 = H[2] - std::cos(std::asin(args[1])) * g.rodlength3 - g.linear2_offset;
  const float q3 = H[0] + std::cos(std::asin(args[2])) * g.rodlength1 - g.linear3_offset;
  if (!std::isfinite(q1) || !std::isfinite(q2) || !std::isfinite(q3)) return false;
  // Written only once everything has been solved. The order is that of the drives (1, 2, 3, R, X),
  // so Phi comes before X, unlike in the input.
  out[0] = q1;
  out[1] = q2;
  out[2] = q3;
  out[3] = Phi;
  out[4] = X;
  return true;
}

// Has two modes. With a record, the pose in it is replaced by the five drive positions. With null,
// the target is solved and just the rotation and lateral positions are kept, for loadCorrection;
// the lift drives get theirs from the plan.
bool chairstate::computeInverseKinematics(float* record) {
  std::array<float, 5> in;
  if (record != nullptr)
    std::copy(record, record + 5, in.begin());
  else
    in = target();
  float out[5];
  std::string log;
  if (!inverse(in, geometry(), out, log)) return false;
  if (record != nullptr) {
    std::copy(out, out + 5, record);
  } else {
    m_rotationTarget.store(out[3]);
    m_lateralTarget.store(out[4]);
  }
  logMessage(log);
  return true;
}

void chairstate::correction(const VantorDDS::PropertyValue& setPoint, const std::string& channel) {
  std::array<float, 5> values{};
  // Values after the fifth are ignored.
  if (setPoint._d() != VantorDDS::kind::FloatSeq || setPoint.floatValueSeq().length() < 5) {
    refuseWrite("[chairstate] Correction refused: fewer than five values: " + channel);
    return;
  }
  for (uint32_t i = 0; i < 5; ++i) {
    values[i] = setPoint.floatValueSeq()[i];
    if (!std::isfinite(values[i])) {
      refuseWrite("[chairstate] Correction refused: a value is not finite: " + channel);
      return;
    }
  }
  // A trial run whose result is dropped: a pose that cannot be reached is refused before m_target
  // is changed.
  float check[5];
  std::string unused;
  if (!inverse(values, geometry(), check, unused)) {
    refuseWrite("[chairstate] Correction refused: the pose has no solution: " + channel);
    return;
  }
  // The planning job waits for the latches below before it judges the plan.
  std::lock_guard<std::mutex> correctionGuard(m_correctionMutex);
  {
    // The inner scope has to end before computeInverseKinematics, which reads the target under
    // this same non-recursive mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> guard(m_kinematicsMutex);
    m_target = values;
  }
  computeInverseKinematics();
  chairstate* self = this;
  // Planning is left to the worker, so this call returns without waiting for the plan. The raw
  // pointer holds because the destructor joins the worker first.
  m_worker->post([self] { self->planSegments(); });
  if (m_atXrayPosition.load()) m_correctionReady.store(true);
  m_atTreatPosition.store(false);
}

void chairstate::planSegments() {
  // Waits for a correction still in progress, and keeps the next one from changing the target
  // while this plan is being made.
  std::lock_guard<std::mutex> correctionGuard(m_correctionMutex);
  const std::array<float, 5> start = pose();
  const std::array<float, 5> end = target();
  Plan p;
  {
    // Point 0 of each drive is its measured position, not a solution of the inverse kinematics, so
    // the first speed covers the real distance.
    std::lock_guard<std::mutex> guard(m_driveMutex);
    p.pos1Seg[0] = m_drives[0].position;
    p.pos2Seg[0] = m_drives[1].position;
    p.pos3Seg[0] = m_drives[2].position;
  }
  const float Zs = start[0], Ys = start[2], Ts = start[3];
  const float Ze = end[0], Ye = end[2], Te = end[3];
  // The slowest axis decides. Travels of 20 mm in Z, 12 mm in Y and 1 degree take 2, 3 and 2 s, so
  // the move lasts 3 s and each of the ten segments 0.3 s.
  float duration = std::fabs(Ze - Zs) / kSpeedZ;
  const float forY = std::fabs(Ye - Ys) / kSpeedY;
  if (forY > duration) duration = forY;
  const float forTheta = std::fabs(Te - Ts) / kSpeedTheta;
  if (forTheta > duration) duration = forTheta;
  p.moveDuration = duration;
  p.segmentDuration = duration / SEGMENTS;

  // Z, Y and Theta advance in equal steps, so Z from 0 to 20 gives 2, 4 and so on up to 20. X and
  // Phi hold their end values throughout, because they do not affect the three lift drives.
  for (int i = 0; i < SEGMENTS; ++i) {
    const float f = static_cast<float>(i + 1);
    float record[5] = {Zs + f * (Ze - Zs) / SEGMENTS, end[1], Ys + f * (Ye - Ys) / SEGMENTS,
                       Ts + f * (Te - Ts) / SEGMENTS, end[4]};
    // record goes in as a pose and comes back as drive positions, of which the first three are
    // used.
    if (!computeInverseKinematics(record)) {
      logMessage("[chairstate] Motion plan refused: segment " + std::to_string(i + 1) +
                 " has no solution");
      // Withdraws the release that correction may have given. m_plan is not touched and still
      // holds the previous plan.
      m_correctionReady.store(false);
      return;
    }
    p.pos1Seg[i + 1] = record[0];
    p.pos2Seg[i + 1] = record[1];
    p.pos3Seg[i + 1] = record[2];
  }
  float* positions[3] = {p.pos1Seg, p.pos2Seg, p.pos3Seg};
  float* speeds[3] = {p.vel1Seg, p.vel2Seg, p.vel3Seg};
  bool finite = std::isfinite(p.segmentDuration);
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < SEGMENTS; ++j) {
      // A correction to the measured pose takes no time and moves nothing.
      speeds[k][j] = p.segmentDuration == 0.0f
                         ? 0.0f
                         : std::fabs(positions[k][j + 1] - positions[k][j]) / p.segmentDuration;
      finite = finite && std::isfinite(positions[k][j]) && std::isfinite(speeds[k][j]);
    }
  if (!finite) {
    logMessage("[chairstate] Motion plan refused: a position or speed is not finite");
    m_correctionReady.store(false);
    return;
  }

  std::ostringstream text;
  text << "_pos1Seg[0]: " << p.pos1Seg[0] << "\n"
       << "_pos2Seg[0]: " << p.pos2Seg[0] << "\n"
       << "_pos3Seg[0]: " << p.pos3Seg[0] << "\n";
  for (int j = 0; j < SEGMENTS; ++j)
    text << "_pos1Seg[" << j + 1 << "]: " << p.pos1Seg[j + 1] << "\n"
         << "_pos2Seg[" << j + 1 << "]: " << p.pos2Seg[j + 1] << "\n"
         << "_pos3Seg[" << j + 1 << "]: " << p.pos3Seg[j + 1] << "\n"
         << "_vel1Seg[" << j << "]: " << p.vel1Seg[j] << "\n";
  text << "Segment Duration: " << p.segmentDuration << "\n"
       << "moveDuration: " << p.moveDuration << "\n";
  {
    // The plan is replaced as a whole and only after all checks, so plan() never returns a mix of
    // two.
    std::lock_guard<std::mutex> guard(m_kinematicsMutex);
    m_plan = p;
  }
  logMessage(text.str());
}

}  // namespace interpreter_X5
