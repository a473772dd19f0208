// Camera poses of a track's observations taken from the filter's trail.

#include "odometry/update/camera_poses.h"

#include "trail_scene.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace update_test;

// Camera coordinates of a world point the long way: IMU coordinates first,
// then the extrinsic transform.
Eigen::Vector3d viaImu(const TrailScene &scene, const PoseCameraPair &observation, const Eigen::Vector3d &world) {
    // Pose numbers are turned into state offsets by the scene, position and quaternion separately,
    // so this path shares no pose arithmetic with the code under test.
    const Eigen::Vector3d p = scene.state.segment<3>(scene.positionIndex(observation.poseNumber));
    const Eigen::Vector4d q = scene.state.segment<4>(scene.orientationIndex(observation.poseNumber));
    // Eigen takes w first, which is the order in the state. Its conversion presumes a unit
    // quaternion, so this reference only suits poses placed without a length factor.
    const Eigen::Matrix3d worldToImu = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
    // Camera index 0 is the left camera; any other index falls to the right one.
    const Eigen::Matrix4d &t = observation.cameraIndex == 0 ? scene.left.imuToCameraMatrix
                                                            : scene.right.imuToCameraMatrix;
    // The extrinsic translation is added after both rotations. The records express the same map as
    // rotation * (world - center), so their center has to absorb this translation.
    return t.topLeftCorner<3, 3>() * (worldToImu * (world - p)) + t.block<3, 1>(0, 3);
}

// The four observations cover the current pose, one trail pose seen by both cameras, and an older
// trail pose seen by the right camera alone.
TEST(CameraPoses, MapWorldPointsIntoEachObservingCamera) {
    TrailScene scene;
    scene.placePose(0, {0.3, -0.2, 0.1}, {1, 2, 8});
    scene.placePose(1, {-0.5, 0.4, 0.0}, {0, 0, 5});
    scene.placePose(2, {1.0, 0.0, -0.3}, {-1, 1, 6});
    const std::vector<PoseCameraPair> observations = {{0, 0}, {1, 0}, {1, 1}, {2, 1}};
    const auto poses = scene.cameraPoses(observations);
    ASSERT_EQ(poses.size(), observations.size());
    const Eigen::Vector3d world(0.7, -1.1, 4.2);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        // Rotation and center are checked together through a mapped point, so an error in either
        // shows up, as does a wrong order of the two transforms.
        EXPECT_TRUE(
            (poses[i].rotation * (world - poses[i].center)).isApprox(viaImu(scene, observations[i], world), 1e-12))
            << "observation " << i;
        // Poses collected from the filter carry no stereo point; the flag has to start out false
        // for every record.
        EXPECT_FALSE(poses[i].hasStereoPoint);
    }
    // Pose number 0 reads the current pose, 1 the newest trail pose.
    EXPECT_EQ(scene.ekf->stateIndex().positionIndex(-1), scene.positionIndex(0));
    // A stereo pair: one trail pose, two different cameras.
    EXPECT_FALSE(poses[1].center.isApprox(poses[2].center));
    EXPECT_TRUE(poses[1].rotation.isApprox(poses[2].rotation)); // the test rig's cameras are parallel
    // Compared exactly: the record must hold the extrinsic matrix's own translation column, not a
    // value recomputed from center and rotation.
    EXPECT_EQ(poses[1].imuToCameraTranslation, (scene.left.imuToCameraMatrix.block<3, 1>(0, 3)));
    EXPECT_EQ(poses[2].imuToCameraTranslation, (scene.right.imuToCameraMatrix.block<3, 1>(0, 3)));
}

// With identity extrinsics the camera sits on the IMU, so center must equal the state's position
// bit for bit, while the rotation may differ by rounding from Eigen's conversion.
TEST(CameraPoses, IdentityExtrinsicsGiveTheTrailPoseItself) {
    TrailScene scene;
    scene.left.imuToCameraMatrix.setIdentity();
    scene.placePose(3, {0.2, 0.1, 0.4}, {0, 3, 3});
    const auto poses = scene.cameraPoses({{3, 0}});
    EXPECT_EQ(poses[0].center, scene.state.segment<3>(scene.positionIndex(3)));
    const Eigen::Vector4d q = scene.state.segment<4>(scene.orientationIndex(3));
    EXPECT_TRUE(poses[0].rotation.isApprox(Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix(), 1e-14));
}

