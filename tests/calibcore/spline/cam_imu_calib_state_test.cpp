// The camera-IMU phase on its state: gathering samples, starting values,
// the iteration report, the IMU-to-camera and motion-capture
// initialisations, and recovery of the true calibration end to end.

#include "calibration/cam_imu_calib_state.h"
#include "calibration/cam_imu_report.h"
#include "calibration/init/imu_rotation_init.h"
#include "imu_state_fixtures.h"
#include "support/exception_message.h"
#include "support/view_angles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace {

using calibcore::CamImuCalibState;
using calibcore::SE3d;
using imu_state::ImuStateSetup;
using imu_state::imuStateSetup;
using spline_problem::transformFrom;
using testing::HasSubstr;

// The angle in radians, from 0 to pi, of the rotation leading from a to b. The conjugate of a unit
// quaternion is its inverse; translations play no part.
double rotationAngle(const SE3d &a, const SE3d &b) {
    return util::lie::so3Log(a.rotation().conjugate() * b.rotation()).norm();
}

// Intrinsics stay as the camera phase left them, and corners rather than pose measurements drive
// the fit. Tests that need motion capture or IMU scale change their own copy.
calibcore::OptimizationOptions imuPhaseOptions() {
    calibcore::OptimizationOptions options;
    options.optimize_intrinsics = false;
    options.use_poses = false;
    options.use_corners = true;
    options.optimize_cam_time_offset = true;
    return options;
}

// The driver's order: prepare, IMU-to-camera rotation, samples, iterations.
int runImuPhase(CamImuCalibState &state, const calibcore::Calibration<double> &camera_phase, bool use_mocap = false) {
    state.prepareImuPhase(camera_phase);
    // Has to come before initOptimization, which forms IMU poses from the camera poses and the
    // current T_i_c. With the rotation still unset, those samples and the gravity derived from
    // them would start in the wrong orientation.
    state.initCamImuTransform(false);
    state.initOptimization();
    // Needs the optimiser filled by initOptimization; without an optimiser it only prints a
    // message and returns.
    if (use_mocap) state.initMocap();
    calibcore::OptimizationOptions options = imuPhaseOptions();
    options.use_mocap = use_mocap;
    // Counts the iterations that did not converge, since the converging one ends the loop before
    // the increment. A result of 50 therefore means that convergence was never reached, and 0 that
    // the first call converged.
    int iterations = 0;
    while (iterations < 50 && !state.optimizeIteration(options, 0, "")) ++iterations;
    return iterations;
}

TEST(CamImuPhase, RecoversCameraToImuTimeOffsetGravityAndBiases) {
    ImuStateSetup setup = imuStateSetup();
    testing::internal::CaptureStdout();
    const int iterations = runImuPhase(*setup.state, setup.camera_phase);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The printed rate is derived from the gyroscope timestamps, so this also checks that the
    // samples were gathered.
    EXPECT_THAT(printed, HasSubstr("Initialized optimization. IMU frequency: 200Hz\n"));
    EXPECT_LT(iterations, 50);

    const auto &truth = setup.problem.calibration;
    const auto &opt = *setup.state->calib_opt;
    for (int c = 0; c < 2; ++c) {
        EXPECT_LT((opt.calib->T_i_c[c].translation() - truth.T_i_c[c].translation()).norm(), 1e-3) << c;
        EXPECT_LT(rotationAngle(opt.calib->T_i_c[c], truth.T_i_c[c]), 0.05 * M_PI / 180) << c;
    }
    // Half a millisecond, a tenth of the 5 ms between IMU samples at 200 Hz.
    EXPECT_LT(std::abs(opt.calib->camera_time_offset_ns - truth.camera_time_offset_ns), 500000);
    // Rounding can push the product of two unit vectors slightly above 1, where acos returns NaN
    // and the comparison would fail; hence the limit.
    EXPECT_LT(std::acos(std::min(1.0, opt.gravity.normalized().dot(setup.problem.gravity.normalized()))),
              0.05 * M_PI / 180);
    // The first three entries are the additive part of the bias; the entries after them describe
    // scale and are not compared here.
    EXPECT_LT((opt.calib->accel_calibration_bias.head<3>() - truth.accel_calibration_bias.head<3>()).norm(), 1e-4);
    EXPECT_LT((opt.calib->gyro_calibration_bias.head<3>() - truth.gyro_calibration_bias.head<3>()).norm(), 1e-4);
    // The projections follow the spline: one record per image in range, with
    // the corners' view angles as the true poses give them.
    EXPECT_FALSE(setup.state->projected_corners.empty());
    for (const auto &[key, projected] : setup.state->projected_corners) {
        // Image times are on the camera clock, so the true offset is added before the spline is
        // asked. The spline gives the IMU pose, and T_i_c takes it on to the camera.
        const SE3d T_a_c =
            setup.problem.truth.pose(key.timestamp_ns + truth.camera_time_offset_ns) * truth.T_i_c[key.cam_id];
        EXPECT_LT(
            test::worstViewDirectionError(projected.view_angles, setup.problem.corners_3d, T_a_c.inverse().matrix()),
            0.3 * M_PI / 180)
            << key.timestamp_ns << " " << key.cam_id;
    }
}

