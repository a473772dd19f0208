/*
 * Checks how the relative poses of a rig's cameras are recovered from target poses estimated per
 * image. PoseTable composes one camera-zero pose per frame with a known rig, so the result can be
 * compared with the very transforms that produced the input. The cases differ in inlier counts and
 * in which cameras share a frame, because these decide which camera pairs exist and which of them
 * is used.
 */
#include "calibration/init/extrinsics_init.h"

#include "state_fixtures.h"

#include <gtest/gtest.h>

namespace {

using calibcore::FrameCameraKey;

// Camera-to-target poses of a rig whose cameras k sit at T_c0_c[k]; images
// listed in `seen` get a pose with the given inlier count.
struct PoseTable {
    calibcore::SE3List T_c0_c;
    calibcore::InitialPoseMap poses;

    void add(std::int64_t t, std::uint64_t camera, std::uint64_t inliers) {
        // The pose depends on t alone, so images added at the same t share one rig pose and differ
        // exactly by the rig's own transforms.
        const util::SE3d rig = calibcore_test::cameraZeroPose(std::size_t(t), Eigen::Vector3d(0.1, 0.1, 0));
        calibcore::InitialPose pose;
        pose.T_a_c = rig * T_c0_c[camera];
        pose.num_inliers = inliers;
        poses[FrameCameraKey{t, camera}] = pose;
    }
};

// Turning about y and half as much about z makes the pose differ from its inverse, so a transform
// used the wrong way round shows up.
util::SE3d offset(double x, double angle) {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x, 0.01, -0.02),
                                                 util::lie::so3Exp(Eigen::Vector3d(0, angle, 0.5 * angle)));
}

void expectSame(const util::SE3d &a, const util::SE3d &b) {
    EXPECT_LT((a.translation() - b.translation()).norm(), 1e-12);
    EXPECT_LT(a.rotation().angularDistance(b.rotation()), 1e-12);
}

TEST(ExtrinsicsInit, OneCameraGetsOnlyTheIdentity) {
    calibcore::SE3List T_i_c{offset(0.3, 0.2)};
    PoseTable table{{util::SE3d()}, {}};
    table.add(0, 0, 30);
    calibcore::initCameraExtrinsics(table.poses, {0}, 1, 5, T_i_c);
    // The camera started with another pose, so an exact identity proves that it was overwritten.
    EXPECT_TRUE(T_i_c[0].matrix().isIdentity(0.0));
}

TEST(ExtrinsicsInit, PairsKeepTheEarlierFrameOnTiesAndNeedEnoughInliersOnBothSides) {
    PoseTable table{{util::SE3d(), offset(0.1, 0.1)}, {}};
    table.add(1, 0, 20);
    table.add(1, 1, 30);
    table.add(2, 0, 40);
    table.add(2, 1, 20);
    table.add(3, 0, 50);
    table.add(3, 1, 4); // below the minimum
    // A pair is as good as its weaker side: min(20, 30) = 20 at frame 1 ties with min(40, 20) = 20
    // at frame 2.
    const auto pairs = calibcore::findCameraPairs(table.poses, {1, 2, 3}, 2, 5);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.at({0, 1}).quality, 20);
    EXPECT_EQ(pairs.at({0, 1}).timestamp_ns, 1);
}

TEST(ExtrinsicsInit, ChainsThroughTheStrongestPairsToRecoverTheRig) {
    PoseTable table{{util::SE3d(), offset(0.1, 0.1), offset(-0.1, -0.2)}, {}};
    for (std::int64_t t = 0; t < 3; ++t) {
        // Counts grow with time and camera: frame 2 has 16, 17 and 18, so the pair of cameras 1
        // and 2 is strongest there with 17.
        for (std::uint64_t c = 0; c < 3; ++c) table.add(t, c, 10 + 3 * t + c);
    }
    calibcore::SE3List T_i_c(3);
    calibcore::initCameraExtrinsics(table.poses, {0, 1, 2}, 3, 5, T_i_c);
    for (int c = 0; c < 3; ++c) expectSame(T_i_c[c], table.T_c0_c[c]);
}

TEST(ExtrinsicsInit, PlacesCamerasThatShareFramesOnlyWithCameraZero) {
    // Camera 1 sees the target with camera 0 at frame 0, camera 2 at frame 1;
    // cameras 1 and 2 never together.
    PoseTable table{{util::SE3d(), offset(0.1, 0.1), offset(-0.1, -0.2)}, {}};
    table.add(0, 0, 30);
    table.add(0, 1, 30);
    table.add(1, 0, 20);
    table.add(1, 2, 20);
    calibcore::SE3List T_i_c(3);
    testing::internal::CaptureStderr();
    calibcore::initCameraExtrinsics(table.poses, {0, 1}, 3, 5, T_i_c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int c = 0; c < 3; ++c) expectSame(T_i_c[c], table.T_c0_c[c]);
}

TEST(ExtrinsicsInit, WarnsForEveryCameraNoPairReaches) {
    PoseTable table{{util::SE3d(), offset(0.1, 0.1), offset(-0.1, -0.2)}, {}};
    table.add(0, 0, 30);
    table.add(0, 1, 30);
    // Camera 2 is alone in frame 1, so even 30 inliers give it no pair.
    table.add(1, 2, 30);
    const util::SE3d previous = offset(0.5, 0.5);
    calibcore::SE3List T_i_c{util::SE3d(), util::SE3d(), previous};
    testing::internal::CaptureStderr();
    calibcore::initCameraExtrinsics(table.poses, {0, 1}, 3, 5, T_i_c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Camera 2 never sees the target together with a placed camera; it keeps its previous "
              "extrinsics.\n");
    expectSame(T_i_c[1], table.T_c0_c[1]);
    EXPECT_EQ(T_i_c[2].matrix(), previous.matrix());
}

} // namespace
