/*
 * Checks the optimiser of poses, extrinsics and intrinsics on synthetic rigs whose true
 * calibration is known. Two fixtures build a problem, copy its truth into a PosesOptimization and
 * then call computeStateIndices and attachCommonData, in that order and after the data is
 * assigned. Tests move the state away from the truth, repeat optimizeStep and judge the resulting
 * state, the printed trial lines and the damping fields. Damping, growth factor and rejection
 * count live in the optimiser and carry over between steps, so several tests set them by hand to
 * reach a chosen branch.
 */
#include "calibcore/optimization/poses_optimize.h"

#include "calibcore/camera/camera_fixtures.h"
#include "support/calibration_camera_problem.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace poses_optimize_tests {

using calibcore::CameraVariant;
using calibcore::KannalaBrandtCamera4;
using calibcore::PinholeCamera;
using calibcore::PinholeRadtan8Camera;
using calibcore::PosesOptimization;
using calibcore::SE3d;
using camera_problem::transformFrom;

// Feeds the fixture's own parameters into its factory, so a test picks a true camera by naming the
// type alone.
template <class CamT>
CamT fixtureCamera() {
    return calibcore_test::CameraFixture<CamT>::make(calibcore_test::CameraFixture<CamT>::params());
}

// Camera 0 sits at identity in the rig, so this is also the transform between the two cameras. Its
// translation is about 0.0704 long, which turns the relative bound of the recovery test into
// roughly 7e-8.
const SE3d TRUE_T_I_C1 = transformFrom(Eigen::Vector3d(0.07, -0.004, 0.006), Eigen::Vector3d(0.03, -0.06, 0.02));

// An optimiser over a synthetic rig (pinhole-radtan8 and kb4), with its
// state at the truth; tests perturb it.
struct RigOptimizer {
    // Keeps the truth for comparison. The optimiser works on its own copies of the calibration and
    // the poses, so perturbing or optimising leaves this untouched.
    camera_problem::CameraProblem problem;
    PosesOptimization opt;

    explicit RigOptimizer(double noise_px = 0.0, int num_frames = 12) {
        camera_problem::ProblemShape shape;
        shape.num_frames = num_frames;
        shape.noise_px = noise_px;
        problem = camera_problem::makeCameraProblem(
            {fixtureCamera<PinholeRadtan8Camera<double>>(), fixtureCamera<KannalaBrandtCamera4<double>>()},
            {SE3d(), TRUE_T_I_C1}, shape);
        opt.calib = std::make_shared<calibcore::Calibration<double>>(problem.truth);
        opt.poses = problem.poses;
        opt.corner_frames = problem.frames;
        opt.calib_corner_pos_3d = problem.corners_3d;
        // The layout depends on the number of poses and on the parameter count of each camera, so
        // both must be in place by now.
        opt.computeStateIndices();
        // Ties common_data to the calibration object created above. A test that puts another
        // object into opt.calib has to call this again.
        opt.attachCommonData();
    }

    // Disturbs poses, the second camera's extrinsics and both sets of intrinsics. Camera 0's
    // extrinsics are left alone, because the recovery test expects them to be exactly identity at
    // the end.
    void perturb() {
        int k = 0;
        for (auto &[t, pose] : opt.poses) {
            // k is tested before it grows, so the first pose gets -1, the second +1 and so on.
            // Neighbouring poses move in opposite directions, and the disturbance is not one
            // common shift of the rig.
            const double s = (k++ % 2 ? 1.0 : -1.0);
            pose =
                pose * transformFrom(s * Eigen::Vector3d(0.01, -0.005, 0.008), s * Eigen::Vector3d(0.01, 0.02, -0.015));
        }
        opt.calib->T_i_c[1] = opt.calib->T_i_c[1] *
                              transformFrom(Eigen::Vector3d(0.004, 0.003, -0.005), Eigen::Vector3d(0.01, 0.0, 0.015));
        for (auto &entry : opt.calib->intrinsics) {
            // The length differs by model: 12 for the first camera and 8 for the second, which
            // leaves 8 and 4 entries for the tail below.
            Eigen::VectorXd inc = Eigen::VectorXd::Zero(calibcore::cameraParamCount(entry));
            inc.head<4>() << 8.0, -6.0, 4.0, -3.0;
            // Each remaining coefficient gets a fifth of its own value with the sign turned, so a
            // coefficient of 0.05 receives an increment of -0.01 and one of zero stays untouched.
            inc.tail(inc.size() - 4) = -0.2 * calibcore::cameraParams(entry).tail(inc.size() - 4);
            calibcore::cameraApplyInc(entry.camera, inc);
        }
    }

