/*
 * Follows the target poses of single images from detected corners to the cache file. The fixture
 * projects the target through a known two-camera rig, which gives noise-free corners and a true
 * pose for each image. RANSAC is checked against those poses, and the steps around it for how they
 * mark, remove, store and reload results. The state driver is run last, repeatedly on one folder,
 * since its first call writes the cache that its second call reads.
 */
#include "calibration/cam_calib_state.h"
#include "calibration/corners/pose_cache.h"
#include "calibration/init/initial_poses.h"

#include "byte_layout.h"
#include "state_fixtures.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

namespace {

using calibcore_test::FakeDataset;

// The true rig's cameras, their true corners per image, and a state on them.
class InitialPoses : public ::testing::Test {
protected:
    // The rig is built from the pattern and the dataset, so both must stay declared before it:
    // members are initialised in declaration order, not in the order of this list.
    InitialPoses() : rig(calibcore_test::twoCameraRig(pattern, *dataset)) {
        calib = std::make_shared<calibcore::Calibration<double>>();
        for (const auto &camera : rig.cameras) calib->intrinsics.push_back({camera, -1});
        calib->T_i_c = rig.T_c0_c;
        calibcore_test::ProjectingTarget target(rig, pattern.corners3d);
        for (std::size_t f = 0; f < dataset->times.size(); ++f) {
            for (int c = 0; c < 2; ++c) {
                calibcore::ImageCorners record, rejected;
                target.detectCorners(nullptr, record, rejected, dataset->recorded[f], c);
                corners[{dataset->times[f], std::uint64_t(c)}] = record;
            }
        }
    }

