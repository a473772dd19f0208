/*
 * Checks the filter's direct updates (velocity, position, altitude, speed, orientation, trail
 * poses) by what they do to the state and covariance. The usual path is to build a filter, copy
 * its state or covariance, run one update and compare with closed-form values. Where the noise
 * cannot be read directly, impliedNoise recovers it from a covariance block before and after, and
 * the start-up prior's fixture relies on it too. The copies have to be taken before the update,
 * since it changes the filter in place. Refused or skipped updates are compared exactly, so even a
 * rounding-sized change fails.
 */
#include "odometry/filter/ekf.h"

#include "filter_test_support.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

// The noise R of an update that measured one block directly, from the block's
// covariance before (A) and after (B): B = A - A (A + R)⁻¹ A.
Eigen::MatrixXd impliedNoise(const Eigen::MatrixXd &A, const Eigen::MatrixXd &B) {
    // From A - B = A (A + R)⁻¹ A follows A (A - B)⁻¹ A = A + R, so taking A off leaves R. With
    // single values, A = 2500 and B = 1250 give 2500 · 2500 / 1250 - 2500 = 2500. A - B must be
    // invertible, so a block that the update left alone has no answer here.
    return A * (A - B).inverse() * A - A;
}

Eigen::VectorXd scalarOf(double value) { return Eigen::VectorXd::Constant(1, value); }

// Returns a copy and not a view, so a block taken before an update keeps its old values while the
// filter changes.
Eigen::MatrixXd block(const odometry::EKF &filter, int at, int size) {
    return filter.covarianceRef().block(at, at, size, size);
}

TEST(MeasurementUpdates, ZeroVelocityNoiseCarriesTheScale) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::MatrixXd before = block(*filter, 3, 3);
    filter->zeroVelocityUpdate(1e-7);
    // The factor that takes a variance of 0.01 to 2500 takes 1e-7 to 0.025. Comparing the whole 3
    // x 3 matrix also demands that the noise has no terms between axes.
    EXPECT_LT((impliedNoise(before, block(*filter, 3, 3)) - 0.025 * Eigen::Matrix3d::Identity()).norm(), 1e-9);
}

TEST(MeasurementUpdates, AltitudeEntersInSinglePrecisionWithSquaredDeviation) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const int z = filter->stateIndex().positionIndex(2) + 2;
    const double prior = filter->covarianceRef()(z, z);
    const float altitude = 123.456789f;
    filter->altitudeUpdate(altitude, 0.1, 2);
    const double posterior = filter->covarianceRef()(z, z);
    // Solves posterior = prior · r / (prior + r) for r. The divisor is positive only if the update
    // shrank the variance.
    const double r = prior * posterior / (prior - posterior);
    // The deviation 0.1 squared is 0.01, which scales to 2500; left unsquared it would come out as
    // 25000.
    EXPECT_NEAR(r, 2500, 1e-3);
    // Mean of a scalar update from zero: z · prior / (prior + r).
    EXPECT_NEAR(filter->stateRef()(z), static_cast<double>(altitude) * prior / (prior + 2500), 1e-10);
    // Guards the test itself: if the two numbers were equal, the mean check above could not tell
    // which precision entered the update.
    EXPECT_GT(std::abs(static_cast<double>(altitude) - 123.456789), 1e-6) << "the float differs from the double";
}

// Which state entries an update may change: with a diagonal covariance only
// the measured ones move, which pins every column the update uses.
struct BlockCase {
    std::string name;
    std::function<void(odometry::EKF &)> update;
    // State indices whose variance must shrink, looked up in the filter under test because
    // optional blocks shift them.
    std::function<std::vector<int>(const odometry::EKFStateIndex &)> measured;
    // Whether the update leaves mirrored covariance entries equal even far from the measured
    // block.
    bool symmetrises;
};

// Consecutive indices: range(10, 3) gives 10, 11, 12, and a count of zero gives an empty list.
std::vector<int> range(int from, int count) {
    std::vector<int> r;
    for (int i = 0; i < count; ++i) r.push_back(from + i);
    return r;
}

