// Ground truth for the terms without their formulas: invariances, states
// that realise the measurement exactly, and edge values.

#include "solver/terms/linear_prior.h"
#include "term_fixtures.h"
#include "util/math/rotation_between.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

// Replaces malloc: after every other include.
#include "support/allocation_counting.h"

namespace {

using namespace term_fixtures;

// Reads three doubles as a copy. In a nine-element speed and bias block the offset picks velocity
// at 0, gyro bias at 3 and accelerometer bias at 6.
Eigen::Vector3d vec3(const Block &b, int offset = 0) {
    return Eigen::Vector3d(b[offset], b[offset + 1], b[offset + 2]);
}
void setVec3(Block &b, const Eigen::Vector3d &v, int offset = 0) {
    for (int i = 0; i < 3; ++i) b[offset + i] = v(i);
}

double maxAbs(const Eigen::VectorXd &v) { return v.cwiseAbs().maxCoeff(); }

// Both key frames moved by one translation, or turned about the world vertical.
std::vector<Block> shifted(std::vector<Block> s, const Eigen::Vector3d &shift) {
    setVec3(s[0], vec3(s[0]) + shift);
    setVec3(s[3], vec3(s[3]) + shift);
    return s;
}
std::vector<Block> turnedAboutVertical(std::vector<Block> s, double angle) {
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    // Frames start at blocks 0 and 3. Position and velocity are world vectors and are rotated, the
    // orientation is multiplied from the left, on the world side, and the biases are left alone
    // because they belong to the sensor axes.
    for (int frame : {0, 3}) {
        setVec3(s[frame], turn * vec3(s[frame]));
        s[frame + 1] = blockOf(turn * quaternionOf(s[frame + 1]));
        setVec3(s[frame + 2], turn * vec3(s[frame + 2]));
    }
    return s;
}

solver::NonLinearRecoveredImuFactor recoveredFactor(Random &random, const std::vector<Block> &s) {
    auto f = reducedStateFactor(random, s, &solver::NonLinearRecoveredImuFactor::weightedJacobian, 0.0);
    f.deltaTime = 0.3f;
    return f;
}

ResidualBlock::VioFactor vioFactor(Random &random, const std::vector<Block> &s) {
    return reducedStateFactor(random, s, &ResidualBlock::VioFactor::sqrtInformation, 0.0);
}

ResidualBlock::PoseGraphConstraint exactPoseGraph(const std::vector<Block> &s, Random &random) {
    ResidualBlock::PoseGraphConstraint c;
    const Eigen::Quaterniond q1 = quaternionOf(s[1]), q2 = quaternionOf(s[4]);
    const Eigen::Vector3d t = q2.conjugate() * (vec3(s[0]) - vec3(s[3]));
    const Eigen::Quaterniond r = q2.conjugate() * q1;
    c.relativeTranslation = {t.x(), t.y(), t.z()};
    c.relativeRotation = {r.x(), r.y(), r.z(), r.w()};
    c.sqrtInformation = weightMatrix<6>(random);
    return c;
}

std::vector<Block> posesOf(const std::vector<Block> &s) { return {s[0], s[1], s[3], s[4]}; }

// Moves both key frames together and expects the same residuals, since these terms see positions
// through their difference. Adding 120 rounds the coordinates anew, so the comparison has a
// tolerance instead of being exact.
TEST(TermInvariance, CommonTranslationOfBothKeyFrames) {
    Random random(101);
    const auto s = twoKeyFrames(random);
    const auto moved = shifted(s, Eigen::Vector3d(120.0, -40.0, 7.5));
    const auto vio = vioFactor(random, s);
    const auto recovered = recoveredFactor(random, s);
    const auto poseGraph = exactPoseGraph(s, random);
    EXPECT_LT(maxAbs(evaluateAt<double>(vio, moved, 26) - evaluateAt<double>(vio, s, 26)), 1e-10);
    EXPECT_LT(maxAbs(evaluateAt<double>(recovered, moved, 15) - evaluateAt<double>(recovered, s, 15)), 1e-10);
    EXPECT_LT(maxAbs(evaluateAt<double>(poseGraph, posesOf(moved), 6) - evaluateAt<double>(poseGraph, posesOf(s), 6)),
              1e-10);
}

TEST(TermInvariance, CommonTurnAboutTheWorldVertical) {
    Random random(102);
    auto s = twoKeyFrames(random);
    // Both factors are built before the orientations below are changed, which leaves their
    // linearisation point at the old state.
    const auto vio = vioFactor(random, s);
    const auto recovered = recoveredFactor(random, s);
    // Away from the linearisation point, so that every row of h is non-zero.
    s[4] = blockOf(random.near(quaternionOf(s[4]), 0.3));
    s[1] = blockOf(random.near(quaternionOf(s[1]), 0.2));
    // A half turn has a scalar part near 0, so products with it may change sign; the turn still
    // has to cancel in q1⁻¹·q2.
    for (const double angle : {0.4, -2.0, M_PI}) {
        const auto turned = turnedAboutVertical(s, angle);
        EXPECT_LT(maxAbs(evaluateAt<double>(vio, turned, 26) - evaluateAt<double>(vio, s, 26)), 1e-12) << angle;
        EXPECT_LT(maxAbs(evaluateAt<double>(recovered, turned, 15) - evaluateAt<double>(recovered, s, 15)), 1e-12)
            << angle;
    }
    // A tilt is seen.
    auto tilted = s;
    // Tilts just the first key frame, multiplying on the world side, so its view of gravity and
    // its rotation relative to the second frame both change. Without this check a factor blind to
    // orientation would pass the loop above.
    tilted[1] = blockOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX())) * quaternionOf(s[1]));
    EXPECT_GT(maxAbs(evaluateAt<double>(vio, tilted, 26) - evaluateAt<double>(vio, s, 26)), 1e-3);

    ResidualBlock::GravityPrior gravity;
    // Two orthonormal rows, perpendicular to (0.48, −0.64, 0.6). The residual is first shown to be
    // non-zero, so that its invariance under the turn about z means something.
    gravity.gravityBasis = {0.8f, 0.6f, 0.0f, -0.36f, 0.48f, 0.8f};
    gravity.sqrtInformation = {2.0f, 0.0f, 0.0f, 2.0f};
    const std::vector<Block> q = {blockOf(random.rotation())};
    const Eigen::VectorXd r = evaluateAt<double>(gravity, q, 2);
    EXPECT_GT(maxAbs(r), 1e-2);
    const std::vector<Block> q2 = {
        blockOf(Eigen::Quaterniond(Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ())) * quaternionOf(q[0]))};
    EXPECT_LT(maxAbs(evaluateAt<double>(gravity, q2, 2) - r), 1e-14);
}