TEST(CamImuPhase, ImuNoiseAtTheDefaultDensities) {
    ImuStateSetup setup = imuStateSetup({2.0});
    // The fixed seed makes the noise repeatable from run to run with the same standard library.
    std::mt19937 random(11);
    std::normal_distribution<double> unit(0, 1);
    // A noise density becomes a deviation per sample when multiplied by the square root of the
    // rate, here about 14.14. The accelerometer gets 0.016 times that, about 0.226, and the
    // gyroscope about 0.004.
    const double rate_sqrt = std::sqrt(200.0);
    // The noise goes into the dataset before the phase runs, because the optimiser takes its
    // samples from there.
    for (auto &sample : setup.dataset->accel)
        sample.data += 0.016 * rate_sqrt * Eigen::Vector3d(unit(random), unit(random), unit(random));
    for (auto &sample : setup.dataset->gyro)
        sample.data += 0.000282 * rate_sqrt * Eigen::Vector3d(unit(random), unit(random), unit(random));
    testing::internal::CaptureStdout();
    runImuPhase(*setup.state, setup.camera_phase);
    testing::internal::GetCapturedStdout();
    const auto &truth = setup.problem.calibration;
    const auto &opt = *setup.state->calib_opt;
    for (int c = 0; c < 2; ++c) {
        // Two seconds of noisy accelerometer data see the lever arm only to
        // centimetres; the rotation and the offset are well determined.
        EXPECT_LT((opt.calib->T_i_c[c].translation() - truth.T_i_c[c].translation()).norm(), 0.05) << c;
        EXPECT_LT(rotationAngle(opt.calib->T_i_c[c], truth.T_i_c[c]), 0.1 * M_PI / 180) << c;
    }
    EXPECT_LT(std::abs(opt.calib->camera_time_offset_ns - truth.camera_time_offset_ns), 500000);
}

TEST(CamImuPhase, MotionCaptureAlignmentIsRecovered) {
    ImuStateSetup setup = imuStateSetup();
    // Both alignments are far from identity in rotation and translation, so a result that stayed
    // at a default start could not pass.
    const SE3d T_mocap_world = transformFrom(Eigen::Vector3d(1.5, -0.4, 2.0), Eigen::Vector3d(0.2, -0.4, 1.1));
    const SE3d T_imu_marker = transformFrom(Eigen::Vector3d(0.05, -0.02, 0.03), Eigen::Vector3d(0.3, 0.5, -0.2));
    const auto &truth = setup.problem.truth;
    // One sample every 10 ms over the whole true trajectory, stamped with the spline's own time,
    // so the data contains no motion-capture time offset.
    for (std::int64_t t = truth.minTimeNs(); t <= truth.maxTimeNs(); t += 10000000) {
        setup.dataset->mocap_times.push_back(t);
        // Chains marker to IMU, IMU to world and world to motion capture. The two outer transforms
        // are the ones to be recovered, and the middle one changes with time, which is what tells
        // them apart.
        setup.dataset->mocap_poses.push_back(T_mocap_world * truth.pose(t) * T_imu_marker);
    }
    testing::internal::CaptureStdout();
    runImuPhase(*setup.state, setup.camera_phase, true);
    testing::internal::GetCapturedStdout();
    const auto &mocap = *setup.state->calib_opt->mocap_calibration;
    EXPECT_LT((mocap.T_imu_marker.translation() - T_imu_marker.translation()).norm(), 1e-3);
    EXPECT_LT(rotationAngle(mocap.T_imu_marker, T_imu_marker), 0.05 * M_PI / 180);
    EXPECT_LT((mocap.T_mocap_world.translation() - T_mocap_world.translation()).norm(), 1e-3);
    EXPECT_LT(rotationAngle(mocap.T_mocap_world, T_mocap_world), 0.05 * M_PI / 180);
}