TEST(MeasurementUpdates, EachBlockUpdateMovesOnlyItsBlock) {
    const Eigen::Vector3d v3(0.3, -0.2, 0.1);
    const std::vector<BlockCase> cases = {
        {"velocity", [&](odometry::EKF &f) { f.velocityUpdate(v3, Eigen::Matrix3d::Identity() * 0.01); },
         [](const odometry::EKFStateIndex &i) { return range(i.vel, 3); }, false},
        {"gyroBias", [&](odometry::EKF &f) { f.gyroBiasUpdate(v3, 1e-6); },
         [](const odometry::EKFStateIndex &i) { return range(i.bga, 3); }, false},
        {"position", [&](odometry::EKF &f) { f.positionUpdate(v3, Eigen::Matrix3d::Identity() * 0.01, 3); },
         [](const odometry::EKFStateIndex &i) { return range(i.positionIndex(3), 3); }, true},
        {"currentPosition", [&](odometry::EKF &f) { f.isotropicPositionUpdate(v3, 1e-9, -1); },
         [](const odometry::EKFStateIndex &i) { return range(i.pos, 3); }, true},
        {"horizontalPosition",
         [&](odometry::EKF &f) { f.horizontalPositionUpdate(Eigen::Vector2d(1, 2), Eigen::Matrix2d::Identity(), 1); },
         [](const odometry::EKFStateIndex &i) { return range(i.positionIndex(1), 2); }, true},
        {"altitude", [&](odometry::EKF &f) { f.altitudeUpdate(5.0f, 0.5, 0); },
         [](const odometry::EKFStateIndex &i) { return range(i.positionIndex(0) + 2, 1); }, true},
        {"verticalSpeed", [&](odometry::EKF &f) { f.verticalSpeedUpdate(-0.5f, 0.1); },
         [](const odometry::EKFStateIndex &i) { return range(i.vel + 2, 1); }, true},
        {"orientation",
         [&](odometry::EKF &f) { f.orientationUpdate(filter_test::axisAngle(Eigen::Vector3d(1, 0, 0), 0.2), 1e-3, 4); },
         [](const odometry::EKFStateIndex &i) { return range(i.orientationIndex(4), 4); }, true},
    };
    // All optional blocks, so that every block sits away from its default place.
    const odometry::Parameters p = filter_test::parametersWith(filter_test::LAYOUTS[7], 6);
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each case, so no update starts from a covariance that an earlier one
        // has shrunk.
        const auto filter = odometry::EKF::build(p);
        Eigen::MatrixXd P = filter->covarianceCopy();
        P(59, 62) += 1e-3; // an asymmetry inside trail pose 5, which no case measures
        // The asymmetry has to survive this call, because the velocity and gyro bias cases expect
        // to find it again at the end.
        filter->setCovariance(P);
        const Eigen::VectorXd x = filter->stateRef();
        c.update(*filter);
        const std::vector<int> measured = c.measured(filter->stateIndex());
        const std::set<int> moving(measured.begin(), measured.end());
        for (int k = 0; k < filter->stateSize(); ++k) {
            if (moving.count(k)) {
                EXPECT_LT(filter->covarianceRef()(k, k), P(k, k)) << k;
            } else {
                EXPECT_NEAR(filter->stateRef()(k), x(k), 1e-15) << k;
                // Exact, because without correlation to the measured block the gain is zero here.
                // Symmetrising does not disturb it either, as a diagonal entry is its own mirror
                // image.
                EXPECT_EQ(filter->covarianceRef()(k, k), P(k, k)) << k;
            }
        }
        const double asymmetry = filter->covarianceRef()(59, 62) - filter->covarianceRef()(62, 59);
        // Checks the flag both ways: an update that starts to symmetrise fails here just like one
        // that stops doing so.
        EXPECT_EQ(asymmetry == 0, c.symmetrises);
    }
}