TEST(TermExactStates, PoseGraphAndPosePriorVanish) {
    Random random(103);
    const auto s = twoKeyFrames(random);
    EXPECT_LT(maxAbs(evaluateAt<double>(exactPoseGraph(s, random), posesOf(s), 6)), 1e-13);

    ResidualBlock::PosePrior prior;
    const Eigen::Quaterniond q0 = random.rotation();
    prior.position = {1.0, 2.0, 3.0};
    prior.orientation = {q0.x(), q0.y(), q0.z(), q0.w()};
    prior.sqrtInformation = weightMatrix<6>(random);
    EXPECT_LT(maxAbs(evaluateAt<double>(prior, {{1.0, 2.0, 3.0}, blockOf(q0)}, 6)), 1e-15);
    // q and −q are the same rotation, so the error must vanish for the negated coefficients too.
    const Block negated = {-q0.x(), -q0.y(), -q0.z(), -q0.w()};
    EXPECT_LT(maxAbs(evaluateAt<double>(prior, {{1.0, 2.0, 3.0}, negated}, 6)), 1e-15);

    // A turn φ about n gives the orientation error 2·sin(φ/2)·n before weighting.
    prior.sqrtInformation = {};
    for (int i = 0; i < 6; ++i) prior.sqrtInformation[i * 7] = 1.0f;
    const Eigen::Vector3d n = Eigen::Vector3d(1, -2, 0.5).normalized();
    // Multiplied from the right, so n is an axis in the frame of q0. For 0.6 rad the expected
    // error is 2·sin(0.3) ≈ 0.591 along n.
    const Eigen::Quaterniond q = q0 * Eigen::Quaterniond(Eigen::AngleAxisd(0.6, n));
    const Eigen::VectorXd r = evaluateAt<double>(prior, {{1.0, 2.0, 3.0}, blockOf(q)}, 6);
    EXPECT_LT((r.tail<3>() - 2 * std::sin(0.3) * n).norm(), 1e-15);
}

