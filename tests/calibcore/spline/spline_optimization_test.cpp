// The spline optimiser: knot seeding, state layout, motion-capture trimming,
// increments, the step rules, and recovery of a known calibration from a
// noise-free camera-IMU problem.

#include "calibcore/optimization/spline_optimization.h"
#include "spline_problem.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using spline_problem::makeOptimizer;
using spline_problem::makeSplineProblem;
using spline_problem::Optimizer;
using spline_problem::SPACING_NS;
using spline_problem::Spline;
using spline_problem::transformFrom;
using testing::HasSubstr;

// An optimiser with one pinhole camera and no samples yet.
std::unique_ptr<Optimizer> emptyOptimizer() {
    // The optimiser is on the heap and returned by pointer, so each test owns a fresh one and can
    // add samples before it calls init(), which builds the knots and the state layout from what
    // has been added by then.
    auto opt = std::make_unique<Optimizer>(SPACING_NS, 1e-12);
    opt->calib = std::make_shared<calibcore::Calibration<double>>();
    opt->calib->T_i_c.push_back(calibcore::SE3d());
    opt->calib->intrinsics.push_back(
        calibcore::CameraEntry{calibcore::PinholeCamera<double>(Eigen::Vector4d(400, 400, 320, 240)), -1});
    // Both calibrations are held by shared pointer and have to be set before init() and
    // applyIncrement(): the layout counts the cameras in calib, and the increments write into both
    // objects.
    opt->mocap_calibration = std::make_shared<calibcore::MocapCalibration<double>>();
    return opt;
}

// Adds the length of the translation difference to the angle of the relative rotation, so one
// bound covers both and the sum is zero only if both agree. The conjugate serves as the inverse
// because the rotations are unit quaternions.
double knotDistance(const Spline &spline, std::size_t k, const calibcore::SE3d &pose) {
    const calibcore::SE3d knot = spline.getKnot(k);
    return (knot.translation() - pose.translation()).norm() +
           util::lie::so3Log(knot.rotation() * pose.rotation().conjugate()).norm();
}

TEST(SplineOptimizerInit, OneSecondSeedsKnotsFromACoarseSplineThroughThePoses) {
    // Poses: A at 0, B from 10 ms to 990 ms, C at 1 s. The coarse knots at
    // k·200 ms − 380 ms: two before the poses (A), five within (B), and four
    // from 1.02 s on, after the last pose (C).
    const calibcore::SE3d A = transformFrom(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 0));
    const calibcore::SE3d B = transformFrom(Eigen::Vector3d(1, -1, 0.5), Eigen::Vector3d(0.3, -0.2, 0.1));
    const calibcore::SE3d C = transformFrom(Eigen::Vector3d(2, 0.5, -1), Eigen::Vector3d(-0.2, 0.4, 0.3));
    auto opt = emptyOptimizer();
    // A start far from zero shows that the knot times are taken relative to the first pose and not
    // to the clock's origin.
    const std::int64_t start = 5000000000;
    opt->addPoseSample(start, A);
    for (std::int64_t t = 10000000; t < 1000000000; t += 10000000) opt->addPoseSample(start + t, B);
    opt->addPoseSample(start + 1000000000, C);
    opt->init();

    // At 10 ms spacing, 106 knots give 102 valid intervals, as the last four knots only support
    // the segments before them. The spline is thus valid for 1.02 s, which covers the pose at 1 s.
    ASSERT_EQ(opt->spline.numKnots(), 106u);
    EXPECT_EQ(opt->spline.minTimeNs(), start);
    Spline coarse(200000000, start);
    // All 11 coarse knots start as A; the loops then overwrite 2 to 6 with B and 7 to 10 with C.
    // Knot 2 sits at 20 ms, the first one among the B poses, and knot 7 at 1.02 s, the first one
    // past C.
    coarse.setKnots(A, 11);
    for (std::size_t k = 2; k < 7; ++k) coarse.setKnot(B, k);
    for (std::size_t k = 7; k < 11; ++k) coarse.setKnot(C, k);
    for (std::size_t j = 0; j < 106; ++j) {
        // Knot j takes the coarse pose at j spacings after the start. The last one is read at 1.05
        // s, still inside the coarse spline, whose 11 knots reach to 1.4 s.
        EXPECT_LT(knotDistance(opt->spline, j, coarse.pose(start + std::int64_t(j) * SPACING_NS)), 1e-12) << j;
    }
    // The layout follows the knots: 6 per knot, then IMU, T_i_c, intrinsics.
    EXPECT_EQ(opt->state_index_biases, 636u);
    // The index lists hold one start per camera and then the end of the block, so with one camera
    // the second extrinsics entry, 666, is also the first intrinsics entry. The 24 values before
    // 660 are 9 accelerometer, 12 gyroscope and 3 gravity entries.
    EXPECT_EQ(opt->state_index_extrinsics, (std::vector<std::uint64_t>{660, 666}));
    EXPECT_EQ(opt->state_index_intrinsics, (std::vector<std::uint64_t>{666, 670}));
    EXPECT_EQ(opt->state_index_mocap, 670u);
    EXPECT_EQ(opt->opt_size, 684u);

    // A second init keeps the knots.
    opt->spline.setKnot(C, 0);
    // Knot 0 was A and is now C, so seeding again from the poses would move it back and fail the
    // check below.
    opt->init();
    EXPECT_LT(knotDistance(opt->spline, 0, C), 1e-15);
}

