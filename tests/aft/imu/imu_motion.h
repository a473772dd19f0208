#ifndef ORVANTA_TESTS_AFT_IMU_IMU_MOTION_H
#define ORVANTA_TESTS_AFT_IMU_IMU_MOTION_H

// A known IMU motion with exact readings: a horizontal circle with a
// vertical oscillation, heading along the circle and a rocking roll; and the
// pre-integrator's weights set directly.

#include "aft/imu/imu_pre_integrator.h"
#include "parameters/parameters.h"
#include "solver/records/noise_parameters.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace imu_motion {

// Float on the record, so the tests use the same rounded value.
constexpr float GRAVITY = 9.81f;

struct Weights {
    double accSigma = 0.2; // per-sample white noise enters as (σ·dt)²
    double gyroSigma = 0.02;
    double accWalk = 1e-3; // per sample
    double gyroWalk = 2e-4;
    double positionSigma = 0.05; // c_p = σ²
};

inline solver::NoiseParameters noiseRecord(const Weights &w = Weights()) {
    solver::NoiseParameters n{odometry::Parameters()};
    n.gravityMagnitude = GRAVITY;
    n.imuAccelerationWeight = float(1 / w.accSigma);
    n.imuRotationWeight = float(1 / w.gyroSigma);
    n.accBiasDeviation = float(w.accWalk);
    n.gyroBiasDeviation = float(w.gyroWalk);
    n.imuPositionWeight = float(1 / w.positionSigma);
    return n;
}

struct TrueState {
    Eigen::Vector3d position, velocity, acceleration;
    Eigen::Quaterniond orientation;
    Eigen::Vector3d rate; // body frame
    Eigen::Vector3d force; // specific force, body frame
};

struct CircleMotion {
    double radius = 2, turnRate = 1.2, height = 0.3, bobRate = 2.5, rollAmplitude = 0.25, rollRate = 1.7;

    TrueState at(double t) const {
        TrueState s;
        const double c = std::cos(turnRate * t), sn = std::sin(turnRate * t);
        s.position << radius * c, radius * sn, height * std::sin(bobRate * t);
        s.velocity << -radius * turnRate * sn, radius * turnRate * c, height * bobRate * std::cos(bobRate * t);
        s.acceleration << -radius * turnRate * turnRate * c, -radius * turnRate * turnRate * sn,
            -height * bobRate * bobRate * std::sin(bobRate * t);
        const double heading = turnRate * t + 0.3;
        const double roll = rollAmplitude * std::sin(rollRate * t);
        const double rollSpeed = rollAmplitude * rollRate * std::cos(rollRate * t);
        const Eigen::AngleAxisd rollTurn(roll, Eigen::Vector3d::UnitX());
        s.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()) * rollTurn);
        s.rate = rollTurn.toRotationMatrix().transpose() * Eigen::Vector3d(0, 0, turnRate) +
                 Eigen::Vector3d(rollSpeed, 0, 0);
        s.force =
            s.orientation.toRotationMatrix().transpose() * (s.acceleration + Eigen::Vector3d(0, 0, double(GRAVITY)));
        return s;
    }
    std::array<float, 6> reading(double t) const {
        const TrueState s = at(t);
        return {float(s.rate.x()),  float(s.rate.y()),  float(s.rate.z()),
                float(s.force.x()), float(s.force.y()), float(s.force.z())};
    }
};

inline util::SE3d poseOf(const TrueState &s) {
    return util::SE3d::fromTranslationQuaternion(s.position, s.orientation);
}

// Velocity with the given biases.
inline std::array<double, 9> speedBiasOf(const TrueState &s, const Eigen::Vector3d &gyroBias = Eigen::Vector3d::Zero(),
                                         const Eigen::Vector3d &accBias = Eigen::Vector3d::Zero()) {
    return {s.velocity.x(), s.velocity.y(), s.velocity.z(), gyroBias.x(), gyroBias.y(),
            gyroBias.z(),   accBias.x(),    accBias.y(),    accBias.z()};
}

// Resets at the true state of t0 and integrates `steps` samples of dt, each
// read at the end of its step, the first step starting from t0's reading.
inline void integrateMotion(aft::ImuPreIntegrator &integrator, const CircleMotion &motion, double t0, double dt,
                            int steps) {
    const TrueState start = motion.at(t0);
    const std::array<double, 9> speedBias = speedBiasOf(start);
    integrator.reset(poseOf(start), speedBias.data());
    integrator.setLastReading(motion.reading(t0));
    for (int k = 1; k <= steps; ++k) integrator.integrate(dt, motion.reading(t0 + k * dt));
}

} // namespace imu_motion

#endif
