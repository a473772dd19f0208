// Noise-free IMU readings of a known trajectory, propagated from the true
// initial state: the error must stay within what the integration scheme
// itself makes.

#include "odometry/filter/ekf.h"

#include "filter_test_support.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace {

// Horizontal circle of radius r at angular rate w, heading along the tangent
// (yaw = w t), with a vertical oscillation of amplitude h at rate nu.
struct Circle {
    double r = 2.0, w = 0.8, h = 0.3, nu = 2.0;

    Eigen::Vector3d position(double t) const {
        return {r * std::cos(w * t), r * std::sin(w * t), h * std::sin(nu * t)};
    }
    Eigen::Vector3d velocity(double t) const {
        return {-r * w * std::sin(w * t), r * w * std::cos(w * t), h * nu * std::cos(nu * t)};
    }
    Eigen::Vector3d acceleration(double t) const {
        return {-r * w * w * std::cos(w * t), -r * w * w * std::sin(w * t), -h * nu * nu * std::sin(nu * t)};
    }
    // Device to world: yaw about the vertical.
    Eigen::Matrix3d deviceToWorld(double t) const {
        return Eigen::AngleAxisd(w * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    }
    // Filter orientation, world to device.
    Eigen::Vector4d orientation(double t) const { return filter_test::axisAngle(Eigen::Vector3d::UnitZ(), -w * t); }
    Eigen::Vector3d gyro() const { return {0, 0, w}; }
    // Specific force in device coordinates.
    Eigen::Vector3d acc(double t) const {
        return deviceToWorld(t).transpose() * (acceleration(t) + Eigen::Vector3d(0, 0, G));
    }
};

struct Errors {
    double position = 0, velocity = 0, orientation = 0;
    bool withinPositionBound = true;
};

Errors propagate(double rate, double duration) {
    const Circle c;
    odometry::Parameters p;
    p.core.gravity = G;
    const auto filter = odometry::EKF::build(p);
    filter->setInitialState(c.position(0), c.orientation(0), c.velocity(0), true, 0.1);
    const double dt = 1 / rate;
    const int steps = static_cast<int>(std::lround(duration * rate));
    // The scheme moves the position with the velocity at the start of each
    // step and the velocity with the acceleration at its end: per unit time
    // the position error grows by (dt / 2)·|a(0)| (right-endpoint rule for
    // ∫(T - s) a(s) ds). The velocity error stays below dt·max|a|, and the
    // orientation is exact for a constant rate.
    const double growth = dt / 2 * c.acceleration(0).norm();
    Errors errors;
    for (int k = 0; k <= steps; ++k) {
        const double t = k * dt;
        filter->processImu(t, c.gyro(), c.acc(t));
        filter->normalizeQuaternions(true);
        const double positionError = (filter->position() - c.position(t)).norm();
        errors.position = std::max(errors.position, positionError);
        errors.velocity = std::max(errors.velocity, (filter->velocity() - c.velocity(t)).norm());
        errors.orientation = std::max(errors.orientation, (filter->orientation() - c.orientation(t)).norm());
        errors.withinPositionBound = errors.withinPositionBound && positionError <= 1.05 * growth * t + 1e-9;
    }
    return errors;
}

TEST(CircleTrajectory, TenSecondsFromTheTrueState) {
    const Circle c;
    const double maxAcceleration = c.r * c.w * c.w + c.h * c.nu * c.nu;
    for (double rate : {100.0, 200.0}) {
        const Errors e = propagate(rate, 10.0);
        EXPECT_TRUE(e.withinPositionBound) << rate << " Hz";
        // 0.064 m at 100 Hz, 0.032 m at 200 Hz after 10 s.
        EXPECT_LT(e.position, 1.05 * (0.5 / rate) * c.acceleration(0).norm() * 10.0) << rate << " Hz";
        EXPECT_LT(e.velocity, maxAcceleration / rate) << rate << " Hz";
        EXPECT_LT(e.orientation, 1e-10) << rate << " Hz";
    }
}

TEST(CircleTrajectory, ErrorHalvesWithTheStep) {
    const double coarse = propagate(100.0, 10.0).position;
    const double fine = propagate(200.0, 10.0).position;
    EXPECT_NEAR(coarse / fine, 2.0, 0.05);
}

} // namespace
