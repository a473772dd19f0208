#ifndef ORVANTA_TESTS_ODOMETRY_UPDATE_TRACK_SCENE_H
#define ORVANTA_TESTS_ODOMETRY_UPDATE_TRACK_SCENE_H

// One track of a known world point seen along an arc of trail poses, with
// noisy view points, and central differences of anything computed from it by
// the filter state.

#include "odometry/update/measurement_model.h"

#include "support/ordered_draws.h"
#include "trail_scene.h"

#include <functional>
#include <random>

namespace update_test {

using odometry::MeasuredTrack;
using odometry::MeasurementModelStatus;
using odometry::TriangulatedPoint;

struct TrackScene {
    // Left camera at pose numbers 0..poseCount-1, right camera also at the
    // listed ones; view points get Gaussian noise of `noise`.
    TrackScene(bool offsetCameras, int poseCount, const std::vector<int> &stereoPoses, double noise,
               const Eigen::Vector3d &point = {0.3, -0.2, 5.0})
        : scene(offsetCameras), world(point) {
        observations = placeArc(scene, poseCount, stereoPoses);
        poses = scene.cameraPoses(observations);
        std::mt19937 random(11);
        std::normal_distribution<double> gaussian(0.0, 1.0);
        for (const TrailCameraPose &pose : poses) {
            viewPoints.push_back(project(pose, world) + noise * test::drawVector<2>(gaussian, random));
            velocities.push_back(0.2 * test::drawVector<2>(gaussian, random));
        }
    }

    MeasuredTrack track() const { return trackWith(poses, viewPoints); }
    MeasuredTrack trackWith(const std::vector<TrailCameraPose> &cameraPoses,
                            const std::vector<Eigen::Vector2d> &points) const {
        MeasuredTrack track(points, velocities, cameraPoses);
        track.observations = observations;
        return track;
    }

    // View points moved by a time shift along their velocities.
    std::vector<Eigen::Vector2d> shiftedViewPoints(double timeShift) const {
        std::vector<Eigen::Vector2d> shifted = viewPoints;
        for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] += timeShift * velocities[i];
        return shifted;
    }

    TrailScene scene;
    Eigen::Vector3d world;
    std::vector<PoseCameraPair> observations;
    std::vector<TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> viewPoints, velocities;
};

// Central difference by state entry `index` of f(state).
template <class Value>
Value stateDerivative(const Eigen::VectorXd &state, int index, const std::function<Value(const Eigen::VectorXd &)> &f,
                      double h = 1e-6) {
    Eigen::VectorXd plus = state, minus = state;
    plus(index) += h;
    minus(index) -= h;
    return (f(plus) - f(minus)) / (2 * h);
}

// The point's derivative by one trail pose (position x, y, z, quaternion
// w, x, y, z): the sum of the entries of the observations at that pose.
inline Eigen::Matrix<double, 3, 7> poseDerivative(const TriangulatedPoint &point,
                                                  const std::vector<PoseCameraPair> &observations, int poseNumber) {
    Eigen::Matrix<double, 3, 7> sum = Eigen::Matrix<double, 3, 7>::Zero();
    for (std::size_t i = 0; i < observations.size(); ++i) {
        if (observations[i].poseNumber != poseNumber) continue;
        sum.leftCols<3>() += point.positionJacobians.at(i);
        sum.rightCols<4>() += point.orientationJacobians.at(i);
    }
    return sum;
}

// What the point's entries leave out when a model holds the camera centres
// fixed under a change of orientation: quaternion component k of the pose
// also moves each of its cameras' centres by -(∂A/∂q_k)ᵀ t, which moves the
// point through the position entries.
inline Eigen::Vector3d centreMotion(const TriangulatedPoint &point, const std::vector<TrailCameraPose> &poses,
                                    const std::vector<PoseCameraPair> &observations, int poseNumber, int k) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < observations.size(); ++i) {
        if (observations[i].poseNumber != poseNumber) continue;
        sum -= point.positionJacobians.at(i) *
               (poses[i].rotationDerivatives[k].transpose() * poses[i].imuToCameraTranslation);
    }
    return sum;
}

// Relative distance of two derivative columns, against a floor of 1.
inline double columnError(const Eigen::Vector3d &analytic, const Eigen::Vector3d &numeric) {
    return (analytic - numeric).norm() / std::max(1.0, numeric.norm());
}

} // namespace update_test

#endif
