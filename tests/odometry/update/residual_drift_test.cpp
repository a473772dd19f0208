// The residual trend of a track whose pixels creep off its point.

#include "odometry/update/residual_drift.h"

#include "odometry/update/measurement_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using namespace odometry;

constexpr double FOCAL = 400.0;

TEST(ResidualDrift, TheSpanOfAStraightLineIsItsRiseOverTheSamplesTimes) {
    struct Case {
        const char *name;
        std::vector<double> times;
        Eigen::Vector2d slope;
        double span;
    };
    const std::vector<Case> cases = {
        {"even times", {0.0, 0.1, 0.2, 0.3}, {3.0, -4.0}, 5.0 * 0.3},
        {"thinned old samples, newest first", {10.0, 9.9, 9.8, 9.4, 8.6}, {0.0, 2.0}, 2.0 * 1.4},
        // A stereo pair's two views share a time.
        {"stereo pairs", {0.0, 0.5, 1.0, 0.0, 0.5, 1.0}, {-1.0, 0.0}, 1.0},
        {"one time only", {2.0, 2.0, 2.0}, {7.0, 7.0}, 0.0},
        {"one sample", {2.0}, {7.0, 7.0}, 0.0},
        {"no trend", {0.0, 1.0, 2.0}, {0.0, 0.0}, 0.0},
    };
    for (const Case &c : cases) {
        Eigen::VectorXd residuals(2 * Eigen::Index(c.times.size()));
        const Eigen::Vector2d offset(0.7, -0.3);
        for (std::size_t k = 0; k < c.times.size(); ++k)
            residuals.segment<2>(2 * Eigen::Index(k)) = offset + c.slope * c.times[k];
        EXPECT_NEAR(residualTrendSpan(c.times, residuals), c.span, 1e-9) << c.name;
    }
}

TEST(ResidualDrift, TheNoiseScaleIsAHuberWeightOnTheSpan) {
    struct Case {
        double span, limit, scale;
    };
    for (const Case &c : {Case{0.2, 0.5, 1.0}, Case{0.5, 0.5, 1.0}, Case{1.5, 0.5, 3.0}, Case{9.0, 0.0, 1.0},
                          Case{9.0, -1.0, 1.0}, Case{std::nan(""), 0.5, 1.0}})
        EXPECT_DOUBLE_EQ(driftNoiseScale(c.span, c.limit), c.scale) << c.span << " over " << c.limit;
}

TEST(ResidualDrift, MismatchedOrNonFiniteSamplesAreClearErrors) {
    const auto message = [](const std::vector<double> &times, const Eigen::VectorXd &residuals) {
        try {
            residualTrendSpan(times, residuals);
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const std::string prefix = "Orvanta error: ";
    EXPECT_EQ(message({0.0, 1.0}, Eigen::VectorXd::Zero(3)).rfind(prefix, 0), 0u);
    EXPECT_EQ(message({0.0, std::nan("")}, Eigen::VectorXd::Zero(4)).rfind(prefix, 0), 0u);
    Eigen::VectorXd residuals = Eigen::VectorXd::Zero(4);
    residuals(3) = INFINITY;
    EXPECT_EQ(message({0.0, 1.0}, residuals).rfind(prefix, 0), 0u);
}

// A stereo track of 20 frames on a camera pair (10 cm baseline) walking
// sideways past a point 3 m away, 30 frames a second, with 0.1 px of pixel
// noise. From `creepStart` on, both views' pixels creep by `creepRate` px a
// frame along `creepDirection` (a track falling behind the image motion
// creeps against it, along +x here). The point is triangulated from the
// crept pixels, as the filter's update does, and the residuals' trend span
// is returned in pixels.
double creptTrackSpan(int creepStart, double creepRate, const Eigen::Vector2d &creepDirection, unsigned seed) {
    const Eigen::Vector3d world(0.3, -0.2, 3.0);
    const Eigen::Vector3d baseline(0.1, 0.0, 0.0);
    const int frames = 20;
    std::mt19937 generator(seed);
    std::normal_distribution<double> noise(0.0, 0.1 / FOCAL);
    std::vector<TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> viewPoints, velocities;
    std::vector<double> times;
    for (int view = 0; view < 2; ++view) {
        for (int k = 0; k < frames; ++k) {
            TrailCameraPose pose;
            pose.center = Eigen::Vector3d(0.02 * k, 0.0, 0.0) + view * baseline;
            const Eigen::Vector3d p = pose.rotation * (world - pose.center);
            const double creep = creepRate * std::max(0, k - creepStart) / FOCAL;
            viewPoints.push_back(p.head<2>() / p.z() + creep * creepDirection +
                                 Eigen::Vector2d(noise(generator), noise(generator)));
            velocities.push_back(Eigen::Vector2d::Zero());
            poses.push_back(pose);
            times.push_back(k / 30.0);
        }
    }
    MeasuredTrack track(viewPoints, velocities, poses);
    TriangulatedPoint point;
    EXPECT_EQ(track.triangulateLinear(point), MeasurementModelStatus::VALID);
    Eigen::VectorXd residuals(2 * Eigen::Index(poses.size()));
    for (std::size_t k = 0; k < poses.size(); ++k) {
        const Eigen::Vector3d p = poses[k].rotation * (point.position - poses[k].center);
        residuals.segment<2>(2 * Eigen::Index(k)) = FOCAL * (viewPoints[k] - p.head<2>() / p.z());
    }
    return residualTrendSpan(times, residuals);
}

// Creep across the motion stays in the residuals whole; creep along it (a
// track lagging its motion) the triangulated point mostly absorbs in its
// depth, though the baseline pins the depth: the trend then shows a fifth of
// it at most, below the limit.
TEST(ResidualDrift, ACreptStereoTrackShowsTheCreepThePointCannotAbsorb) {
    const double limit = 0.5;
    struct Case {
        const char *name;
        int creepStart;
        double creepRate;
        Eigen::Vector2d direction;
        double minSpan, maxSpan;
        bool flagged;
    };
    // 1.4 px of creep by the newest frame, as the tracks that drift reach.
    const std::vector<Case> cases = {
        {"clean", 0, 0.0, {1.0, 0.0}, 0.0, 0.15, false},
        {"slight creep", 0, 0.2 / 19, {1.0, 0.0}, 0.0, 0.15, false},
        {"creep across the motion", 0, 1.4 / 19, {0.0, 1.0}, 1.2, 1.6, true},
        {"creep against the motion from birth", 0, 1.4 / 19, {1.0, 0.0}, 0.1, 0.3, false},
        {"creep against the motion from mid-life", 9, 1.4 / 10, {1.0, 0.0}, 0.1, 0.3, false},
    };
    for (const Case &c : cases) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            const double span = creptTrackSpan(c.creepStart, c.creepRate, c.direction, seed);
            EXPECT_GE(span, c.minSpan) << c.name << " seed " << seed;
            EXPECT_LE(span, c.maxSpan) << c.name << " seed " << seed;
            EXPECT_EQ(driftNoiseScale(span, limit) > 1.0, c.flagged) << c.name << " seed " << seed;
        }
    }
}

} // namespace