    calibcore::CalibrationPattern pattern{calibcore_test::APRILGRID_6X6};
    // Four frames of two cameras make the eight images that the pose counts in the tests refer to.
    std::shared_ptr<FakeDataset> dataset = std::make_shared<FakeDataset>(4, 2);
    calibcore_test::TrueRig rig;
    std::shared_ptr<calibcore::Calibration<double>> calib;
    calibcore::CornerMap corners;
};

TEST(InitialPoseRansac, ThresholdIsOnePixelDiagonalAsABearingAngle) {
    // For a focal length of 500 the angle is atan(1.41421 / 500), about 0.0028284 rad, and one
    // minus its cosine is about 4e-6. The literal pins the size independently of the formula on
    // the next line.
    EXPECT_NEAR(calibcore::initialPoseRansacThreshold(500.0), 3.99998e-6, 1e-11);
    EXPECT_DOUBLE_EQ(calibcore::initialPoseRansacThreshold(500.0), 1.0 - std::cos(std::atan(std::sqrt(2.0) / 500.0)));
}

TEST_F(InitialPoses, RansacRecoversTheTruePosesOfNoiseFreeCorners) {
    for (std::size_t f = 0; f < dataset->times.size(); ++f) {
        for (std::uint64_t c = 0; c < 2; ++c) {
            SCOPED_TRACE("frame " + std::to_string(f) + " camera " + std::to_string(c));
            const calibcore::ImageCorners &record = corners.at({dataset->times[f], c});
            // Without this, a nearly empty record could satisfy the inlier comparison below.
            ASSERT_GT(record.corners.size(), 50u);
            util::SE3d pose;
            const std::uint64_t inliers =
                calibcore::initialPoseRansac(calib->intrinsics[c].camera, record, record.corner_ids, pattern, pose);
            // Without noise no corner may be rejected, so the inlier count has to equal the number
            // of corners.
            EXPECT_EQ(inliers, record.corners.size());
            const util::SE3d truth = rig.cameraPose(f, c);
            EXPECT_LT((pose.translation() - truth.translation()).norm(), 1e-6);
            EXPECT_LT(pose.rotation().angularDistance(truth.rotation()), 1e-6);
        }
    }
}

TEST_F(InitialPoses, TooFewCornersGiveTheIdentityWhichIsThenRemoved) {
    // This is a reference into the fixture's map, so the cuts below change what
    // computeInitialPoses sees. Corners, ids and radii are matched by index and have to shrink
    // together. Eight is one less than the minimum of nine passed below.
    calibcore::ImageCorners &few = corners.at({dataset->times[1], 1});
    few.corners.resize(8);
    few.corner_ids.resize(8);
    few.radii.resize(8);
    calibcore::InitialPoseMap poses;
    calibcore::computeInitialPoses(*calib, pattern, corners, poses, 9);
    // The image with too few corners still gets an entry. Failure is marked by the identity with
    // zero inliers, not by a missing key, so callers have to remove such entries before using the
    // poses.
    ASSERT_EQ(poses.size(), 8u);
    const calibcore::InitialPose &identity = poses.at({dataset->times[1], 1});
    EXPECT_TRUE(identity.T_a_c.matrix().isIdentity(0.0));
    EXPECT_EQ(identity.num_inliers, 0u);
    EXPECT_TRUE(identity.reprojected_corners.empty());
    // One projection per target corner, not per detected corner.
    const calibcore::InitialPose &usable = poses.at({dataset->times[1], 0});
    EXPECT_EQ(usable.reprojected_corners.size(), pattern.corners3d.size());

    testing::internal::CaptureStdout();
    calibcore::CamCalibState::removeInvalidPoses(poses);
    // The total is the number of poses before the removal, hence 1/8 and not 1/7.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Removed 1/8 invalid poses.\n");
}

TEST(PoseCache, WritesTranslationBeforeRotation) {
    ScratchFolder folder;
    calibcore::InitialPose pose;
    pose.T_a_c =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5));
    pose.num_inliers = 12;
    pose.reprojected_corners = {{4.0, 5.0}};
    const std::string path = folder.file(calibcore::POSE_CACHE_FILE_NAME);
    // The entry at -3 is given second but expected first in the file: entries follow the key
    // order, with timestamps compared as signed numbers.
    calibcore::writePoseCache(path, {{{7, 1}, pose}, {{-3, 0}, calibcore::InitialPose()}});
    calibcore_test::Bytes expected;
    // The layout is the entry count, then for each entry the timestamp, the camera, the
    // translation, the quaternion as x, y, z, w, the inlier count, and the number of reprojected
    // corners followed by their coordinates.
    expected << std::uint64_t(2);
    expected << std::int64_t(-3) << std::uint64_t(0) << 0.0 << 0.0 << 0.0 << 0.0 << 0.0 << 0.0 << 1.0
             << std::uint64_t(0) << std::uint64_t(0);
    expected << std::int64_t(7) << std::uint64_t(1) << 0.1 << 0.2 << 0.3 << 0.5 << -0.5 << 0.5 << 0.5
             << std::uint64_t(12) << std::uint64_t(1) << 4.0 << 5.0;
    EXPECT_EQ(calibcore_test::fileBytes(path), expected.text);

    // The scope holds the images and the target's corner count that a cache has to fit. The count
    // of 1 matches the single reprojected corner written above; the entry at -3 has none and is
    // accepted too.
    const calibcore::CornerCacheScope scope{{{7, 1}, {-3, 0}}, 1};
    calibcore::InitialPoseMap read;
    ASSERT_EQ(calibcore::readPoseCache(path, scope, read), calibcore::CacheReadResult::Loaded);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at({7, 1}).T_a_c.matrix(), pose.T_a_c.matrix());
    EXPECT_EQ(read.at({7, 1}).reprojected_corners, pose.reprojected_corners);

    // Another target (other corner count), another dataset, a broken pose.
    const std::vector<std::pair<std::string, calibcore::CornerCacheScope>> scopes = {
        {"target", {{{7, 1}, {-3, 0}}, 144}}, {"dataset", {{{7, 1}}, 1}}};
    for (const auto &[name, other] : scopes) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(calibcore::readPoseCache(path, other, read), calibcore::CacheReadResult::Rejected);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Orvanta WARN: Ignoring the pose cache"),
                  std::string::npos);
        // On the first pass the map still holds the two poses loaded above, so this shows that a
        // rejected cache also clears the output.
        EXPECT_TRUE(read.empty());
    }
    std::string bytes = calibcore_test::fileBytes(path);
    const double nan = std::nan("");
    // Eight bytes of entry count and sixteen of the first key come before the first translation,
    // so the NaN replaces the x of the entry at -3. Counts and keys stay intact, which leaves the
    // pose as the only reason to reject.
    std::memcpy(&bytes[8 + 16], &nan, sizeof(nan));
    testing::internal::CaptureStderr();
    EXPECT_EQ(calibcore::readPoseCache(folder.write("broken", bytes), scope, read),
              calibcore::CacheReadResult::Rejected);
    testing::internal::GetCapturedStderr();
}

