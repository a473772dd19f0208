// The scale of a mono trail after one linearised visual update, over many
// draws of pose and pixel noise on a known walk: the step along the scale
// orbit against the plain update and against updates iterated to the
// posterior's least.

#include "odometry/update/scale_orbit.h"

#include "odometry/update/measurement_model.h"
#include "parameters/parameters.h"

#include "support/ordered_draws.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using odometry::MeasuredTrack;
using odometry::MeasurementModelStatus;
using odometry::MeasurementModelWorkspace;
using odometry::ScaleOrbitBlock;
using odometry::TrailCameraPose;
using odometry::TriangulatedPoint;

// A handheld walk's trail: camera centres on an arc of 2 m radius at
// 0.85 m/s, 20 frames a second, each camera looking along the path and 0.3
// rad into the arc, so most points are seen with forward motion's small
// parallax; points 1.5 to 5 m away that every camera sees.
struct OrbitWalk {
    static constexpr double FRAME_TIME = 0.05;

    OrbitWalk(int poseCount, int pointCount, std::mt19937 &random) {
        const double speed = 0.85, radius = 2.0;
        for (int k = 0; k < poseCount; ++k) {
            const double t = k * FRAME_TIME;
            const double angle = speed * t / radius;
            times.push_back(t);
            centers.emplace_back(radius * std::sin(angle), radius * (1 - std::cos(angle)), 0.02 * std::sin(7 * t));
            const Eigen::Vector3d forward(std::cos(angle + 0.3), std::sin(angle + 0.3), 0);
            Eigen::Matrix3d worldToCamera;
            worldToCamera.row(2) = forward;
            worldToCamera.row(0) = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
            worldToCamera.row(1) = Eigen::Vector3d(worldToCamera.row(2)).cross(Eigen::Vector3d(worldToCamera.row(0)));
            rotations.push_back(worldToCamera);
        }
        std::uniform_real_distribution<double> pixel(-0.45, 0.45), depth(1.5, 5.0);
        const int middle = poseCount / 2;
        while (int(points.size()) < pointCount) {
            const Eigen::Vector2d p = test::drawVector<2>(pixel, random);
            const Eigen::Vector3d world =
                centers[middle] + rotations[middle].transpose() * (depth(random) * Eigen::Vector3d(p.x(), p.y(), 1));
            bool visible = true;
            for (int k = 0; k < poseCount; ++k) {
                const Eigen::Vector3d y = rotations[k] * (world - centers[k]);
                visible = visible && y.z() > 0.5 && std::abs(y.x() / y.z()) < 0.6 && std::abs(y.y() / y.z()) < 0.45;
            }
            if (visible) points.push_back(world);
        }
    }

    // Prior covariance of the centres (unscaled, 3 per pose): a shared
    // offset, a velocity error and the double integral of white
    // acceleration noise, as the inertial propagation leaves them.
    Eigen::MatrixXd priorCovariance(double offsetStd, double velocityStd, double accelerationDensity) const {
        const int n = int(times.size());
        Eigen::MatrixXd p = Eigen::MatrixXd::Zero(3 * n, 3 * n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double a = std::min(times[i], times[j]), b = std::max(times[i], times[j]);
                const double v = offsetStd * offsetStd + velocityStd * velocityStd * times[i] * times[j] +
                                 accelerationDensity * accelerationDensity * (a * a * b / 2 - a * a * a / 6);
                p.block<3, 3>(3 * i, 3 * j) = v * Eigen::Matrix3d::Identity();
            }
        }
        // The first pose's own noise, so that the prior is not singular.
        p.diagonal().array() += 1e-8;
        return p;
    }

    // Least-squares scale of `state`'s centres against the truth, both taken about their means.
    double scale(const Eigen::VectorXd &state) const {
        const int n = int(centers.size());
        Eigen::Vector3d mean = Eigen::Vector3d::Zero(), trueMean = Eigen::Vector3d::Zero();
        for (int k = 0; k < n; ++k) {
            mean += state.segment<3>(3 * k) / n;
            trueMean += centers[k] / n;
        }
        double along = 0, length = 0;
        for (int k = 0; k < n; ++k) {
            along += (state.segment<3>(3 * k) - mean).dot(centers[k] - trueMean);
            length += (centers[k] - trueMean).squaredNorm();
        }
        return along / length;
    }

    std::vector<double> times;
    std::vector<Eigen::Vector3d> centers;
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> points;
};

// The visual update of a filter whose state is the trail's centres (the
// orientations known): every point triangulated from the state by the
// engine's own model, its reprojections linearised with the point's
// derivatives by the centres, as the filter's update takes them.
class OrbitUpdate {
public:
    OrbitUpdate(const OrbitWalk &walk, const std::vector<std::vector<Eigen::Vector2d>> &pixels, double noise)
        : walk(walk), pixels(pixels), noise(noise), workspace(parameters.core) {}

