// Small fixed-size matrix algebra for the parabola fits: the 3x3 normal
// equations are solved by cofactors, with one shared guard against singular
// or badly scaled systems.
#pragma once

#include <boost/numeric/ublas/exception.hpp>
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>

#include <cmath>
#include <cstddef>
#include <limits>

namespace kel_math {

// True for a value whose reciprocal and products stay meaningful in T: a
// normal number strictly inside (smallest normal, largest finite).
template <typename T>
inline bool usable(T v) {
  const T a = std::fabs(v);
  return std::isnormal(v) && a > std::numeric_limits<T>::min() && a < std::numeric_limits<T>::max();
}

namespace detail {

template <typename M>
inline void requireAtLeast3x3(const M& m) {
  // uBLAS skips its own size checks in release builds; a short matrix
  // would then be read out of bounds.
  if (m.size1() < 3 || m.size2() < 3) boost::numeric::ublas::bad_size().raise();
}

// Inverse by cofactors of the nine values a (row-major) into inv; false and
// inv untouched when the determinant or its reciprocal is not usable.
template <typename T>
inline bool cofactorInverse(const T a[9], T inv[9]) {
  const T c00 = a[4] * a[8] - a[5] * a[7];
  const T c01 = a[5] * a[6] - a[3] * a[8];
  const T c02 = a[3] * a[7] - a[4] * a[6];
  const T det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  if (!usable(det)) return false;
  const T r = T(1) / det;
  if (!usable(r)) return false;
  T out[9];
  out[0] = c00 * r;
  out[3] = c01 * r;
  out[6] = c02 * r;
  out[1] = (a[2] * a[7] - a[1] * a[8]) * r;
  out[4] = (a[0] * a[8] - a[2] * a[6]) * r;
  out[7] = (a[1] * a[6] - a[0] * a[7]) * r;
  out[2] = (a[1] * a[5] - a[2] * a[4]) * r;
  out[5] = (a[2] * a[3] - a[0] * a[5]) * r;
  out[8] = (a[0] * a[4] - a[1] * a[3]) * r;
  for (int i = 0; i < 9; ++i) inv[i] = out[i];
  return true;
}

}  // namespace detail

template <typename T>
class Matrix3 {
 public:
  using ublas_matrix = boost::numeric::ublas::matrix<T>;

  Matrix3() : m_a{} {}

  Matrix3(T a00, T a01, T a02, T a10, T a11, T a12, T a20, T a21, T a22)
      : m_a{a00, a01, a02, a10, a11, a12, a20, a21, a22} {}

  // Normal matrix of a parabola fit, sk being the (weighted) sum of x^k.
  static Matrix3 fromMoments(T s0, T s1, T s2, T s3, T s4) {
    return Matrix3(s0, s1, s2, s1, s2, s3, s2, s3, s4);
  }

  // Reads elements (0..2, 0..2); throws bad_size when m is smaller than 3x3.
  static Matrix3 fromUblas(const ublas_matrix& m) {
    detail::requireAtLeast3x3(m);
    return Matrix3(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2));
  }

  T operator()(int row, int col) const { return m_a[row * 3 + col]; }
  T& operator()(int row, int col) { return m_a[row * 3 + col]; }

  bool invert() { return detail::cofactorInverse(m_a, m_a); }

  // Inverse of a matrix built by fromMoments: only a00, a01, a02, a12 and
  // a22 are read, the rest is taken from the Hankel structure.
  bool invertHankel() {
    const T s0 = m_a[0], s1 = m_a[1], s2 = m_a[2], s3 = m_a[5], s4 = m_a[8];
    const T A = s2 * s4 - s3 * s3;
    const T B = s3 * s2 - s1 * s4;
    const T C = s1 * s3 - s2 * s2;
    const T det = s0 * A + s1 * B + s2 * C;
    if (!usable(det)) return false;
    const T r = T(1) / det;
    if (!usable(r)) return false;
    const T i00 = A * r, i01 = B * r, i02 = C * r;
    const T i11 = (s0 * s4 - s2 * s2) * r;
    const T i12 = (s1 * s2 - s0 * s3) * r;
    const T i22 = (s0 * s2 - s1 * s1) * r;
    m_a[0] = i00;
    m_a[1] = i01;
    m_a[2] = i02;
    m_a[3] = i01;
    m_a[4] = i11;
    m_a[5] = i12;
    m_a[6] = i02;
    m_a[7] = i12;
    m_a[8] = i22;
    return true;
  }

  // Solves (Hankel matrix) out = rhs; the matrix holds its inverse afterwards.
  bool solveHankel(const T rhs[3], T out[3]) {
    if (!invertHankel()) return false;
    multiply(rhs, out);
    return true;
  }

  void multiply(const T in[3], T out[3]) const {
    const T x0 = in[0], x1 = in[1], x2 = in[2];
    out[0] = m_a[0] * x0 + m_a[1] * x1 + m_a[2] * x2;
    out[1] = m_a[3] * x0 + m_a[4] * x1 + m_a[5] * x2;
    out[2] = m_a[6] * x0 + m_a[7] * x1 + m_a[8] * x2;
  }

  // The same on 3x1 uBLAS column matrices; false and nothing written otherwise.
  bool multiply(const ublas_matrix& in, ublas_matrix& out) const {
    if (in.size1() != 3 || in.size2() != 1 || out.size1() != 3 || out.size2() != 1) return false;
    const T x[3] = {in(0, 0), in(1, 0), in(2, 0)};
    T y[3];
    multiply(x, y);
    for (int i = 0; i < 3; ++i) out(i, 0) = y[i];
    return true;
  }

  ublas_matrix toUblas() const {
    ublas_matrix m(3, 3);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m(i, j) = m_a[i * 3 + j];
    return m;
  }

 private:
  T m_a[9];
};

// Inverse of the top-left 3x3 block of in, written into out (both at least
// 3x3, else bad_size); false and out untouched when the determinant test fails.
template <typename T>
bool invert3x3(const boost::numeric::ublas::matrix<T>& in, boost::numeric::ublas::matrix<T>& out) {
  detail::requireAtLeast3x3(in);
  detail::requireAtLeast3x3(out);
  const T a[9] = {in(0, 0), in(0, 1), in(0, 2), in(1, 0), in(1, 1),
                  in(1, 2), in(2, 0), in(2, 1), in(2, 2)};
  T inv[9];
  if (!detail::cofactorInverse(a, inv)) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out(i, j) = inv[i * 3 + j];
  return true;
}

// Inverse of a square matrix of any size by LU decomposition with partial
// pivoting. out must have the size of in (bad_size otherwise). false, with
// out untouched, for a singular matrix, a uBLAS internal_logic error or a
// result that is not finite.
template <typename T>
bool luInvert(const boost::numeric::ublas::matrix<T>& in, boost::numeric::ublas::matrix<T>& out) {
  namespace ublas = boost::numeric::ublas;
  const std::size_t n = in.size1();
  // Checked here because uBLAS drops its own checks in release builds.
  if (in.size2() != n || out.size1() != n || out.size2() != n) ublas::bad_size().raise();

  ublas::matrix<T> a(in);
  ublas::permutation_matrix<std::size_t> pm(n);
  if (ublas::lu_factorize(a, pm) != 0) return false;

  ublas::matrix<T> inv = ublas::identity_matrix<T>(n);
  try {
    ublas::lu_substitute(a, pm, inv);
  } catch (const ublas::internal_logic&) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (!std::isfinite(inv(i, j))) return false;
  out.assign_temporary(inv);
  return true;
}

}  // namespace kel_math
