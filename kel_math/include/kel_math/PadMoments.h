// Two-dimensional moments of a pad detector: 120 pads on a 12 x 12 grid
// (a triangle of six cells empty in each corner), read out as 128 channels
// in four blocks of 32. Maps the channel values onto the grid and gives
// centroid, tilt, principal widths, aspect ratio and rms widths in pad units.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kel_math {

// (channel, row, column) of every pad, row-major, ended by a negative channel.
// Rows run top to bottom, columns left to right; quadrant blocks: 0-29 upper
// right, 32-61 upper left, 64-93 lower left, 96-125 lower right.
// clang-format off
inline constexpr int32_t kPadMap[121][3] = {
    {49, 0, 3}, {43, 0, 4}, {37, 0, 5}, {27, 0, 6}, {28, 0, 7}, {29, 0, 8},
    {54, 1, 2}, {48, 1, 3}, {42, 1, 4}, {36, 1, 5}, {23, 1, 6}, {24, 1, 7}, {25, 1, 8}, {26, 1, 9},
    {58, 2, 1}, {53, 2, 2}, {47, 2, 3}, {41, 2, 4}, {35, 2, 5}, {18, 2, 6}, {19, 2, 7}, {20, 2, 8}, {21, 2, 9}, {22, 2, 10},
    {61, 3, 0}, {57, 3, 1}, {52, 3, 2}, {46, 3, 3}, {40, 3, 4}, {34, 3, 5}, {12, 3, 6}, {13, 3, 7}, {14, 3, 8}, {15, 3, 9}, {16, 3, 10}, {17, 3, 11},
    {60, 4, 0}, {56, 4, 1}, {51, 4, 2}, {45, 4, 3}, {39, 4, 4}, {33, 4, 5}, {6, 4, 6}, {7, 4, 7}, {8, 4, 8}, {9, 4, 9}, {10, 4, 10}, {11, 4, 11},
    {59, 5, 0}, {55, 5, 1}, {50, 5, 2}, {44, 5, 3}, {38, 5, 4}, {32, 5, 5}, {0, 5, 6}, {1, 5, 7}, {2, 5, 8}, {3, 5, 9}, {4, 5, 10}, {5, 5, 11},
    {69, 6, 0}, {68, 6, 1}, {67, 6, 2}, {66, 6, 3}, {65, 6, 4}, {64, 6, 5}, {96, 6, 6}, {102, 6, 7}, {108, 6, 8}, {114, 6, 9}, {119, 6, 10}, {123, 6, 11},
    {75, 7, 0}, {74, 7, 1}, {73, 7, 2}, {72, 7, 3}, {71, 7, 4}, {70, 7, 5}, {97, 7, 6}, {103, 7, 7}, {109, 7, 8}, {115, 7, 9}, {120, 7, 10}, {124, 7, 11},
    {81, 8, 0}, {80, 8, 1}, {79, 8, 2}, {78, 8, 3}, {77, 8, 4}, {76, 8, 5}, {98, 8, 6}, {104, 8, 7}, {110, 8, 8}, {116, 8, 9}, {121, 8, 10}, {125, 8, 11},
    {86, 9, 1}, {85, 9, 2}, {84, 9, 3}, {83, 9, 4}, {82, 9, 5}, {99, 9, 6}, {105, 9, 7}, {111, 9, 8}, {117, 9, 9}, {122, 9, 10},
    {90, 10, 2}, {89, 10, 3}, {88, 10, 4}, {87, 10, 5}, {100, 10, 6}, {106, 10, 7}, {112, 10, 8}, {118, 10, 9},
    {93, 11, 3}, {92, 11, 4}, {91, 11, 5}, {101, 11, 6}, {107, 11, 7}, {113, 11, 8},
    {-1, 0, 0},
};
// clang-format on

inline constexpr int kPadGridSide = 12;
inline constexpr int kPadGridCells = kPadGridSide * kPadGridSide;

template <typename T>
class PadMoments {
 public:
  // copyMode as for NormalDistribution: 0 reads the caller's array, any
  // other value keeps a private copy, which only 1 makes the one read.
  PadMoments(T* data, int count, int copyMode = 0)
      : m_data(data), m_count(data && count > 0 ? count : 0) {
    if (copyMode != 0 && m_count > 0) {
      m_copy.assign(data, data + m_count);
      if (copyMode == 1) m_data = m_copy.data();
    }
  }