// Places the point on the observed ray at chosen depths, through fixed poses that are not the
// identity. At the measured depth the whole residual vanishes; elsewhere the third row is the
// inverse depth minus the measured one. The weight keeps its default, and the expected numbers are
// unweighted.
TEST(TermExactStates, DepthTermAtTheMeasuredDepthVanishes) {
    ResidualBlock::ReprojectionErrorWithDepth record;
    const Eigen::Vector3d ray = Eigen::Vector3d(0.2, -0.1, 1.0).normalized();
    const Eigen::Matrix3f m =
        util::quaternionFromTwoVectors(ray, Eigen::Vector3d::UnitZ()).toRotationMatrix().cast<float>();
    std::copy(m.data(), m.data() + 9, record.observationRotation.begin());
    const Eigen::Quaterniond qc(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized()));
    record.bodyToCameraRotation = {qc.x(), qc.y(), qc.z(), qc.w()};
    record.bodyToCameraTranslation = {0.05, 0.0, -0.02};
    const Eigen::Quaterniond q(Eigen::AngleAxisd(-0.7, Eigen::Vector3d(0, 1, 1).normalized()));
    const Eigen::Vector3d p(2.0, 1.0, 0.5);
    const auto pointAt = [&](double depth) {
        // Y = M·P_c = (0, 0, depth): the camera point on the observed ray.
        const Eigen::Vector3d pc = m.cast<double>().transpose() * Eigen::Vector3d(0, 0, depth);
        return vectorBlock(p + q * (qc.conjugate() * (pc - Eigen::Vector3d(0.05, 0.0, -0.02))));
    };
    record.measuredInverseDepth = 0.4f;
    const Eigen::VectorXd atMeasured = evaluateAt<double>(record, {vectorBlock(p), blockOf(q), pointAt(2.5)}, 3);
    EXPECT_LT(maxAbs(atMeasured), 1e-6); // M is rounded to float
    const Eigen::VectorXd elsewhere = evaluateAt<double>(record, {vectorBlock(p), blockOf(q), pointAt(4.0)}, 3);
    EXPECT_NEAR(elsewhere(2), 0.25 - double(0.4f), 1e-6);

    // Below the floor: third row 1/h_min - s and a finite Jacobian, also at
    // the camera centre.
    for (const double depth : {0.0, -3.0}) {
        std::vector<std::vector<double>> jacobians = {std::vector<double>(9), std::vector<double>(12),
                                                      std::vector<double>(9)};
        const Eigen::VectorXd r =
            evaluateAt<double>(record, {vectorBlock(p), blockOf(q), pointAt(depth)}, 3, &jacobians);
        // The floor is written as 0.001f since its rounding is visible here: 1/0.001f is about
        // 999.99995, off from 1000 by 5e-5, well over the tolerance of 1e-6. The residual is the
        // same at depth 0 and −3, because both are clamped.
        EXPECT_NEAR(r(2), 1.0 / double(0.001f) - double(0.4f), 1e-6) << depth;
        for (const auto &j : jacobians)
            for (double v : j) EXPECT_TRUE(std::isfinite(v)) << depth;
    }
}

struct ImuSetup {
    ImuFactorWithNoise factor{ResidualBlock::ImuFactor(), defaultNoise()};
    std::vector<Block> state;
};

// q1 = q2, p2 = p1 + Δt·v1, v2 = v1 + Δt·(C2·(a - ba1) - g), ω = bg1, equal biases.
ImuSetup consistentImu() {
    Random random(104);
    ImuSetup s;
    s.factor.factor.deltaTime = 0.2f;
    s.factor.factor.angularRate = {0.01f, -0.02f, 0.03f};
    s.factor.factor.specificForce = {0.4f, -0.3f, 9.7f};
    const Eigen::Quaterniond q = random.rotation();
    const Eigen::Vector3d p1 = random.vector(3, 3), v1 = random.vector(3, 1);
    // Float literals, like those of angularRate, so that ω − bg1 is exactly zero; a double 0.01
    // would leave about 2e-10.
    const Eigen::Vector3d bg(0.01f, -0.02f, 0.03f), ba(0.05, -0.02, 0.01);
    // The same float as deltaTime. A double 0.2 differs by 1.5e-8 of its value, which the position
    // weight of about 5.4e5 would raise to 8e-3 for a speed of 1, far above the 1e-7 allowed.
    const double dt = 0.2f;
    const Eigen::Vector3d a(0.4f, -0.3f, 9.7f);
    // One q serves both frames. Gravity is read from the noise record, the value the factor itself
    // works with, and is subtracted along world z.
    const Eigen::Vector3d acceleration = q * (a - ba) - Eigen::Vector3d(0, 0, double(s.factor.noise.gravityMagnitude));
    Block s1(9), s2(9);
    setVec3(s1, v1);
    setVec3(s1, bg, 3);
    setVec3(s1, ba, 6);
    setVec3(s2, v1 + dt * acceleration);
    setVec3(s2, bg, 3);
    setVec3(s2, ba, 6);
    s.state = {vectorBlock(p1), blockOf(q), s1, vectorBlock(p1 + dt * v1), blockOf(q), s2};
    return s;
}

TEST(ImuFactorTerm, ConsistentStatesAndADeviceAtRestGiveZero) {
    const ImuSetup s = consistentImu();
    // Relative to weights of up to 5e6 (position weight over Δt).
    EXPECT_LT(maxAbs(evaluateAt<double>(s.factor, s.state, 15)), 1e-7);

    ImuFactorWithNoise rest{ResidualBlock::ImuFactor(), defaultNoise()};
    rest.factor.deltaTime = 0.1f;
    // At rest the accelerometer measures +g along z. With identity orientation and the very same
    // float g the terms cancel without rounding, which is why the result is compared with exactly
    // zero.
    rest.factor.specificForce = {0.0f, 0.0f, rest.noise.gravityMagnitude};
    const Block zero9(9, 0.0), origin(3, 0.0), identity = {0, 0, 0, 1};
    EXPECT_EQ(maxAbs(evaluateAt<double>(rest, {origin, identity, zero9, origin, identity, zero9}, 15)), 0.0);
}