TEST(SplineOptimizerInit, WideKnotSpacingsHoldTheLastCoarsePose) {
    // At 100 ms the last knots lie past the coarse spline's end.
    auto opt = std::make_unique<Optimizer>(100000000, 1e-12);
    // The temporary optimiser is destroyed at the end of this statement; its calibration lives on
    // through the shared pointer.
    opt->calib = emptyOptimizer()->calib;
    opt->mocap_calibration = std::make_shared<calibcore::MocapCalibration<double>>();
    const calibcore::SE3d last = transformFrom(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0.1, 0.2, 0.3));
    opt->addPoseSample(0, calibcore::SE3d());
    opt->addPoseSample(1000000000, last);
    opt->init();
    // The knots at 1.4 s and 1.5 s have no coarse pose of their own, since the coarse spline ends
    // just before 1.4 s. They need a pose held from its end, which is the last one given.
    ASSERT_EQ(opt->spline.numKnots(), 16u);
    EXPECT_LT(knotDistance(opt->spline, 15, last), 1e-12);
}

TEST(SplineOptimizerInit, WithoutPosesThereIsNothingToStartFrom) {
    auto opt = emptyOptimizer();
    // An accelerometer sample gives times but no pose, so it cannot stand in for the missing
    // initial poses.
    opt->addAccelSample(0, Eigen::Vector3d::Zero());
    EXPECT_EQ(errorOf([&] { opt->init(); }), "Orvanta No initial poses in the corner time range, cannot initialize.");
}

TEST(SplineOptimizerInit, MotionCaptureWithinOneKnotOfTheEndsIsDropped) {
    auto opt = emptyOptimizer();
    opt->addPoseSample(0, calibcore::SE3d());
    opt->addPoseSample(1000000000, calibcore::SE3d());
    // 106 knots from 0: valid up to 1.02 s − 1 ns.
    const std::int64_t low = SPACING_NS, high = 1020000000 - 1 - SPACING_NS;
    // Each bound is tried one nanosecond below, at and above it. Both bounds are exclusive: a
    // sample exactly one spacing from either end is dropped as well.
    for (std::int64_t t : {low - 1, low, low + 1, std::int64_t(500000000), high - 1, high, high + 1}) {
        opt->addMocapSample(t, calibcore::SE3d());
    }
    opt->init();
    // The latest motion-capture sample, at 1.01 s, comes after the last pose, yet the valid range
    // still follows from the poses; the expected bounds above depend on that.
    ASSERT_EQ(opt->spline.maxTimeNs(), 1020000000 - 1);
    std::vector<std::int64_t> kept;
    for (const auto &sample : opt->mocap_samples) kept.push_back(sample.timestamp_ns);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{low + 1, 500000000, high - 1}));
}

TEST(SplineOptimizerIncrement, TimeOffsetsAreTruncatedTowardsZero) {
    auto opt = emptyOptimizer();
    opt->addPoseSample(0, calibcore::SE3d());
    opt->init();
    const Eigen::Index o = Eigen::Index(opt->state_index_mocap);
    Eigen::VectorXd inc = Eigen::VectorXd::Zero(Eigen::Index(opt->opt_size));
    // Offsets are stored in whole nanoseconds but incremented in seconds, so 1.2345e-9 becomes 1.
    // The negative value must give -1, where rounding down would give -2. The two offsets are the
    // last entries of the 14-value motion-capture block.
    inc[o + 13] = 1.2345e-9;
    inc[o + 12] = -1.2345e-9;
    opt->applyIncrement(inc, opt->state_index_intrinsics);
    EXPECT_EQ(opt->calib->camera_time_offset_ns, 1);
    EXPECT_EQ(opt->mocap_calibration->mocap_time_offset_ns, -1);
}

