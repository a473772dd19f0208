// Merging two IMU factors around a removed key frame.

#include "aft/imu/imu_factor_merger.h"
#include "aft/imu/imu_pre_integrator.h"
#include "imu_motion.h"
#include "solver/terms/quaternion_helpers.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <cmath>

namespace {

using imu_motion::CircleMotion;
using imu_motion::TrueState;
using Vector15 = Eigen::Matrix<double, 15, 1>;
using RowMajor15x3 = Eigen::Matrix<double, 15, 3, Eigen::RowMajor>;
using RowMajor15x4 = Eigen::Matrix<double, 15, 4, Eigen::RowMajor>;
using RowMajor15x9 = Eigen::Matrix<double, 15, 9, Eigen::RowMajor>;

struct KeyFrame {
    util::SE3d pose;
    Eigen::Matrix<double, 9, 1> speedBias;
    Eigen::Vector3d position() const { return pose.translation(); }
    Eigen::Vector4d orientation() const { return pose.rotation().coeffs(); }
};

KeyFrame trueKeyFrame(double t) {
    const TrueState s = CircleMotion().at(t);
    const auto block = imu_motion::speedBiasOf(s);
    return {imu_motion::poseOf(s), Eigen::Map<const Eigen::Matrix<double, 9, 1>>(block.data())};
}

// The factor of [t0, t1] pre-integrated from the true state at t0, in its
// three forms.
struct Interval {
    aft::LinearImuFactor linear;
    aft::IncrementImuFactor increment;
    solver::NonLinearRecoveredImuFactor recovered;
    KeyFrame end; // the pre-integrated end state

    Interval(double t0, double t1, int rate = 200) {
        auto integrator = aft::ImuPreIntegrator::build(imu_motion::noiseRecord());
        const int steps = int(std::lround((t1 - t0) * rate));
        imu_motion::integrateMotion(*integrator, CircleMotion(), t0, 1.0 / rate, steps);
        integrator->output(linear);
        integrator->writeImuFactor(increment);
        integrator->writeRecoveredImuFactor(recovered);
        integrator->currentState(end.pose, end.speedBias.data());
    }
};

// Three key frames at 0, 0.5 and 1 s and the two factors between them.
struct MergeScene {
    KeyFrame frames[3] = {trueKeyFrame(0), trueKeyFrame(0.5), trueKeyFrame(1)};
    Interval a{0, 0.5}, b{0.5, 1};