// Rows of the IMU residual that change when `change` is applied to the state.
std::vector<int> changedRows(const ImuFactorWithNoise &factor, const std::vector<Block> &state,
                             const std::function<void(std::vector<Block> &)> &change) {
    // Runs the factor on a changed copy and lists the rows that differ at all. There is no
    // tolerance: an independent row repeats the same arithmetic and gives a difference of exactly
    // 0.
    auto other = state;
    change(other);
    const Eigen::VectorXd d = evaluateAt<double>(factor, other, 15) - evaluateAt<double>(factor, state, 15);
    std::vector<int> rows;
    for (int i = 0; i < 15; ++i)
        if (d(i) != 0) rows.push_back(i);
    return rows;
}

TEST(ImuFactorTerm, EachBiasReachesOnlyItsRows) {
    const ImuSetup s = consistentImu();
    const auto bump = [](int block, int offset) {
        return [block, offset](std::vector<Block> &b) {
            for (int i = 0; i < 3; ++i) b[block][offset + i] += 0.01 * (i + 1);
        };
    };
    // The residual puts the accelerometer bias at rows 9–11 and the gyro bias at 12–14, the
    // reverse of the state, where gyro comes first at offset 3. The biases of the first frame also
    // enter the motion: bg1 the rotation rows 6–8 and ba1 the velocity rows 3–5.
    const std::vector<int> ba2 = {9, 10, 11}, bg2 = {12, 13, 14};
    const std::vector<int> bg1 = {6, 7, 8, 12, 13, 14}, ba1 = {3, 4, 5, 9, 10, 11};
    EXPECT_EQ(changedRows(s.factor, s.state, bump(5, 6)), ba2);
    EXPECT_EQ(changedRows(s.factor, s.state, bump(5, 3)), bg2);
    EXPECT_EQ(changedRows(s.factor, s.state, bump(2, 3)), bg1);
    EXPECT_EQ(changedRows(s.factor, s.state, bump(2, 6)), ba1);
}

TEST(ImuFactorTerm, DoubledIntervalAndRotationWeight) {
    // Equal velocities and orientations and ω = bg1: only the position rows
    // depend on Δt.
    ImuSetup s = consistentImu();
    // Copies velocity and biases of frame 1 to frame 2, so v2 − v1 is zero whatever the interval.
    s.state[5] = s.state[2];
    auto doubled = s.factor;
    doubled.factor.deltaTime = 2 * s.factor.factor.deltaTime;
    const Eigen::VectorXd r = evaluateAt<double>(s.factor, s.state, 15);
    const Eigen::VectorXd r2 = evaluateAt<double>(doubled, s.state, 15);
    // Velocity and rotation rows agree up to rounding, bias rows exactly.
    EXPECT_LT(maxAbs(r.segment<6>(3) - r2.segment<6>(3)), 1e-9);
    EXPECT_EQ(r.tail<6>(), r2.tail<6>());
    EXPECT_GT(maxAbs(r.head<3>() - r2.head<3>()), 1.0);
    const double wp = s.factor.noise.imuPositionWeight, dt = s.factor.factor.deltaTime;
    // Position rows are (wp/Δt)·(p2 − p1) − wp·v1. As p2 − p1 = Δt·v1 in this state, doubling the
    // interval halves the first part and turns a zero residual into −wp·v1/2.
    const Eigen::Vector3d expected = (wp / (2 * dt)) * (vec3(s.state[3]) - vec3(s.state[0])) - wp * vec3(s.state[2]);
    EXPECT_LT((r2.head<3>() - expected).norm(), 1e-8 * expected.norm());

    // A different rotation weight shows only in rows 6-8, in its ratio.
    s.state[4] =
        blockOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())) * quaternionOf(s.state[4]));
    auto weighted = s.factor;
    // The product is rounded to float, so the loop takes the ratio from the stored weights and not
    // 3 itself.
    weighted.noise.imuRotationWeight *= 3;
    const Eigen::VectorXd a = evaluateAt<double>(s.factor, s.state, 15);
    const Eigen::VectorXd b = evaluateAt<double>(weighted, s.state, 15);
    for (int i = 0; i < 15; ++i) {
        if (i >= 6 && i < 9) {
            EXPECT_NEAR(b(i),
                        double(weighted.noise.imuRotationWeight) / double(s.factor.noise.imuRotationWeight) * a(i),
                        1e-12 * std::abs(b(i)));
            // Guards the ratio check, which 0 = 3·0 would pass. The turn of 0.05 rad above is what
            // makes these rows non-zero.
            EXPECT_NE(a(i), 0.0);
        } else {
            EXPECT_EQ(a(i), b(i)) << i;
        }
    }
}