    // Returns whether the step converged. The three references are outputs; reprojection_error is
    // a sum, so callers divide it by num_points to get a mean.
    bool step(double &error, int &num_points, double &reprojection_error, bool verbose = false,
              double convergence_threshold = 1e-8) {
        return opt.optimizeStep(true, true, 4.0, convergence_threshold, error, num_points, reprojection_error, verbose);
    }

    std::string stepOutput(bool &converged, double &error) {
        int num_points = 0;
        double reprojection_error = 0;
        testing::internal::CaptureStdout();
        converged = step(error, num_points, reprojection_error, true);
        return testing::internal::GetCapturedStdout();
    }
};

// Compares without a tolerance, because a rejected trial has to bring back the very same numbers.
// A NaN on either side makes the states differ, since NaN is unequal to itself. Damping fields are
// left out: a rejection changes those on purpose.
bool sameState(const PosesOptimization &a, const PosesOptimization &b) {
    if (a.poses.size() != b.poses.size()) return false;
    for (const auto &[t, pose] : a.poses) {
        const SE3d &other = b.poses.at(t);
        if (pose.translation() != other.translation() || pose.rotation().coeffs() != other.rotation().coeffs())
            return false;
    }
    for (std::size_t c = 0; c < a.calib->T_i_c.size(); ++c) {
        if (a.calib->T_i_c[c].matrix() != b.calib->T_i_c[c].matrix()) return false;
        if (calibcore::cameraParams(a.calib->intrinsics[c]) != calibcore::cameraParams(b.calib->intrinsics[c]))
            return false;
    }
    return true;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Without frames the extrinsics start at 0. Each index vector has one entry more than there are
// cameras, the last being the end, so a block's size is the difference of neighbours: 6 for the
// extrinsics and 10 - 6 = 4 for the pinhole parameters.
TEST(PosesOptimization, StateLayoutOfOnePinholeCameraWithoutFrames) {
    PosesOptimization opt;
    opt.resetCalib(1, {"pinhole"});
    opt.computeStateIndices();
    EXPECT_EQ(opt.opt_size, 10u);
    EXPECT_EQ(opt.state_index_extrinsics, (std::vector<std::uint64_t>{0, 6}));
    EXPECT_EQ(opt.state_index_intrinsics, (std::vector<std::uint64_t>{6, 10}));
}

TEST(PosesOptimization, StateLayoutPutsPosesFirstThenExtrinsicsThenIntrinsics) {
    RigOptimizer rig;
    // With 12 timestamps this is 72: extrinsics then start at 72 and 78, intrinsics at 84 and 96,
    // and the whole state has 104 entries.
    const std::uint64_t poses_end = 6 * rig.problem.timestamps.size();
    EXPECT_EQ(rig.opt.state_index_extrinsics, (std::vector<std::uint64_t>{poses_end, poses_end + 6, poses_end + 12}));
    EXPECT_EQ(rig.opt.state_index_intrinsics,
              (std::vector<std::uint64_t>{poses_end + 12, poses_end + 24, poses_end + 32}));
    EXPECT_EQ(rig.opt.opt_size, poses_end + 32);
    std::vector<std::uint64_t> offsets;
    for (const auto &[t, offset] : rig.opt.state_index_poses) offsets.push_back(offset);
    // Sorted because the map need not iterate in time order. The check is that the pose blocks
    // fill the front of the state without gap or overlap, not which pose owns which block.
    std::sort(offsets.begin(), offsets.end());
    for (std::size_t k = 0; k < offsets.size(); ++k) EXPECT_EQ(offsets[k], 6 * k);
}

TEST(PosesOptimization, ResetCalibMakesIdentityCamerasOfTheNamedModels) {
    PosesOptimization opt;
    opt.resetCalib(2, {"kb2", "pinhole-radtan8"});
    ASSERT_EQ(opt.calib->T_i_c.size(), 2u);
    EXPECT_TRUE(opt.calib->T_i_c[1].matrix().isIdentity(0.0));
    // The name kb2 gives the same model as kb4, but with only the first six of its eight
    // parameters active.
    EXPECT_EQ(calibcore::cameraModelName(opt.calib->intrinsics[0]), "kb4");
    EXPECT_EQ(opt.calib->intrinsics[0].active_params, 6);
    EXPECT_EQ(calibcore::cameraModelName(opt.calib->intrinsics[1]), "pinhole-radtan8");
    EXPECT_NE(errorOf([&] { opt.resetCalib(1, {"fisheye9"}); }).find("invalid camera type fisheye9"),
              std::string::npos);
    // rfind from position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text; whatever follows it is left open.
    EXPECT_EQ(
        errorOf([&] { opt.resetCalib(2, {"pinhole"}); }).rfind("***** Assertion (cam_types.size() == num_cams)", 0),
        0u);
}

// The expected values follow the factor max(1/3, 1 - (2q - 1)^3), after which the result is raised
// to the floor. Quality 0.9 gives 1 - 0.8^3 = 0.488, while 0.95 gives 0.271 and is lifted to 1/3.
// At 0.5 the damping stays, and below that it grows even though the step was accepted. From 2e-12,
// a third would be 6.7e-13, so the floor of 1e-12 applies.
TEST(LambdaAfterAcceptance, ShrinksByTheCubicRuleWithAFloor) {
    struct Case {
        double lambda, quality, expected;
    };
    // A NaN quality is expected to end at the one-third factor instead of turning the damping
    // itself into NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case &c : {Case{1e-3, 0.5, 1e-3}, Case{1e-3, 1.0, 1e-3 / 3}, Case{1e-3, 0.9, 1e-3 * 0.488},
                          Case{1e-3, 0.95, 1e-3 / 3}, Case{1e-3, 0.25, 1e-3 * 1.125}, Case{1e-3, 0.0, 2e-3},
                          Case{1e-3, nan, 1e-3 / 3}, Case{2e-12, 1.0, 1e-12}, Case{1e-12, 0.5, 1e-12}}) {
        EXPECT_DOUBLE_EQ(calibcore::lambdaAfterAcceptance(c.lambda, c.quality, 1e-12), c.expected)
            << c.lambda << " " << c.quality;
    }
}