    template <class Factor>
    aft::ImuFactorMerger::Input<Factor> input(const Factor &first, const Factor &second) const {
        aft::ImuFactorMerger::Input<Factor> in;
        in.a = &first;
        in.b = &second;
        for (int k = 0; k < 3; ++k) {
            in.poses[k] = &frames[k].pose;
            in.speedBiases[k] = frames[k].speedBias.data();
        }
        in.deltaTime = 1.0f;
        return in;
    }
};

// Residual and tangent Jacobian (15 x 30: position, orientation, speed and
// biases of each key frame) of a factor, orientations as given.
template <class Factor>
void linearise(const Factor &factor, const KeyFrame &first, const Eigen::Vector4d &q0, const KeyFrame &second,
               const Eigen::Vector4d &q1, Vector15 &residual, Eigen::Matrix<double, 15, 30> &jacobian) {
    const Eigen::Vector3d p0 = first.position(), p1 = second.position();
    const double *parameters[6] = {p0.data(), q0.data(), first.speedBias.data(),
                                   p1.data(), q1.data(), second.speedBias.data()};
    RowMajor15x3 dp0, dp1;
    RowMajor15x4 dq0, dq1;
    RowMajor15x9 ds0, ds1;
    double *jacobians[6] = {dp0.data(), dq0.data(), ds0.data(), dp1.data(), dq1.data(), ds1.data()};
    if constexpr (std::is_same_v<Factor, solver::NonLinearRecoveredImuFactor>) {
        factor.template evaluate<double>(parameters, residual.data(), jacobians);
    } else {
        factor.evaluate(parameters, residual.data(), jacobians);
    }
    jacobian << dp0, dq0 * solver::quaternionLeftMatrixVectorRows(q0), ds0, dp1,
        dq1 * solver::quaternionLeftMatrixVectorRows(q1), ds1;
}

// The 30 x 46 system [J | r] of both factors over the three key frames.
template <class Factor>
Eigen::MatrixXd stackedSystem(const Factor &a, const Factor &b, const KeyFrame *frames, const Eigen::Vector4d *q) {
    Eigen::MatrixXd system = Eigen::MatrixXd::Zero(30, 46);
    Vector15 r;
    Eigen::Matrix<double, 15, 30> j;
    linearise(a, frames[0], q[0], frames[1], q[1], r, j);
    system.block<15, 30>(0, 0) = j;
    system.block<15, 1>(0, 45) = r;
    linearise(b, frames[1], q[1], frames[2], q[2], r, j);
    system.block<15, 30>(15, 15) = j;
    system.block<15, 1>(15, 45) = r;
    return system;
}

// What [J | r] says about key frames 0 and 2 and the residual: the Schur
// complement of its normal matrix on key frame 1.
Eigen::MatrixXd marginalInformation(const Eigen::MatrixXd &system) {
    const Eigen::MatrixXd n = system.transpose() * system;
    std::vector<int> keep;
    for (int i = 0; i < 46; ++i) {
        if (i < 15 || i >= 30) keep.push_back(i);
    }
    Eigen::MatrixXd kk(31, 31), km(31, 15);
    for (int i = 0; i < 31; ++i) {
        for (int j = 0; j < 31; ++j) kk(i, j) = n(keep[std::size_t(i)], keep[std::size_t(j)]);
        for (int j = 0; j < 15; ++j) km(i, j) = n(keep[std::size_t(i)], 15 + j);
    }
    return kk - km * n.block<15, 15>(15, 15).llt().solve(km.transpose());
}

// [J0 J1 | r] of a merged linear factor at the given outer states.
Eigen::MatrixXd mergedSystem(const aft::LinearImuFactor &merged, const KeyFrame &first, const Eigen::Vector4d &q0,
                             const KeyFrame &last, const Eigen::Vector4d &q2) {
    Vector15 r;
    Eigen::Matrix<double, 15, 30> j;
    linearise(merged, first, q0, last, q2, r, j);
    Eigen::MatrixXd system(15, 31);
    system << j, r;
    return system;
}

double relativeDifference(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) { return (a - b).norm() / b.norm(); }

TEST(ImuFactorMerger, LinearMergeKeepsTheMarginalInformationAndResidual) {
    MergeScene scene;
    auto merger = aft::ImuFactorMerger::build();
    aft::LinearImuFactor merged;
    ASSERT_TRUE(merger->mergeLinear(scene.input(scene.a.linear, scene.b.linear), merged));
    const Eigen::Vector4d q[3] = {Eigen::Map<const Eigen::Vector4d>(scene.a.linear.firstOrientation.data()),
                                  Eigen::Map<const Eigen::Vector4d>(scene.a.linear.secondOrientation.data()),
                                  Eigen::Map<const Eigen::Vector4d>(scene.b.linear.secondOrientation.data())};
    const Eigen::MatrixXd expected =
        marginalInformation(stackedSystem(scene.a.linear, scene.b.linear, scene.frames, q));
    const Eigen::MatrixXd system = mergedSystem(merged, scene.frames[0], q[0], scene.frames[2], q[2]);
    EXPECT_LT(relativeDifference(system.transpose() * system, expected), 1e-9);
    // The residual at the evaluation states: c + J0·x0 + J1·x1 = r.
    EXPECT_GT(system.col(30).norm(), 0);
}

TEST(ImuFactorMerger, RecoveredMergeKeepsTheMarginalInformationAndResidual) {
    MergeScene scene;
    // Key frames off the pre-integrated states, so that residuals are not zero.
    scene.frames[1].speedBias(0) += 0.02;
    scene.frames[2].pose = util::SE3d::fromTranslationQuaternion(
        scene.frames[2].position() + Eigen::Vector3d(0.01, 0, -0.02), scene.frames[2].pose.rotation());
    auto merger = aft::ImuFactorMerger::build();
    solver::NonLinearRecoveredImuFactor merged;
    ASSERT_TRUE(merger->mergeRecovered(scene.input(scene.a.recovered, scene.b.recovered), merged));
    const Eigen::Vector4d q[3] = {scene.frames[0].orientation(), scene.frames[1].orientation(),
                                  scene.frames[2].orientation()};
    const Eigen::MatrixXd expected =
        marginalInformation(stackedSystem(scene.a.recovered, scene.b.recovered, scene.frames, q));
    Vector15 r;
    Eigen::Matrix<double, 15, 30> j;
    linearise(merged, scene.frames[0], q[0], scene.frames[2], q[2], r, j);
    Eigen::MatrixXd system(15, 31);
    system << j, r;
    EXPECT_GT(r.norm(), 1);
    // Recovering drops only what the merged factor says about the heading,
    // which neither recovered factor holds.
    EXPECT_LT(relativeDifference(system.transpose() * system, expected), 1e-6);
}

// Householder elimination of key frame 1 on the dense [J | r], one column
// block at a time with the given (pivot row, column) pairs, pivot rows
// dropped: the rows that stay.
Eigen::MatrixXd denseElimination(Eigen::MatrixXd system, const std::vector<std::pair<int, int>> &pivots) {
    std::vector<bool> alive(std::size_t(system.rows()), true);
    for (const auto &pivot : pivots) {
        for (int h = 0; h < 3; ++h) {
            const int column = pivot.second + h, row = pivot.first + h;
            Eigen::VectorXd v = Eigen::VectorXd::Zero(system.rows());
            for (int i = 0; i < system.rows(); ++i) {
                const bool done = i >= pivot.first && i < row; // the pivot block's rows above h
                if (alive[std::size_t(i)] && !done) v(i) = system(i, column);
            }
            const double o = v(row);
            const double m = o > 0 ? -v.norm() : v.norm();
            v(row) = o - m;
            system -= 2 * v * (v.transpose() * system) / v.squaredNorm();
        }
        for (int h = 0; h < 3; ++h) alive[std::size_t(pivot.first + h)] = false;
    }
    return system.topRows(15);
}

TEST(ImuFactorMerger, EliminatesKeyFrameOneInItsOrder) {
    MergeScene scene;
    auto merger = aft::ImuFactorMerger::build();
    aft::LinearImuFactor merged;
    ASSERT_TRUE(merger->mergeLinear(scene.input(scene.a.linear, scene.b.linear), merged));
    const Eigen::Vector4d q[3] = {Eigen::Map<const Eigen::Vector4d>(scene.a.linear.firstOrientation.data()),
                                  Eigen::Map<const Eigen::Vector4d>(scene.a.linear.secondOrientation.data()),
                                  Eigen::Map<const Eigen::Vector4d>(scene.b.linear.secondOrientation.data())};
    const Eigen::MatrixXd stacked = stackedSystem(scene.a.linear, scene.b.linear, scene.frames, q);
    const Eigen::MatrixXd system = mergedSystem(merged, scene.frames[0], q[0], scene.frames[2], q[2]);
    Eigen::MatrixXd actual(15, 31);
    actual << system.leftCols(30), system.col(30);
    const auto reference = [&stacked](const std::vector<std::pair<int, int>> &order) {
        const Eigen::MatrixXd rows = denseElimination(stacked, order);
        Eigen::MatrixXd out(15, 31);
        out << rows.leftCols(15), rows.middleCols(30, 15), rows.col(45);
        return out;
    };
    const Eigen::MatrixXd inOrder = reference({{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}});
    EXPECT_LT(relativeDifference(actual, inOrder), 1e-9);
    // Another order leaves other rows (with the same information).
    const Eigen::MatrixXd natural = reference({{15, 15}, {18, 18}, {21, 21}, {24, 24}, {27, 27}});
    EXPECT_GT(relativeDifference(actual, natural), 1e-3);
    EXPECT_LT(relativeDifference(actual.transpose() * actual, natural.transpose() * natural), 1e-9);
}

TEST(ImuFactorMerger, UnconstrainedMiddleStateFailsWithoutWriting) {
    MergeScene scene;
    aft::LinearImuFactor a = scene.a.linear, b = scene.b.linear;
    a.j1.middleCols<3>(6).setZero(); // neither factor sees key frame 1's velocity
    b.j0.middleCols<3>(6).setZero();
    auto merger = aft::ImuFactorMerger::build();
    aft::LinearImuFactor out;
    out.c.setConstant(7);
    const aft::LinearImuFactor before = out;
    EXPECT_FALSE(merger->mergeLinear(scene.input(a, b), out));
    EXPECT_EQ(out.c, before.c);
    EXPECT_EQ(out.j0, before.j0);
    // The merger is still usable afterwards.
    EXPECT_TRUE(merger->mergeLinear(scene.input(scene.a.linear, scene.b.linear), out));
}

TEST(ImuFactorMerger, LinearisationOrientations) {
    MergeScene scene;
    // Key-frame orientations away from the factors' stored ones.
    for (KeyFrame &frame : scene.frames) {
        frame.pose = util::SE3d::fromTranslationQuaternion(
            frame.position(),
            frame.pose.rotation() * Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitY())));
    }
    auto merger = aft::ImuFactorMerger::build();
    aft::LinearImuFactor linear;
    ASSERT_TRUE(merger->mergeLinear(scene.input(scene.a.linear, scene.b.linear), linear));
    EXPECT_EQ(linear.firstOrientation, scene.a.linear.firstOrientation);
    EXPECT_EQ(linear.secondOrientation, scene.b.linear.secondOrientation);
    aft::IncrementImuFactor increment;
    ASSERT_TRUE(merger->mergeIncrement(scene.input(scene.a.increment, scene.b.increment), increment));
    EXPECT_EQ(increment.firstOrientation, scene.a.increment.firstOrientation);
    EXPECT_EQ(increment.secondOrientation, scene.b.increment.secondOrientation);
    EXPECT_EQ(increment.deltaTime, 1.0f);
    solver::NonLinearRecoveredImuFactor recovered;
    ASSERT_TRUE(merger->mergeRecovered(scene.input(scene.a.recovered, scene.b.recovered), recovered));
    const Eigen::Quaterniond relative = scene.frames[0].pose.rotation().conjugate() * scene.frames[2].pose.rotation();
    EXPECT_TRUE(
        Eigen::Map<const Eigen::Vector4d>(recovered.relativeRotation.data()).isApprox(relative.coeffs(), 1e-15));
}

