// The window's IMU link against continuous motion: a consumer IMU sampled at
// 200 Hz, key frames 50 ms apart, the link built as the key-frame creator
// builds it (each sample's reading over the step that ends at it) and
// evaluated at the true states with the weights the window gives it. At the
// truth its whitened residual must be what its noise makes it: near zero
// without noise, χ²(15) on average with it.

#include "aft/imu/imu_factor_merger.h"
#include "aft/imu/imu_pre_integrator.h"
#include "parameters/parameters.h"
#include "solver/records/noise_parameters.h"
#include "solver/records/problem_adapter.h"
#include "util/math/se3.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double GRAVITY = 9.81;
constexpr double SAMPLE_RATE = 200, LINK_SECONDS = 0.05;
constexpr int SAMPLES_PER_LINK = 10;

// A consumer IMU's datasheet noise per sample at 200 Hz, and its bias walks.
constexpr double ACC_SIGMA = 0.566, GYRO_SIGMA = 0.0566, ACC_WALK = 1e-3, GYRO_WALK = 1e-4;

// The record the window builds from the datasheet keys, with the visual noise
// chosen so that the noise scale is one: every term at its own noise.
solver::NoiseParameters datasheetNoise() {
    odometry::Parameters parameters;
    parameters.core.gravity = GRAVITY;
    parameters.core.accNoiseStd = ACC_SIGMA;
    parameters.core.gyroNoiseStd = GYRO_SIGMA;
    parameters.core.accBiasRandomWalk = ACC_WALK;
    parameters.core.gyroBiasRandomWalk = GYRO_WALK;
    parameters.core.visualUpdateBatchNoisePixels = parameters.slam.noisePixelSigma / 0.0021835300140082836;
    return solver::NoiseParameters(parameters);
}

// Smooth motion: a walk along x with sway, bob and a swinging heading, or
// centimetre jolts at a few hertz with turns of up to about 3 rad/s. Orientation Rz·Ry·Rx of sinusoids.
struct Motion {
    std::string name;
    double speed, swayAmplitude, swayRate, bobAmplitude, bobRate;
    double yawAmplitude, yawRate, pitchAmplitude, pitchRate, rollAmplitude, rollRate;

    Eigen::Vector3d position(double t) const {
        return {speed * t, swayAmplitude * std::sin(swayRate * t), bobAmplitude * std::sin(bobRate * t)};
    }
    Eigen::Vector3d velocity(double t) const {
        return {speed, swayAmplitude * swayRate * std::cos(swayRate * t),
                bobAmplitude * bobRate * std::cos(bobRate * t)};
    }
    Eigen::Vector3d acceleration(double t) const {
        return {0, -swayAmplitude * swayRate * swayRate * std::sin(swayRate * t),
                -bobAmplitude * bobRate * bobRate * std::sin(bobRate * t)};
    }
    Eigen::Quaterniond orientation(double t) const {
        return Eigen::Quaterniond(
                   Eigen::AngleAxisd(yawAmplitude * std::sin(yawRate * t), Eigen::Vector3d::UnitZ()) *
                   Eigen::AngleAxisd(pitchAmplitude * std::sin(pitchRate * t + 0.4), Eigen::Vector3d::UnitY()) *
                   Eigen::AngleAxisd(rollAmplitude * std::sin(rollRate * t + 1.1), Eigen::Vector3d::UnitX()))
            .normalized();
    }
    // Body rate from the orientation's central difference (error ~1e-10).
    Eigen::Vector3d rate(double t) const {
        constexpr double h = 1e-5;
        const Eigen::Matrix3d r = orientation(t).toRotationMatrix();
        const Eigen::Matrix3d derivative =
            (orientation(t + h).toRotationMatrix() - orientation(t - h).toRotationMatrix()) / (2 * h);
        const Eigen::Matrix3d hat = r.transpose() * derivative;
        return 0.5 * Eigen::Vector3d(hat(2, 1) - hat(1, 2), hat(0, 2) - hat(2, 0), hat(1, 0) - hat(0, 1));
    }
    Eigen::Vector3d force(double t) const {
        return orientation(t).toRotationMatrix().transpose() * (acceleration(t) + Eigen::Vector3d(0, 0, GRAVITY));
    }
};

const std::vector<Motion> &motions() {
    static const std::vector<Motion> list = {
        {"walk", 1.2, 0.04, 5.6, 0.03, 11.2, 0.3, 0.8, 0.05, 5.6, 0.05, 2.8},
        {"shaking", 1.2, 0.008, 30, 0.01, 26, 0.055, 20, 0.045, 23, 0.03, 27},
    };
    return list;
}

