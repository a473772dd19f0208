/*
 * Feeds hand-made position and oriented pose samples, together with a fixed trail of odometry
 * poses, into the external pose code and checks what comes back. The first group of tests drives a
 * state object that remembers its alignment, its last update and a queue of samples, so the order
 * of calls within a test matters. A sample there can re-anchor the odometry, turn its heading, or
 * become a measurement update, depending on that memory and on the parameters given at build time.
 * The second group checks a free function that turns one sample into an absolute pose at the time
 * of a neighbouring trail pose. Expected values are worked out from simple trail numbers or
 * rebuilt by hand from the same math helpers.
 */
#include "odometry/records/output.h"
#include "odometry/sensors/external_pose_state.h"
#include "parameters/parameters.h"
#include "util/math/quaternion.h"
#include "util/math/se3.h"

#include "support/exception_message.h"
#include "support/test_frame.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

namespace {

using Result = odometry::ExternalPoseState::Result;

// A fixed trail: entry 0 is the current pose (index -1), entry k + 1 trail pose k.
class FixedTrail : public odometry::PoseTrailView {
public:
    // Orientations are stored scalar first, as yawQuaternion makes them, not in Eigen's own
    // coefficient order.
    struct Pose {
        double time;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
    };
    std::vector<Pose> poses;

    // The current pose is not counted, so ten entries make a trail of nine, with valid indices
    // from -1 to 8.
    int poseTrailSize() const override { return static_cast<int>(poses.size()) - 1; }
    // The bounds-checked access makes an index outside the trail throw and fail the test, where
    // plain indexing would read stray memory.
    Eigen::Vector3d posePosition(int i) const override { return poses.at(i + 1).position; }
    Eigen::Vector4d poseOrientation(int i) const override { return poses.at(i + 1).orientation; }
    double poseTime(int i) const override { return poses.at(i + 1).time; }
};

Eigen::Vector4d yawQuaternion(double yaw) {
    return util::quaternionToScalarFirst(Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

// Current pose at 10 s, trail poses at 9, 8, ..., 1 s moving along x at 1 m/s.
FixedTrail straightTrail() {
    // Entries run from newest to oldest. Position and yaw both follow from the time, so any
    // expected pose can be read off directly: at 6 s, x is 6 m and yaw is 0.6 rad.
    FixedTrail trail;
    for (int k = 0; k < 10; ++k) {
        const double t = 10.0 - k;
        trail.poses.push_back({t, Eigen::Vector3d(t, 0, 0), yawQuaternion(0.1 * t)});
    }
    return trail;
}

slam::PoseSample positionSample(double time, Eigen::Vector3d position, int kind = slam::PoseSample::GNSS) {
    slam::PoseSample sample;
    sample.time = time;
    sample.position = position;
    // A variance of 4, not 1, makes the scaling by a squared standard deviation visible in the
    // results.
    sample.positionCovariance = Eigen::Matrix3d::Identity() * 4.0;
    sample.kind = kind;
    return sample;
}

slam::PoseSample poseSample(double time, Eigen::Vector3d position, Eigen::Vector4d orientation) {
    slam::PoseSample sample = positionSample(time, position, slam::PoseSample::EXTERNAL);
    sample.orientation = orientation;
    // This differs from the position variance of 4, so a mix-up of the two would change the
    // expected numbers.
    sample.orientationVariance = 3.0;
    return sample;
}

TEST(ExternalPoseState, PositionOnlyTellsByAllFourComponentsBeingZero) {
    slam::PoseSample sample;
    EXPECT_TRUE(odometry::isPositionOnly(sample));
    // Negative zero compares equal to zero, so it still counts as no orientation.
    sample.orientation = Eigen::Vector4d(0, 0, 0, -0.0);
    EXPECT_TRUE(odometry::isPositionOnly(sample));
    // The square of 1e-300 underflows to zero, so a test on the squared norm would wrongly take
    // this for a position-only sample. The components have to be compared one by one.
    sample.orientation = Eigen::Vector4d(0, 0, 1e-300, 0);
    EXPECT_FALSE(odometry::isPositionOnly(sample));
}

TEST(ExternalPoseState, FirstPositionReanchorsAndLaterOnesUpdateOnceTheHeadingIsAligned) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    // Without alignment the first position only moves the odometry to the sample, and the second
    // does nothing more. With alignment given at build time, both samples become updates and
    // neither re-anchors.
    for (const bool aligned : {false, true}) {
        auto state = odometry::ExternalPoseState::build(parameters, aligned);
        Result first, second;
        state->processPositionSample(first, positionSample(5.0, Eigen::Vector3d(1, 2, 3)), trail);
        EXPECT_EQ(first.time, 5.0);
        EXPECT_EQ(first.setPosition, !aligned);
        if (!aligned) {
            EXPECT_EQ(first.position, Eigen::Vector3d(1, 2, 3));
        }
        EXPECT_EQ(first.positionUpdate, aligned);
        state->processPositionSample(second, positionSample(7.0, Eigen::Vector3d(1, 2, 4)), trail);
        EXPECT_FALSE(second.setPosition);
        EXPECT_EQ(second.positionUpdate, aligned) << "needs the heading aligned";
        if (aligned) {
            EXPECT_TRUE(second.horizontal);
            // The sample's covariance is scaled by the square of 0.01, which leaves 4e-4 on the
            // diagonal.
            EXPECT_EQ(second.positionCovariance, Eigen::Matrix3d::Identity() * 4.0 * 0.01 * 0.01);
            // The last update was at 7 s. It counts as recent for less than five seconds, so 11.9
            // s is inside and 12.0 s is already outside.
            EXPECT_TRUE(state->hasRecentUpdate(11.9));
            EXPECT_FALSE(state->hasRecentUpdate(12.0));
        } else {
            // A sample that only re-anchors, or is passed over, does not count as an update, even
            // when asked about its own time.
            EXPECT_FALSE(state->hasRecentUpdate(7.0));
        }
    }
}

TEST(ExternalPoseState, UpdatesInQuickSuccessionAreInflated) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, true);
    Result a, b;
    state->processPositionSample(a, positionSample(5.0, Eigen::Vector3d::Zero()), trail);
    state->processPositionSample(b, positionSample(5.1, Eigen::Vector3d::Zero()), trail);
    // The second sample comes 0.1 s after the first and gets ten times its covariance. The samples
    // 2 s apart in the test above get no such factor.
    EXPECT_NEAR(b.positionCovariance(0, 0), 10.0 * a.positionCovariance(0, 0), 1e-15);
}

