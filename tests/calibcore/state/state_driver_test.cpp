/*
 * Drives the camera phase of the calibration state from detected corners to a converged
 * optimisation. Corners are detected first, then intrinsics, image poses and extrinsics are
 * initialised, and initOptimization turns these into frame poses and observations for the
 * iterations. Each step leaves its result in the shared state, so the order is fixed. Tests
 * overwrite single results between steps to force a choice, a failure or a certain output, and one
 * compares the final calibration with the rig that generated the corners.
 */
#include "calibcore/optimization/poses_optimize.h"
#include "calibration/cam_calib_state.h"
#include "calibration/corners/corner_detection.h"

#include "state_fixtures.h"
#include "support/exception_message.h"
#include "support/view_angles.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using calibcore::CamCalibState;
using calibcore::FrameCameraKey;
using calibcore_test::FakeDataset;

// The camera phase of the two-camera rig on true corners, detected through
// the projecting target by the worker pool.
class CameraPhase : public ::testing::Test {
protected:
    // The rig needs both the dataset and the pattern owned by the state, so it is assigned in the
    // body once these exist. The dataset is shared with the state, so later changes made through
    // the fixture's pointer reach the state too.
    explicit CameraPhase(std::size_t frames = 16) : dataset(std::make_shared<FakeDataset>(frames, 2)) {
        rig = calibcore_test::twoCameraRig(*state.pattern, *dataset);
        state.setDataset(dataset);
    }

    // Fills state.corners and state.rejected_corners, and therefore has to run before
    // initialize().
    void detect(std::function<bool(std::size_t, std::size_t)> blind = {}) {
        testing::internal::CaptureStdout();
        calibcore::detectCornersParallel(
            *dataset,
            [&] { return std::make_unique<calibcore_test::ProjectingTarget>(rig, state.pattern->corners3d, blind); },
            state.pattern->corners3d.size(), state.corners, state.rejected_corners);
        testing::internal::GetCapturedStdout();
    }

    // Intrinsics, poses and extrinsics, quietly.
    void initialize() {
        // The order matters: poses need camera models to turn corners into rays, and the
        // extrinsics are derived from the poses of cameras that share a frame.
        testing::internal::CaptureStdout();
        state.initCamIntrinsics();
        state.initCamPoses(state.poses_opt->calib);
        state.initCamExtrinsics();
        testing::internal::GetCapturedStdout();
    }

    calibcore::InitialPose poseWith(std::uint64_t inliers, const util::SE3d &T_a_c) {
        calibcore::InitialPose pose;
        pose.T_a_c = T_a_c;
        pose.num_inliers = inliers;
        return pose;
    }

    CamCalibState state{0, 5, "", calibcore_test::APRILGRID_6X6, "pinhole-radtan8,kb4"};
    std::shared_ptr<FakeDataset> dataset;
    calibcore_test::TrueRig rig;
};

TEST(CamCalibStateDriver, IterationWithoutOptimiserConvergesSilently) {
    CamCalibState state(0, 5, "", calibcore_test::APRILGRID_6X6, "kb4");
    testing::internal::CaptureStdout();
    // No dataset was set, so there is nothing to optimise. Returning true ends a loop that waits
    // for convergence instead of running it to its limit.
    EXPECT_TRUE(state.optimizeIteration(calibcore::OptimizationOptions(), 1, "1/70 "));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CameraPhase, FramePosesComeFromTheBestCameraAndWeakFramesGiveNoObservation) {
    detect();
    initialize();
    const std::int64_t t0 = dataset->times[0], t1 = dataset->times[1], t2 = dataset->times[2];
    const auto &T_i_c = state.poses_opt->calib->T_i_c;
    const util::SE3d truth0 = rig.cameraPose(0, 0), truth1 = rig.cameraPose(0, 1);
    // Frame 0: equal counts, camera 0 wins. Frame 1: camera 1 is stronger.
    // Frame 2: too weak, although both cameras have corners.
    state.initial_poses[{t0, 0}] = poseWith(40, truth0);
    // The images that should lose get the identity as their pose, so picking the wrong camera
    // would change the frame pose visibly.
    state.initial_poses[{t0, 1}] = poseWith(40, util::SE3d());
    state.initial_poses[{t1, 0}] = poseWith(10, util::SE3d());
    state.initial_poses[{t1, 1}] = poseWith(30, truth1);
    state.initial_poses[{t2, 0}] = poseWith(4, truth0);
    state.initial_poses[{t2, 1}] = poseWith(3, truth0);
    testing::internal::CaptureStdout();
    state.initOptimization();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nInitialized optimization.\n");

    const auto &poses = state.poses_opt->poses;
    EXPECT_TRUE(poses.at(t0).matrix().isApprox(truth0.matrix(), 1e-12));
    // An image pose maps from the camera, a frame pose from the rig. Camera 1's pose is therefore
    // multiplied by the inverse of its extrinsics; for camera 0 these are the identity, so its
    // pose is used as it is.
    EXPECT_TRUE(poses.at(t1).matrix().isApprox((truth1 * T_i_c[1].inverse()).matrix(), 1e-12));
    EXPECT_EQ(poses.count(t2), 0u);
    // Frame 2 still has corners in the state, so they have to be left out here for lack of a pose.
    for (const calibcore::CornerFrameData &frame : state.poses_opt->corner_frames) {
        EXPECT_NE(frame.timestamp_ns, t2);
    }
    // Every image has an entry; frames without a pose have empty ones.
    EXPECT_EQ(state.projected_corners.size(), 2 * dataset->times.size());
    EXPECT_TRUE(state.projected_corners.at({t2, 1}).points.empty());
    // The grid has 36 tags with four corners each, and projection covers the whole target.
    EXPECT_EQ(state.projected_corners.at({t0, 1}).points.size(), 144u);
}