TEST(PosesOptimization, RecoversThePerfectRigExactly) {
    RigOptimizer rig;
    rig.perturb();
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    bool converged = false;
    int steps = 0;
    // The cap keeps a run that never converges from hanging; the check after the loop then reports
    // the number of steps.
    while (!converged && steps < 60) {
        converged = rig.step(error, num_points, reprojection_error);
        ++steps;
    }
    EXPECT_TRUE(converged) << steps;
    EXPECT_LT(reprojection_error / num_points, 1e-6);
    for (std::size_t c = 0; c < 2; ++c) {
        const Eigen::VectorXd actual = calibcore::cameraParams(rig.opt.calib->intrinsics[c]);
        const Eigen::VectorXd truth = calibcore::cameraParams(rig.problem.truth.intrinsics[c]);
        // The first four parameters are compared as ratios, which makes the bound relative. The
        // distortion coefficients are judged further down by the projections they produce, since
        // different sets can act almost alike.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(actual[k] / truth[k], 1.0, 1e-6) << c << " " << k;
    }
    // The inverse of the estimate times the truth is identity when both agree, so its translation
    // and the logarithm of its rotation are the remaining errors.
    const SE3d difference = rig.opt.calib->T_i_c[1].inverse() * TRUE_T_I_C1;
    EXPECT_LT(difference.translation().norm(), 1e-6 * TRUE_T_I_C1.translation().norm());
    EXPECT_LT(util::lie::so3Log(difference.rotation()).norm(), 1e-6);
    EXPECT_TRUE(rig.opt.calib->T_i_c[0].matrix().isIdentity(0.0));
    for (const auto &[t, pose] : rig.opt.poses) {
        EXPECT_LT((pose.translation() - rig.problem.poses.at(t).translation()).norm(), 1e-6);
    }
    // The distortion reproduces the true projections over the whole image, to
    // 1e-6 of its width (the corners of the image lie outside the target's
    // views).
    for (std::size_t c = 0; c < 2; ++c) {
        // The points lie at depth 1, so x and y are tangents of the view angles: 0.5 is about 27
        // degrees off the axis.
        for (double x = -0.5; x <= 0.5; x += 0.1) {
            for (double y = -0.4; y <= 0.4; y += 0.1) {
                const Eigen::Vector4d p(x, y, 1.0, 1.0);
                Eigen::Vector2d estimated, truth;
                calibcore::visitCamera([&](const auto &m) { m.project(p, estimated); },
                                       rig.opt.calib->intrinsics[c].camera);
                calibcore::visitCamera([&](const auto &m) { m.project(p, truth); },
                                       rig.problem.truth.intrinsics[c].camera);
                EXPECT_LT((estimated - truth).norm(), 1e-6 * 640) << c << " " << x << " " << y;
            }
        }
    }
}