TEST(ImuFactorMerger, MergedHalvesAgreeWithOnePreIntegration) {
    MergeScene scene;
    const Interval whole(0, 1);
    auto merger = aft::ImuFactorMerger::build();
    solver::NonLinearRecoveredImuFactor merged;
    ASSERT_TRUE(merger->mergeRecovered(scene.input(scene.a.recovered, scene.b.recovered), merged));
    const Eigen::Vector4d q0 = scene.frames[0].orientation(), q2 = scene.frames[2].orientation();
    Vector15 r, direct;
    Eigen::Matrix<double, 15, 30> j, directJacobian;
    linearise(merged, scene.frames[0], q0, scene.frames[2], q2, r, j);
    linearise(whole.recovered, scene.frames[0], q0, scene.frames[2], q2, direct, directJacobian);
    // Noise-free: at the true states both factors see only the first-order
    // integration error (whitened); unwhitened by the direct factor's
    // end-state square root, its position part stays within ½·max|a|·T·dt
    // plus the integrated velocity error (below 5·dt per second here), its
    // velocity part near 5·dt.
    const Eigen::Matrix<double, 15, 15> sqrtCovariance =
        whole.linear.j1.triangularView<Eigen::Lower>().solve(Eigen::Matrix<double, 15, 15>::Identity());
    const double dt = 1.0 / 200, largestAcceleration = 3.5;
    for (const Vector15 &residual : {r, direct}) {
        const Vector15 error = sqrtCovariance * residual;
        EXPECT_LT(error.head<3>().norm(), 0.5 * largestAcceleration * dt + 5 * dt);
        EXPECT_LT(error.segment<3>(6).norm(), 6 * dt);
        EXPECT_LT(error.segment<3>(3).norm(), 0.25 * dt);
    }
    // The information about the end state given the start state: generalised
    // eigenvalues of the merged against the direct one within 1 % (0.12 % seen).
    const Eigen::Matrix<double, 15, 15> mergedEnd = j.rightCols<15>().transpose() * j.rightCols<15>();
    const Eigen::Matrix<double, 15, 15> directEnd =
        directJacobian.rightCols<15>().transpose() * directJacobian.rightCols<15>();
    const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::Matrix<double, 15, 15>> ratio(mergedEnd, directEnd);
    EXPECT_GT(ratio.eigenvalues().minCoeff(), 0.99);
    EXPECT_LT(ratio.eigenvalues().maxCoeff(), 1.01);
}

} // namespace