// A trail of 20 has poses 0 to 19, so 20 is the first index past it. On the other side -1 stands
// for the current pose, as in the currentPosition case above, which makes -2 the first index
// refused there.
TEST(MeasurementUpdates, PoseIndexOutsideTheTrailIsRefused) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    const Eigen::VectorXd x = filter->stateRef();
    EXPECT_EQ(errorOf([&] { filter->positionUpdate(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), 20); }),
              "Orvanta error: Trail pose 20 does not exist (trail of 20).");
    EXPECT_EQ(errorOf([&] { filter->altitudeUpdate(1.0f, 1.0, -2); }),
              "Orvanta error: Trail pose -2 does not exist (trail of 20).");
    EXPECT_EQ(filter->stateRef(), x);
}

TEST(SpeedUpdates, MatchingSpeedKeepsTheStateAndShrinksTheCovarianceAlongTheVelocity) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    filter->setInitialState(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(3, 4, 0), false, 0.1);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::Matrix3d before = filter->velocityCovariance();
    // The velocity (3, 4, 0) has length 5, so the residual is zero and only the covariance may
    // change.
    filter->updateSpeed(5, 0.01);
    EXPECT_EQ(filter->stateRef(), x);
    // The unit vector (3, 4, 0) / 5, which is also the derivative of the speed with respect to the
    // velocity.
    const Eigen::Vector3d along(0.6, 0.8, 0);
    const Eigen::Matrix3d after = filter->velocityCovariance();
    // Scalar step: p → p r / (p + r) along the velocity, nothing across it.
    const double prior = 0.01 * S, r = 0.01 * S;
    // Prior and noise are both 2500, so the variance along the velocity halves to 1250.
    EXPECT_NEAR(along.dot(after * along), prior * r / (prior + r), 1e-9);
    EXPECT_EQ(after(2, 2), before(2, 2));
    // Perpendicular to the motion. A change in this direction leaves the speed alone to first
    // order, so the measurement carries no information about it.
    const Eigen::Vector3d across(-0.8, 0.6, 0);
    EXPECT_NEAR(across.dot(after * across), prior, 1e-9);
}

TEST(SpeedUpdates, SpeedMovesAlongTheVelocityByTheScalarGain) {
    const odometry::Parameters p{};
    for (bool horizontal : {false, true}) {
        SCOPED_TRACE(horizontal ? "horizontal" : "full");
        const auto filter = odometry::EKF::build(p);
        // The vertical 7 must not count in the horizontal case. The horizontal speed is 5, while
        // the full speed would be √74 ≈ 8.6 and a measured 6 would then slow the filter down
        // instead of speeding it up.
        const Eigen::Vector3d v = horizontal ? Eigen::Vector3d(3, 4, 7) : Eigen::Vector3d(3, 4, 0);
        filter->setInitialState(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), v, false, 0.1);
        if (horizontal)
            filter->updateHorizontalSpeed(6, 0.01);
        else
            filter->updateSpeed(6, 0.01);
        // Gain p / (p + r) = 1/2 along the measured direction.
        EXPECT_LT((filter->velocity() - Eigen::Vector3d(3.3, 4.4, v.z())).norm(), 1e-12);
    }
}

TEST(SpeedUpdates, NoSpeedNoDirectionNoUpdate) {
    const odometry::Parameters p{};
    const auto filter = odometry::EKF::build(p);
    // The correction runs along the velocity divided by its length, which has no meaning near
    // zero. A length of 1e-8 must already count as no speed, and the horizontal part is exactly
    // zero, where a division would give NaN.
    filter->setInitialState(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0, 0, 1e-8), false,
                            0.1);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    filter->updateSpeed(3, 0.01);
    filter->updateHorizontalSpeed(3, 0.01); // the horizontal part is zero
    EXPECT_EQ(filter->stateRef(), x);
    EXPECT_EQ(filter->covarianceRef(), P);
}