    // Residuals and Jacobian at `state`; false when some point fails.
    bool linearise(const Eigen::VectorXd &state, Eigen::VectorXd &residual, Eigen::MatrixXd &jacobian) {
        const int n = int(walk.centers.size());
        std::vector<TrailCameraPose> cameras(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            cameras[std::size_t(k)].center = state.segment<3>(3 * k);
            cameras[std::size_t(k)].rotation = walk.rotations[std::size_t(k)];
        }
        const std::vector<Eigen::Vector2d> velocities(static_cast<std::size_t>(n), Eigen::Vector2d::Zero());
        residual.resize(2 * n * Eigen::Index(pixels.size()));
        jacobian = Eigen::MatrixXd::Zero(residual.size(), 3 * n);
        for (std::size_t j = 0; j < pixels.size(); ++j) {
            MeasuredTrack track(pixels[j], velocities, cameras);
            for (int k = 0; k < n; ++k) track.observations.push_back({k, 0});
            TriangulatedPoint point;
            if (odometry::triangulateInverseDepthIterative(workspace, track, point) != MeasurementModelStatus::VALID)
                return false;
            for (int k = 0; k < n; ++k) {
                const Eigen::Vector3d y = walk.rotations[std::size_t(k)] * (point.position - state.segment<3>(3 * k));
                Eigen::Matrix<double, 2, 3> projection;
                projection << 1 / y.z(), 0, -y.x() / (y.z() * y.z()), 0, 1 / y.z(), -y.y() / (y.z() * y.z());
                const Eigen::Index row = 2 * (Eigen::Index(j) * n + k);
                residual.segment<2>(row) = pixels[j][std::size_t(k)] - y.head<2>() / y.z();
                const Eigen::Matrix<double, 2, 3> byPoint = projection * walk.rotations[std::size_t(k)];
                for (int i = 0; i < n; ++i)
                    jacobian.block<2, 3>(row, 3 * i) = byPoint * point.positionJacobians[std::size_t(i)];
                jacobian.block<2, 3>(row, 3 * k) -= byPoint;
            }
        }
        return true;
    }

    // One Gauss-Newton step of prior plus reprojections from `at`; from the
    // prior itself it is the filter's linearised update.
    bool step(const Eigen::VectorXd &prior, const Eigen::MatrixXd &information, const Eigen::VectorXd &at,
              Eigen::VectorXd &next) {
        Eigen::VectorXd r;
        Eigen::MatrixXd H;
        if (!linearise(at, r, H)) return false;
        const double w = 1 / (noise * noise);
        const Eigen::MatrixXd posterior = information + w * H.transpose() * H;
        next = prior + posterior.ldlt().solve(w * H.transpose() * (r + H * (at - prior)));
        return true;
    }

private:
    const OrbitWalk &walk;
    const std::vector<std::vector<Eigen::Vector2d>> &pixels;
    double noise;
    odometry::Parameters parameters;
    MeasurementModelWorkspace workspace;
};

// A difference of two scales (per cent): mean and standard error over the draws.
struct ScaleChange {
    double sum = 0, squares = 0;
    int count = 0;
    void add(double change) {
        sum += 100 * change;
        squares += 100 * change * 100 * change;
        ++count;
    }
    double mean() const { return sum / count; }
    double standardError() const { return std::sqrt((squares / count - mean() * mean()) / (count - 1)); }
};

// The linearised update's and the orbit step's scale less that of the
// updates iterated to the posterior's least, and that one's less the prior's.
struct ScaleErrors {
    ScaleChange linearised, orbit, iterated;
};