// One pinhole camera, four frames, poses turned about their optical axes by
// `spin` radians: far enough from the truth that Gauss-Newton overshoots.
struct SpunPinhole {
    camera_problem::CameraProblem problem;
    PosesOptimization opt;

    explicit SpunPinhole(double spin, double noise_px = 0.0) {
        camera_problem::ProblemShape shape;
        shape.num_frames = 4;
        shape.noise_px = noise_px;
        problem = camera_problem::makeCameraProblem({fixtureCamera<PinholeCamera<double>>()}, {SE3d()}, shape);
        // The calibration starts at the truth and only the poses are wrong, so what the trials do
        // depends on the spin and the noise alone.
        opt.calib = std::make_shared<calibcore::Calibration<double>>(problem.truth);
        opt.poses = problem.poses;
        // The only camera sits at identity, so a rotation about z applied from the right turns it
        // about its optical axis. A spin of 1.6 is about 92 degrees, one of 2.4 about 138.
        for (auto &[t, pose] : opt.poses)
            pose = pose * transformFrom(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, spin));
        opt.corner_frames = problem.frames;
        opt.calib_corner_pos_3d = problem.corners_3d;
        opt.computeStateIndices();
        opt.attachCommonData();
    }

    // Counts the corners of the problem, not of the optimiser's copy. Tests compare it with
    // num_points to show that every corner took part in the reported error.
    int observationCount() const {
        int n = 0;
        for (const auto &frame : problem.frames) n += int(frame.corners.size());
        return n;
    }

    // Passes false for the first switch, where RigOptimizer::step passes true. The test library
    // allows one stdout capture at a time, so a caller must not have one open.
    std::string step(bool &converged, double &error, int &num_points) {
        double reprojection_error = 0;
        testing::internal::CaptureStdout();
        converged = opt.optimizeStep(false, true, 4.0, 1e-8, error, num_points, reprojection_error, true);
        return testing::internal::GetCapturedStdout();
    }
};

TEST(PosesOptimization, RejectedTrialsGrowTheDampingUntilOneIsAccepted) {
    SpunPinhole spun(1.6);
    bool converged = false;
    double error = 0;
    int num_points = 0;
    const std::string first = spun.step(converged, error, num_points);
    EXPECT_EQ(countOf(first, "\t[ACCEPTED] lambda:1e-06 step_quality: "), 1) << first;
    EXPECT_EQ(first.rfind("[LINEARIZE] Error: ", 0), 0u);
    // Read between the two steps, because the sequence expected from the second one starts at the
    // damping the first one left behind.
    const double lambda = spun.opt.lambda;
    EXPECT_LT(lambda, 1e-6);
    EXPECT_FALSE(converged);

    const std::string second = spun.step(converged, error, num_points);
    const int rejected = countOf(second, "\t[REJECTED] lambda:");
    // One rejection would show only the doubling; a second one is needed to see the factor itself
    // grow.
    ASSERT_GE(rejected, 2) << second;
    EXPECT_EQ(countOf(second, "\t[ACCEPTED] lambda:"), 1) << second;
    // λ is doubled, then the factor itself: λ·2, λ·2·4, λ·2·4·8, …; the
    // accepted trial prints the λ it used, and the factor returns to 2.
    double expected = lambda, factor = 2;
    // Replays the growth with its cap of 100. From 3e-7, three rejections lead to 6e-7, 2.4e-6 and
    // 1.92e-5, and the last is what the accepted trial must print.
    for (int k = 0; k < rejected; ++k) {
        expected = std::min(100.0, factor * expected);
        factor *= 2;
    }
    std::ostringstream accepted_lambda;
    // The stream rounds to six significant digits by default, as the expected line needs, and the
    // space at the end keeps a longer number from matching.
    accepted_lambda << "\t[ACCEPTED] lambda:" << expected << " ";
    EXPECT_NE(second.find(accepted_lambda.str()), std::string::npos) << second;
    EXPECT_EQ(spun.opt.lambda_factor, 2.0);
    EXPECT_EQ(spun.opt.num_rejected, 0u);
    EXPECT_EQ(num_points, spun.observationCount());
}

