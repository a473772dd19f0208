#ifndef ORVANTA_TESTS_FILTER_FILTER_TEST_SUPPORT_H
#define ORVANTA_TESTS_FILTER_FILTER_TEST_SUPPORT_H

#include "odometry/filter/ekf.h"
#include "parameters/parameters.h"

#include <Eigen/Core>

#include <memory>
#include <string>

// Gravity of the test parameters, and the default covariance scale squared.
inline constexpr double G = 9.819;
inline constexpr double S = 250000;

namespace filter_test {

struct Layout {
    bool bma;
    bool bat;
    bool sft;
    int cam; // expected core size
};

// The eight combinations of optional blocks.
inline const Layout LAYOUTS[] = {
    {false, false, false, 16}, {false, false, true, 17}, {true, false, false, 19}, {false, true, false, 19},
    {true, false, true, 20},   {false, true, true, 20},  {true, true, false, 22},  {true, true, true, 23},
};

inline std::string layoutName(const Layout &layout) {
    return std::string(layout.bma ? "Bma" : "") + (layout.bat ? "Bat" : "") + (layout.sft ? "Sft" : "") + "Core" +
           std::to_string(layout.cam);
}

inline odometry::Parameters parametersWith(const Layout &layout, int trailLength = 20, int pointCount = 0) {
    odometry::Parameters p;
    p.core.initialMagnetometerBiasVariance = layout.bma ? 1e-3 : 0;
    p.core.initialAccTransformVariance = layout.bat ? 1e-5 : 0;
    p.core.estimateTimeShift = layout.sft;
    p.core.cameraTrailLength = trailLength;
    p.core.stateExtraPointCount = pointCount;
    return p;
}

// A symmetric positive-definite matrix with entries of mixed sign and size.
inline Eigen::MatrixXd randomCovariance(int n, double scale, unsigned seed) {
    std::srand(seed);
    const Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
    return scale * (a * a.transpose() / n + 0.1 * Eigen::MatrixXd::Identity(n, n));
}

// Unit quaternion (w, x, y, z) of a rotation by `angle` about `axis`.
inline Eigen::Vector4d axisAngle(const Eigen::Vector3d &axis, double angle) {
    const Eigen::Vector3d u = axis.normalized() * std::sin(angle / 2);
    return Eigen::Vector4d(std::cos(angle / 2), u.x(), u.y(), u.z());
}

// A filter with a random state (unit quaternions) and a correlated random
// covariance, so that an update of a few entries reaches every other one.
inline std::unique_ptr<odometry::EKF> randomizedFilter(const odometry::Parameters &p, unsigned seed) {
    auto filter = odometry::EKF::build(p);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    std::srand(seed);
    Eigen::VectorXd x = Eigen::VectorXd::Random(filter->stateSize());
    for (int i = -1; i < filter->camPoseCount(); ++i)
        x.segment<4>(index.orientationIndex(i)) = axisAngle(Eigen::Vector3d(1, -1, 2), 0.2 * i);
    filter->setState(x);
    filter->setCovariance(randomCovariance(filter->stateSize(), 2.0, seed + 1));
    return filter;
}

// A core state away from every special value: moving, tilted, with biases.
inline Eigen::VectorXd movingState(const odometry::EKFStateIndex &index) {
    Eigen::VectorXd x = Eigen::VectorXd::Zero(index.stateSize());
    x.segment<3>(index.pos) << 1, -2, 0.5;
    x.segment<3>(index.vel) << 0.3, 0.7, -0.2;
    x.segment<4>(index.ori) = filter_test::axisAngle(Eigen::Vector3d(1, -2, 0.5), 0.7);
    x.segment<3>(index.bga) << 0.01, -0.02, 0.015;
    x.segment<3>(index.baa) << 0.05, 0.03, -0.04;
    if (index.bma >= 0) x.segment<3>(index.bma) << 0.2, -0.1, 0.3;
    if (index.bat >= 0) x.segment<3>(index.bat) << 1.02, 0.97, 1.01;
    if (index.sft >= 0) x(index.sft) = 0.003;
    for (int i = 0; i < index.camPoseCount; ++i) {
        x.segment<3>(index.positionIndex(i)) << i, 2.0 * i, 1;
        x.segment<4>(index.orientationIndex(i)) = filter_test::axisAngle(Eigen::Vector3d(0, 1, 1), 0.1 * i);
    }
    return x;
}

} // namespace filter_test

#endif
