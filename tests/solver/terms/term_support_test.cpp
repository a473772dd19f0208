// The small numeric pieces the terms share besides the rotation helpers.

#include "solver/terms/term_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Pins the inverse-depth projection at depths under its floor and at an ordinary one, then the
// random-walk weight for two second arguments.
TEST(SmallKernels, ProjectionAndRandomWalkWeight) {
    const Eigen::Matrix3f identity = Eigen::Matrix3f::Identity();
    EXPECT_FLOAT_EQ(solver::projectInverseDepth<float>(identity, Eigen::Vector3f(0.2f, 0.1f, 0.0005f), 0.001f).z(),
                    1000.0f);
    EXPECT_FLOAT_EQ(solver::projectInverseDepth<float>(identity, Eigen::Vector3f(0.2f, 0.1f, -3.0f), 0.001f).z(),
                    1000.0f);
    // NaN compares false with everything, so a floor written as z < 0.001 would let it through;
    // the result must still be 1 / 0.001 = 1000.
    EXPECT_FLOAT_EQ(solver::projectInverseDepth<float>(identity, Eigen::Vector3f(0.2f, 0.1f, NAN), 0.001f).z(),
                    1000.0f);
    // Above the floor the result is (x/z, y/z, 1/z): 0.2/2, 0.1/2, 1/2.
    EXPECT_EQ(solver::projectInverseDepth<float>(identity, Eigen::Vector3f(0.2f, 0.1f, 2.0f), 0.001f),
              Eigen::Vector3f(0.1f, 0.05f, 0.5f));

    const float sigma = 0.000109914f;
    EXPECT_EQ(solver::randomWalkWeight(sigma, 1.0f), float(1.0 / double(sigma)));
    // The weight falls with the square root of the second argument, sqrt(4) = 2; exact equality
    // also fixes the rounding, with the product in float and the reciprocal in double.
    EXPECT_EQ(solver::randomWalkWeight(sigma, 4.0f), float(1.0 / double(2.0f * sigma)));
}

} // namespace