TEST(PriorTerms, AbsolutePositionEdgeValues) {
    ResidualBlock::AbsolutePositionPrior prior;
    prior.position = {1.0, 2.0, 3.0};
    prior.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    prior.pointOffset = {1.0f, 0.0f, 0.0f};
    EXPECT_EQ(evaluateAt<double>(prior, {{1.0, 2.0, 3.0}, {0, 0, 0, 1}}, 3), Eigen::Vector3d(1, 0, 0));

    prior.pointOffset = {0.0f, 0.0f, 0.0f};
    // Filled with 7 so that the zero Jacobian of the orientation has to be written; a term that
    // skipped it for a zero offset would leave the 7s.
    std::vector<std::vector<double>> jacobians = {std::vector<double>(9), std::vector<double>(12, 7.0)};
    const Block q = blockOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX())));
    EXPECT_EQ(evaluateAt<double>(prior, {{1.5, 2.0, 2.0}, q}, 3, &jacobians), Eigen::Vector3d(0.5, 0, -1));
    for (double v : jacobians[1]) EXPECT_EQ(v, 0.0);
}

TEST(PriorTerms, FloatKeepsCentimetresAtAMillionMetres) {
    ResidualBlock::AbsolutePositionPrior absolute;
    absolute.position = {1e6, -1e6, 1e6};
    absolute.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Floats near 1e6 are 0.0625 apart, so 0.01 survives if the positions are subtracted in double
    // and the difference is converted afterwards.
    const Eigen::Vector3f r = evaluateAt<float>(absolute, {{1e6 + 0.01, -1e6, 1e6}, {0, 0, 0, 1}}, 3);
    EXPECT_NEAR(r.x(), 0.01f, 1e-7f);
    EXPECT_EQ(r.y(), 0.0f);

    ResidualBlock::PosePrior pose;
    pose.position = {1e6, 1e6, -1e6};
    for (int i = 0; i < 6; ++i) pose.sqrtInformation[i * 7] = 1.0f;
    const Eigen::VectorXf rp = evaluateAt<float>(pose, {{1e6, 1e6 - 0.01, -1e6}, {0, 0, 0, 1}}, 6);
    EXPECT_NEAR(rp(1), -0.01f, 1e-7f);
}

// In contrast to PosePrior, the linear prior subtracts coefficients: for x = −q0 the difference is
// −2·q0 and not zero, although both are the same rotation. A caller that wants q and −q to agree
// must choose the sign beforehand.
TEST(PriorTerms, OrientationPriorComparesRawCoefficients) {
    const Eigen::Vector4d q0 = Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 2, 2) / 3)).coeffs();
    const Eigen::Vector4d negated = -q0;
    Eigen::Matrix<double, 4, 4, Eigen::RowMajor> w;
    w << 2, 0.1, 0, 0, 0, 3, 0, 0.2, 0, 0, 1, 0, 0.3, 0, 0, 4;
    Eigen::Vector4d r;
    Eigen::Matrix<double, 4, 4, Eigen::RowMajor> j;
    const double cost = solver::evaluateLinearPrior<4, double>(negated.data(), q0.data(), w.data(), r.data(), j.data());
    EXPECT_LT((r - w * (-2 * q0)).norm(), 1e-15);
    // The returned cost is the whole squared norm, without the factor 1/2 of trivialCost.
    EXPECT_DOUBLE_EQ(cost, r.squaredNorm());
    EXPECT_EQ(j, w);
}

TEST(PriorTerms, VelocityOnlySpeedBiasPriorIgnoresBiases) {
    const solver::NoiseParameters noise = defaultNoise();
    const Eigen::Matrix<float, 9, 9, Eigen::RowMajor> s = noise.velocityPriorSqrtInformation();
    const Eigen::Matrix<double, 9, 1> mean = noise.speedBiasPriorMean().cast<double>();
    Eigen::Matrix<double, 9, 1> x;
    x << 0.1, -0.2, 0.3, 0, 0, 0, 0, 0, 0;
    Eigen::Matrix<float, 9, 1> r1, r2;
    const float cost = solver::evaluateLinearPrior<9, float>(x.data(), mean.data(), s.data(), r1.data());
    // Moves the six bias entries from 0 to 5 and keeps the velocity; equal residuals mean that
    // their columns in the weight are zero.
    x.tail<6>().setConstant(5.0);
    solver::evaluateLinearPrior<9, float>(x.data(), mean.data(), s.data(), r2.data());
    EXPECT_EQ(r1, r2);
    EXPECT_FLOAT_EQ(cost, r1.squaredNorm());
    EXPECT_NE(cost, 0.0f);
}