TEST(CameraPoses, QuaternionIsNotNormalised) {
    TrailScene scene;
    scene.placePose(1, {0, 0, 0}, {0, 1, 5});
    const Eigen::Matrix3d unit = scene.cameraPoses({{1, 0}})[0].rotation;
    // The same pose with its quaternion 1.5 times as long. Each rotation entry is a sum of
    // products of two components, so the matrix grows by 1.5 * 1.5 = 2.25; normalising first would
    // give the unit matrix again.
    scene.placePose(1, {0, 0, 0}, {0, 1, 5}, 1.5);
    const Eigen::Matrix3d scaled = scene.cameraPoses({{1, 0}})[0].rotation;
    EXPECT_TRUE(scaled.isApprox(2.25 * unit, 1e-13));
}

TEST(CameraPoses, RotationDerivativesMatchFiniteDifferences) {
    TrailScene scene;
    // The length factor 1.1 keeps the quaternion off the unit sphere, so derivatives that are only
    // right for unit quaternions would fail here.
    scene.placePose(2, {0.4, -0.3, 0.2}, {1, 1, 4}, 1.1);
    const std::vector<PoseCameraPair> observation = {{2, 1}};
    const TrailCameraPose pose = scene.cameraPoses(observation)[0];
    const double h = 1e-6;
    for (int k = 0; k < 4; ++k) {
        // One raw component is shifted in a copy of the state and not renormalised, so the
        // derivatives are those of the unnormalised rotation.
        Eigen::VectorXd plus = scene.state, minus = scene.state;
        plus(scene.orientationIndex(2) + k) += h;
        minus(scene.orientationIndex(2) + k) -= h;
        const Eigen::Matrix3d numeric =
            (scene.cameraPoses(observation, plus)[0].rotation - scene.cameraPoses(observation, minus)[0].rotation) /
            (2 * h);
        // The entries are quadratic in the quaternion, so a central difference has no truncation
        // error. What remains is rounding, about 1e-16 / 1e-6 = 1e-10, well under the bound.
        EXPECT_LT((numeric - pose.rotationDerivatives[k]).norm(), 1e-8) << "component " << k;
    }
}

// Both entry points must agree to the last bit, for the current pose with a shortened quaternion
// in the right camera and for a trail pose in the left one.
TEST(CameraPoses, SingleObservationEqualsTheCollectedRecord) {
    TrailScene scene;
    scene.placePose(0, {0.1, 0.2, 0.3}, {2, -1, 5}, 0.9);
    scene.placePose(4, {-0.1, 0.3, 0.0}, {0, 0, 7});
    for (const PoseCameraPair observation : {PoseCameraPair{0, 1}, PoseCameraPair{4, 0}}) {
        const TrailCameraPose collected = scene.cameraPoses({observation})[0];
        Eigen::Vector3d center;
        Eigen::Matrix3d rotation;
        odometry::computeCameraPose(*scene.ekf, scene.frames, observation, center, rotation);
        EXPECT_EQ(center, collected.center);
        EXPECT_EQ(rotation, collected.rotation);
    }
}

TEST(CameraPoses, EmptyListAndKeptCapacity) {
    TrailScene scene;
    std::vector<TrailCameraPose> poses;
    // Three records are collected first so that there is storage to keep. The empty list must then
    // clear the old records without giving up the allocation, which lets a caller reuse one
    // vector.
    odometry::collectCameraPoses(*scene.ekf, scene.frames, {{0, 0}, {1, 0}, {1, 1}}, poses);
    const std::size_t capacity = poses.capacity();
    odometry::collectCameraPoses(*scene.ekf, scene.frames, {}, poses);
    EXPECT_TRUE(poses.empty());
    EXPECT_EQ(poses.capacity(), capacity);
}

TEST(CameraPoses, BadCameraSlotsAreErrors) {
    TrailScene scene;
    scene.frames.push_back(nullptr); // camera index 2 holds no frame
    std::vector<TrailCameraPose> poses;
    Eigen::Vector3d center;
    Eigen::Matrix3d rotation;
    // The list now has slots 0 to 2, so camera 3 is one past the end. The valid first observation
    // shows how far the output had grown when the exception left.
    EXPECT_EQ(messageOf<std::out_of_range>([&] {
                  odometry::collectCameraPoses(*scene.ekf, scene.frames, {{0, 0}, {1, 3}}, poses);
              }),
              "invalid vector subscript");
    EXPECT_EQ(poses.size(), 1u); // records before the error stay
    EXPECT_EQ(messageOf<std::out_of_range>([&] {
                  odometry::computeCameraPose(*scene.ekf, scene.frames, {0, 3}, center, rotation);
              }),
              "invalid vector subscript");
    // Slot 2 exists but holds a null pointer, so it passes the range check and must fail with a
    // different exception type.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  odometry::computeCameraPose(*scene.ekf, scene.frames, {0, 2}, center, rotation);
              }),
              "Orvanta error: x:112");
    // An empty slot is refused by the list form too instead of being read.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  odometry::collectCameraPoses(*scene.ekf, scene.frames, {{0, 2}}, poses);
              }),
              "Orvanta error: x:112");
}

