// The output of the filter back end at a given time: the pose trail it
// carries and the pose within that trail.

#include "odometry/filter/ekf.h"
#include "odometry/filtersession/output_pose_trail.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "parameters/parameters.h"
#include "util/math/quaternion.h"

#include "support/exception_message.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>

namespace {

using odometry::Output;

Eigen::Vector4d yawQuaternion(double radians) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(radians, Eigen::Vector3d::UnitZ()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// An output at the current pose (position (3, 0, 0), yaw 0.3) with a trail
// of two poses: (2, 0, 0) yaw 0.2 at t = 2 and (0, 0, 0) yaw 0 at t = 1.
// The filter time is 3.
struct TrailFixture {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(parameters);
    Output out;

    TrailFixture() {
        ekf->setTime(3.0);
        out.setPosition(Eigen::Vector3d(3, 0, 0));
        out.setOrientation(yawQuaternion(0.3));
        out.setPoseTrail(std::make_shared<Output::PoseTrail>());
        out.setPoseTrailPose(0, 2.0, 7, Eigen::Vector3d(2, 0, 0), yawQuaternion(0.2));
        out.setPoseTrailPose(1, 1.0, 6, Eigen::Vector3d(0, 0, 0), yawQuaternion(0.0));
    }
};

TEST(OutputAtTime, TriggerBetweenTrailPosesIsInterpolated) {
    struct Case {
        double t;
        Eigen::Vector3d position;
        double yaw;
        float rate; // rad/s between the two poses around t
    };
    for (const Case &c : {Case{1.25, {0.5, 0, 0}, 0.05, 0.2f}, Case{2.5, {2.5, 0, 0}, 0.25, 0.1f}}) {
        TrailFixture f;
        odometry::placeOutputAt(f.out, *f.ekf, c.t, true);
        EXPECT_TRUE(f.out.position().isApprox(c.position, 1e-12)) << c.t << ": " << f.out.position().transpose();
        EXPECT_TRUE(f.out.orientation().isApprox(yawQuaternion(c.yaw), 1e-9)) << c.t;
        // The quaternions read world to IMU: only the rate's size is fixed here.
        EXPECT_NEAR(std::abs(f.out.angularVelocity.z()), c.rate, 1e-5f) << c.t;
    }
}

TEST(OutputAtTime, TriggersAtOrAfterTheFilterTimeOrBeforeTheTrailKeepTheCurrentPose) {
    for (const double t : {3.0, 3.5, 0.5}) {
        TrailFixture f;
        odometry::placeOutputAt(f.out, *f.ekf, t, true);
        EXPECT_EQ(f.out.position(), Eigen::Vector3d(3, 0, 0)) << t;
        EXPECT_EQ(f.out.orientation(), yawQuaternion(0.3)) << t;
    }
    // Without interpolation the angular velocity is taken over trail pose 1.
    TrailFixture f;
    odometry::placeOutputAt(f.out, *f.ekf, 1.5, false);
    EXPECT_EQ(f.out.position(), Eigen::Vector3d(3, 0, 0));
    EXPECT_NEAR(std::abs(f.out.angularVelocity.z()), 0.15f, 1e-5f);
}

TEST(OutputAtTime, ATrailWithoutFilterTimeIsAnInternalError) {
    TrailFixture f;
    auto fresh = odometry::EKF::build(f.parameters);
    EXPECT_EQ(errorOf([&] { odometry::placeOutputAt(f.out, *fresh, 2.5, true); }), "Orvanta error: x:1263");
    // Without a trail the filter time is not read.
    Output empty;
    odometry::placeOutputAt(empty, *fresh, 2.5, true);
    EXPECT_EQ(empty.poseTrailSize(), 0u);
}

TEST(OutputAtTime, TrailFollowsTheTrackStoreEntries) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    ekf->setInitialPose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), false);
    odometry::PoseTrailTracks tracks(parameters);
    tracks.addFrame(0, 0.0, 0.0);
    Output out;
    out.setFromEkf(*ekf, tracks, std::make_shared<Output::PoseTrail>());
    odometry::fillOutputPoseTrail(out, *ekf, tracks, nullptr);
    EXPECT_EQ(out.poseTrailSize(), 0u) << "a fresh store has no trail";
    EXPECT_EQ(out.angularVelocity, Eigen::Vector3f::Zero());

    tracks.addFrame(5, 0.1, 10.1);
    ekf->setTime(0.1);
    ekf->augmentPoseTrail(-1);
    tracks.addFrame(6, 0.2, 10.2);
    out.setFromEkf(*ekf, tracks, std::make_shared<Output::PoseTrail>());
    odometry::fillOutputPoseTrail(out, *ekf, tracks, nullptr);
    ASSERT_EQ(out.poseTrailSize(), 2u) << "one pose per store entry after the first";
    EXPECT_EQ(out.poseTrailTime(0), 10.1) << "the frame set's input time";
    EXPECT_EQ(out.poseTrailFrameNumber(0), 5);
    EXPECT_EQ(out.poseTrailPosition(0), Eigen::Vector3d(1, 2, 3));

    // In map coordinates a transformer needs the camera matrix first.
    auto transformer = odometry::CoordinateTransformer::build(parameters);
    Output mapped;
    mapped.setPoseTrail(std::make_shared<Output::PoseTrail>());
    EXPECT_EQ(errorOf([&] { odometry::fillOutputPoseTrail(mapped, *ekf, tracks, transformer.get()); }),
              "Orvanta error: x:43");
}

TEST(CoordinateTransformer, MovesPosesByTheAlignmentThroughTheCamera) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector4d q = yawQuaternion(0.4);
    ekf->setInitialPose(Eigen::Vector3d(1, 2, 3), q, false);
    auto transformer = odometry::CoordinateTransformer::build(parameters);
    Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
    camera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    camera.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.01);
    transformer->setCameraMatrix(camera);

    // No alignment: the pose is unchanged.
    transformer->update(*ekf);
    EXPECT_TRUE(transformer->filterCopy().position().isApprox(Eigen::Vector3d(1, 2, 3), 1e-12));
    EXPECT_TRUE(transformer->filterCopy().orientation().isApprox(q, 1e-12));

    // The map is the odometry world shifted by (10, 0, 0) and turned by 90
    // degrees about z: a map point m is the odometry point M⁻¹·m.
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    odometryToMap.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    odometryToMap.topRightCorner<3, 1>() = Eigen::Vector3d(10, 0, 0);
    transformer->updateAlignment(odometryToMap.inverse(), odometryToMap);
    transformer->update(*ekf);
    const Eigen::Vector3d expected =
        odometryToMap.topLeftCorner<3, 3>() * Eigen::Vector3d(1, 2, 3) + odometryToMap.topRightCorner<3, 1>();
    EXPECT_TRUE(transformer->filterCopy().position().isApprox(expected, 1e-9))
        << transformer->filterCopy().position().transpose();
    EXPECT_TRUE(util::quaternionToRotationMatrix(transformer->filterCopy().orientation())
                    .isApprox(util::quaternionToRotationMatrix(yawQuaternion(0.4 - M_PI / 2)), 1e-9))
        << "world-to-IMU turns the other way";
}

} // namespace