TEST(ExternalPoseState, SamplesOutsideTheTrailGiveNothingAndAreNotQueued) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, false);
    Result result;
    // The oldest trail pose is at 1 s, so there is nothing to compare a sample at 0.5 s with. The
    // result still carries the sample's time.
    state->processPoseSample(result, poseSample(0.5, Eigen::Vector3d::Zero(), yawQuaternion(0)), trail);
    EXPECT_EQ(result.time, 0.5);
    EXPECT_FALSE(result.setPosition || result.setOrientation);
    EXPECT_FALSE(state->isAligned());
    // Popping up to a time far beyond the sample finds nothing, which shows that it never entered
    // the queue.
    EXPECT_FALSE(state->popUpTo(100.0));
}

TEST(ExternalPoseState, HeadingAlignsAfterEnoughHorizontalTravel) {
    odometry::Parameters parameters;
    parameters.core.headingFromExternalPoses = true;
    FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, false);
    Result result;
    // The odometry moves along x while the samples move along y: the odometry's
    // frame is turned by -90 degrees against the samples'.
    state->processPositionSample(result, positionSample(5.0, Eigen::Vector3d(0, 0, 7)), trail);
    EXPECT_TRUE(result.setPosition);
    // Height does not depend on the heading, so it can be used while the horizontal axes are still
    // unaligned.
    EXPECT_TRUE(result.altitudeUpdate);
    EXPECT_EQ(result.altitude, 7.0);
    // The variance of 4 scaled by 0.001 squared gives a standard deviation of 0.002.
    EXPECT_NEAR(result.altitudeStd, std::sqrt(0.001 * 0.001 * 4.0), 1e-15);
    EXPECT_FALSE(result.positionUpdate);

    // Entry 0 is the current pose. Moving it from 10 m to 15 m, and later to 40 m, lets the
    // odometry travel while the rest of the trail stays put.
    trail.poses[0].position = Eigen::Vector3d(10, 0, 0) + Eigen::Vector3d(5, 0, 0);
    state->processPositionSample(result, positionSample(6.0, Eigen::Vector3d(0, 29, 7)), trail);
    EXPECT_FALSE(result.rotateYaw) << "29 m is not enough";
    EXPECT_TRUE(result.altitudeUpdate);
    EXPECT_FALSE(state->isAligned());

    trail.poses[0].position = Eigen::Vector3d(10, 0, 0) + Eigen::Vector3d(30, 0, 0);
    state->processPositionSample(result, positionSample(7.0, Eigen::Vector3d(0, 30, 7)), trail);
    ASSERT_TRUE(result.rotateYaw);
    // The odometry travelled at 0 degrees and the samples at 90 degrees, so the turn is 0 - 90 =
    // -90 degrees.
    EXPECT_NEAR(result.yaw, -M_PI / 2, 1e-12);
    EXPECT_TRUE(result.setPosition);
    EXPECT_EQ(result.position, Eigen::Vector3d(0, 30, 7));
    // The result object is reused from the previous call, which had set this flag, so each call
    // must leave no old flags behind. Once aligned, the full position update takes the place of
    // the separate altitude update.
    EXPECT_FALSE(result.altitudeUpdate);
    EXPECT_TRUE(result.positionUpdate);
    EXPECT_TRUE(state->isAligned());
}