// Fills the optimiser of a prepared state; the output is swallowed.
std::string initialize(CamImuCalibState &state, const calibcore::Calibration<double> &camera_phase) {
    // The IMU-to-camera step is left out on purpose, so the pose samples are formed with the
    // camera phase's T_i_c, and tests can compute the expected poses from that. It also stands
    // outside errorOf, so an exception from it fails the test directly.
    state.prepareImuPhase(camera_phase);
    testing::internal::CaptureStdout();
    // The exception is turned into text here, so the capture is closed on failure as well. Success
    // gives "<no exception>".
    const std::string error = errorOf([&] { state.initOptimization(); });
    testing::internal::GetCapturedStdout();
    return error;
}

TEST(CamImuInit, GravityFromTheSampleAfterTheFirstBracketedPose) {
    ImuStateSetup setup = imuStateSetup();
    const std::int64_t t = setup.dataset->times.front();
    // Three readings on three different axes, so the resulting gravity tells which one was used.
    // The pose lies at t, and the sample expected is the one 1 ms after it.
    setup.dataset->accel = {calibcore::AccelData{t - 1000000, Eigen::Vector3d(1, 0, 0)},
                            calibcore::AccelData{t, Eigen::Vector3d(0, 1, 0)},
                            calibcore::AccelData{t + 1000000, Eigen::Vector3d(0, 0, 9.81)}};
    ASSERT_EQ(initialize(*setup.state, setup.camera_phase), "<no exception>");
    const auto &opt = *setup.state->calib_opt;
    EXPECT_EQ(opt.pose_samples.front().timestamp_ns, t);
    // The accelerometer reads gravity in the IMU frame; the rotation of the first pose takes it
    // into the frame of the poses.
    const Eigen::Vector3d expected = opt.pose_samples.front().data.rotation() * Eigen::Vector3d(0, 0, 9.81);
    EXPECT_LT((opt.gravity - expected).norm(), 1e-12);
}

TEST(CamImuInit, OnePoseSamplePerImageTimeFromTheLowestCamera) {
    ImuStateSetup setup = imuStateSetup();
    // Camera 1's poses are wrong: they must not be used while camera 0 has one.
    for (auto &[key, pose] : setup.state->initial_poses) {
        // The shift of 9 on each axis is so large that any use of camera 1 in the first sample
        // would break the 1e-12 bound.
        if (key.cam_id == 1) pose.T_a_c = transformFrom(Eigen::Vector3d(9, 9, 9), Eigen::Vector3d(1, 0, 0));
    }
    const std::int64_t last = setup.dataset->times.back();
    setup.state->initial_poses.erase({last, 0}); // only camera 1 at the last time
    ASSERT_EQ(initialize(*setup.state, setup.camera_phase), "<no exception>");
    const auto &opt = *setup.state->calib_opt;
    // Two cameras see each image time, so taking one sample per image instead of one per time
    // would nearly double this number.
    ASSERT_EQ(opt.pose_samples.size(), setup.dataset->times.size());
    const auto &phase = setup.camera_phase;
    // The camera pose times the inverse of T_i_c is the IMU pose, the form in which the samples
    // are stored.
    const SE3d first =
        setup.state->initial_poses.at({setup.dataset->times.front(), 0}).T_a_c * phase.T_i_c[0].inverse();
    EXPECT_LT((opt.pose_samples.front().data.translation() - first.translation()).norm(), 1e-12);
    // At the last time only camera 1 has a pose, so the displaced one is used, with that camera's
    // own extrinsics.
    const SE3d fromCamera1 = setup.state->initial_poses.at({last, 1}).T_a_c * phase.T_i_c[1].inverse();
    EXPECT_LT((opt.pose_samples.back().data.translation() - fromCamera1.translation()).norm(), 1e-12);
}

