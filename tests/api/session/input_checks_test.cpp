/*
 * Checks the validation that guards inputs: which numbers and covariance matrices pass, and the
 * exact error text for those that don't. Each check runs inside errorOf, which turns its outcome
 * into a string, so passing and failing cases are compared alike, with "<no exception>" standing
 * for success. The tables pair an input with its message. Texts are compared whole, so a change of
 * wording or number format fails here.
 */
#include "api/session/input_checks.h"
#include "support/exception_message.h"
#include "support/not_a_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using api::checkCovariance;
using api::checkFinite;
using api::INPUT_BOUND;
using api::Matrix3d;

const double INF = std::numeric_limits<double>::infinity();

// The cases put INPUT_BOUND at 1e20 or above but below 2e20, applied to the absolute value. An
// infinity exceeds such a bound too, yet it has to be reported as non-finite, so finiteness must
// be decided before size.
TEST(InputChecks, FiniteAndBoundedValues) {
    struct Case {
        double value;
        const char *message; // null: passes
    } cases[] = {
        {0.0, nullptr},
        {-3.5, nullptr},
        {1e20, nullptr},
        {-1e20, nullptr},
        {2e20, "Orvanta error: Got unexpectedly large floating point input `200000000000000000000.000000` (addX)."},
        {-2e20, "Orvanta error: Got unexpectedly large floating point input `-200000000000000000000.000000` (addX)."},
        {NaN, "Orvanta error: Got non-finite floating point input `nan` (addX)."},
        {INF, "Orvanta error: Got non-finite floating point input `inf` (addX)."},
        {-INF, "Orvanta error: Got non-finite floating point input `-inf` (addX)."},
    };
    for (const Case &c : cases) {
        std::string expected = c.message ? c.message : "<no exception>";
        EXPECT_EQ(errorOf([&] { checkFinite("addX", c.value, INPUT_BOUND); }), expected) << c.value;
        // Every aggregate reports the same for a bad element anywhere.
        EXPECT_EQ(errorOf([&] { checkFinite("addX", orvanta::Vector3d{1, 2, c.value}, INPUT_BOUND); }), expected);
        EXPECT_EQ(errorOf([&] { checkFinite("addX", orvanta::Quaternion{0, 0, 0, c.value}, INPUT_BOUND); }), expected);
        // The value sits in the pose's first member, outside position and orientation, so the lone
        // scalar must be checked as well.
        EXPECT_EQ(errorOf([&] {
                      checkFinite("addX", orvanta::Pose{c.value, {0, 0, 0}, {0, 0, 0, 1}}, INPUT_BOUND);
                  }),
                  expected);
        // Neither on the diagonal nor in the first row, so a check that reads only part of the
        // matrix would miss it.
        Matrix3d matrix{};
        matrix[2][1] = c.value;
        EXPECT_EQ(errorOf([&] { checkFinite("addX", matrix, INPUT_BOUND); }), expected);
    }
    // No size test with a bound of 0 or less.
    EXPECT_EQ(errorOf([] { checkFinite("addX", 1e300, 0.0); }), "<no exception>");
    // A negative bound turns off the size test alone; NaN is still refused.
    EXPECT_EQ(errorOf([] { checkFinite("addX", NaN, -1.0); }),
              "Orvanta error: Got non-finite floating point input `nan` (addX).");
}

// The float nearest to 1e20 is 100000002004087734272, a little above the double 1e20, so a value
// at the limit passes only if the limit is rounded the same way. The message shows the float
// widened to double, hence the digits of 2e20f.
TEST(InputChecks, FloatValuesCompareInSinglePrecision) {
    EXPECT_EQ(errorOf([] { checkFinite("addAltitude", 1e20f, 1e20f); }), "<no exception>");
    EXPECT_EQ(errorOf([] { checkFinite("addAltitude", 2e20f, 1e20f); }),
              "Orvanta error: Got unexpectedly large floating point input `200000004008175468544.000000` "
              "(addAltitude).");
    EXPECT_EQ(errorOf([] { checkFinite("addAltitude", std::nanf(""), 1e20f); }),
              "Orvanta error: Got non-finite floating point input `nan` (addAltitude).");
}

TEST(InputChecks, FirstBadValueIsReported) {
    // The first member is checked before the position, so its NaN is reported and the 3e20 is not.
    EXPECT_EQ(errorOf([] {
                  checkFinite("pose", orvanta::Pose{NaN, {3e20, 0, 0}, {0, 0, 0, 1}}, INPUT_BOUND);
              }),
              "Orvanta error: Got non-finite floating point input `nan` (pose).");
    // Each element gets both tests before the next one is looked at: 3e20 comes first and is
    // reported although a NaN follows it.
    EXPECT_EQ(errorOf([] {
                  checkFinite("pose", orvanta::Pose{1, {3e20, NaN, 0}, {0, 0, 0, 1}}, INPUT_BOUND);
              }),
              "Orvanta error: Got unexpectedly large floating point input `300000000000000000000.000000` (pose).");
}

// Symmetric by construction with determinant a * b * c, so the signs alone decide whether a case
// passes.
Matrix3d diagonal(double a, double b, double c) { return Matrix3d{{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

TEST(InputChecks, Covariances) {
    struct Case {
        Matrix3d covariance;
        const char *message; // null: passes
    } cases[] = {
        {diagonal(1, 2, 3), nullptr},
        {Matrix3d{{{2, 1, 0}, {1, 2, 0}, {0, 0, 1}}}, nullptr},
        // Tolerance max(a, b, 1) * 1e-6, about 2e-6 here.
        {Matrix3d{{{4, 2.000001, 0}, {2.0, 4, 0}, {0, 0, 1}}}, nullptr},
        {Matrix3d{{{4, 2.00001, 0}, {2.0, 4, 0}, {0, 0, 1}}},
         "Orvanta error: Got invalid covariance matrix [[4.0, 2.0, 0.0], [2.0, 4.0, 0.0], [0.0, 0.0, 1.0]] (not "
         "symmetric: abs(2.000000 - 2.000010) > 0.000002) (addVelocity)."},
        {Matrix3d{{{4, 0, 0.5}, {0, 4, 0}, {0.2, 0, 1}}},
         "Orvanta error: Got invalid covariance matrix [[4.0, 0.0, 0.5], [0.0, 4.0, 0.0], [0.2, 0.0, 1.0]] (not "
         "symmetric: abs(0.200000 - 0.500000) > 0.000001) (addVelocity)."},
        {Matrix3d{},
         "Orvanta error: Got invalid covariance matrix [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]] (zero or "
         "negative determinant) (addVelocity)."},
        {diagonal(1, 1, -1),
         "Orvanta error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, -1.0]] (zero or "
         "negative determinant) (addVelocity)."},
        // Positive determinant but indefinite.
        {diagonal(-1, -1, 1),
         "Orvanta error: Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]] (zero "
         "or negative determinant) (addVelocity)."},
        {Matrix3d{{{1, 2, 0}, {2, 1, 0}, {0, 0, -1}}},
         "Orvanta error: Got invalid covariance matrix [[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, -1.0]] (zero or "
         "negative determinant) (addVelocity)."},
    };
    // A positive determinant is not enough. The last matrix has (1 - 4) * -1 = 3 and diagonal(-1,
    // -1, 1) has 1, yet both must fail, so the check has to look at more than the full
    // determinant.
    for (const Case &c : cases) {
        EXPECT_EQ(errorOf([&] { checkCovariance("addVelocity", c.covariance); }),
                  c.message ? c.message : "<no exception>");
    }
}

} // namespace
