/*
 * Checks how odometry::Output stores its values and how the pose helpers beside it do their
 * arithmetic. The pose trail and point cloud are held by shared pointer, which decides what a
 * reset clears and what a copy sees. Trail writes and reads treat a bad index differently, and an
 * all-zero quaternion stands for a pose without orientation.
 */
#include "odometry/records/output.h"
#include "support/exception_message.h"
#include "util/math/quaternion.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

namespace {

using odometry::Output;

// Scalar-first unit quaternion built from the half angle. The axis may have any length but zero,
// as it is normalized first; an angle of 0.7 gives a scalar part of cos(0.35), about 0.94.
Eigen::Vector4d quaternionFromAngleAxis(double angle, const Eigen::Vector3d &axis) {
    const Eigen::Vector3d a = axis.normalized() * std::sin(angle / 2);
    return Eigen::Vector4d(std::cos(angle / 2), a.x(), a.y(), a.z());
}

TEST(OutputRecord, NewOutputHasNoPoseNoTrailAndUnknownFocalLength) {
    const Output output;
    EXPECT_EQ(output.pose().time, -1.0);
    EXPECT_EQ(output.poseFrameNumber(), -1);
    EXPECT_TRUE(output.orientation().isZero(0.0));
    EXPECT_EQ(output.poseTrailSize(), 0u);
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_THROW(output.poseTrailTime(0), std::out_of_range);
}

// Cleared fields return to their defaults, so the focal length becomes -1 and not 0, while the
// trail stays the same object with its contents. A caller that needs an empty trail after a reset
// must set one itself.
TEST(OutputRecord, ResetKeepsNumberOriginAlignmentAndSharedParts) {
    Output output;
    auto trail = std::make_shared<Output::PoseTrail>(2);
    (*trail)[1].time = 4.5;
    output.setPoseTrail(trail);
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(3);
    output.globalOrigin = util::GnssConverter::fromOriginAtZeroAltitude({60.0, 24.0, 10.0});
    output.globallyAligned = true;
    output.number = 17;
    output.time = 3.0;
    output.status = 2;
    output.focalLength = 400.0f;
    output.heightAboveGround = 1.5;
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    output.setGyroscopeAdditiveBias(Eigen::Vector3d::Ones(), Eigen::Vector3d::Ones());

    output.reset();

    EXPECT_EQ(output.number, 17);
    EXPECT_TRUE(output.globalOrigin.has_value());
    EXPECT_TRUE(output.globallyAligned);
    EXPECT_EQ(output.poseTrail, trail);
    EXPECT_EQ(output.poseTrailTime(1), 4.5);
    EXPECT_EQ(output.pointCloud->size(), 3u);
    EXPECT_EQ(output.time, 0.0);
    EXPECT_EQ(output.status, 0);
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_FALSE(output.heightAboveGround.has_value());
    EXPECT_TRUE(output.position().isZero(0.0));
    EXPECT_TRUE(output.biasMeanGyroscopeAdditive().isZero(0.0));
}

TEST(OutputRecord, CopiesShareTrailAndPoints) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>(1));
    const Output copy = output;
    (*output.poseTrail)[0].time = 9.0;
    // The write was made through the original after copying and still shows in the copy, so a
    // writer who must leave earlier copies unchanged has to set a new trail first.
    EXPECT_EQ(copy.poseTrailTime(0), 9.0);
}