TEST(SplineOptimizerIncrement, EachBlockTakesItsOwnRule) {
    auto opt = emptyOptimizer();
    opt->addPoseSample(0, calibcore::SE3d());
    opt->init();
    Eigen::VectorXd inc = Eigen::VectorXd::Zero(Eigen::Index(opt->opt_size));
    inc.segment<6>(6) << 1, 2, 3, 0.1, 0, 0; // knot 1
    const std::size_t b = opt->state_index_biases;
    inc[Eigen::Index(b)] = 0.5;
    inc[Eigen::Index(b + 9 + 11)] = 0.25;
    inc.segment<3>(Eigen::Index(b + 21)) << 0, 0, -9.8;
    // A quarter turn about z together with a shift along x tells the update rules apart: a full
    // SE(3) exponential would bend the shift to about (0.64, 0.64, 0), while the rule here leaves
    // it at (1, 0, 0).
    inc.segment<6>(Eigen::Index(opt->state_index_extrinsics[0])) << 1, 0, 0, 0, 0, M_PI / 2;
    inc.segment<4>(Eigen::Index(opt->state_index_intrinsics[0])) << 1, 2, 3, 4;
    inc.segment<6>(Eigen::Index(opt->state_index_mocap + 6)) << 0, 1, 0, M_PI / 2, 0, 0;
    opt->applyIncrement(inc, opt->state_index_intrinsics);

    const calibcore::SE3d knot = opt->spline.getKnot(1);
    EXPECT_LT((knot.translation() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-15);
    EXPECT_LT((util::lie::so3Log(knot.rotation()) - Eigen::Vector3d(0.1, 0, 0)).norm(), 1e-15);
    EXPECT_EQ(opt->calib->accel_calibration_bias[0], 0.5);
    EXPECT_EQ(opt->calib->gyro_calibration_bias[11], 0.25);
    EXPECT_EQ(opt->gravity, Eigen::Vector3d(0, 0, -9.8));
    // T·(Exp(δ_rot), δ_trans): the translation is taken as it is.
    const calibcore::SE3d T_i_c = opt->calib->T_i_c[0];
    EXPECT_LT((T_i_c.translation() - Eigen::Vector3d(1, 0, 0)).norm(), 1e-15);
    EXPECT_LT((T_i_c.rotation() * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitY()).norm(), 1e-15);
    // Intrinsics are plainly added to the starting 400, 400, 320, 240.
    EXPECT_EQ(calibcore::cameraParams(opt->calib->intrinsics[0].camera), Eigen::Vector4d(401, 402, 323, 244));
    const calibcore::SE3d &marker = opt->mocap_calibration->T_imu_marker;
    EXPECT_LT((marker.translation() - Eigen::Vector3d(0, 1, 0)).norm(), 1e-15);
    EXPECT_LT((marker.rotation() * Eigen::Vector3d::UnitY() - Eigen::Vector3d::UnitZ()).norm(), 1e-15);
}

TEST(SplineOptimizerStep, AcceptanceRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool usable;
        double error_new, quality;
        bool accepted;
    };
    // A quality that is not a number passes as long as the step is usable and the new error
    // finite, so the rule has to reject on quality below zero; asking for quality of at least zero
    // would turn that case down. Zero itself is accepted, and even -1e-300 is not.
    for (const Case &c : {Case{true, 1.0, 0.0, true}, Case{true, 1.0, 0.7, true}, Case{true, 1.0, nan, true},
                          Case{true, 1.0, -1e-300, false}, Case{false, 1.0, 0.5, false}, Case{true, nan, 0.5, false},
                          Case{true, INFINITY, nan, false}}) {
        EXPECT_EQ(calibcore::splineStepAccepted(c.usable, c.error_new, c.quality), c.accepted)
            << c.usable << " " << c.error_new << " " << c.quality;
    }
}

// A problem around the truth, started from a moved calibration.
struct StartedProblem {
    spline_problem::SplineProblem problem;
    std::unique_ptr<Optimizer> opt;
};

StartedProblem startedProblem(double duration_s, bool true_knots) {
    spline_problem::ProblemShape shape;
    shape.duration_s = duration_s;
    // The optimiser is left null at first because makeOptimizer needs the finished problem and the
    // moved calibration.
    StartedProblem started{makeSplineProblem(shape), nullptr};
    const auto &truth = started.problem.calibration;
    calibcore::Calibration<double> start = truth;
    // Each camera is moved by a different transform, so the pose between the two cameras is wrong
    // as well and has to be recovered too.
    start.T_i_c[0] =
        transformFrom(Eigen::Vector3d(0.01, -0.008, 0.006), Eigen::Vector3d(0.02, -0.015, 0.01)) * truth.T_i_c[0];
    start.T_i_c[1] =
        transformFrom(Eigen::Vector3d(-0.005, 0.01, 0.004), Eigen::Vector3d(-0.01, 0.02, 0.015)) * truth.T_i_c[1];
    start.camera_time_offset_ns = 0;
    // Only the first three entries of each bias vector are cleared; the remaining ones keep their
    // true values.
    start.accel_calibration_bias.head<3>().setZero();
    start.gyro_calibration_bias.head<3>().setZero();
    // Gravity is tilted by about 0.037 rad and keeps its length.
    const Eigen::Vector3d gravity = util::lie::so3Exp(Eigen::Vector3d(0.03, 0.02, -0.01)) * started.problem.gravity;
    started.opt = makeOptimizer(started.problem, start, true_knots, gravity);
    return started;
}