TEST(PoseGraphTerm, RobustSwitchAtOneAndZero) {
    Random random(105);
    const auto s = twoKeyFrames(random);
    ResidualBlock::RobustPoseGraphConstraint robust;
    const auto plain = exactPoseGraph(s, random);
    robust.relativeTranslation = {1.0, -0.5, 0.2}; // off, so that the residual is not zero
    robust.relativeRotation = plain.relativeRotation;
    robust.sqrtInformation = plain.sqrtInformation;
    robust.switchPriorWeight = 2.5f;
    auto plainOff = plain;
    plainOff.relativeTranslation = robust.relativeTranslation;
    const Eigen::VectorXd rPlain = evaluateAt<double>(plainOff, posesOf(s), 6);
    ASSERT_GT(maxAbs(rPlain), 0.1);

    for (const double w : {1.0, 0.0}) {
        auto state = posesOf(s);
        state.push_back({w});
        std::vector<std::vector<double>> j = {std::vector<double>(21), std::vector<double>(28), std::vector<double>(21),
                                              std::vector<double>(28), std::vector<double>(7)};
        const Eigen::VectorXd r = evaluateAt<double>(robust, state, 7, &j);
        // Exact, as multiplying by 1 or 0 does not round. The seventh row is the prior pulling the
        // switch to 1: 0 at w = 1 and 2.5 at w = 0.
        EXPECT_EQ(r.head<6>(), w * rPlain);
        EXPECT_EQ(r(6), (1 - w) * 2.5);
        Eigen::VectorXd switchColumn(7);
        // The first six rows are linear in w, so their derivative is the unscaled residual even at
        // w = 0, which lets a switched-off constraint come back.
        switchColumn << rPlain, -2.5;
        EXPECT_EQ(Eigen::Map<const Eigen::VectorXd>(j[4].data(), 7), switchColumn);
        for (int block = 0; block < 4; ++block) {
            const int n = int(j[block].size()) / 7;
            for (int k = 0; k < n; ++k) EXPECT_EQ(j[block][6 * n + k], 0.0); // seventh row
            if (w == 0) {
                for (int k = 0; k < 6 * n; ++k) EXPECT_EQ(j[block][k], 0.0);
            }
        }
    }
}