TEST(ExternalPoseState, OrientedSamplesReanchorThenUpdate) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, false);
    // The sample's device-to-world orientation: yaw 1.0 and a small roll.
    const Eigen::Quaterniond deviceToWorld =
        Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX());
    const Eigen::Vector4d orientation = util::quaternionToScalarFirst(deviceToWorld);
    Result first;
    state->processPoseSample(first, poseSample(5.2, Eigen::Vector3d(1, 2, 3), orientation), trail);
    ASSERT_TRUE(first.setPosition && first.setOrientation);
    // One oriented sample is enough to align, because it carries a heading itself and no travel is
    // needed.
    EXPECT_TRUE(state->isAligned());
    // The set orientation keeps the trail's tilt (none) and takes the sample's heading.
    const Eigen::Matrix3d worldToDevice = util::quaternionToRotationMatrix(first.orientation);
    // The stored orientation maps world to device, so its transpose brings the device's x axis
    // into the world. The angle of that axis in the horizontal plane is the heading of 1.0 rad.
    const Eigen::Vector3d forward = worldToDevice.transpose() * Eigen::Vector3d::UnitX();
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), 1.0, 1e-12);
    EXPECT_NEAR(forward.z(), 0.0, 1e-12);

    Result second;
    state->processPoseSample(second, poseSample(6.5, Eigen::Vector3d(1, 2, 3), orientation), trail);
    EXPECT_FALSE(second.setPosition || second.setOrientation);
    ASSERT_TRUE(second.positionUpdate && second.orientationUpdate);
    EXPECT_FALSE(second.horizontal);
    // The sample gives device to world while the update wants world to device. For a unit
    // quaternion the conjugate is that inverse.
    EXPECT_EQ(second.updateOrientation, util::quaternionConjugate(orientation));
    EXPECT_DOUBLE_EQ(second.orientationVariance, 0.01 * 0.01 * 3.0);

    parameters.core.useExternalPoseOrientation = false;
    parameters.core.externalPoseInitOnly = false;
    // The parameters changed, so a new state is built, this time already aligned. Its first sample
    // therefore goes straight to an update, and the orientation flag left over in the reused
    // result must be cleared.
    auto positionsOnly = odometry::ExternalPoseState::build(parameters, true);
    positionsOnly->processPoseSample(second, poseSample(6.5, Eigen::Vector3d(1, 2, 3), orientation), trail);
    EXPECT_TRUE(second.positionUpdate);
    EXPECT_FALSE(second.orientationUpdate);

    parameters.core.externalPoseInitOnly = true;
    // With this setting an oriented sample re-anchors even a state built as aligned, and gives no
    // update. The orientation switch is still off here, so it limits updates but not re-anchoring.
    auto reanchorOnly = odometry::ExternalPoseState::build(parameters, true);
    reanchorOnly->processPoseSample(second, poseSample(6.5, Eigen::Vector3d(1, 2, 3), orientation), trail);
    EXPECT_TRUE(second.setPosition && second.setOrientation);
    EXPECT_FALSE(second.positionUpdate);
}

TEST(ExternalPoseState, HorizontalModeReanchorsOnlyHorizontally) {
    odometry::Parameters parameters;
    parameters.core.externalPoseCombinedUpdate = true;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, false);
    Result result;
    state->processPositionSample(result, positionSample(5.0, Eigen::Vector3d(1, 2, 3)), trail);
    EXPECT_FALSE(result.setPosition);
    // Only x and y are taken from the sample. Its height of 3 does not go into a full position
    // reset.
    ASSERT_TRUE(result.setHorizontalPosition);
    EXPECT_EQ(result.x, 1.0);
    EXPECT_EQ(result.y, 2.0);
}