TEST(CamImuInit, FramesWithTooFewCornersNarrowTheRangeButNotTheImu) {
    ImuStateSetup setup = imuStateSetup();
    const std::int64_t first = setup.dataset->times[0], second = setup.dataset->times[1];
    const std::int64_t inner = setup.dataset->times[4];
    // Both cameras have to lose their corners, or the other one would still supply a frame at the
    // same time.
    for (std::uint64_t cam : {0u, 1u}) {
        for (std::int64_t t : {first, inner}) {
            auto &image = setup.state->corners.at({t, cam});
            // Corners and their ids are parallel lists, so both are cut to the same length.
            image.corners.resize(3);
            image.corner_ids.resize(3);
        }
    }
    ASSERT_EQ(initialize(*setup.state, setup.camera_phase), "<no exception>");
    const auto &opt = *setup.state->calib_opt;
    // The first time has no usable frame any more, so the range begins at the second. The
    // accelerometer samples are cut to the same start, as the check further down shows.
    EXPECT_EQ(opt.min_time_ns, second);
    for (const auto &frame : opt.corner_frames) EXPECT_NE(frame.timestamp_ns, inner);
    EXPECT_EQ(opt.accel_samples.front().timestamp_ns, second);
    std::size_t around_inner = 0;
    // Adds one for each sample at most 10 ms away. At 5 ms spacing these are the samples at -10,
    // -5, 0, 5 and 10 ms: a dropped frame inside the range leaves no hole in the IMU data.
    for (const auto &sample : opt.gyro_samples) around_inner += std::abs(sample.timestamp_ns - inner) <= 10000000;
    EXPECT_EQ(around_inner, 5u);
}

TEST(CamImuInit, MissingInputsAreErrors) {
    struct Case {
        const char *name;
        // Changes a fresh setup in one respect only, so the message can be put down to that single
        // input.
        std::function<void(ImuStateSetup &)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no corners", [](ImuStateSetup &s) { s.state->corners.clear(); },
         "Orvanta No corners found, cannot initialize."},
        {"too few corners", [](ImuStateSetup &s) { s.state->min_corners_per_frame = 1000; },
         "Orvanta No corner frames with enough corners, cannot initialize."},
        {"no initial poses", [](ImuStateSetup &s) { s.state->initial_poses.clear(); },
         "Orvanta No initial poses in the corner time range, cannot initialize."},
        {"no accelerometer", [](ImuStateSetup &s) { s.dataset->accel.clear(); },
         "Orvanta No accelerometer samples around the initial poses, cannot initialize gravity."},
        {"one gyroscope sample", [](ImuStateSetup &s) { s.dataset->gyro.resize(1); },
         "Orvanta No IMU data found. Use `--visual_only`."},
    };
    for (const Case &c : cases) {
        // Built anew for each case, because the change is permanent; 0.3 seconds of data keep the
        // loop short.
        ImuStateSetup setup = imuStateSetup({0.3});
        c.change(setup);
        testing::internal::CaptureStderr();
        EXPECT_EQ(initialize(*setup.state, setup.camera_phase), c.error) << c.name;
        // The exception text starts with the program's name and a space, eight characters in all.
        // The log line puts its ERROR tag between that name and the message, so the name is cut
        // off and the rest is compared.
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Orvanta ERROR: " + c.error.substr(8)));
    }
}

TEST(CamImuInit, NoiseSettingsNeedFourValues) {
    ImuStateSetup setup = imuStateSetup({0.3});
    // Only the two white-noise values are given and the two bias values are missing; the count
    // must be refused rather than filled up.
    setup.state->imu_noise = {0.016, 0.000282};
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { setup.state->prepareImuPhase(setup.camera_phase); }),
              "Orvanta Expected 4 IMU noise values, got 2.");
    testing::internal::GetCapturedStderr();
    // Four different values, so that a swap between sensors or between noise and bias would show.
    // The same state is prepared again after the failure and must then succeed.
    setup.state->imu_noise = {0.1, 0.2, 0.3, 0.4};
    setup.state->prepareImuPhase(setup.camera_phase);
    const auto &calib = *setup.state->calib_opt->calib;
    EXPECT_EQ(calib.accel_noise_std, Eigen::Vector3d::Constant(0.1));
    EXPECT_EQ(calib.gyro_noise_std, Eigen::Vector3d::Constant(0.2));
    EXPECT_EQ(calib.accel_bias_std, Eigen::Vector3d::Constant(0.3));
    EXPECT_EQ(calib.gyro_bias_std, Eigen::Vector3d::Constant(0.4));
}

