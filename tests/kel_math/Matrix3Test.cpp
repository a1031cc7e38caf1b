// 3x3 cofactor inverses, the Hankel solve of the parabola fits and the LU
// inverse, for float and double, against inverses worked out by hand.
#include "kel_math/Matrix3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace matrix3test_cpp {

using namespace kel_math;
namespace ublas = boost::numeric::ublas;

namespace {

template <typename T>
class Matrix3Test : public ::testing::Test {
 protected:
  using M = Matrix3<T>;
  using U = ublas::matrix<T>;

  static constexpr double tol() { return std::is_same<T, float>::value ? 1e-5 : 1e-13; }

  static U ublasOf(std::initializer_list<std::initializer_list<double>> rows) {
    U m(rows.size(), rows.begin()->size());
    size_t i = 0;
    for (const auto& r : rows) {
      size_t j = 0;
      for (double v : r) m(i, j++) = T(v);
      ++i;
    }
    return m;
  }

  static M identityScaled(T s) { return M(s, 0, 0, 0, s, 0, 0, 0, s); }

  static void expectMatrix(const M& m, std::initializer_list<double> want, double scale = 1) {
    int k = 0;
    for (double w : want) {
      EXPECT_NEAR(double(m(k / 3, k % 3)), w * scale, tol() * std::fabs(w * scale) + tol())
          << "element " << k / 3 << "," << k % 3;
      ++k;
    }
  }

  static void expectUblas(const U& m, const U& want) {
    ASSERT_EQ(m.size1(), want.size1());
    ASSERT_EQ(m.size2(), want.size2());
    for (size_t i = 0; i < m.size1(); ++i)
      for (size_t j = 0; j < m.size2(); ++j)
        EXPECT_NEAR(double(m(i, j)), double(want(i, j)),
                    tol() * (1 + std::fabs(double(want(i, j)))))
            << "element " << i << "," << j;
  }
};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Matrix3Test, Types);

TYPED_TEST(Matrix3Test, GeneralInverseByEveryRoute) {
  using T = TypeParam;
  // det 9, inverse = adjugate / 9
  const auto a = this->ublasOf({{4, 7, 2}, {3, 6, 1}, {2, 5, 3}});
  const auto want = this->ublasOf(
      {{13. / 9, -11. / 9, -5. / 9}, {-7. / 9, 8. / 9, 2. / 9}, {3. / 9, -6. / 9, 3. / 9}});

  auto m = Matrix3<T>::fromUblas(a);
  ASSERT_TRUE(m.invert());
  this->expectUblas(m.toUblas(), want);

  ublas::matrix<T> out(3, 3);
  ASSERT_TRUE(invert3x3(a, out));
  this->expectUblas(out, want);
  ASSERT_TRUE(luInvert(a, out));
  this->expectUblas(out, want);

  // A larger matrix for the LU route: tridiagonal, det 5.
  const auto b = this->ublasOf({{2, 1, 0, 0}, {1, 2, 1, 0}, {0, 1, 2, 1}, {0, 0, 1, 2}});
  auto wantB = this->ublasOf({{4, -3, 2, -1}, {-3, 6, -4, 2}, {2, -4, 6, -3}, {-1, 2, -3, 4}});
  wantB /= T(5);
  ublas::matrix<T> outB(4, 4);
  ASSERT_TRUE(luInvert(b, outB));
  this->expectUblas(outB, wantB);
}

TYPED_TEST(Matrix3Test, IdentityInvertsToItselfExceptAsHankel) {
  using T = TypeParam;
  auto m = this->identityScaled(1);
  ASSERT_TRUE(m.invert());
  this->expectMatrix(m, {1, 0, 0, 0, 1, 0, 0, 0, 1});

  const auto id = m.toUblas();
  ublas::matrix<T> out(3, 3);
  ASSERT_TRUE(invert3x3(id, out));
  this->expectUblas(out, id);
  ASSERT_TRUE(luInvert(id, out));
  this->expectUblas(out, id);

  // As a Hankel matrix a11 is read as a02 = 0: singular.
  EXPECT_FALSE(m.invertHankel());
  this->expectMatrix(m, {1, 0, 0, 0, 1, 0, 0, 0, 1});
}