TEST(PosesOptimization, ARejectedTrialRestoresTheStateBitwise) {
    SpunPinhole spun(1.6);
    bool converged = false;
    double error_before = 0, error = 0;
    int num_points = 0;
    spun.step(converged, error_before, num_points);
    // Copying the optimiser copies its shared pointer, so both point at one Calibration until the
    // live one gets a clone below. Without the clone, sameState would compare the calibration with
    // itself.
    const PosesOptimization before = spun.opt;
    const calibcore::Calibration<double> *record = spun.opt.calib.get();
    spun.opt.calib = std::make_shared<calibcore::Calibration<double>>(*record); // `before` keeps its own copy
    spun.opt.attachCommonData();
    // The next trial is rejected (see above); with nine rejections already
    // counted it is the last one, so the step ends on it.
    spun.opt.num_rejected = 9;
    const std::string output = spun.step(converged, error, num_points);
    EXPECT_EQ(countOf(output, "\t[REJECTED] lambda:"), 1) << output;
    EXPECT_NE(output.find("[CONVERGED]"), std::string::npos);
    EXPECT_TRUE(converged);
    EXPECT_TRUE(sameState(spun.opt, before));
    // The restore must leave common_data pointing at the calibration in use, or later steps would
    // read another object than the one being optimised.
    EXPECT_EQ(spun.opt.common_data.calibration, spun.opt.calib.get());
    EXPECT_EQ(spun.opt.num_rejected, 10u);
    // One rejection from a factor of 2 doubles the damping and leaves a factor of 4 for the next
    // one.
    EXPECT_EQ(spun.opt.lambda, std::min(100.0, 2 * before.lambda));
    EXPECT_EQ(spun.opt.lambda_factor, 4.0);
    // The outputs describe the unchanged state.
    spun.opt.num_rejected = 9;
    // The damping has changed since the previous run, yet the errors must agree exactly: a step
    // that ends in rejection reports the error at the state it started from.
    double error_again = 0;
    spun.step(converged, error_again, num_points);
    EXPECT_EQ(error, error_again);
}

TEST(PosesOptimization, ATrialThatLeavesNoObservationIsRejected) {
    // From this far off, a trial turns every camera away from the target:
    // an error pass without observations must not count as a perfect step.
    SpunPinhole spun(2.4);
    bool converged = false;
    double error = 0;
    int num_points = 0;
    std::string output;
    for (int k = 0; k < 3; ++k) output += spun.step(converged, error, num_points);
    // Makes sure that the case really occurs in these three steps; otherwise the loop below would
    // prove nothing.
    EXPECT_NE(output.find("Error: 0 num points 0"), std::string::npos) << output;
    EXPECT_NE(output.find("[ACCEPTED] lambda:"), std::string::npos);
    const std::string accepted = "[ACCEPTED] lambda:";
    for (std::size_t at = output.find(accepted); at != std::string::npos; at = output.find(accepted, at + 1)) {
        // Cuts out the rest of the accepted line. The searched text has a space before the 0, so a
        // count such as 120 does not match.
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_EQ(line.find("num points 0"), std::string::npos) << line;
    }
    EXPECT_EQ(num_points, spun.observationCount());
    // A pass without observations would report an error of exactly zero, hence the check that it
    // is positive.
    EXPECT_TRUE(std::isfinite(error) && error > 0);
    for (const auto &[t, pose] : spun.opt.poses) EXPECT_TRUE(pose.matrix().allFinite());
}