TEST(CamImuInit, ImuRateFromTheIntervalsThereAre) {
    // Three gyroscope samples: two intervals of 4 ms.
    ImuStateSetup setup = imuStateSetup({0.3});
    // The samples span 8 ms with two intervals, and 1e9 / 4e6 gives 250 Hz. Dividing the span by
    // the three samples instead would give 375 Hz.
    const std::int64_t t = setup.dataset->times.front();
    setup.dataset->gyro = {calibcore::GyroData{t, Eigen::Vector3d::Zero()},
                           calibcore::GyroData{t + 4000000, Eigen::Vector3d::Zero()},
                           calibcore::GyroData{t + 8000000, Eigen::Vector3d::Zero()}};
    setup.state->prepareImuPhase(setup.camera_phase);
    testing::internal::CaptureStdout();
    // Called directly rather than through initialize, which would swallow the line checked below.
    setup.state->initOptimization();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("IMU frequency: 250Hz\n"));
    EXPECT_DOUBLE_EQ(setup.state->calib_opt->calib->update_rate, 250.0);
}

TEST(CamImuIteration, WithoutOptimizerItEndsAtOnce) {
    auto state = imu_state::emptyImuState();
    testing::internal::CaptureStdout();
    // A true result means finished, so a caller that loops until it sees one stops at once instead
    // of running through all its iterations.
    EXPECT_TRUE(state->optimizeIteration(imuPhaseOptions(), 0, "Iteration 1/50. "));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CamImuIteration, ProgressLine) {
    testing::internal::CaptureStdout();
    // The mean is 2.5 / 8 = 0.3125, printed with eight decimals. The line starts with a carriage
    // return and has no line break, so each one overwrites the last on a terminal.
    calibcore::printImuIterationProgress("Iteration 3/50. ", 2.5, 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rIteration 3/50. Mean reprojection error: 0.31250000");
}

TEST(CamImuIteration, ReportLinesFollowTheSwitches) {
    calibcore::Calibration<double> calib;
    calib.T_i_c.push_back(SE3d());
    calib.intrinsics.push_back(
        calibcore::CameraEntry{calibcore::PinholeCamera<double>(Eigen::Vector4d(400, 401, 320, 240)), -1});
    calib.camera_time_offset_ns = 2500000;
    // The first three values are additive. The fourth is added to the identity of the scale
    // matrix, which is why its first entry prints as 1.5.
    calib.accel_calibration_bias << 0.5, 0.25, -1, 0.5, 0, 0, 0, 0, 0;
    calibcore::MocapCalibration<double> mocap;
    mocap.mocap_time_offset_ns = -1000000;
    calibcore::ImuIterationResult result;
    // Error and reprojection error are sums: over four points they give the means 2.5 and 0.5 in
    // the report.
    result.error = 10;
    result.num_points = 4;
    result.reprojection_error = 2;
    // Just under 2 ms but printed as 1ms: the duration is cut to whole milliseconds, not rounded.
    result.duration = std::chrono::nanoseconds(1999900);

    calibcore::OptimizationOptions off = imuPhaseOptions();
    off.optimize_cam_time_offset = false;
    std::ostringstream plain;
    calibcore::writeImuIterationReport(plain, 1, calib, mocap, Eigen::Vector3d(0, 0, -9.81), off, result);
    // The whole text is compared, so a line belonging to a switched-off option, such as the time
    // offset, would make this fail.
    EXPECT_EQ(plain.str(), "==================================\n"
                           "Intrinsics camera0: 400 401 320 240\n"
                           "IMU-to-camera0:\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
                           "Accelerometer bias additive: [ 0.5 0.25   -1]\n"
                           "Gyroscope bias additive: [0 0 0]\n"
                           "Gravity: [    0     0 -9.81], norm: 9.81\n"
                           "Current error: 10 num points 4 mean error 2.5 reprojection error 2 mean reprojection 0.5 "
                           "opt time 1ms.\n"
                           "==================================\n\n");

    calibcore::OptimizationOptions on = imuPhaseOptions();
    on.optimize_imu_scale = true;
    on.use_mocap = true;
    result.converged = true;
    std::ostringstream full;
    calibcore::writeImuIterationReport(full, 1, calib, mocap, Eigen::Vector3d(0, 0, -9.81), on, result);
    const std::string text = full.str();
    // The expected -0 entries are negative zeros, as negating a zero translation gives them. They
    // also widen the columns, hence the space before each number.
    EXPECT_THAT(text, HasSubstr("IMU-to-mocap:\n 1  0  0 -0\n 0  1  0 -0\n"));
    // The offset is stored in nanoseconds and printed in seconds: -1000000 becomes -0.001.
    EXPECT_THAT(text, HasSubstr("Mocap time offset (s): -0.001\n"));
    EXPECT_THAT(text, HasSubstr("IMU-camera time offset (s): 0.0025\n"));
    EXPECT_THAT(text, HasSubstr("Accelerometer bias scale:\n1.5   0   0\n  0   1   0\n  0   0   1\n"));
    EXPECT_THAT(text, HasSubstr("Gyroscope bias scale:\n1 0 0\n"));
    EXPECT_THAT(text, HasSubstr("Gravity mocap: [    0     0 -9.81]\n"));
    EXPECT_THAT(text, HasSubstr("opt time 1ms.\n\n==================================\nOptimization Converged !!\n"
                                "==================================\n\n"));
}

// IMU-to-camera rotation from rates.

TEST(ImuRotationInit, NearestGyroscopeSampleSkipsTheFirst) {
    calibcore::GyroDataList gyro = {calibcore::GyroData{0, Eigen::Vector3d::Zero()},
                                    calibcore::GyroData{10000000, Eigen::Vector3d::Zero()},
                                    calibcore::GyroData{20000000, Eigen::Vector3d::Zero()}};
    // Sample 0 is only 1 ms away and sample 1 is 9 ms away, yet index 1 is returned, because the
    // first reading is not a candidate.
    EXPECT_EQ(calibcore::nearestGyroSampleIndex(gyro, 1000000), 1u);
    EXPECT_EQ(calibcore::nearestGyroSampleIndex(gyro, 15000000), 1u); // tie: the first
    EXPECT_EQ(calibcore::nearestGyroSampleIndex(gyro, 16000000), 2u);
    // A single reading leaves no candidate once the first is skipped, so the list is refused as if
    // it held no IMU data.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { calibcore::nearestGyroReadings({gyro[0]}, {0}); }),
              "Orvanta No IMU data found. Use `--visual_only`.");
}