  PadMoments(const PadMoments&) = delete;
  PadMoments& operator=(const PadMoments&) = delete;

  bool valid() const { return m_valid; }
  T maxValue() const { return m_max; }
  T sum() const { return m_sum; }
  T centroidX() const { return m_centroidX; }
  T centroidY() const { return m_centroidY; }
  T angle() const { return m_angle; }
  T majorWidth() const { return m_majorWidth; }
  T minorWidth() const { return m_minorWidth; }
  T aspectRatio() const { return m_aspectRatio; }
  T rmsX() const { return m_rmsX; }
  T rmsY() const { return m_rmsY; }

  void clear() {
    m_valid = false;
    m_max = m_sum = m_centroidX = m_centroidY = m_angle = 0;
    m_majorWidth = m_minorWidth = m_aspectRatio = m_rmsX = m_rmsY = 0;
  }

  // Fills grid (144 cells, row * 12 + column) with the pad values, those
  // below threshold as 0, and computes the moments for mode 1 or 2; any
  // other mode only clears the grid. Results accumulate over calls: run it
  // on a new or cleared object. Channels beyond the given count read as 0.
  void calculate(const int32_t& mode, T threshold, T* grid) {
    for (int c = 0; c < kPadGridCells; ++c) grid[c] = 0;
    if (mode > 2 || mode < 1) return;

    for (int p = 0; kPadMap[p][0] >= 0; ++p) {
      const int ch = kPadMap[p][0];
      T v = ch < m_count ? m_data[ch] : T(0);
      if (threshold > v) v = 0;
      grid[kPadMap[p][1] * kPadGridSide + kPadMap[p][2]] = v;
      if (v > m_max) m_max = v;
      m_sum += v;
    }
    if (m_sum <= 0) {
      m_centroidX = 6;
      m_centroidY = 6;
      return;
    }

    T sx = 0, sy = 0;
    for (int i = 0; i < kPadGridSide; ++i)
      for (int j = 0; j < kPadGridSide; ++j) {
        const T v = grid[i * kPadGridSide + j];
        sx += T(j) * v;
        sy += T(i) * v;
      }
    m_centroidX = sx / m_sum;
    m_centroidY = sy / m_sum;

    T sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < kPadGridSide; ++i)
      for (int j = 0; j < kPadGridSide; ++j) {
        const T v = grid[i * kPadGridSide + j];
        const T dx = T(j) - m_centroidX;
        const T dy = T(i) - m_centroidY;
        sxx += v * dx * dx;
        syy += v * dy * dy;
        sxy += v * dy * dx;
      }

    const T halfPi = T(1.5707963267948966);
    const T sqrt2 = T(1.4142135623730951);
    const T D = sxx - syy;
    if (D != 0) {
      const T t = T(2) * sxy / D;
      if (t != 0) {
        m_angle = std::atan(t) / T(2);
        if (sxy >= 0 && D <= 0)
          m_angle -= halfPi;
        else if (sxy < 0 && D < 0)
          m_angle += halfPi;
      }
    }

    const T R = sqrt0(D * D + T(4) * sxy * sxy);
    m_majorWidth = sqrt0((sxx + syy + R) / m_sum) / sqrt2;
    m_minorWidth = sqrt0((sxx + syy - R) / m_sum) / sqrt2;
    if (m_majorWidth < T(0.25)) m_majorWidth = T(0.25);
    if (m_minorWidth < T(0.25)) m_minorWidth = T(0.25);
    m_aspectRatio = m_minorWidth > 0 ? m_majorWidth / m_minorWidth : T(0);
    m_rmsX = sqrt0(sxx / m_sum);
    m_rmsY = sqrt0(syy / m_sum);

    m_valid = true;
    m_centroidX += T(0.5);
    m_centroidY += T(0.5);
  }

 private:
  static T sqrt0(T a) { return a > 0 ? std::sqrt(a) : T(0); }

  bool m_valid = false;
  T m_max = 0;
  T m_sum = 0;
  T m_centroidX = 0;
  T m_centroidY = 0;
  T m_angle = 0;
  T m_majorWidth = 0;
  T m_minorWidth = 0;
  T m_aspectRatio = 0;
  T m_rmsX = 0;
  T m_rmsY = 0;
  T* m_data;
  int32_t m_count;
  std::vector<T> m_copy;
};

}  // namespace kel_math