TEST(CameraPoses, BehindAnyCameraUsesStrictlyNegativeDepth) {
    TrailCameraPose forward; // identity: looks along +z from the origin
    TrailCameraPose backward;
    // A half turn about x makes this camera look along -z from z = 10, so its depth for a point is
    // 10 - z.
    backward.rotation = Eigen::Vector3d(1, -1, -1).asDiagonal();
    backward.center = {0, 0, 10};
    const std::vector<TrailCameraPose> both = {forward, backward};
    struct Case {
        Eigen::Vector3d point;
        bool behind;
    };
    // The two depths are z and 10 - z. A point at z = 0 or z = 10 has depth zero in one camera and
    // is not behind it; z = 10.5 gives -0.5 in the backward camera, and one negative depth is
    // enough.
    for (const Case &c : {Case{{0, 0, 5}, false}, Case{{1, 2, 0}, false}, Case{{0, 0, -1e-12}, true},
                          Case{{0, 0, 10}, false}, Case{{0, 0, 10.5}, true}}) {
        EXPECT_EQ(odometry::isBehindAnyCamera(c.point, both), c.behind) << c.point.transpose();
    }
    // Without cameras there is nothing to be behind, whatever the point.
    EXPECT_FALSE(odometry::isBehindAnyCamera({0, 0, -5}, {}));
}

} // namespace

TEST(CameraPoses, FirstEstimatesPlaceTheCamerasWhereTheTrailPosesEnteredTheTrail) {
    TrailScene scene;
    scene.placePose(0, {0.3, -0.2, 0.1}, {1, 2, 8});
    // The filter must hold the placed pose before the trail is augmented, because the current pose
    // at that moment is what enters the trail as pose number 1.
    scene.ekf->setState(scene.state);
    scene.ekf->setTime(1.0);
    scene.ekf->setCovariance(Eigen::MatrixXd::Identity(scene.ekf->stateSize(), scene.ekf->stateSize()));
    scene.ekf->augmentPoseTrail(-1);
    const std::vector<PoseCameraPair> observations = {{1, 0}, {1, 1}, {0, 0}};
    std::vector<TrailCameraPose> entered;
    // Taken before any update, these records are the reference for the first estimates.
    odometry::collectCameraPoses(*scene.ekf, scene.frames, observations, entered);

    // An update moves the trail pose (and with it the current one) away from
    // where it entered.
    const int slot = scene.positionIndex(1);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, scene.ekf->stateSize());
    // H selects the three position coordinates of the newest trail pose, so the innovation pulls
    // directly on that position.
    H.middleCols<3>(slot).setIdentity();
    scene.ekf->innovationUpdate(Eigen::Vector3d(0.2, -0.1, 0.3), H, Eigen::Matrix3d::Identity());
    std::vector<TrailCameraPose> poses;
    odometry::collectCameraPoses(*scene.ekf, scene.frames, observations, poses);
    // Guards the test itself: had the update left the pose in place, the comparisons below would
    // pass without anything being restored.
    ASSERT_FALSE(poses[0].center.isApprox(entered[0].center));
    poses[1].hasStereoPoint = true;
    poses[1].stereoPoint = Eigen::Vector3d(0.1, 0.2, 0.5);
    // Copied now because the next call rewrites poses in place.
    const TrailCameraPose current = poses[2];

    odometry::placeAtFirstEstimates(*scene.ekf, scene.frames, observations, poses);
    // Observations 0 and 1 are the same trail pose in the two cameras. Equality is exact, since
    // both sides come from the same pose values, and the derivatives must go back along with the
    // rotation.
    for (int i : {0, 1}) {
        EXPECT_EQ(poses[i].center, entered[i].center) << "observation " << i;
        EXPECT_EQ(poses[i].rotation, entered[i].rotation);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(poses[i].rotationDerivatives[k], entered[i].rotationDerivatives[k]);
    }
    EXPECT_TRUE(poses[1].hasStereoPoint) << "the track store's stereo point stays";
    EXPECT_EQ(poses[1].stereoPoint, Eigen::Vector3d(0.1, 0.2, 0.5));
    // The current pose has no first estimate of its own until one is held.
    EXPECT_EQ(poses[2].center, current.center);
}