// Identity orientations, no offsets, W = I: the closed form of the projection.
TEST(ReprojectionTerm, IdentityPosesAndEdgeDepths) {
    ResidualBlock::ReprojectionError record;
    record.measurement = {0.1f, -0.2f};
    const Block zero(3, 0.0), identity = {0, 0, 0, 1};
    const Block point = {0.6, 0.3, 2.0};
    std::vector<std::vector<double>> j = {std::vector<double>(6), std::vector<double>(8), std::vector<double>(6),
                                          std::vector<double>(6), std::vector<double>(8)};
    const Eigen::VectorXd r = evaluateAt<double>(record, {zero, identity, point, zero, identity}, 2, &j);
    EXPECT_LT((r - Eigen::Vector2d(0.3 - double(0.1f), 0.15 - double(-0.2f))).norm(), 1e-15);
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> p;
    // The derivative of (x/z, y/z): 1/z = 0.5, −x/z² = −0.6/4 = −0.15 and −y/z² = −0.3/4 = −0.075.
    p << 0.5, 0, -0.15, 0, 0.5, -0.075;
    const auto block = [&j](int b) {
        return Eigen::Map<const Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>(j[b].data());
    };
    EXPECT_LT((block(3) - p).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((block(2) - p).cwiseAbs().maxCoeff(), 1e-15);
    // The camera sees p_w − t_b, hence the opposite sign for the body position.
    EXPECT_LT((block(0) + p).cwiseAbs().maxCoeff(), 1e-15);

    const Eigen::VectorXd behind = evaluateAt<double>(record, {zero, identity, {0.6, 0.3, -2.0}, zero, identity}, 2);
    EXPECT_TRUE(behind.allFinite());
    // Called directly, since evaluateAt drops the returned bool. On the camera plane the division
    // by z = 0 gives a non-finite residual while evaluate still returns true, so a caller has to
    // look at the values.
    std::vector<const double *> pointers = {zero.data(), identity.data(), nullptr, zero.data(), identity.data()};
    const Block onPlane = {0.6, 0.3, 0.0};
    pointers[2] = onPlane.data();
    double residual[2];
    EXPECT_TRUE(record.evaluate<double>(pointers.data(), residual, nullptr));
    EXPECT_FALSE(std::isfinite(residual[0]));
}

TEST(ReprojectionTerm, MotionCorrectionSkippedAtZeroOffsetsAndPropagatesNaN) {
    static const double motion[6] = {0.5, -0.2, 0.1, 0.3, 0.0, -0.1};
    ResidualBlock::ReprojectionError record;
    const Block zero(3, 0.0), identity = {0, 0, 0, 1}, point = {0.6, 0.3, 2.0};
    const std::vector<Block> state = {zero, identity, point, zero, identity};
    const Eigen::VectorXd uncorrected = evaluateAt<double>(record, state, 2);
    record.motion = motion;
    // Minus zero compares equal to zero, so both skip the correction and reproduce the residual
    // without motion exactly.
    for (const float offset : {0.0f, -0.0f}) {
        record.timeOffset = offset;
        EXPECT_EQ(evaluateAt<double>(record, state, 2), uncorrected);
    }
    record.timeOffset = 0.05f;
    EXPECT_GT(maxAbs(evaluateAt<double>(record, state, 2) - uncorrected), 1e-3);
    // NaN is unequal to zero, so the correction runs and spreads it to both rows instead of hiding
    // a bad offset.
    record.timeOffset = NAN;
    EXPECT_TRUE(evaluateAt<double>(record, state, 2).array().isNaN().all());
}

TEST(ReducedStateFactors, IdentityStatesAndBiasAndVelocityColumns) {
    Random random(106);
    solver::NonLinearRecoveredImuFactor recovered;
    // At identity the down direction is (0, 0, −1), to which the x and y axes are perpendicular,
    // so the tilt is zero. With the remaining states zero too, h vanishes and the residual is the
    // offset alone.
    recovered.gravityBasis = {1, 0, 0, 0, 1, 0};
    fillRandom<15, 23>(recovered.weightedJacobian, random);
    fillRandom<15, 1>(recovered.offset, random);
    recovered.deltaTime = 0.5f;
    const Block zero3(3, 0.0), zero9(9, 0.0), identity = {0, 0, 0, 1};
    const Eigen::VectorXd r = evaluateAt<double>(recovered, {zero3, identity, zero9, zero3, identity, zero9}, 15);
    EXPECT_EQ(r, Eigen::Map<const Eigen::VectorXd>(recovered.offset.data(), 15));

    const auto s = twoKeyFrames(random);
    // The factor stores its matrix by columns, the Eigen default, while the Jacobians it writes
    // are row-major.
    const Eigen::Map<const Eigen::Matrix<double, 15, 23>> m(recovered.weightedJacobian.data());
    std::vector<std::vector<double>> j(6);
    j[2].resize(135);
    j[5].resize(135);
    // With Δt = 0 the first velocity no longer reaches the position rows, so its Jacobian reduces
    // to the single product checked below.
    recovered.deltaTime = 0.0f;
    evaluateAt<double>(recovered, s, 15, &j);
    const Eigen::Map<const Eigen::Matrix<double, 15, 9, Eigen::RowMajor>> s1(j[2].data()), s2(j[5].data());
    // Biases enter h unchanged, so their Jacobians are columns of M copied exactly: from 11 for
    // bg1, 14 for ba1, 17 for bg2 and 20 for ba2.
    EXPECT_EQ(s1.middleCols<3>(3), m.middleCols<3>(11));
    EXPECT_EQ(s1.rightCols<3>(), m.middleCols<3>(14));
    EXPECT_EQ(s2.middleCols<3>(3), m.middleCols<3>(17));
    EXPECT_EQ(s2.rightCols<3>(), m.middleCols<3>(20));
    const Eigen::Matrix3d c1 = quaternionOf(s[1]).toRotationMatrix();
    // The relative velocity is C1ᵀ·(v2 − v1), at columns 8 to 10, which gives −M·C1ᵀ for v1.
    EXPECT_LT((s1.leftCols<3>() + m.middleCols<3>(8) * c1.transpose()).cwiseAbs().maxCoeff(), 1e-14);

    const auto vio = vioFactor(random, s);
    const Eigen::Map<const Eigen::Matrix<double, 26, 26>> mv(vio.sqrtInformation.data());
    std::vector<std::vector<double>> jv(6);
    jv[2].resize(234);
    jv[5].resize(234);
    evaluateAt<double>(vio, s, 26, &jv);
    const Eigen::Map<const Eigen::Matrix<double, 26, 9, Eigen::RowMajor>> v1(jv[2].data()), v2(jv[5].data());
    // The same order of biases as above, three columns further on.
    EXPECT_EQ(v1.middleCols<3>(3), mv.middleCols<3>(14));
    EXPECT_EQ(v1.rightCols<3>(), mv.middleCols<3>(17));
    EXPECT_EQ(v2.middleCols<3>(3), mv.middleCols<3>(20));
    EXPECT_EQ(v2.rightCols<3>(), mv.middleCols<3>(23));
}

TEST(NoiseRecord, DefaultsFollowFromTheParameterDefaults) {
    const solver::NoiseParameters n = defaultNoise();
    EXPECT_FLOAT_EQ(n.slamNoiseFactor, 1.5f);
    EXPECT_FLOAT_EQ(n.slamPixelNoise, 0.012f);
    EXPECT_FLOAT_EQ(n.gravityMagnitude, 9.819f);
    const float relative = 1e-5f;
    EXPECT_NEAR(n.imuPositionWeight, 5.35179e+05f, 5.35179e+05f * relative);
    EXPECT_NEAR(n.imuAccelerationWeight, 3.03268f, 3.03268f * relative);
    EXPECT_NEAR(n.imuRotationWeight, 53.5179f, 53.5179f * relative);
    // 0.000109914 for a random walk of 1e-6; the deviation scales with it.
    const float accWalkScale = static_cast<float>(odometry::Parameters().core.accBiasRandomWalk / 1e-6);
    // The deviation is proportional to the random walk, so the expected number follows the
    // default: a walk of 2e-6 would give 0.000219828.
    EXPECT_NEAR(n.accBiasDeviation, 0.000109914f * accWalkScale, 0.000109914f * accWalkScale * relative);
    // 5.49569e-05 for a random walk of 5e-7.
    const float gyroWalkScale = static_cast<float>(odometry::Parameters().core.gyroBiasRandomWalk / 5e-7);
    EXPECT_NEAR(n.gyroBiasDeviation, 5.49569e-05f * gyroWalkScale, 5.49569e-05f * gyroWalkScale * relative);
    EXPECT_NEAR(n.velocityPriorWeight, 0.0909804f, 0.0909804f * relative);
    EXPECT_NEAR(n.accBiasPriorWeight, 0.0909804f, 0.0909804f * relative);
    EXPECT_NEAR(n.gyroBiasPriorWeight, 90.9804f, 90.9804f * relative);
    EXPECT_NEAR(n.gaugeFixWeight, 143.853f, 143.853f * relative);
    EXPECT_NEAR(n.orientationWeight, 0.143853f, 0.143853f * relative);
    EXPECT_NEAR(n.inverseTolerance, 1000.0f, 1000.0f * relative);
    EXPECT_NEAR(n.zeroVelocityWeight, 9.09804e+06f, 9.09804e+06f * relative);

    const Eigen::Matrix<float, 9, 9> s = n.speedBiasPriorSqrtInformation();
    Eigen::Matrix<float, 9, 1> diagonal;
    // Velocity, gyro bias, accelerometer bias, the order of the speed and bias block. The gyro
    // weight is about 1000 times the accelerometer one, so a swap would be noticed.
    diagonal << Eigen::Vector3f::Constant(n.velocityPriorWeight), Eigen::Vector3f::Constant(n.gyroBiasPriorWeight),
        Eigen::Vector3f::Constant(n.accBiasPriorWeight);
    EXPECT_TRUE((s - Eigen::Matrix<float, 9, 9>(diagonal.asDiagonal())).isZero(0.0f));
    EXPECT_TRUE(n.speedBiasPriorMean().isZero(0.0f));
}

TEST(NoiseRecord, DoublingThePixelNoiseHalvesTheWeights) {
    odometry::Parameters parameters;
    const solver::NoiseParameters a(parameters);
    // `a` was built before this line, so it keeps the values for the default noise. The weights
    // checked here fall with the pixel noise and the deviation grows with it, while gravity and
    // the inverse tolerance do not depend on it.
    parameters.slam.noisePixelSigma *= 2;
    const solver::NoiseParameters b(parameters);
    EXPECT_NEAR(b.imuRotationWeight, a.imuRotationWeight / 2, 1e-5f * a.imuRotationWeight);
    EXPECT_NEAR(b.zeroVelocityWeight, a.zeroVelocityWeight / 2, 1e-5f * a.zeroVelocityWeight);
    EXPECT_NEAR(b.gyroBiasDeviation, a.gyroBiasDeviation * 2, 1e-5f * b.gyroBiasDeviation);
    EXPECT_EQ(b.gravityMagnitude, a.gravityMagnitude);
    EXPECT_EQ(b.inverseTolerance, a.inverseTolerance);
}

TEST(TermAllocations, NoTermAllocates) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    Random random(107);
    const auto s = twoKeyFrames(random);
    const auto vio = vioFactor(random, s);
    const auto recovered = recoveredFactor(random, s);
    const ImuSetup imu = consistentImu();
    const double *p[6] = {s[0].data(), s[1].data(), s[2].data(), s[3].data(), s[4].data(), s[5].data()};
    // Room for six Jacobians of 26×9 = 234 elements, the largest block of the largest factor; the
    // 15-row factors write into the same slots.
    static double out[26 * 9 * 6];
    static float outFloat[26 * 9 * 6];
    double *jd[6] = {out, out + 234, out + 468, out + 702, out + 936, out + 1170};
    float *jf[6] = {outFloat, outFloat + 234, outFloat + 468, outFloat + 702, outFloat + 936, outFloat + 1170};
    double r[26];
    float rf[26];
    // States, factors and buffers are set up before the count starts, as the vectors among them
    // allocate.
    allocation_counting::start();
    vio.evaluate<double>(p, r, jd);
    vio.evaluate<float>(p, rf, jf);
    recovered.evaluate<double>(p, r, jd);
    recovered.evaluate<float>(p, rf, jf);
    imu.factor.evaluate<double>(p, r, jd);
    imu.factor.evaluate<float>(p, rf, jf);
    EXPECT_EQ(allocation_counting::stop(), 0);
}

} // namespace