// Every route fails and writes nothing on a singular or badly scaled matrix.
TYPED_TEST(Matrix3Test, UnusableDeterminantFailsAndWritesNothing) {
  using T = TypeParam;
  const T tiny = std::cbrt(std::numeric_limits<T>::min()) / T(2);  // det below the smallest normal
  const T huge =
      std::cbrt(T(2) / std::numeric_limits<T>::min());  // 1/det below the smallest normal
  struct Case {
    const char* name;
    Matrix3<T> m;
    bool luSingular;
  } cases[] = {
      {"zero row", Matrix3<T>(1, 2, 3, 0, 0, 0, 4, 5, 6), true},
      {"dependent rows", Matrix3<T>(1, 2, 3, 2, 4, 6, 1, 1, 1), true},
      {"tiny determinant", this->identityScaled(tiny), false},
      {"determinant too large to invert", this->identityScaled(huge), false},
      {"not a number", Matrix3<T>(std::numeric_limits<T>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.m;
    EXPECT_FALSE(m.invert());
    const auto before = c.m.toUblas();
    const auto after = m.toUblas();
    for (int k = 0; k < 9; ++k) {
      const T a = before(k / 3, k % 3), b = after(k / 3, k % 3);
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << "element " << k;
    }

    ublas::matrix<T> out(3, 3, T(7));
    EXPECT_FALSE(invert3x3(before, out));
    EXPECT_EQ(out(1, 1), T(7));
    if (c.luSingular) {
      EXPECT_FALSE(luInvert(before, out));
      EXPECT_EQ(out(1, 1), T(7));
    }
  }
  // LU has no scale test, but it does not report a result that is not finite.
  ublas::matrix<T> out(3, 3, T(7));
  EXPECT_FALSE(luInvert(cases[4].m.toUblas(), out));
  EXPECT_EQ(out(0, 0), T(7));
}

TYPED_TEST(Matrix3Test, HankelInverseAndSolveOfAParabola) {
  using T = TypeParam;
  // Moment matrix of x = 0, 1, 2 with unit weights.
  auto m = Matrix3<T>::fromMoments(3, 3, 5, 9, 17);
  auto inv = m;
  ASSERT_TRUE(inv.invertHankel());
  this->expectMatrix(inv, {1, -1.5, 0.5, -1.5, 6.5, -3, 0.5, -3, 1.5});

  // Sums of y, x y and x^2 y for y = -x^2: the coefficients come back.
  const T rhs[3] = {-5, -9, -17};
  T c[3] = {9, 9, 9};
  ASSERT_TRUE(m.solveHankel(rhs, c));
  EXPECT_NEAR(double(c[0]), 0, this->tol());
  EXPECT_NEAR(double(c[1]), 0, this->tol());
  EXPECT_NEAR(double(c[2]), -1, this->tol());
  this->expectMatrix(m, {1, -1.5, 0.5, -1.5, 6.5, -3, 0.5, -3, 1.5});  // holds its inverse

  // Not Hankel (a11 = 7, a02 = 5): the Hankel inverse ignores a11.
  Matrix3<T> sym(3, 3, 5, 3, 7, 9, 5, 9, 17);
  auto asHankel = sym;
  ASSERT_TRUE(asHankel.invertHankel());
  this->expectMatrix(asHankel, {1, -1.5, 0.5, -1.5, 6.5, -3, 0.5, -3, 1.5});
  ASSERT_TRUE(sym.invert());
  EXPECT_NEAR(double(sym(0, 0)), 19. / 28, this->tol());

  // A singular Hankel system fails and leaves out alone.
  auto singular = Matrix3<T>::fromMoments(0, 0, 0, 0, 0);
  T out[3] = {4, 5, 6};
  EXPECT_FALSE(singular.solveHankel(rhs, out));
  EXPECT_EQ(out[2], T(6));
}

TYPED_TEST(Matrix3Test, MultiplyAndUblasShapes) {
  using T = TypeParam;
  const Matrix3<T> m(1, 2, 3, 4, 5, 6, 7, 8, 10);
  const T in[3] = {1, -1, 2};
  T out[3];
  m.multiply(in, out);
  EXPECT_EQ(out[0], T(5));
  EXPECT_EQ(out[1], T(11));
  EXPECT_EQ(out[2], T(19));

  ublas::matrix<T> col(3, 1), res(3, 1, T(0));
  col(0, 0) = 1, col(1, 0) = -1, col(2, 0) = 2;
  ASSERT_TRUE(m.multiply(col, res));
  EXPECT_EQ(res(2, 0), T(19));

  ublas::matrix<T> wide(3, 2, T(1)), shortCol(2, 1, T(1)), untouched(3, 1, T(42));
  EXPECT_FALSE(m.multiply(wide, untouched));
  EXPECT_FALSE(m.multiply(shortCol, untouched));
  EXPECT_FALSE(m.multiply(col, wide));
  EXPECT_EQ(untouched(0, 0), T(42));

  // Round trip through uBLAS; a matrix smaller than 3x3 is refused.
  const auto u = m.toUblas();
  EXPECT_EQ(u(2, 2), T(10));
  EXPECT_EQ(Matrix3<T>::fromUblas(u)(1, 2), T(6));
  EXPECT_THROW(Matrix3<T>::fromUblas(ublas::matrix<T>(2, 3)), ublas::bad_size);
  ublas::matrix<T> small(2, 2);
  EXPECT_THROW(invert3x3(u, small), ublas::bad_size);
  EXPECT_THROW(luInvert(u, small), ublas::bad_size);
}

}  // namespace

}  // namespace matrix3test_cpp