TEST(PosesOptimization, AFailedFactorisationIsRejectedNotAccepted) {
    SpunPinhole spun(0.2);
    // Damping of minus the Hessian's diagonal: every pivot is exactly zero.
    spun.opt.lambda = -1;
    // Removes the lower bound, so that nothing lifts the damping of -1 back to a positive value.
    spun.opt.min_lambda = -std::numeric_limits<double>::infinity();
    spun.opt.num_rejected = 9;
    const PosesOptimization before = spun.opt;
    bool converged = false;
    double error = 0;
    int num_points = 0;
    const std::string output = spun.step(converged, error, num_points);
    // The quality is NaN here, and every ordered comparison with NaN is false, so an acceptance
    // rule has to treat this case as a rejection explicitly.
    EXPECT_EQ(countOf(output, "\t[REJECTED] lambda:-1 step_quality: nan"), 1) << output;
    EXPECT_EQ(countOf(output, "[ACCEPTED]"), 0) << output;
    EXPECT_TRUE(converged);
    EXPECT_TRUE(sameState(spun.opt, before));
    EXPECT_TRUE(std::isfinite(error));
    EXPECT_EQ(num_points, spun.observationCount());
}

TEST(PosesOptimization, NonFiniteIncrementsNeverReachTheState) {
    SpunPinhole spun(0.2);
    // One NaN coordinate is enough: it runs through the sums of the normal equations, and no
    // amount of damping makes the increments finite again.
    spun.opt.corner_frames[0].corners[0].x() = std::numeric_limits<double>::quiet_NaN();
    const PosesOptimization before = spun.opt;
    bool converged = false;
    double error = 0;
    int num_points = 0;
    const std::string output = spun.step(converged, error, num_points);
    // Ten rejections in one step: the damping doubles, then its factor,
    // capped at 100.
    EXPECT_EQ(countOf(output, "\t[REJECTED] lambda:"), 10) << output;
    EXPECT_TRUE(converged);
    // Starting from 1e-6, the sixth rejection gives 2^21 times that, about 2.1, and the seventh
    // 2^28 times, about 268, which is cut to 100.
    EXPECT_EQ(spun.opt.lambda, 100.0);
    // The factor has no cap of its own: ten doublings of 2 give 2^11.
    EXPECT_EQ(spun.opt.lambda_factor, 2048.0);
    EXPECT_TRUE(sameState(spun.opt, before));
    // Once converged by rejections, a further step stops after one trial.
    const std::string again = spun.step(converged, error, num_points);
    // The rejection count was left at ten, so the next rejection already meets the limit.
    EXPECT_EQ(countOf(again, "\t[REJECTED] lambda:100 "), 1) << again;
    EXPECT_TRUE(converged);
}

TEST(PosesOptimization, TheFirstAcceptedStepComparesTheMeanErrorWithZero) {
    // At the truth with exact corners the mean error is already below the
    // threshold; with noisy corners it is not, until it stops changing.
    RigOptimizer exact;
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    testing::internal::CaptureStdout();
    // The previous mean starts at zero, so the first accepted step converges only if the mean
    // error itself lies below the threshold.
    EXPECT_TRUE(exact.step(error, num_points, reprojection_error, true));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(output, "\t[ACCEPTED] lambda:1e-06 step_quality: "), 1) << output;
    // The closing marker with its line break is exactly 12 characters long.
    EXPECT_EQ(output.substr(output.size() - 12), "[CONVERGED]\n");

    SpunPinhole noisy(0.0, 0.5);
    // Starts as true so that the check after the first step shows that the step wrote it.
    bool converged = true;
    int steps = 1;
    noisy.step(converged, error, num_points);
    EXPECT_FALSE(converged);
    EXPECT_GT(noisy.opt.prev_mean_reprojection_error, 0.3);
    for (; steps < 20 && !converged; ++steps) noisy.step(converged, error, num_points);
    EXPECT_TRUE(converged) << steps;
}