// Biases drawn once per run and walking from sample to sample.
struct Biases {
    Eigen::Vector3d gyro{0.003, -0.002, 0.001}, acc{0.05, -0.03, 0.04};
};

struct Link {
    double start;
    // At the link's start, then at the end of each of its steps.
    std::array<std::array<float, 6>, SAMPLES_PER_LINK + 1> readings;
    Biases atStart, atEnd;
};

template <class Draw>
Link sampleLink(const Motion &motion, double start, Biases biases, Draw &&draw, double noise) {
    Link link;
    link.start = start;
    link.atStart = biases;
    const double dt = 1 / SAMPLE_RATE;
    for (int k = 0; k <= SAMPLES_PER_LINK; ++k) {
        if (k > 0) {
            biases.gyro += draw(GYRO_WALK * std::sqrt(dt) * noise);
            biases.acc += draw(ACC_WALK * std::sqrt(dt) * noise);
        }
        const double t = start + k * dt;
        const Eigen::Vector3d gyro = motion.rate(t) + biases.gyro + draw(GYRO_SIGMA * noise);
        const Eigen::Vector3d acc = motion.force(t) + biases.acc + draw(ACC_SIGMA * noise);
        link.readings[std::size_t(k)] = {float(gyro.x()), float(gyro.y()), float(gyro.z()),
                                         float(acc.x()),  float(acc.y()),  float(acc.z())};
    }
    link.atEnd = biases;
    return link;
}

struct StateBlocks {
    std::array<double, 3> position;
    std::array<double, 4> orientation;
    std::array<double, 9> speedBias;
};

StateBlocks trueState(const Motion &motion, double t, const Biases &biases) {
    StateBlocks s;
    Eigen::Map<Eigen::Vector3d>(s.position.data()) = motion.position(t);
    Eigen::Map<Eigen::Vector4d>(s.orientation.data()) = motion.orientation(t).coeffs();
    Eigen::Map<Eigen::Vector3d>(s.speedBias.data()) = motion.velocity(t);
    Eigen::Map<Eigen::Vector3d>(s.speedBias.data() + 3) = biases.gyro;
    Eigen::Map<Eigen::Vector3d>(s.speedBias.data() + 6) = biases.acc;
    return s;
}

// The link pre-integrated, as in the window, from the true state at its start.
solver::NonLinearRecoveredImuFactor preIntegrate(const Motion &motion, const Link &link) {
    const solver::NoiseParameters noise = datasheetNoise();
    std::unique_ptr<aft::ImuPreIntegrator> integrator = aft::ImuPreIntegrator::build(noise);
    const StateBlocks first = trueState(motion, link.start, link.atStart);
    const util::SE3d startPose = util::SE3d::fromTranslationQuaternion(
        Eigen::Map<const Eigen::Vector3d>(first.position.data()), motion.orientation(link.start));
    integrator->reset(startPose, first.speedBias.data());
    integrator->setLastReading(link.readings[0]);
    for (int k = 1; k <= SAMPLES_PER_LINK; ++k) integrator->integrate(1 / SAMPLE_RATE, link.readings[std::size_t(k)]);
    solver::NonLinearRecoveredImuFactor factor;
    integrator->writeRecoveredImuFactor(factor);
    return factor;
}

// χ² of a factor's whitened residual between two true states.
double chiSquareBetween(const solver::NonLinearRecoveredImuFactor &factor, const StateBlocks &first,
                        const StateBlocks &second) {
    const double *blocks[6] = {first.position.data(),  first.orientation.data(),  first.speedBias.data(),
                               second.position.data(), second.orientation.data(), second.speedBias.data()};
    Eigen::Matrix<double, 15, 1> r;
    factor.evaluate<double>(blocks, r.data(), nullptr);
    return r.squaredNorm();
}

// χ² of the link's whitened residual at the true states.
double chiSquareAtTruth(const Motion &motion, const Link &link) {
    return chiSquareBetween(preIntegrate(motion, link), trueState(motion, link.start, link.atStart),
                            trueState(motion, link.start + LINK_SECONDS, link.atEnd));
}

// Without noise the residual at the truth is the integration's own error:
// it must be small beside the noise the weights claim, or every link pulls
// the window off the truth by that much (on the shaking walk by several of
// its standard deviations).
TEST(ImuLinkConsistency, NoiseFreeLinksVanishAtTheTruth) {
    const auto none = [](double) { return Eigen::Vector3d::Zero(); };
    for (const Motion &motion : motions()) {
        double worst = 0;
        for (int i = 0; i < 20; ++i) {
            const Link link = sampleLink(motion, 0.3 + 0.137 * i, Biases(), none, 0);
            worst = std::max(worst, chiSquareAtTruth(motion, link));
        }
        EXPECT_LT(worst, 0.5) << motion.name;
    }
}