TEST_F(CameraPhase, FailsExactlyWhenNoObservationRemains) {
    detect();
    initialize();
    // Camera 1 only at even frames, and 80 % of the frames too weak: a good
    // dataset that the optimiser can still use.
    for (auto it = state.initial_poses.begin(); it != state.initial_poses.end();) {
        // Frames are 0.1 s apart, so the distance from the first timestamp in nanoseconds gives
        // the frame index.
        const std::size_t frame = std::size_t(it->first.timestamp_ns - dataset->times[0]) / 100'000'000;
        if (it->first.cam_id == 1 && frame % 2 == 1) {
            // The corners have to go first, because the key read through the iterator is gone once
            // the pose is erased. The erase returns the next element, which is why the loop header
            // does not advance.
            state.corners.erase(it->first);
            it = state.initial_poses.erase(it);
            continue;
        }
        // Of the 16 frames only 0, 5, 10 and 15 keep their counts. Camera 1 has already lost the
        // odd ones, so it stays strong at 0 and 10 only.
        if (frame % 5 != 0) it->second.num_inliers = 2;
        ++it;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { state.initOptimization(); }), "<no exception>");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(state.poses_opt->corner_frames.empty());

    // Corners of images the dataset does not have: nothing to observe.
    CamCalibState stale(0, 5, "", calibcore_test::APRILGRID_6X6, "kb4");
    stale.setDataset(dataset);
    // The calibration pointer is shared with the first state, which spares this one its own
    // initialisation of intrinsics and extrinsics.
    stale.poses_opt->calib = state.poses_opt->calib;
    stale.initial_poses = state.initial_poses;
    // A shift of one nanosecond is enough, since images are looked up by exact timestamp. The
    // poses keep their proper keys, so only the corners fail to match.
    for (const auto &[key, record] : state.corners) stale.corners[{key.timestamp_ns + 1, key.cam_id}] = record;
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { stale.initOptimization(); }),
              "Orvanta Initializing optimization failed: Only invalid frames.");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: Initializing optimization failed: Only invalid frames.\n");

    // Every frame invalid.
    stale.corners = state.corners;
    stale.initial_poses.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { stale.initOptimization(); }),
              "Orvanta Initializing optimization failed: Only invalid frames.");
    testing::internal::GetCapturedStderr();
}