TEST(ImuRotationInit, PairsWithoutBothPosesOrWithoutForwardTimeGiveNoRate) {
    calibcore::InitialPoseMap poses;
    const std::vector<std::int64_t> times = {0, 10, 20, 30, 40, 40, 50};
    // The time 20 gets no pose, and the 40 that is listed twice shares a single entry.
    for (std::int64_t t : {0, 10, 30, 40, 50}) poses[{t, 0}].T_a_c = SE3d();
    std::vector<std::int64_t> rate_times;
    calibcore::Vector3dList rates;
    // A rate is stamped with the first time of its pair. The pairs (0, 10), (30, 40) and (40, 50)
    // survive, which gives the three times below.
    calibcore::cameraRotationRates(times, poses, 0, Eigen::Quaterniond::Identity(), rate_times, rates);
    // (10, 20) and (20, 30) miss the pose at 20; (40, 40) has no duration.
    EXPECT_EQ(rate_times, (std::vector<std::int64_t>{0, 30, 40}));
    EXPECT_EQ(rates.size(), 3u);
}

// A state whose camera 0 turns about `axes` (one per image pair) with
// T_i_c = identity, and gyroscope readings R_true·ω at the pair starts.
std::unique_ptr<CamImuCalibState> rateState(const std::vector<Eigen::Vector3d> &axes,
                                            const Eigen::Quaterniond &R_true) {
    // The local pointer stays valid after the state has taken the dataset, so images and readings
    // can still be added further down.
    auto dataset = std::make_shared<imu_state::ImuDataset>();
    dataset->cameras = 1;
    auto state = imu_state::emptyImuState();
    state->dataset = dataset;
    calibcore::Calibration<double> calib;
    calib.T_i_c.push_back(SE3d());
    calib.intrinsics.push_back(
        calibcore::CameraEntry{calibcore::PinholeCamera<double>(Eigen::Vector4d(400, 400, 320, 240)), -1});
    state->prepareImuPhase(calib);
    // The search for the nearest reading passes over the first one, so this entry takes that
    // place. Its large values would spoil the result visibly if it were used.
    dataset->gyro.push_back(calibcore::GyroData{-1000000000, Eigen::Vector3d(100, 100, 100)}); // never used
    Eigen::Quaterniond R = Eigen::Quaterniond::Identity();
    const std::int64_t dt = 50000000;
    // One pose more than there are axes, since each axis describes the turn between two
    // neighbouring images.
    for (std::size_t i = 0; i <= axes.size(); ++i) {
        const std::int64_t t = std::int64_t(i) * dt;
        dataset->times.push_back(t);
        state->initial_poses[{t, 0}].T_a_c = SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), R);
        // The last image begins no pair, so it gets a pose but no gyroscope reading.
        if (i == axes.size()) break;
        dataset->gyro.push_back(calibcore::GyroData{t, R_true * axes[i]});
        // The factor 0.05 is dt in seconds. Turning from the right makes the rotation between
        // neighbouring poses, divided by that time, equal to axes[i] up to rounding.
        R = R * util::lie::so3Exp(axes[i] * 0.05);
    }
    return state;
}