// Start-up prior: the clock advances through IMU samples at rest, level.
class InitialZeroVelocity : public ::testing::Test {
protected:
    // The offset of 100 shows that the prior counts its time from the first sample; counted from
    // zero, even the first call would lie past its duration.
    void advanceTo(double t) { filter->processImu(100 + t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, G)); }

    // R of one call of the prior, or a zero matrix when the call changed nothing.
    Eigen::MatrixXd priorNoise() {
        // Taken after the IMU step and right before the prior, so prediction noise does not end up
        // in the recovered R.
        const Eigen::MatrixXd before = block(*filter, 3, 3);
        const Eigen::MatrixXd P = filter->covarianceCopy();
        filter->initialZeroVelocityUpdate();
        // Without this return, impliedNoise would invert a zero matrix. The comparison covers the
        // whole covariance, so a change outside the velocity block is not mistaken for no change.
        if (filter->covarianceRef() == P) return Eigen::MatrixXd::Zero(3, 3);
        return impliedNoise(before, block(*filter, 3, 3));
    }

    // Declared before the filter, because members are initialised in declaration order and the
    // filter is built from this one.
    const odometry::Parameters p{};
    std::unique_ptr<odometry::EKF> filter = odometry::EKF::build(p);
};

TEST_F(InitialZeroVelocity, AppliesOnItsIntervalWithinItsDurationWithGrowingNoise) {
    advanceTo(0);
    EXPECT_LT((priorNoise() - 1e-4 * S * Eigen::Matrix3d::Identity()).norm(), 1e-6);
    advanceTo(0.05);
    EXPECT_TRUE(priorNoise().isZero()) << "within the interval";
    // Still inside the duration, while 2.25 below is past it, so the limit is pinned between the
    // two. By now the expected noise has grown from 25 to 25 · e ≈ 68.
    advanceTo(2.0);
    // Deviation e-fold per 4 s: variance × exp(2 · 2 / 4).
    EXPECT_LT((priorNoise() - 1e-4 * S * std::exp(1.0) * Eigen::Matrix3d::Identity()).norm(), 1e-6);
    advanceTo(2.25);
    EXPECT_TRUE(priorNoise().isZero()) << "after the duration";
}

TEST_F(InitialZeroVelocity, NeverAfterAZeroVelocityUpdate) {
    advanceTo(0);
    // At time 0 the prior would otherwise apply, as the test above shows, so the zeros below come
    // from this call. The block is lasting: a second later, still within the duration, the prior
    // stays off.
    filter->zeroVelocityUpdate(1e-3);
    EXPECT_TRUE(priorNoise().isZero());
    advanceTo(1.0);
    EXPECT_TRUE(priorNoise().isZero());
}

// A filter whose trail pose 1 lies on the other side of the quaternion
// sphere from the current orientation.
std::unique_ptr<odometry::EKF> filterWithOppositeTrailPose(const odometry::Parameters &p) {
    auto filter = odometry::EKF::build(p);
    Eigen::VectorXd x = filter->stateRef();
    const odometry::EKFStateIndex &index = filter->stateIndex();
    x.segment<4>(index.ori) = filter_test::axisAngle(Eigen::Vector3d(0, 0, 1), 0.3);
    // The rotations differ by only 0.05 rad, but the negation takes the dot product of the two
    // quaternions to about -0.9997.
    x.segment<4>(index.orientationIndex(1)) = -filter_test::axisAngle(Eigen::Vector3d(0, 0, 1), 0.35);
    filter->setState(x);
    return filter;
}

TEST(OrientationUpdate, SignIsAlignedWithTheMeasuredPose) {
    const odometry::Parameters p{};
    // If the measurement were aligned with the current orientation instead of pose 1, both signs
    // would leave an innovation of -2 · pose. With no alignment at all, only the negated one
    // would.
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        const auto filter = filterWithOppositeTrailPose(p);
        const Eigen::Vector4d pose = filter->poseOrientation(1);
        const Eigen::Vector4d current = filter->orientation();
        filter->orientationUpdate(sign * pose, 1e-4, 1);
        // The measurement equals the pose: zero innovation, whatever its sign.
        EXPECT_LT((filter->poseOrientation(1) - pose).norm(), 1e-12);
        EXPECT_LT((filter->orientation() - current).norm(), 1e-12);
    }
}