// With the datasheet noise drawn per sample the mean χ² is about the link's
// dimension: the pre-integrated covariance is the noise's. The covariance
// counts each sample's noise whole, while the averaged readings count the
// link's two end readings half each (the first shared with the link
// before): about 5 % less noise than stated at 10 samples a link, so the
// mean may sit that much below 15, never above.
TEST(ImuLinkConsistency, NoisyLinksHaveTheirDimensionAsMeanChiSquare) {
    constexpr int RUNS = 600;
    // Mean of 600 χ²(15) draws: 15 ± 3·√(2·15/600).
    const double band = 3 * std::sqrt(2.0 * 15 / RUNS);
    for (const Motion &motion : motions()) {
        std::mt19937_64 random(7);
        std::normal_distribution<double> normal;
        const auto draw = [&](double sigma) {
            return Eigen::Vector3d(sigma * normal(random), sigma * normal(random), sigma * normal(random));
        };
        double sum = 0;
        for (int run = 0; run < RUNS; ++run) {
            sum += chiSquareAtTruth(motion, sampleLink(motion, 0.3 + 0.0113 * run, Biases(), draw, 1));
        }
        EXPECT_GT(sum / RUNS, 0.9 * 15 - band) << motion.name;
        EXPECT_LT(sum / RUNS, 15 + band) << motion.name;
    }
}

// Two consecutive links merged into one when the key frame between them
// leaves the window, the merge linearised at the true states: the merged link
// holds the information of both about the outer key frames, so at the truth
// its χ² is again about its dimension. A merge that counted a link's noise
// twice, or once too few, or left out the bias walk over either half, would
// move the mean by a good fraction of 15.
TEST(ImuLinkConsistency, MergedLinksKeepTheirDimensionAsMeanChiSquare) {
    constexpr int RUNS = 400;
    const double band = 3 * std::sqrt(2.0 * 15 / RUNS);
    for (const Motion &motion : motions()) {
        std::mt19937_64 random(11);
        std::normal_distribution<double> normal;
        const auto draw = [&](double sigma) {
            return Eigen::Vector3d(sigma * normal(random), sigma * normal(random), sigma * normal(random));
        };
        const std::unique_ptr<aft::ImuFactorMerger> merger = aft::ImuFactorMerger::build();
        double sum = 0;
        for (int run = 0; run < RUNS; ++run) {
            const double start = 0.3 + 0.0113 * run;
            const Link first = sampleLink(motion, start, Biases(), draw, 1);
            Link second = sampleLink(motion, start + LINK_SECONDS, first.atEnd, draw, 1);
            // The second link starts from the first one's last reading.
            second.readings[0] = first.readings[SAMPLES_PER_LINK];
            const solver::NonLinearRecoveredImuFactor a = preIntegrate(motion, first);
            const solver::NonLinearRecoveredImuFactor b = preIntegrate(motion, second);
            const StateBlocks states[3] = {trueState(motion, start, first.atStart),
                                           trueState(motion, start + LINK_SECONDS, first.atEnd),
                                           trueState(motion, start + 2 * LINK_SECONDS, second.atEnd)};
            util::SE3d poses[3];
            for (int k = 0; k < 3; ++k) {
                poses[k] =
                    util::SE3d::fromTranslationQuaternion(Eigen::Map<const Eigen::Vector3d>(states[k].position.data()),
                                                          motion.orientation(start + k * LINK_SECONDS));
            }
            aft::ImuFactorMerger::Input<solver::NonLinearRecoveredImuFactor> input;
            input.a = &a;
            input.b = &b;
            for (int k = 0; k < 3; ++k) {
                input.poses[k] = &poses[k];
                input.speedBiases[k] = states[k].speedBias.data();
            }
            input.deltaTime = float(2 * LINK_SECONDS);
            solver::NonLinearRecoveredImuFactor merged;
            ASSERT_TRUE(merger->mergeRecovered(input, merged)) << motion.name << " " << run;
            sum += chiSquareBetween(merged, states[0], states[2]);
        }
        EXPECT_GT(sum / RUNS, 0.9 * 15 - band) << motion.name;
        EXPECT_LT(sum / RUNS, 15 + band) << motion.name;
    }
}

} // namespace