TEST(ImuRotationInit, RatesOnThreeAxesGiveTheTrueRotation) {
    const Eigen::Quaterniond R_true = util::lie::so3Exp(Eigen::Vector3d(0.4, -1.2, 0.7));
    // The four rates span all three axes, which fixes the rotation uniquely; the readings carry no
    // noise, so the bound can be close to rounding.
    auto state = rateState({{1, 0, 0}, {0, 0.8, 0.1}, {0.2, 0, -1.1}, {0.5, 0.5, 0.5}}, R_true);
    const SE3d correction = state->computeCamImuCorrection(0);
    EXPECT_LT(util::lie::so3Log(correction.rotation() * R_true.conjugate()).norm(), 1e-12);
    // Rotation rates say nothing about the distance between camera and IMU, so the translation
    // must be exactly zero.
    EXPECT_EQ(correction.translation(), Eigen::Vector3d::Zero());

    // All rates lie along z. A further turn about z would map them onto the same readings, so the
    // rotation is not determined and the call has to fail.
    auto single = rateState({{0, 0, 1}, {0, 0, 0.5}, {0, 0, -2}}, R_true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { single->computeCamImuCorrection(0); }),
              "Orvanta Failed to compute cam-IMU correction.");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: Failed to compute cam-IMU correction.\n");
}

TEST(ImuRotationInit, FirstCameraCorrectionKeepsTheRelativeTransforms) {
    ImuStateSetup setup = imuStateSetup({2.0});
    // Applies the correction found for camera 0 to every camera. A common factor C on the left
    // cancels in the relative transform: the inverse of C·A times C·B is the inverse of A times B.
    setup.state->use_first_camera_correction = true;
    setup.state->prepareImuPhase(setup.camera_phase);
    setup.state->initCamImuTransform(false);
    const auto &T_i_c = setup.state->calib_opt->calib->T_i_c;
    const SE3d before = setup.camera_phase.T_i_c[0].inverse() * setup.camera_phase.T_i_c[1];
    const SE3d after = T_i_c[0].inverse() * T_i_c[1];
    EXPECT_LT((before.translation() - after.translation()).norm(), 1e-12);
    EXPECT_LT(rotationAngle(before, after), 1e-12);
    // A starting value: rates over 50 ms pairs lag the gyroscope readings.
    EXPECT_LT(rotationAngle(T_i_c[0], setup.problem.calibration.T_i_c[0]), 0.15);
    ASSERT_TRUE(setup.state->camera_phase_calib);
    // The stored calibration of the camera phase must keep its values while the working copy in
    // calib_opt is corrected.
    EXPECT_EQ(setup.state->camera_phase_calib->T_i_c[1].translation(), setup.camera_phase.T_i_c[1].translation());
}