TEST(OrientationUpdate, NegatedCurrentQuaternionGivesTheSameUpdate) {
    const odometry::Parameters p{};
    const auto a = filterWithOppositeTrailPose(p);
    const auto b = filterWithOppositeTrailPose(p);
    const Eigen::Vector4d measured = filter_test::axisAngle(Eigen::Vector3d(0.1, 0, 1), 0.25);
    // Index -1 selects the current orientation. A quaternion and its negative are the same
    // rotation, so both filters must end in the same state.
    a->orientationUpdate(measured, 1e-3, -1);
    b->orientationUpdate(-measured, 1e-3, -1);
    EXPECT_LT((a->stateRef() - b->stateRef()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((a->orientation() - measured).norm(), 0.05) << "pulled towards the measurement";
}

TEST(TrailPoseUpdates, TooShortListsChangeNothing) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 4;
    const auto filter = filter_test::randomizedFilter(p, 11);
    Eigen::MatrixXd P = filter->covarianceCopy();
    P(0, 1) += 1; // symmetrisation would show
    filter->setCovariance(P);
    const Eigen::VectorXd x = filter->stateRef();
    filter->trailPoseUpdate({}, 1e-4, true);
    // A single entry has no neighbour to form a difference with, so even a position as far off as
    // (9, 9, 9) must have no effect.
    filter->relativeTrailPoseUpdate({{Eigen::Vector3d(9, 9, 9), Eigen::Vector4d(1, 0, 0, 0), 2}}, 1e-4, true);
    EXPECT_EQ(filter->stateRef(), x);
    EXPECT_EQ(filter->covarianceRef(), P);
}

TEST(TrailPoseUpdates, AbsolutePosesPullEachListedPose) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 4;
    for (bool withOrientation : {false, true}) {
        SCOPED_TRACE(withOrientation);
        const auto filter = filter_test::randomizedFilter(p, 11);
        const Eigen::Vector4d q2 = filter_test::axisAngle(Eigen::Vector3d(1, 0, 0), 0.3);
        // The second entry's quaternion is given with the other sign.
        filter->trailPoseUpdate({{Eigen::Vector3d(5, 5, 5), filter_test::axisAngle(Eigen::Vector3d(0, 1, 0), 0.2), 0},
                                 {Eigen::Vector3d(-1, 0, 3), -q2, 2}},
                                1e-12, withOrientation);
        // Noise this small puts the gain close to one, so each listed pose lands almost on its
        // measurement.
        EXPECT_LT((filter->posePosition(0) - Eigen::Vector3d(5, 5, 5)).norm(), 1e-4);
        EXPECT_LT((filter->posePosition(2) - Eigen::Vector3d(-1, 0, 3)).norm(), 1e-4);
        // One check serves both runs: with orientation the pose must reach q2, without it the pose
        // must stay away. It reaches q2 although -q2 was passed, so the measured sign has to be
        // matched to the pose first.
        EXPECT_EQ((filter->poseOrientation(2) - q2).norm() < 1e-4, withOrientation);
        EXPECT_NEAR(filter->poseOrientation(2).norm(), 1, 1e-12) << "trail quaternions renormalised";
        const Eigen::MatrixXd &P = filter->covarianceRef();
        EXPECT_EQ(P, Eigen::MatrixXd(P.transpose()));
    }
}