TEST(PosesOptimization, ASingleCameraKeepsItsExtrinsics) {
    SpunPinhole spun(0.3);
    // With a single camera only the product of pose and extrinsics is observed, so the poses can
    // take up this offset while the extrinsics keep their exact values. The same calibration
    // object is changed in place, so no new attachCommonData is needed.
    spun.opt.calib->T_i_c[0] = transformFrom(Eigen::Vector3d(0.01, 0.02, 0.03), Eigen::Vector3d(0.1, 0.0, -0.1));
    const SE3d T_i_c0 = spun.opt.calib->T_i_c[0];
    bool converged = false;
    double error = 0;
    int num_points = 0;
    for (int k = 0; k < 5; ++k) spun.step(converged, error, num_points);
    EXPECT_EQ(spun.opt.calib->T_i_c[0].matrix(), T_i_c0.matrix());
}

} // namespace poses_optimize_tests

namespace poses_optimize_tests {

// A radial-tangential-8 camera that is a plain pinhole, started without
// distortion as the intrinsics initialisation starts it: there the
// numerator and denominator coefficients of the radial term (k1 and k4, k2
// and k5, k3 and k6) act alike, and the damped steps would drift along them
// while the error stays put. The denominator's are held at their start and
// said so; the rest converges.
TEST(PosesOptimization, DistortionCoefficientsTheViewsCannotFixAreHeldAndNamed) {
    camera_problem::ProblemShape shape;
    shape.num_frames = 16;
    shape.noise_px = 0.3;
    Eigen::Matrix<double, 12, 1> params = Eigen::Matrix<double, 12, 1>::Zero();
    params.head<4>() << 450, 455, 320, 240;
    const camera_problem::CameraProblem problem =
        camera_problem::makeCameraProblem({PinholeRadtan8Camera<double>(params, 0.0)}, {SE3d()}, shape);
    PosesOptimization opt;
    // The same limit appears in the dependentParameters test: there, a column with a share of 1e-3
    // of its own counts as independent at 1e-10 and as dependent at 1e-4.
    opt.dependence_threshold = 1e-10;
    opt.calib = std::make_shared<calibcore::Calibration<double>>(problem.truth);
    Eigen::VectorXd start = Eigen::VectorXd::Zero(12);
    start.head<4>() << 8.0, -6.0, 4.0, -3.0;
    calibcore::cameraApplyInc(opt.calib->intrinsics[0].camera, start);
    opt.poses = problem.poses;
    opt.corner_frames = problem.frames;
    opt.calib_corner_pos_3d = problem.corners_3d;
    opt.computeStateIndices();
    opt.attachCommonData();

    // The capture spans all steps, so the counts of one below mean once in the whole run, not once
    // per step.
    testing::internal::CaptureStderr();
    bool converged = false;
    int steps = 0;
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    while (!converged && steps < 70) {
        converged = opt.optimizeStep(true, true, 4.0, 1e-8, error, num_points, reprojection_error, false);
        ++steps;
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(converged) << steps;
    EXPECT_EQ(countOf(warnings, "Orvanta WARN: camera 0 (pinhole-radtan8): the views do not fix k4 apart from the "
                                "parameters before it; k4, k5, k6 held from here on.\n"),
              1)
        << warnings;
    EXPECT_EQ(countOf(warnings, "Orvanta WARN: camera 0 holds k4, k5, k6 at 0, 0, 0.\n"), 1) << warnings;
    // Active parameters form a leading block: nine of the twelve stay free and the last three are
    // held. That is why k5 and k6 are held together with k4, the one found dependent.
    EXPECT_EQ(opt.calib->intrinsics[0].active_params, 9);
    const Eigen::VectorXd estimate = calibcore::cameraParams(opt.calib->intrinsics[0]);
    EXPECT_EQ(estimate.tail<3>(), Eigen::Vector3d::Zero());
    // The corners carry noise of 0.3 px, so the bound is far wider than in the exact rig: 2e-3 of
    // 450 is 0.9 px.
    EXPECT_NEAR(estimate[0] / 450.0, 1.0, 2e-3);
    EXPECT_NEAR(estimate[1] / 455.0, 1.0, 2e-3);
}

} // namespace poses_optimize_tests