TEST(ImuRotationInit, BaseCalibrationIsCopied) {
    ImuStateSetup setup = imuStateSetup({0.3});
    // The true calibration serves as the base, so a copy can be told from the camera phase's
    // extrinsics and is compared without tolerance.
    setup.dataset->base = std::make_shared<calibcore::Calibration<double>>(setup.problem.calibration);
    setup.dataset->gyro.clear(); // not needed with a base calibration
    setup.state->prepareImuPhase(setup.camera_phase);
    testing::internal::CaptureStdout();
    setup.state->initCamImuTransform(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized IMU-to-cam extrinsics from base calibration.\n");
    EXPECT_EQ(setup.state->calib_opt->calib->T_i_c[1].translation(), setup.problem.calibration.T_i_c[1].translation());
}

TEST(MocapInit, NothingToDoIsReportedOnly) {
    auto state = imu_state::emptyImuState();
    testing::internal::CaptureStderr();
    // With nothing to work on, initMocap writes to stderr and returns. It is called without a
    // guard, so an exception would fail the test.
    state->initMocap();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Initalize optimization first.\n");

    ImuStateSetup setup = imuStateSetup({0.3});
    // Now the optimiser exists, so the first check passes and the empty motion-capture list is
    // what ends the call.
    initialize(*setup.state, setup.camera_phase);
    testing::internal::CaptureStderr();
    setup.state->initMocap();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The dataset contains no mocap data. Aborting mocap optimization.\n");
}

TEST(MocapInit, ReferenceSampleFromTheSecondHalfWithinTheRange) {
    ImuStateSetup setup = imuStateSetup({0.3});
    initialize(*setup.state, setup.camera_phase);
    const auto &spline = setup.problem.truth;
    // Samples in range only in the first half; the second half lies after it.
    for (int k = 0; k < 10; ++k) {
        // The first five samples lie 20 to 100 ms after the start, inside the range, and the
        // others 5 to 9 seconds after its end. The second half of ten samples begins at index 5,
        // so the search for a reference finds none in range.
        const std::int64_t t = k < 5 ? spline.minTimeNs() + 20000000 * (k + 1) : spline.maxTimeNs() + 1000000000 * k;
        setup.dataset->mocap_times.push_back(t);
        // The axis changes from sample to sample because one component grows with the square of k.
        // A lack of rotation therefore cannot be the reason for the failure.
        setup.dataset->mocap_poses.push_back(
            transformFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.1 * k, 0.05 * k * k, -0.2 * k)));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { setup.state->initMocap(); }), "Orvanta Failed to initialize mocap.");
    testing::internal::GetCapturedStderr();

    // The same state now fails with the IMU message, which shows that the gyroscope data is
    // checked before the reference sample is looked for.
    setup.dataset->gyro.resize(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { setup.state->initMocap(); }), "Orvanta No IMU data found. Use `--visual_only`.");
    testing::internal::GetCapturedStderr();
}

TEST(MocapInit, AMarkerThatDoesNotTurnGivesNoRotation) {
    ImuStateSetup setup = imuStateSetup({0.3});
    initialize(*setup.state, setup.camera_phase);
    const auto &spline = setup.problem.truth;
    // All samples lie within the spline's range here, so the failure has another cause than in the
    // test before, although the message is the same.
    for (std::int64_t t = spline.minTimeNs(); t < spline.maxTimeNs(); t += 20000000) {
        setup.dataset->mocap_times.push_back(t);
        // The position jitters by at most 0.006 while the rotation stays at identity. Every marker
        // rate is then zero, and zero rates leave the rotation between marker and IMU open.
        setup.dataset->mocap_poses.push_back(transformFrom(Eigen::Vector3d(0.001 * double(t % 7), 0, 0), {0, 0, 0}));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { setup.state->initMocap(); }), "Orvanta Failed to initialize mocap.");
    testing::internal::GetCapturedStderr();
}

} // namespace