namespace {

TEST(ImuFactorMerger, IncrementAndLinearMergesAgreeAtTheLinearisationStates) {
    MergeScene scene;
    // Key frames at the factors' stored orientations, where the increment
    // form's orientation errors vanish.
    const std::array<double, 4> *stored[3] = {&scene.a.linear.firstOrientation, &scene.a.linear.secondOrientation,
                                              &scene.b.linear.secondOrientation};
    for (int k = 0; k < 3; ++k) {
        const Eigen::Map<const Eigen::Vector4d> q(stored[k]->data());
        scene.frames[k].pose = util::SE3d::fromTranslationQuaternion(scene.frames[k].position(),
                                                                     Eigen::Quaterniond(q(3), q(0), q(1), q(2)));
    }
    scene.frames[1].speedBias(4) += 0.01;
    scene.frames[2].speedBias(0) += 0.1; // residuals away from zero
    auto merger = aft::ImuFactorMerger::build();
    aft::LinearImuFactor linear;
    aft::IncrementImuFactor increment;
    ASSERT_TRUE(merger->mergeLinear(scene.input(scene.a.linear, scene.b.linear), linear));
    ASSERT_TRUE(merger->mergeIncrement(scene.input(scene.a.increment, scene.b.increment), increment));
    const Eigen::Vector4d q0 = scene.frames[0].orientation(), q2 = scene.frames[2].orientation();
    Vector15 fromLinear, fromIncrement;
    Eigen::Matrix<double, 15, 30> linearJacobian, incrementJacobian;
    linearise(linear, scene.frames[0], q0, scene.frames[2], q2, fromLinear, linearJacobian);
    linearise(increment, scene.frames[0], q0, scene.frames[2], q2, fromIncrement, incrementJacobian);
    EXPECT_GT(fromLinear.norm(), 1);
    // The two sources differ only by the increment form's fit of the
    // position and velocity columns, exact for pre-integrated factors up to
    // the time span's rounding.
    EXPECT_LT((fromIncrement - fromLinear).norm(), 1e-6 * fromLinear.norm());
    EXPECT_LT(relativeDifference(incrementJacobian, linearJacobian), 1e-6);
}

} // namespace