// Mean scale errors over `draws` walks, each with its own points, pose and
// pixel noise. Pixel noise and the acceleration density are in the units
// the cases below give.
ScaleErrors meanScaleErrors(int draws, int poses, double pixelStd, double accelerationDensity, unsigned seed) {
    constexpr double FOCAL_LENGTH = 460;
    std::mt19937 random(seed);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    ScaleErrors changes;
    for (int draw = 0; draw < draws; ++draw) {
        const OrbitWalk walk(poses, 25, random);
        const int n = int(walk.centers.size());
        const Eigen::MatrixXd covariance = walk.priorCovariance(0.01, 0.02, accelerationDensity);
        const Eigen::MatrixXd information = covariance.inverse();
        Eigen::VectorXd truth(3 * n), noise(3 * n);
        for (int k = 0; k < n; ++k) truth.segment<3>(3 * k) = walk.centers[std::size_t(k)];
        for (int i = 0; i < 3 * n; ++i) noise(i) = gaussian(random);
        const Eigen::VectorXd prior = truth + Eigen::MatrixXd(covariance.llt().matrixL()) * noise;
        // Noise-free pixels are weighed as the least noise a tracker gives.
        const double pixel = std::max(pixelStd, 0.1) / FOCAL_LENGTH;
        std::vector<std::vector<Eigen::Vector2d>> pixels;
        for (const Eigen::Vector3d &point : walk.points) {
            std::vector<Eigen::Vector2d> &track = pixels.emplace_back();
            for (int k = 0; k < n; ++k) {
                const Eigen::Vector3d y = walk.rotations[std::size_t(k)] * (point - walk.centers[std::size_t(k)]);
                track.push_back(y.head<2>() / y.z() + pixelStd / FOCAL_LENGTH * test::drawVector<2>(gaussian, random));
            }
        }
        OrbitUpdate update(walk, pixels, pixel);
        Eigen::VectorXd linearised, iterated;
        if (!update.step(prior, information, prior, linearised)) continue;
        iterated = linearised;
        bool converged = true;
        for (int i = 0; i < 4 && converged; ++i) converged = update.step(prior, information, iterated, iterated);
        if (!converged) continue;
        std::vector<int> seen(static_cast<std::size_t>(3 * n));
        for (int i = 0; i < 3 * n; ++i) seen[std::size_t(i)] = i;
        std::vector<ScaleOrbitBlock> blocks;
        for (int k = 0; k < n; ++k) blocks.push_back({3 * k, linearised.segment<3>(3 * k), prior.segment<3>(3 * k)});
        const Eigen::VectorXd orbit =
            linearised + odometry::scaleOrbitStep(prior, covariance, linearised, seen, blocks);
        // Against the posterior's least: what a single step adds.
        const double least = walk.scale(iterated);
        changes.linearised.add(walk.scale(linearised) - least);
        changes.orbit.add(walk.scale(orbit) - least);
        changes.iterated.add(least - walk.scale(prior));
    }
    return changes;
}

TEST(ScaleOrbit, LinearisedMonoUpdateLengthensTheTrailAndTheOrbitStepDoesNot) {
    struct Case {
        double pixelStd; // pixels at a 460 px focal length
        double accelerationDensity; // m/s² per √Hz
    };
    // The lengthening grows with the prior's error.
    for (const Case &c : {Case{0.5, 0.04}, Case{0.5, 0.08}, Case{0.0, 0.08}}) {
        const ScaleErrors e = meanScaleErrors(60, 10, c.pixelStd, c.accelerationDensity, 5);
        SCOPED_TRACE(testing::Message() << c.pixelStd << " px, " << c.accelerationDensity << " m/s²/√Hz");
        EXPECT_GT(e.linearised.count, 50);
        EXPECT_GT(e.linearised.mean(), 0.2);
        EXPECT_GT(e.linearised.mean(), 5 * e.linearised.standardError());
        EXPECT_LT(std::abs(e.orbit.mean()), 0.4 * e.linearised.mean());
    }
}

// The depth of the walk's points, triangulated from the true poses: with
// three poses (8.5 cm apart) half a pixel's noise is a large share of the
// parallax, and as the depth goes with its reciprocal the depths come out
// long on average; ten poses leave next to no bias.
TEST(ScaleOrbit, ShortTracksTriangulateLong) {
    constexpr double FOCAL_LENGTH = 460;
    std::mt19937 random(9);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    odometry::Parameters parameters;
    MeasurementModelWorkspace workspace(parameters.core);
    for (int poses : {3, 10}) {
        for (double pixelStd : {0.15, 0.5}) {
            double sum = 0;
            int count = 0;
            for (int draw = 0; draw < 40; ++draw) {
                const OrbitWalk walk(poses, 25, random);
                std::vector<TrailCameraPose> cameras(static_cast<std::size_t>(poses));
                for (int k = 0; k < poses; ++k) {
                    cameras[std::size_t(k)].center = walk.centers[std::size_t(k)];
                    cameras[std::size_t(k)].rotation = walk.rotations[std::size_t(k)];
                }
                const std::vector<Eigen::Vector2d> velocities(static_cast<std::size_t>(poses), Eigen::Vector2d::Zero());
                for (const Eigen::Vector3d &point : walk.points) {
                    std::vector<Eigen::Vector2d> pixels;
                    for (const TrailCameraPose &camera : cameras) {
                        const Eigen::Vector3d y = camera.rotation * (point - camera.center);
                        pixels.push_back(y.head<2>() / y.z() +
                                         pixelStd / FOCAL_LENGTH * test::drawVector<2>(gaussian, random));
                    }
                    MeasuredTrack track(pixels, velocities, cameras);
                    track.withDerivatives = false;
                    TriangulatedPoint result;
                    if (odometry::triangulateInverseDepthIterative(workspace, track, result) !=
                        MeasurementModelStatus::VALID)
                        continue;
                    const double depth = (point - cameras[0].center).norm();
                    sum += (result.position - cameras[0].center).norm() / depth - 1;
                    ++count;
                }
            }
            SCOPED_TRACE(testing::Message() << poses << " poses, " << pixelStd << " px");
            ASSERT_GT(count, 900);
            const double mean = sum / count;
            if (poses == 3 && pixelStd == 0.5)
                EXPECT_GT(mean, 0.05);
            else
                EXPECT_LT(std::abs(mean), 0.01);
        }
    }
}

} // namespace