TEST_F(CameraPhase, PrintsTheCompactLineOrTheVerboseTable) {
    detect();
    initialize();
    testing::internal::CaptureStdout();
    state.initOptimization();
    testing::internal::GetCapturedStdout();

    testing::internal::CaptureStdout();
    state.optimizeIteration(calibcore::OptimizationOptions(), 0, "3/70 ");
    const std::string compact = testing::internal::GetCapturedStdout();
    // The whole output has to match: the carriage return lets each iteration overwrite the line
    // before it, and no newline may follow the eight decimals.
    EXPECT_TRUE(std::regex_match(compact, std::regex("\r3/70 Mean reprojection error: [0-9]+\\.[0-9]{8}"))) << compact;

    testing::internal::CaptureStdout();
    state.optimizeIteration(calibcore::OptimizationOptions(), 1, "");
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_NE(table.find("\n==================================\nIntrinsics camera0: "), std::string::npos);
    EXPECT_NE(table.find("IMU-to-camera1:\n"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(table, std::regex("Current error: \\S+ num points [0-9]+ mean error \\S+ reprojection "
                                            "error \\S+ mean reprojection \\S+ opt time [0-9]+ms\\.\n")))
        << table;
    // The table ends with a rule of 34 signs and two newlines, 36 characters in all. The next
    // check finds no run of 35, so no rule is longer.
    EXPECT_EQ(table.substr(table.size() - 36), std::string(34, '=') + "\n\n");
    EXPECT_EQ(table.find(std::string(35, '=')), std::string::npos);
}

TEST_F(CameraPhase, RecoversTheRigExactlyFromPerfectCorners) {
    detect();
    initialize();
    testing::internal::CaptureStdout();
    state.initOptimization();
    calibcore::OptimizationOptions options;
    // A very small threshold keeps the iterations going until the parameters are close enough for
    // the tight bounds below; the loop is capped at 100 in case convergence is not reached.
    options.convergence_threshold = 1e-12;
    bool converged = false;
    for (int i = 0; i < 100 && !converged; ++i) converged = state.optimizeIteration(options, 0, "");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(converged);
    const calibcore::Calibration<double> &calib = *state.poses_opt->calib;
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const Eigen::VectorXd truth = calibcore::cameraParams(rig.cameras[c]);
        const Eigen::VectorXd estimate = calibcore::cameraParams(calib.intrinsics[c]);
        // The largest error among fx, fy, cx and cy is taken relative to the true fx, which makes
        // the bound independent of the image scale.
        EXPECT_LT((estimate.head<4>() - truth.head<4>()).cwiseAbs().maxCoeff() / truth[0], 1e-6);
        // The rational distortion's coefficients trade against each other;
        // what must be exact is where the target's corners land.
        double worst = 0;
        for (std::size_t f = 0; f < dataset->times.size(); ++f) {
            // The rig gives camera-to-target poses, while projection needs target-to-camera. Both
            // cameras get the same true pose, so any distance between the points comes from the
            // intrinsics alone.
            const Eigen::Matrix4d T_c_a = rig.cameraPose(f, c).inverse().matrix();
            calibcore::Vector2dList expected, got;
            std::vector<bool> expectedValid, gotValid;
            calibcore::cameraProjectPoints(rig.cameras[c], T_c_a, state.pattern->corners3d, expected, expectedValid);
            calibcore::cameraProjectPoints(calib.intrinsics[c].camera, T_c_a, state.pattern->corners3d, got, gotValid);
            for (std::size_t i = 0; i < got.size(); ++i) {
                // Points that the true camera cannot project have no position to compare with and
                // are skipped.
                if (expectedValid[i]) worst = std::max(worst, (got[i] - expected[i]).norm());
            }
        }
        // The bound is in pixels and scales with the focal length: an fx of 450 would allow
        // 0.00045 pixel.
        EXPECT_LT(worst, 1e-6 * truth[0]);
        // The report's view angles: the true directions of the corners.
        for (std::size_t f = 0; f < dataset->times.size(); ++f) {
            const calibcore::ProjectedCorners &projected = state.projected_corners.at({dataset->times[f], c});
            // Images of frames without a pose have an entry but no points.
            if (projected.points.empty()) continue;
            const Eigen::Matrix4d T_c_a = rig.cameraPose(f, c).inverse().matrix();
            EXPECT_LT(test::worstViewDirectionError(projected.view_angles, state.pattern->corners3d, T_c_a), 1e-5) << f;
        }
    }
    // The rig frame is that of camera 0, so the estimated pose of camera 1 can be compared
    // directly with the true one. Its translation error is measured relative to the distance
    // between the cameras.
    const util::SE3d &T_c0_c1 = calib.T_i_c[1];
    EXPECT_LT((T_c0_c1.translation() - rig.T_c0_c[1].translation()).norm(), 1e-6 * rig.T_c0_c[1].translation().norm());
    EXPECT_LT(T_c0_c1.rotation().angularDistance(rig.T_c0_c[1].rotation()), 1e-6);
}

TEST_F(CameraPhase, BaseCalibrationKeepsItsExtrinsics) {
    detect();
    auto base = std::make_shared<calibcore::Calibration<double>>();
    for (const auto &camera : rig.cameras) base->intrinsics.push_back({camera, -1});
    base->T_i_c = rig.T_c0_c;
    // The base has to be in place before initCamIntrinsics, which adopts its cameras when there is
    // one.
    dataset->base = base;
    state.verbose = 1;
    // Camera 0 keeps the model of the base and camera 1 asks for another, so copying and replacing
    // both occur in one run.
    state.cam_model = "pinhole-radtan8,ds";
    testing::internal::CaptureStdout();
    state.initCamIntrinsics();
    // No poses were computed before this call, so the extrinsics can only come from the base.
    state.initCamExtrinsics();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(
                  "Camera #0: Copied base camera calibration.\nCamera #1: Base camera calibration model `kb4` does not "
                  "match `--cam_model ds`, replacing intrinsics.\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\nUsing initial extrinsics from base calibration.\n"), std::string::npos);
    EXPECT_EQ(printed.find("Done camera extrinsics initialization:"), std::string::npos);
    // The match has to be exact even for camera 1, whose intrinsics were replaced.
    EXPECT_EQ(state.poses_opt->calib->T_i_c[1].matrix(), rig.T_c0_c[1].matrix());
    EXPECT_EQ(state.poses_opt->calib->resolution.size(), 2u);
}

} // namespace