TEST(ExternalPoseState, WithoutFusionOnlyOrientedSamplesAreQueued) {
    odometry::Parameters parameters;
    // Turning fusion off stops both kinds of sample from re-anchoring, yet the oriented one is
    // still queued and can be popped later.
    parameters.core.useExternalPoseUpdates = false;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, false);
    Result result;
    state->processPositionSample(result, positionSample(5.0, Eigen::Vector3d::Zero()), trail);
    EXPECT_FALSE(result.setPosition);
    state->processPoseSample(result, poseSample(6.0, Eigen::Vector3d::Zero(), yawQuaternion(0)), trail);
    EXPECT_FALSE(result.setPosition || result.setOrientation);
    const auto popped = state->popUpTo(10.0);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->time, 6.0);
}

TEST(ExternalPoseState, QueueKeepsTheNewestThirtyAndPopsUpToATime) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, true);
    Result result;
    // The samples run from 1.5 s to 6.375 s. The newest thirty start at k = 10, which is 2.75 s.
    // Popping up to 3.0 s includes the bound and removes 2.75, 2.875 and 3.0, leaving 27. Steps of
    // 0.125 are exact in binary, so the times can be compared for equality.
    for (int k = 0; k < 40; ++k)
        state->processPositionSample(result, positionSample(1.5 + 0.125 * k, Eigen::Vector3d::Zero()), trail);
    EXPECT_FALSE(state->popUpTo(2.7)) << "older than every queued sample: the oldest kept is at 2.75";
    const auto popped = state->popUpTo(3.0);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->time, 3.0) << "the last one popped";
    int rest = 0;
    while (state->popUpTo(100.0)) ++rest;
    EXPECT_EQ(rest, 1) << "one call pops the 27 left";
    // The queue was emptied above, so a new sample gives the reset something to discard. The reset
    // also drops the alignment that was given at build time.
    state->processPositionSample(result, positionSample(8.0, Eigen::Vector3d::Zero()), trail);
    state->reset();
    EXPECT_FALSE(state->popUpTo(100.0));
    EXPECT_FALSE(state->isAligned());
    EXPECT_FALSE(state->hasRecentUpdate(8.0));
}

TEST(ExternalPoseState, UnknownKindsAreRefused) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    auto state = odometry::ExternalPoseState::build(parameters, true);
    Result result;
    // The time lies inside the trail and the state is aligned, so the kind alone causes the error.
    slam::PoseSample sample = positionSample(5.0, Eigen::Vector3d::Zero());
    sample.kind = 2;
    EXPECT_EQ(errorOf([&] { state->processPositionSample(result, sample, trail); }),
              "Orvanta error: Unknown pose sample kind 2.");
}

// --- The absolute pose handed to SLAM ---

TEST(ExternalPoseSlamSample, PositionOnlySampleHasIdentityOrientationWithInfiniteVariance) {
    odometry::Parameters parameters;
    parameters.core.gnssPositionStd = 0.5;
    const FixedTrail trail = straightTrail();
    // The sample lies between the poses at 8 s and 9 s and takes the later time. The empty frame
    // list is accepted here because a position-only sample is not moved to a camera.
    const auto result = odometry::computeExternalPoseStateResult(positionSample(8.5, Eigen::Vector3d(1, 2, 3)), trail,
                                                                 false, {}, parameters);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->time, 9.0) << "the time of the trail pose after the sample";
    EXPECT_EQ(result->position, Eigen::Vector3d(1, 2, 3));
    // The variance of 4 times 0.5 squared gives 1.0 on the diagonal.
    EXPECT_EQ(result->positionCovariance, Eigen::Matrix3d::Identity() * 4.0 * 0.25);
    EXPECT_FALSE(result->hasOrientation);
    // Eigen keeps its coefficients as x, y, z, w, so the identity has its 1 at the end, unlike the
    // scalar-first vectors used elsewhere.
    EXPECT_TRUE(result->orientation.coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1)));
    // The off-diagonal entries are checked as exact zeros because scaling an identity matrix by
    // infinity would turn them into NaN.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(result->orientationCovariance(i, j), i == j ? INFINITY : 0.0) << i << j;
}