TEST(TrailPoseUpdates, RelativeUpdateSeesOnlyDifferencesOfConsecutiveEntries) {
    odometry::Parameters p;
    p.core.cameraTrailLength = 4;
    const auto filter = filter_test::randomizedFilter(p, 11);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    const Eigen::VectorXd x = filter->stateRef();
    // Reads the pose when called, so an entry describes the state just before the update it is
    // passed to.
    const auto entry = [&](int i, const Eigen::Vector3d &offset) {
        return odometry::EKF::PoseMeasurement{filter->posePosition(i) + offset, -filter->poseOrientation(i), i};
    };
    // One common offset (and flipped quaternion signs): nothing to correct.
    const Eigen::Vector3d offset(10, -3, 2);
    // The offset cancels, as (p3 + o) - (p1 + o) = p3 - p1. The list runs 3, 1, 0 and leaves out
    // pose 2: neighbours are those in the list, not in the trail.
    filter->relativeTrailPoseUpdate({entry(3, offset), entry(1, offset), entry(0, offset)}, 1e-6, true);
    EXPECT_LT((filter->stateRef() - x).cwiseAbs().maxCoeff(), 1e-12);

    // A measured step of pose 1 relative to pose 3 moves their difference.
    const Eigen::Vector3d step = filter->posePosition(1) - filter->posePosition(3) + Eigen::Vector3d(0.5, 0, 0);
    // Only the second position minus the first counts, so the first may be zero. The step asks for
    // a difference 0.5 larger in x than the present one.
    filter->relativeTrailPoseUpdate(
        {{Eigen::Vector3d::Zero(), filter->poseOrientation(3), 3}, {step, filter->poseOrientation(1), 1}}, 1e-10,
        false);
    EXPECT_LT((filter->posePosition(1) - filter->posePosition(3) - step).norm(), 1e-4);
    // Pose 1 has to take a share of the correction; moving pose 3 alone would also satisfy the
    // check above.
    EXPECT_GT((filter->stateRef().segment<3>(index.positionIndex(1)) - x.segment<3>(index.positionIndex(1))).norm(),
              0.01);
}

} // namespace

namespace {

TEST(MeasurementUpdates, NonFiniteInputIsRefusedBeforeAnythingChanges) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        std::function<void(odometry::EKF &)> update;
        // The words that end the error message, whose beginning all cases share. In the last case
        // the prediction is finite and the measurement is NaN, so it is their difference, the
        // residual, that is reported.
        const char *message;
    } cases[] = {
        {"velocity",
         [&](odometry::EKF &f) { f.velocityUpdate(Eigen::Vector3d(0, nan, 0), Eigen::Matrix3d::Identity()); },
         "measurement"},
        {"zero velocity", [&](odometry::EKF &f) { f.zeroVelocityUpdate(inf); }, "noise"},
        {"altitude", [&](odometry::EKF &f) { f.altitudeUpdate(std::nanf(""), 1, -1); }, "measurement"},
        {"speed", [&](odometry::EKF &f) { f.updateSpeed(nan, 1); }, "speed or variance"},
        {"trail poses",
         [&](odometry::EKF &f) {
             f.trailPoseUpdate({{Eigen::Vector3d(inf, 0, 0), Eigen::Vector4d(1, 0, 0, 0), 0}}, 1, false);
         },
         "measurement"},
        {"heading", [&](odometry::EKF &f) { f.headingUpdate(std::nanf(""), 1e-3, -1); }, "heading or variance"},
        {"measurement",
         [&](odometry::EKF &f) { f.measurementUpdate(Eigen::MatrixXd::Identity(1, 3), scalarOf(0), scalarOf(nan), 1); },
         "residual"},
    };
    odometry::Parameters p;
    p.imuForward = {0, 1, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto filter = odometry::EKF::build(p);
        // Speed updates do nothing without a direction of motion, so the filter gets a velocity;
        // at rest the speed case could return without looking at its input.
        filter->setInitialState(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(1, 0, 0), true,
                                1);
        const Eigen::VectorXd x = filter->stateRef();
        const Eigen::MatrixXd P = filter->covarianceCopy();
        EXPECT_EQ(errorOf([&] { c.update(*filter); }),
                  std::string("Orvanta error: Filter update with a non-finite ") + c.message + ".");
        // Also catches a NaN that slipped into the state, because NaN compares unequal even to
        // itself.
        EXPECT_EQ(filter->stateRef(), x);
        EXPECT_EQ(filter->covarianceRef(), P);
    }
}

} // namespace