TEST_F(InitialPoses, StateComputesOnceThenLoadsTheCache) {
    ScratchFolder folder;
    calibcore::CamCalibState state(1, 5, folder.str() + "/", calibcore_test::APRILGRID_6X6, "kb4");
    state.dataset = dataset;
    state.corners = corners;
    const std::string path = folder.str() + "/init_poses.cereal";

    testing::internal::CaptureStdout();
    // The scratch folder has no cache yet, so this call has to compute the poses and save them.
    state.initCamPoses(calib);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nStarted initial camera pose computation \nSaved initial camera poses to: " + path + "\n");
    // A copy is needed because the next call fills the same member again.
    const calibcore::InitialPoseMap computed = state.initial_poses;
    ASSERT_EQ(computed.size(), 8u);

    testing::internal::CaptureStdout();
    state.initCamPoses(calib);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded initial poses from:    " + path + "\n");
    ASSERT_EQ(state.initial_poses.size(), computed.size());
    for (const auto &[key, pose] : computed) {
        // The cache stores doubles in binary, so a reload has to give the same bits and no
        // tolerance is allowed.
        EXPECT_EQ(state.initial_poses.at(key).T_a_c.matrix(), pose.T_a_c.matrix());
        EXPECT_EQ(state.initial_poses.at(key).num_inliers, pose.num_inliers);
    }

    // A cache of another dataset is ignored and the poses are computed again.
    calibcore::writePoseCache(path, {{{99, 0}, computed.begin()->second}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    state.initCamPoses(calib);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Ignoring the pose cache"), std::string::npos);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Saved initial camera poses to: "), std::string::npos);
    EXPECT_EQ(state.initial_poses.size(), 8u);
}

} // namespace

namespace {

TEST(InitialPoseRansac, CornersThatAllUnprojectInvalidlyGiveNoModel) {
    calibcore::CalibrationPattern pattern{calibcore_test::APRILGRID_6X6};
    calibcore::UnifiedCamera<double>::VecN param;
    param << 300, 300, 320, 240, 0.9; // rays only within a radius of the centre
    const calibcore::CameraVariant camera = calibcore::UnifiedCamera<double>(param);
    calibcore::ImageCorners record;
    for (int i = 0; i < 12; ++i) {
        // The nearest corner is 6000 pixels right of the centre, 20 times the focal length of 300,
        // far outside the radius in which this camera has rays.
        record.corners.emplace_back(320 + 6000 + 10 * i, 240 + 5 * i);
        record.corner_ids.push_back(i);
        record.radii.push_back(2.0);
    }
    // A pose unlike the identity lets the last check tell an untouched output from one that was
    // reset.
    const util::SE3d marker =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());
    util::SE3d pose = marker;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(calibcore::initialPoseRansac(camera, record, record.corner_ids, pattern, pose), 0u);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pose.matrix(), marker.matrix());
}

} // namespace
