#include "slam/map/map_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using slam::invertRadialDistortion;

double distortedRadius(double r, double k1, double k2) {
    const double s = r * r;
    return r * (1 + k1 * s + k2 * s * s);
}

// The inversion's Newton iteration written out with a pass counter, only to
// find inputs for the pass-limit cases: the pass in which the residual first
// falls below 1e-4 (0 when the derivative vanishes first, -1 when no pass
// of `passLimit` gets there) and the radius after that pass.
struct NewtonTrace {
    int convergedInPass = -1;
    double radius = 0;
};

NewtonTrace traceNewton(double rd, double k1, double k2, int passLimit) {
    NewtonTrace trace;
    double r = rd;
    for (int pass = 1; pass <= passLimit; ++pass) {
        const double s = r * r;
        const double derivative = 1 + 3 * k1 * s + 5 * k2 * s * s;
        if (std::abs(derivative) < 1e-6) {
            trace.convergedInPass = 0;
            return trace;
        }
        const double residual = r * (1 + k1 * s + k2 * s * s) - rd;
        r -= residual / derivative;
        trace.radius = r;
        if (std::abs(residual) < 1e-4) {
            trace.convergedInPass = pass;
            return trace;
        }
    }
    return trace;
}

struct SearchedCase {
    double rd, k1, k2;
    NewtonTrace trace;
};

// First (rd, k2) of a fixed grid whose iteration behaves as asked. Strong
// negative coefficients make the curve turn over, where Newton wanders.
std::optional<SearchedCase> searchCase(int wantedPass, int passLimit) {
    const double k1 = -1.0;
    for (int i = 0; i <= 50; ++i) {
        const double k2 = -0.02 * i;
        for (int j = 1; j <= 20; ++j) {
            const double rd = 0.1 * j;
            const NewtonTrace trace = traceNewton(rd, k1, k2, passLimit);
            if (trace.convergedInPass == wantedPass) return SearchedCase{rd, k1, k2, trace};
        }
    }
    return std::nullopt;
}

TEST(RadialDistortionInversion, OriginMapsToOrigin) {
    for (const auto &[k1, k2] : std::vector<std::pair<double, double>>{{0, 0}, {-0.3, 0.1}, {0.2, -0.05}}) {
        Eigen::Vector2d out(7, 7);
        EXPECT_TRUE(invertRadialDistortion(Eigen::Vector2d::Zero(), out, k1, k2)) << k1 << " " << k2;
        EXPECT_EQ(out, Eigen::Vector2d::Zero()) << k1 << " " << k2;
    }
}

TEST(RadialDistortionInversion, WithoutDistortionReturnsThePoint) {
    for (const Eigen::Vector2d &point : {Eigen::Vector2d(0.3, -0.4), Eigen::Vector2d(-1e-9, 2e-9),
                                         Eigen::Vector2d(1e150, -3e150), Eigen::Vector2d(1e-200, 1e-200)}) {
        Eigen::Vector2d out;
        EXPECT_TRUE(invertRadialDistortion(point, out, 0, 0)) << point.transpose();
        // Relative per coordinate: the smallest point's length underflows.
        for (int i = 0; i < 2; ++i)
            EXPECT_LE(std::abs(out(i) - point(i)), 1e-15 * std::abs(point(i))) << point.transpose();
    }
}

TEST(RadialDistortionInversion, UndoesTheRadialPolynomial) {
    struct Case {
        double k1, k2;
        Eigen::Vector2d undistorted;
    };
    const std::vector<Case> cases = {
        {-0.28, 0.07, {0.4, -0.3}}, {0.1, 0.01, {-0.6, 0.2}}, {-0.05, -0.01, {0.05, 0.02}}, {0.3, 0.0, {0.0, -0.9}}};
    for (const Case &c : cases) {
        const double r = c.undistorted.norm();
        const Eigen::Vector2d distorted = c.undistorted * distortedRadius(r, c.k1, c.k2) / r;
        Eigen::Vector2d out;
        ASSERT_TRUE(invertRadialDistortion(distorted, out, c.k1, c.k2)) << c.k1 << " " << c.k2;
        // The stopping test is on the radius residual of the previous
        // step; the final step refines well past it.
        EXPECT_LT((out - c.undistorted).norm(), 1e-6) << c.k1 << " " << c.k2;
    }
}

TEST(RadialDistortionInversion, ConvergingInTheLastAllowedPassCounts) {
    const auto found = searchCase(20, 20);
    ASSERT_TRUE(found.has_value()) << "no case of the grid converges in pass 20";
    // (rd, 0) and (0, -rd) have exactly the length rd, so the library sees
    // the same radius as the search.
    for (const Eigen::Vector2d &distorted : {Eigen::Vector2d(found->rd, 0), Eigen::Vector2d(0, -found->rd)}) {
        Eigen::Vector2d out;
        EXPECT_TRUE(invertRadialDistortion(distorted, out, found->k1, found->k2))
            << found->rd << " " << found->k1 << " " << found->k2;
        EXPECT_EQ(out, found->trace.radius * distorted / found->rd);
    }
}

TEST(RadialDistortionInversion, NotConvergingWithinTwentyPassesFailsButWritesTheLastRadius) {
    struct Case {
        const char *name;
        int wantedPass;
        int passLimit;
    };
    // One that would converge one pass too late, one that never does.
    for (const Case &c : {Case{"pass21", 21, 21}, Case{"never", -1, 200}}) {
        const auto found = searchCase(c.wantedPass, c.passLimit);
        ASSERT_TRUE(found.has_value()) << c.name;
        const NewtonTrace twenty = traceNewton(found->rd, found->k1, found->k2, 20);
        ASSERT_EQ(twenty.convergedInPass, -1) << c.name;
        Eigen::Vector2d out(7, 7);
        EXPECT_FALSE(invertRadialDistortion(Eigen::Vector2d(found->rd, 0), out, found->k1, found->k2)) << c.name;
        EXPECT_EQ(out, Eigen::Vector2d(twenty.radius, 0)) << c.name;
    }
}

TEST(RadialDistortionInversion, VanishingDerivativeFailsWithoutWriting) {
    // r(1 - r²/3) is flat at r = 1, where the iteration starts for rd = 1.
    ASSERT_EQ(traceNewton(1.0, -1.0 / 3.0, 0, 20).convergedInPass, 0);
    Eigen::Vector2d out(7, 7);
    EXPECT_FALSE(invertRadialDistortion(Eigen::Vector2d(0.6, 0.8), out, -1.0 / 3.0, 0));
    EXPECT_EQ(out, Eigen::Vector2d(7, 7));
}

TEST(RadialDistortionInversion, NonFiniteInputFailsWithoutThrowing) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector2d &point : {Eigen::Vector2d(nan, 0), Eigen::Vector2d(0, nan), Eigen::Vector2d(inf, 1)}) {
        Eigen::Vector2d out;
        EXPECT_FALSE(invertRadialDistortion(point, out, -0.2, 0.05)) << point.transpose();
    }
}

} // namespace