TEST(SplineOptimizerStep, TenRejectedTrialsEndTheRunWithTheStateUnchanged) {
    // A sample that is not a number makes every increment unusable: each
    // trial is rejected and nothing of it reaches the state.
    auto started = startedProblem(0.3, true);
    Optimizer &opt = *started.opt;
    opt.accel_samples[3].data.x() = std::numeric_limits<double>::quiet_NaN();
    // Copies the calibration itself, not the shared pointer, which would show any change made by
    // the step and let the comparisons below pass unnoticed.
    const calibcore::Calibration<double> calib = *opt.calib;
    const Spline spline = opt.spline;
    const Eigen::Vector3d gravity = opt.gravity;
    double error = 0, reprojection = 0;
    int points = 0;
    testing::internal::CaptureStdout();
    const bool converged =
        opt.optimizeStep(false, false, true, true, false, false, 4.0, 1e-8, error, points, reprojection, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Running out of trials counts as converged, so a caller looping until convergence stops here
    // instead of repeating the same rejected step.
    EXPECT_TRUE(converged);
    EXPECT_EQ(opt.num_rejected_steps, 10u);
    // The factors 2, 4, 8 and so on multiply to 2^45 after nine rejections, giving about 35, and
    // to 2^55 after ten, giving about 36000, so the cap of 100 takes effect only at the last one.
    EXPECT_EQ(opt.lambda, 100.0); // 1e-12 doubled with a doubling factor, capped
    // A quality of nan alone would not reject the step under the acceptance rule; the unusable
    // increment or the non-finite error does.
    EXPECT_THAT(printed, HasSubstr("\t[REJECTED] lambda:1e-12 step_quality: nan"));
    EXPECT_THAT(printed, HasSubstr("[CONVERGED]\n"));
    // The comparison is exact on purpose: adding an increment and subtracting it again could leave
    // rounding errors behind.
    for (std::size_t k = 0; k < spline.numKnots(); ++k) EXPECT_EQ(knotDistance(opt.spline, k, spline.getKnot(k)), 0);
    EXPECT_EQ(opt.calib->T_i_c[1].translation(), calib.T_i_c[1].translation());
    EXPECT_EQ(opt.calib->camera_time_offset_ns, calib.camera_time_offset_ns);
    EXPECT_EQ(opt.gravity, gravity);
    EXPECT_TRUE(opt.gravity.allFinite());
}

TEST(SplineOptimizerStep, RecoversTheCalibrationOfANoiseFreeProblem) {
    auto started = startedProblem(2.0, false);
    Optimizer &opt = *started.opt;
    const auto &truth = started.problem.calibration;
    bool converged = false;
    int iterations = 0;
    double error = 0, reprojection = 0;
    int points = 0;
    // The limit of 50 turns a run that never converges into a failed expectation instead of an
    // endless loop.
    while (!converged && iterations < 50) {
        converged =
            opt.optimizeStep(false, false, true, true, false, false, 4.0, 1e-8, error, points, reprojection, false);
        ++iterations;
    }
    EXPECT_TRUE(converged) << iterations;
    EXPECT_LT(reprojection / points, 1e-4);
    for (int c = 0; c < 2; ++c) {
        // The product is the identity when the estimate equals the truth, so its translation and
        // rotation angle are the remaining errors.
        const calibcore::SE3d difference = truth.T_i_c[c].inverse() * opt.calib->T_i_c[c];
        EXPECT_LT(difference.translation().norm(), 1e-5) << c;
        EXPECT_LT(util::lie::so3Log(difference.rotation()).norm(), 1e-5) << c;
    }
    EXPECT_LT(std::abs(opt.calib->camera_time_offset_ns - truth.camera_time_offset_ns), 10000); // 1e-5 s
    // Compares directions only. The dot product of two unit vectors can round to just above 1,
    // where acos gives nan, hence the clamp.
    EXPECT_LT(std::acos(std::min(1.0, opt.gravity.normalized().dot(started.problem.gravity.normalized()))), 1e-5);
    EXPECT_LT((opt.calib->accel_calibration_bias.head<3>() - truth.accel_calibration_bias.head<3>()).norm(), 1e-4);
    EXPECT_LT((opt.calib->gyro_calibration_bias.head<3>() - truth.gyro_calibration_bias.head<3>()).norm(), 1e-4);
}

} // namespace