namespace {

// A merged factor against one pre-integration of the whole span, both read at
// the truth and at the truth with a velocity or bias step. Frames at 30 Hz
// join the nearest 500 Hz IMU sample, so the key frames' state times (the
// samples the integration ends on) differ from their frame times; the key
// frames' biases at the merge may differ from those the factors were
// integrated at.
struct MergeCase {
    const char *name;
    double frameTimes[3];
    double gyroBias, accBias; // key-frame biases at the merge (truth: 0)
    int middleOff = 0; // the removed key frame at the merge off the truth: 1 by 1 cm, 2 by 5 cm/s, 3 by 10 mrad
};

double costAt(const solver::NonLinearRecoveredImuFactor &factor, const KeyFrame &first, const KeyFrame &last) {
    Vector15 r;
    Eigen::Matrix<double, 15, 30> j;
    linearise(factor, first, first.orientation(), last, last.orientation(), r, j);
    return r.squaredNorm();
}

TEST(ImuFactorMerger, MergedFactorMatchesTheWholeSpanWhenFramesFallBetweenSamples) {
    constexpr int RATE = 500;
    const MergeCase cases[] = {
        {"frames on samples", {0.2, 0.234, 0.266}, 0, 0},
        {"frames between samples", {0.2, 0.2 + 1.0 / 30, 0.2 + 2.0 / 30}, 0, 0},
        {"frames on samples, biases off", {0.2, 0.234, 0.266}, 0.01, 0.1},
        {"frames between samples, biases off", {0.2, 0.2 + 1.0 / 30, 0.2 + 2.0 / 30}, 0.01, 0.1},
        {"removed key frame's position off", {0.2, 0.2 + 1.0 / 30, 0.2 + 2.0 / 30}, 0, 0, 1},
        {"removed key frame's velocity off", {0.2, 0.2 + 1.0 / 30, 0.2 + 2.0 / 30}, 0, 0, 2},
        {"removed key frame's orientation off", {0.2, 0.2 + 1.0 / 30, 0.2 + 2.0 / 30}, 0, 0, 3},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        double sampleTimes[3];
        KeyFrame frames[3];
        for (int k = 0; k < 3; ++k) {
            sampleTimes[k] = std::round(c.frameTimes[k] * RATE) / RATE;
            frames[k] = trueKeyFrame(sampleTimes[k]);
            frames[k].speedBias.segment<3>(3).setConstant(c.gyroBias);
            frames[k].speedBias.segment<3>(6).setConstant(c.accBias);
        }
        if (c.middleOff == 1 || c.middleOff == 3) {
            const bool turn = c.middleOff == 3;
            frames[1].pose = util::SE3d::fromTranslationQuaternion(
                frames[1].position() + Eigen::Vector3d(turn ? 0 : 0.01, 0, 0),
                frames[1].pose.rotation() *
                    Eigen::Quaterniond(Eigen::AngleAxisd(turn ? 0.01 : 0, Eigen::Vector3d::UnitX())));
        }
        if (c.middleOff == 2) frames[1].speedBias(1) += 0.05;
        const Interval a(sampleTimes[0], sampleTimes[1], RATE), b(sampleTimes[1], sampleTimes[2], RATE);
        const Interval whole(sampleTimes[0], sampleTimes[2], RATE);
        aft::ImuFactorMerger::Input<solver::NonLinearRecoveredImuFactor> input;
        input.a = &a.recovered;
        input.b = &b.recovered;
        for (int k = 0; k < 3; ++k) {
            input.poses[k] = &frames[k].pose;
            input.speedBiases[k] = frames[k].speedBias.data();
        }
        // What the window knows: the key frames' frame times.
        input.deltaTime = float(c.frameTimes[2] - c.frameTimes[0]);
        auto merger = aft::ImuFactorMerger::build();
        solver::NonLinearRecoveredImuFactor merged;
        ASSERT_TRUE(merger->mergeRecovered(input, merged));

        // The truth, then steps of 5 cm/s in velocity, 5 mrad/s in gyroscope
        // and 0.05 m/s² in accelerometer bias at the start.
        const KeyFrame first = trueKeyFrame(sampleTimes[0]), last = trueKeyFrame(sampleTimes[2]);
        const double truthCost = costAt(whole.recovered, first, last);
        // At the truth the whole span's cost is near zero (5e-8 here): the
        // merge's own linearisation about a removed key frame 1 cm or 10 mrad
        // off adds about 1e-6, nothing beside a link's χ² of 15.
        EXPECT_NEAR(costAt(merged, first, last), truthCost, 0.02 * truthCost + 1e-5);
        const double steps[3] = {0.05, 0.005, 0.05};
        for (int m = 0; m < 3; ++m) {
            KeyFrame moved = first;
            moved.speedBias.segment<3>(3 * m) += Eigen::Vector3d(1, -1, 0.5) * steps[m];
            const double direct = costAt(whole.recovered, moved, last);
            EXPECT_GT(direct, 10 * truthCost + 1);
            EXPECT_NEAR(costAt(merged, moved, last), direct, 0.01 * direct) << "block " << m;
        }
        // The start turned by 20 mrad about each axis.
        for (int m = 0; m < 3; ++m) {
            KeyFrame turned = first;
            turned.pose = util::SE3d::fromTranslationQuaternion(
                first.position(),
                first.pose.rotation() * Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::Unit(m))));
            const double direct = costAt(whole.recovered, turned, last);
            EXPECT_NEAR(costAt(merged, turned, last), direct, 0.01 * direct) << "axis " << m;
        }
    }
}

} // namespace