TEST(OutputRecord, SetPoseTrailPoseGrowsTheTrailInOrder) {
    Output output;
    output.setPoseTrailPose(0, 1.0, 10, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(output.poseTrailSize(), 0u) << "no trail, nothing written";

    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    for (int i = 0; i < 3; ++i)
        output.setPoseTrailPose(i, 1.0 + i, 10 + i, Eigen::Vector3d(i, 0, 0), Eigen::Vector4d(1, 0, 0, 0));
    ASSERT_EQ(output.poseTrailSize(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(output.poseTrailTime(i), 1.0 + i);
        EXPECT_EQ(output.poseTrailFrameNumber(i), 10 + i);
        EXPECT_EQ(output.poseTrailPosition(i).x(), i);
    }

    // Index 5 is past the three entries: an update does not grow the trail as setPoseTrailPose
    // does, and it is ignored without an exception.
    output.updatePoseTrailPose(5, 99.0, Eigen::Vector3d::Ones(), Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(output.poseTrailSize(), 3u);
    EXPECT_EQ(output.poseTrailTime(2), 3.0);

    output.updatePoseTrailPose(1, 7.0, Eigen::Vector3d::Ones(), Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(output.poseTrailTime(1), 7.0);
    // The update is given no frame number, so the earlier 11 is replaced by -1.
    EXPECT_EQ(output.poseTrailFrameNumber(1), -1);
    EXPECT_THROW(output.poseTrailPosition(3), std::out_of_range);
}

TEST(OutputRecord, SkippingAnIndexZeroesTheNewEntriesAndWritesTheLast) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    // Writing index 2 of an empty trail makes three entries. The two before it hold zero
    // quaternions, not identity rotations, so they are no usable poses until written.
    output.setPoseTrailPose(2, 5.0, 3, Eigen::Vector3d::Ones(), Eigen::Vector4d(1, 0, 0, 0));
    ASSERT_EQ(output.poseTrailSize(), 3u);
    EXPECT_EQ(output.poseTrailTime(0), 0.0);
    EXPECT_TRUE(output.poseTrailOrientation(1).isZero(0.0));
    EXPECT_EQ(output.poseTrailTime(2), 5.0);
}

// One integer is read in two separate ways: 1 is still INIT for tracking but GNSS for the global
// status, and 3 is lost tracking but VIO. The values just outside 0 to 3 throw.
TEST(OutputRecord, StatusConversions) {
    struct Case {
        int status;
        orvanta::TrackingStatus tracking;
        orvanta::GnssVioOutputStatus global;
    };
    const Case cases[] = {
        {0, orvanta::TrackingStatus::INIT, orvanta::GnssVioOutputStatus::VIO},
        {1, orvanta::TrackingStatus::INIT, orvanta::GnssVioOutputStatus::GNSS},
        {2, orvanta::TrackingStatus::TRACKING, orvanta::GnssVioOutputStatus::VPS},
        {3, orvanta::TrackingStatus::LOST_TRACKING, orvanta::GnssVioOutputStatus::VIO},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(odometry::toApiTrackingStatus(c.status), c.tracking) << c.status;
        EXPECT_EQ(odometry::toApiGnssStatus(c.status), c.global) << c.status;
    }
    for (int bad : {-1, 4}) {
        EXPECT_EQ(errorOf([&] { odometry::toApiTrackingStatus(bad); }), "Orvanta error: invalid label");
        EXPECT_EQ(errorOf([&] { odometry::toApiGnssStatus(bad); }), "Orvanta error: invalid label");
    }
}

TEST(OutputRecord, PoseMatrixUsesTheRotationOfTheQuaternion) {
    // The uneven axis makes a transposed matrix or swapped axes show up in the comparison.
    const Eigen::Vector4d q = quaternionFromAngleAxis(0.7, Eigen::Vector3d(1, 2, 3));
    const Eigen::Vector3d p(1, -2, 0.5);
    const Eigen::Matrix4d m = odometry::poseToMatrix(p, q);
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = m.topRightCorner<3, 1>();
    EXPECT_TRUE(rotation.isApprox(util::quaternionToRotationMatrix(q), 1e-12));
    EXPECT_TRUE(translation.isApprox(p));
    EXPECT_TRUE(m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)));
}

TEST(OutputRecord, TransformPoseComposesAndInverseUndoes) {
    const Eigen::Vector4d q0 = quaternionFromAngleAxis(0.4, Eigen::Vector3d(0, 0, 1));
    const Eigen::Vector3d p0(3, 1, -1);
    const Eigen::Matrix4d m =
        odometry::poseToMatrix(Eigen::Vector3d(0.5, 0, 0.2), quaternionFromAngleAxis(-1.1, Eigen::Vector3d(1, 1, 0)));

    Eigen::Vector3d p = p0;
    Eigen::Vector4d q = q0;
    // p and q are overwritten with the pose times m. As m stands on the right, q0 turns its
    // translation before p0 is added: z goes from -1 to -0.8, since q0 turns about z. The check
    // compares matrices because q and -q are the same rotation.
    odometry::transformPose(p, q, m);
    const Eigen::Matrix4d expected = odometry::poseToMatrix(p0, q0) * m;
    EXPECT_TRUE(odometry::poseToMatrix(p, q).isApprox(expected, 1e-12));

    const Eigen::Matrix4d back = odometry::inversePoseTimesMatrix(p0, q0, expected);
    EXPECT_TRUE(back.isApprox(m, 1e-12));
}

TEST(OutputRecord, InverseWithoutOrientationIsIdentity) {
    // A random matrix rules out an identity that merely passes through; without an orientation,
    // neither the position nor the matrix affects the result.
    Eigen::Matrix4d m = Eigen::Matrix4d::Random();
    EXPECT_TRUE(odometry::inversePoseTimesMatrix(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero(), m).isIdentity(0.0));
}

} // namespace