TEST(ExternalPoseSlamSample, SamplesNewerThanTheCurrentPoseOrOlderThanTheTrailGiveNothing) {
    odometry::Parameters parameters;
    const FixedTrail trail = straightTrail();
    // The trail covers 1 to 10 s. Its oldest time is refused although a pose exists there, while
    // the time of the current pose, checked after the loop, is accepted.
    for (const double time : {10.5, 1.0, 0.5}) {
        EXPECT_FALSE(odometry::computeExternalPoseStateResult(positionSample(time, Eigen::Vector3d::Zero()), trail,
                                                              true, {}, parameters))
            << time;
    }
    EXPECT_TRUE(odometry::computeExternalPoseStateResult(positionSample(10.0, Eigen::Vector3d::Zero()), trail, true, {},
                                                         parameters));
}

// The sample's pose, moved from the interpolated trail pose at its time to
// the trail pose that follows it, compared with the same construction by
// hand. The bracket and its fraction must be those of the two trail poses
// around the sample, with or without per-pose times.
TEST(ExternalPoseSlamSample, OrientedSampleIsCarriedToTheFollowingTrailPose) {
    odometry::Parameters parameters;
    parameters.core.externalPoseOrientationStd = 0.2;
    const FixedTrail trail = straightTrail();
    const Eigen::Vector4d orientation = util::quaternionToScalarFirst(
        Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized())));
    const slam::PoseSample sample = poseSample(6.25, Eigen::Vector3d(4, 5, 6), orientation);
    // Between trail poses 3 (7 s) and 4 (6 s), a quarter of the way from 6 s.
    const Eigen::Vector3d p = Eigen::Vector3d(6.25, 0, 0);
    // The sample at 6.25 s lies a quarter of the way from 6 s to 7 s, so the yaw comes to 0.625
    // rad, matching the position at x = 6.25.
    const Eigen::Vector4d q = util::slerp(yawQuaternion(0.6), yawQuaternion(0.7), 0.25);
    const Eigen::Matrix4d delta =
        odometry::poseToMatrix(p, q) * odometry::poseToMatrix(Eigen::Vector3d(7, 0, 0), yawQuaternion(0.7)).inverse();
    const util::SE3d s =
        util::SE3d::fromTranslationQuaternion(sample.position, util::quaternionFromScalarFirst(orientation));
    const util::SE3d expected = s * util::SE3d::fromMatrix(delta).inverse();

    const auto perPose = odometry::computeExternalPoseStateResult(sample, trail, true, {}, parameters);
    ASSERT_TRUE(perPose);
    EXPECT_EQ(perPose->time, 7.0);
    EXPECT_TRUE(perPose->hasOrientation);
    EXPECT_TRUE(perPose->position.isApprox(expected.translation(), 1e-12)) << perPose->position.transpose();
    // Comparing coefficients also fixes the sign: the negated quaternion describes the same
    // rotation but would fail here.
    EXPECT_TRUE(perPose->orientation.coeffs().isApprox(expected.rotation().coeffs(), 1e-12));
    // The variance of 3 times 0.2 squared gives 0.12 on the diagonal.
    EXPECT_EQ(perPose->orientationCovariance, Eigen::Matrix3d::Identity() * 0.2 * 0.2 * 3.0);

    // Without per-pose times: the same bracket and time, then the first camera's pose.
    test::TestFrame camera(640, 480);
    // An offset and a rotation that are both nonzero make a skipped, inverted or wrongly ordered
    // camera transform show up in the result.
    camera.imuToCameraMatrix =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.1, -0.2, 0.05),
                                              Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())))
            .matrix();
    // The list holds a plain pointer to the local camera, which must stay alive during the call.
    const tracker::FrameSet::FrameList frames = {&camera};
    const auto perFrame = odometry::computeExternalPoseStateResult(sample, trail, false, frames, parameters);
    ASSERT_TRUE(perFrame);
    EXPECT_EQ(perFrame->time, 7.0);
    // The matrix maps IMU to camera, so its inverse is applied on the right to turn the IMU's pose
    // into the camera's pose.
    const util::SE3d expectedCamera = expected * util::SE3d::fromMatrix(camera.imuToCameraMatrix.inverse());
    EXPECT_TRUE(perFrame->position.isApprox(expectedCamera.translation(), 1e-12)) << perFrame->position.transpose();
    EXPECT_TRUE(perFrame->orientation.coeffs().isApprox(expectedCamera.rotation().coeffs(), 1e-12));

    // An oriented sample without per-pose times needs the camera transform, so an empty frame list
    // is an error here, not an empty result.
    EXPECT_EQ(errorOf([&] { odometry::computeExternalPoseStateResult(sample, trail, false, {}, parameters); }),
              "Orvanta error: An external pose for SLAM needs the frame set's first camera.");
}

} // namespace
