// Residual terms of the camera-IMU problem: costs, ranges, and the assembled
// normal equations against central differences of the stacked weighted
// residuals over every kind of state entry.

#include "calibcore/optimization/spline_linearize.h"
#include "calibcore/optimization/spline_optimization.h"
#include "spline_problem.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using calibcore::ComputeErrorSplineOpt;
using calibcore::LinearizeSplineOpt;
using calibcore::SparseHashAccumulator;
using spline_problem::makeOptimizer;
using spline_problem::makeSplineProblem;
using spline_problem::Optimizer;
using spline_problem::Spline;
using testing::HasSubstr;
using Linearizer = LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
using ErrorOnly = ComputeErrorSplineOpt<5, double>;

// Every term on: poses, corners, motion capture, intrinsics, time offset,
// IMU scale; the Huber threshold far above every residual.
void enableAllTerms(calibcore::LinearizeBase<double>::CalibCommonData &common) {
    common.optimize_intrinsics = true;
    common.optimize_cam_time_offset = true;
    common.optimize_imu_scale = true;
    // The corner rows of stackedResiduals carry a weight of exactly 1.0, which matches the
    // evaluators just as long as no corner reaches the Huber threshold.
    common.huber_threshold = 1e6;
}

// Works for the linearising and the error-only evaluators alike. Feeding both in the same order of
// terms gives the same order of floating-point sums, which the exact comparison of gradients in
// the band accumulator test relies on.
template <class Evaluation>
void evaluateAll(Evaluation &evaluation, const Optimizer &opt) {
    evaluation.accumulate_poses(opt.pose_samples);
    for (const auto &frame : opt.corner_frames) {
        // visitCamera unpacks the variant, so accumulate_corners receives the concrete camera
        // model of this frame; at() throws if cam_id has no intrinsics entry.
        calibcore::visitCamera([&](const auto &cam) { evaluation.accumulate_corners(frame, cam); },
                               opt.calib->intrinsics.at(std::size_t(frame.cam_id)).camera);
    }
    evaluation.accumulate_mocap(opt.mocap_samples);
    evaluation.accumulate_accel(opt.accel_samples);
    evaluation.accumulate_gyro(opt.gyro_samples);
}

// The residuals of all terms, each scaled by the square root of its weight,
// computed here from the spline and the calibration directly.
Eigen::VectorXd stackedResiduals(const Optimizer &opt) {
    // Rows come in a fixed order: poses, corners, motion capture, accelerometer, gyroscope.
    // numericJacobian subtracts two such stacks row by row, so the order must depend on nothing
    // but the samples.
    std::vector<double> stacked;
    const auto push = [&](const Eigen::VectorXd &r, double weight) {
        // With the square root here, the squared norm of the stack is the weighted cost: weight 4
        // and residual 0.5 push 1.0, whose square equals 4 * 0.25.
        for (int i = 0; i < r.size(); ++i) stacked.push_back(std::sqrt(weight) * r[i]);
    };
    const Spline &spline = opt.spline;
    for (const auto &sample : opt.pose_samples) {
        const calibcore::SE3d T = spline.pose(sample.timestamp_ns);
        push(T.translation() - sample.data.translation(), opt.pose_weight);
        // The sample's inverse rotation is applied on the right, so the rotation error is
        // expressed in world axes, like the translation error above it.
        push(util::lie::so3Log(T.rotation() * sample.data.rotation().conjugate()), opt.pose_weight);
    }
    for (const auto &frame : opt.corner_frames) {
        const std::int64_t t = frame.timestamp_ns + opt.calib->camera_time_offset_ns;
        // The range is half open, and a frame outside it adds no rows at all. A step that moves a
        // frame across an end therefore changes the length of the stack.
        if (t < spline.minTimeNs() || t >= spline.maxTimeNs()) continue;
        // The pose maps IMU to world and T_i_c maps camera to IMU, so their product is camera to
        // world and has to be inverted before projecting world corners.
        const Eigen::Matrix4d T_c_w = (spline.pose(t) * opt.calib->T_i_c[frame.cam_id]).inverse().matrix();
        for (std::size_t k = 0; k < frame.corners.size(); ++k) {
            const Eigen::Vector4d p = T_c_w * opt.calib_corner_pos_3d[frame.corner_ids[k]];
            Eigen::Vector2d pixel;
            const bool valid = calibcore::visitCamera([&](const auto &cam) { return cam.project(p, pixel); },
                                                      opt.calib->intrinsics[frame.cam_id].camera);
            // A corner that does not project adds no row, just as it must add no cost in the
            // evaluators.
            if (valid) push(pixel - frame.corners[k], 1.0);
        }
    }
    const auto &mocap = *opt.mocap_calibration;
    for (const auto &sample : opt.mocap_samples) {
        const std::int64_t t = sample.timestamp_ns + mocap.mocap_time_offset_ns;
        if (t < spline.minTimeNs() || t >= spline.maxTimeNs()) continue;
        // E is the identity when the measured marker pose equals the predicted one. Its
        // translation and rotation logarithm together form the six residuals, expressed in the
        // measured marker frame.
        const calibcore::SE3d E = sample.data.inverse() * (mocap.T_mocap_world * spline.pose(t) * mocap.T_imu_marker);
        Eigen::Matrix<double, 6, 1> r;
        r << E.translation(), util::lie::so3Log(E.rotation());
        push(r, opt.pose_weight);
    }
    // IMU weights are given per axis while push takes one weight per call, so the components below
    // go in one at a time as vectors of length one.
    const Eigen::Vector3d accel_weights = opt.common_data.accel_weights, gyro_weights = opt.common_data.gyro_weights;
    for (const auto &sample : opt.accel_samples) {
        const Eigen::Vector3d r =
            spline.accelResidual(sample.timestamp_ns, sample.data, opt.calib->accel_calibration_bias, opt.gravity);
        for (int k = 0; k < 3; ++k) push(Eigen::VectorXd::Constant(1, r[k]), accel_weights[k]);
    }
    for (const auto &sample : opt.gyro_samples) {
        const Eigen::Vector3d r =
            spline.gyroResidual(sample.timestamp_ns, sample.data, opt.calib->gyro_calibration_bias);
        for (int k = 0; k < 3; ++k) push(Eigen::VectorXd::Constant(1, r[k]), gyro_weights[k]);
    }
    // The map only views the local buffer; converting it to the returned VectorXd copies the
    // values before the buffer is destroyed.
    return Eigen::Map<Eigen::VectorXd>(stacked.data(), Eigen::Index(stacked.size()));
}

// Value copies of the state that applyIncrement changes. Calibration and motion-capture data are
// copied from behind their pointers, so later changes to the optimiser do not reach the copy.
struct SavedState {
    explicit SavedState(const Optimizer &opt)
        : calib(*opt.calib), mocap(*opt.mocap_calibration), spline(opt.spline), gravity(opt.gravity) {}
    // Assigns into the existing objects instead of replacing the pointers, so whoever holds a
    // pointer to the calibration or the spline still sees the restored state.
    void restore(Optimizer &opt) const {
        *opt.calib = calib;
        *opt.mocap_calibration = mocap;
        opt.spline = spline;
        opt.gravity = gravity;
    }
    calibcore::Calibration<double> calib;
    calibcore::MocapCalibration<double> mocap;
    Spline spline;
    Eigen::Vector3d gravity;
};

// Central differences of the stacked residuals over the optimiser's own
// increments (time offsets in steps of exactly 1 µs).
Eigen::MatrixXd numericJacobian(Optimizer &opt) {
    const SavedState saved(opt);
    // Taken at the unperturbed state and used just for its length, which fixes the number of rows.
    const Eigen::VectorXd r0 = stackedResiduals(opt);
    Eigen::MatrixXd J(r0.size(), Eigen::Index(opt.opt_size));
    for (std::size_t i = 0; i < opt.opt_size; ++i) {
        // The offsets are added to integer nanosecond stamps, so 1e-6 s moves them by 1000 ns. A
        // step below one nanosecond would be lost in that integer and give a zero column.
        const double h = 1e-6;
        Eigen::VectorXd inc = Eigen::VectorXd::Zero(Eigen::Index(opt.opt_size));
        inc[Eigen::Index(i)] = h;
        opt.applyIncrement(inc, opt.state_index_intrinsics);
        const Eigen::VectorXd plus = stackedResiduals(opt);
        // applyIncrement works in place, so without this the negative step would start from the
        // already moved state and the difference would no longer be central.
        saved.restore(opt);
        opt.applyIncrement(-inc, opt.state_index_intrinsics);
        const Eigen::VectorXd minus = stackedResiduals(opt);
        saved.restore(opt);
        // If a row appears or disappears, the rows after it shift and the subtraction below would
        // pair unrelated residuals.
        EXPECT_EQ(plus.size(), r0.size()) << "an observation changed validity at entry " << i;
        J.col(Eigen::Index(i)) = (plus - minus) / (2 * h);
    }
    return J;
}

// A short problem moved away from the truth, with pose and motion-capture
// samples and a motion-capture alignment that is not the identity.
std::unique_ptr<Optimizer> perturbedProblem() {
    // The numeric Jacobian is dense and needs two full evaluations per state entry, so its cost
    // grows quickly with the number of knots that the duration implies.
    spline_problem::ProblemShape shape;
    shape.duration_s = 0.3;
    // Gives the scale entries of both biases values other than zero, so their derivatives are
    // tested away from the special case of an identity scale.
    shape.imu_scale = true;
    const auto problem = makeSplineProblem(shape);
    calibcore::Calibration<double> start = problem.calibration;
    // Moving the start off the truth leaves residuals that are not zero. At the exact solution the
    // gradient would vanish and a wrong sign in it could not show.
    start.T_i_c[0] = start.T_i_c[0] * spline_problem::transformFrom(Eigen::Vector3d(0.004, -0.002, 0.003),
                                                                    Eigen::Vector3d(0.01, -0.02, 0.015));
    start.T_i_c[1] = start.T_i_c[1] * spline_problem::transformFrom(Eigen::Vector3d(-0.003, 0.002, 0.001),
                                                                    Eigen::Vector3d(-0.015, 0.01, 0.02));
    // With the problem's 5 ms offset this makes 6.5 ms: a frame stamped 1.050 s is evaluated at
    // 1.0565 s.
    start.camera_time_offset_ns += 1500000;
    start.accel_calibration_bias[1] += 0.02;
    start.gyro_calibration_bias[5] += 0.003;
    // The spline keeps the true knots, so the accelerometer residuals come from the shifted
    // gravity and the changed bias.
    auto opt = makeOptimizer(problem, start, true, problem.gravity + Eigen::Vector3d(0.05, -0.02, 0.03));
    auto &mocap = *opt->mocap_calibration;
    mocap.T_mocap_world = spline_problem::transformFrom(Eigen::Vector3d(1, 2, 0.5), Eigen::Vector3d(0.1, 0.2, -0.3));
    mocap.T_imu_marker = spline_problem::transformFrom(Eigen::Vector3d(0.05, 0, -0.02), Eigen::Vector3d(0.3, 0, 0.1));
    mocap.mocap_time_offset_ns = -2000000;
    // With the offset of -2 ms the evaluation times run from 28 ms after the start of the spline
    // to at least 32 ms before its end, so a 1 µs step cannot push a sample out of range.
    for (std::int64_t t = opt->spline.minTimeNs() + 30000000; t < opt->spline.maxTimeNs() - 30000000; t += 20000000) {
        const calibcore::SE3d moved =
            mocap.T_mocap_world * opt->spline.pose(t + mocap.mocap_time_offset_ns) * mocap.T_imu_marker;
        // Without the extra transform E would be the identity. Multiplying the sample by D on the
        // right makes E the inverse of D, a small residual that differs from zero in translation
        // and rotation.
        opt->addMocapSample(t, moved * spline_problem::transformFrom(Eigen::Vector3d(0.001, -0.002, 0.001),
                                                                     Eigen::Vector3d(0.01, 0.02, -0.01)));
    }
    // The pose samples of makeOptimizer are off by the start transform.
    for (auto &pose : opt->pose_samples)
        pose.data = pose.data * spline_problem::transformFrom(Eigen::Vector3d(0.01, 0, 0), Eigen::Vector3d(0, 0.02, 0));
    return opt;
}

TEST(SplineResiduals, NormalEquationsEqualFiniteDifferencesOfTheWeightedResiduals) {
    auto opt = perturbedProblem();
    enableAllTerms(opt->common_data);
    Linearizer lin(opt->opt_size, &opt->spline, opt->common_data);
    evaluateAll(lin, *opt);
    // The accumulator gathers blocks during evaluation; accum.H has to be assembled from them
    // before it is read.
    lin.accum.buildSparseHessian();
    // The assembled matrix is compared in its lower triangle, so the expected one is cut to the
    // same half.
    const Eigen::MatrixXd H = Eigen::MatrixXd(lin.accum.H).triangularView<Eigen::Lower>();

    const Eigen::VectorXd r = stackedResiduals(*opt);
    // Checks that both sides describe the same cost before their derivatives are compared. The
    // cost is the plain weighted sum of squares, without a factor of one half.
    EXPECT_NEAR(lin.error, r.squaredNorm(), 1e-9 * r.squaredNorm());
    const Eigen::MatrixXd J = numericJacobian(*opt);
    // The rows already contain the square roots of the weights, so this product is the weighted
    // Gauss-Newton Hessian, without second derivatives of the residuals.
    const Eigen::MatrixXd expectedH = (J.transpose() * J).triangularView<Eigen::Lower>();
    const Eigen::VectorXd expectedB = J.transpose() * r;

    // Compared after scaling by the diagonal, so small blocks (time offsets,
    // gravity) weigh as much as the knots.
    Eigen::VectorXd scale = expectedH.diagonal().cwiseSqrt();
    // An expected diagonal of 1e4 gives 0.01, which turns that diagonal entry into 1. A zero
    // diagonal keeps the factor 1 to avoid dividing by zero, so a stray value in H there still
    // counts in full.
    for (Eigen::Index i = 0; i < scale.size(); ++i) scale[i] = scale[i] > 0 ? 1 / scale[i] : 1.0;
    // After this scaling no entry of the expected matrix exceeds 1 in size, so one absolute
    // tolerance serves every block.
    const Eigen::MatrixXd scaledError = scale.asDiagonal() * (H - expectedH) * scale.asDiagonal();
    Eigen::Index row = 0, col = 0;
    EXPECT_LT(scaledError.cwiseAbs().maxCoeff(&row, &col), 1e-5)
        << "at (" << row << ", " << col << "): " << H(row, col) << " vs " << expectedH(row, col) << "; biases at "
        << opt->state_index_biases << ", T_i_c at " << opt->state_index_extrinsics[0] << ", intrinsics at "
        << opt->state_index_intrinsics[0] << ", motion capture at " << opt->state_index_mocap;
    const Eigen::VectorXd scaledB = scale.asDiagonal() * (lin.accum.b - expectedB);
    // The floor of 1.0 keeps the tolerance from shrinking to nothing when the scaled gradient
    // itself is small.
    EXPECT_LT(scaledB.cwiseAbs().maxCoeff(&row), 1e-5 * std::max(1.0, (scale.asDiagonal() * expectedB).norm()))
        << "gradient entry " << row << ": " << lin.accum.b[row] << " vs " << expectedB[row];
    // Every kind of entry took part.
    for (std::size_t index : {std::size_t(0), opt->state_index_biases, opt->state_index_biases + 21,
                              std::size_t(opt->state_index_extrinsics[0]), std::size_t(opt->state_index_extrinsics[1]),
                              std::size_t(opt->state_index_intrinsics[1]), opt->state_index_mocap,
                              opt->state_index_mocap + 6, opt->state_index_mocap + 12, opt->state_index_mocap + 13}) {
        // A kind of entry without influence would have zero in both matrices and pass the
        // comparison unnoticed. The accelerometer takes 9 bias entries and the gyroscope 12, so
        // offset 21 is the first entry after them.
        EXPECT_GT(expectedH(Eigen::Index(index), Eigen::Index(index)), 0) << index;
    }
}

TEST(SplineResiduals, KnotBandAccumulatorHoldsTheSameSystemAndSolvesItAsTheSparseFactorisation) {
    auto opt = perturbedProblem();
    enableAllTerms(opt->common_data);
    Linearizer sparse(opt->opt_size, &opt->spline, opt->common_data);
    // Same evaluation, different storage: the accumulator type decides how the blocks are kept, so
    // any difference below comes from the accumulators and not from the residual terms.
    LinearizeSplineOpt<5, double, calibcore::KnotBandAccumulator> banded(opt->opt_size, &opt->spline, opt->common_data);
    evaluateAll(sparse, *opt);
    evaluateAll(banded, *opt);
    sparse.accum.buildSparseHessian();
    // Knots come first in the state with six entries each, so the band must end exactly where the
    // biases begin.
    EXPECT_EQ(banded.accum.bandSize(), int(opt->state_index_biases));
    EXPECT_EQ(banded.accum.b, sparse.accum.b);
    // The sparse matrix holds one triangle; it is mirrored here because denseHessian is compared
    // over the full matrix.
    const Eigen::MatrixXd H_sparse = Eigen::MatrixXd(sparse.accum.H).selfadjointView<Eigen::Lower>();
    const Eigen::MatrixXd H_band = banded.accum.denseHessian();
    // Only the order of the sums differs; the fill on the diagonal is below
    // any coefficient.
    EXPECT_LT((H_band - H_sparse).cwiseAbs().maxCoeff(), 1e-12 * H_sparse.cwiseAbs().maxCoeff());

    for (const double lambda : {1e-8, 1e-2}) {
        // Damping follows the diagonal: 2e4 at lambda 1e-2 gives 200. The floor keeps it positive
        // for an entry whose diagonal is zero.
        const Eigen::VectorXd damping = (lambda * sparse.accum.hessianDiagonal()).cwiseMax(1e-18);
        bool sparse_solved = false, band_solved = false;
        const Eigen::VectorXd expected = calibcore::solveLinearSystem(sparse.accum, &damping, &sparse_solved);
        calibcore::DampedKnotBandSystem system(banded.accum);
        const Eigen::VectorXd x = system.solve(&damping, &band_solved);
        // A fatal check, because the vectors of a failed solve would make the comparisons below
        // meaningless.
        ASSERT_TRUE(sparse_solved && band_solved) << lambda;
        // Both orders leave a residual of the same rounding size; the
        // system's conditioning (time offset against knots) lets the
        // solutions part a little further.
        Eigen::MatrixXd A = H_sparse;
        // Rebuilds the damped matrix that both solvers worked on, so each solution can be put back
        // into the equations instead of merely being compared with the other.
        A.diagonal() += damping;
        const double rounding = 1e-12 * A.cwiseAbs().maxCoeff() * expected.norm();
        // The rounding term takes over when the sparse solution happens to leave an unusually
        // small residual, where ten times that value would be too strict.
        EXPECT_LT((A * x - banded.accum.b).norm(), std::max(rounding, 10 * (A * expected - banded.accum.b).norm()));
        EXPECT_LT((x - expected).norm(), 1e-6 * expected.norm()) << lambda;
    }
}

TEST(SplineResiduals, ErrorOnlyAndLinearisingTotalsAgree) {
    auto opt = perturbedProblem();
    enableAllTerms(opt->common_data);
    opt->common_data.huber_threshold = 2.0; // some corners above it
    Linearizer lin(opt->opt_size, &opt->spline, opt->common_data);
    ErrorOnly eval(opt->opt_size, &opt->spline, opt->common_data);
    evaluateAll(lin, *opt);
    evaluateAll(eval, *opt);
    // Without this, two evaluators that both skipped every corner would agree trivially.
    EXPECT_GT(lin.num_points, 0);
    EXPECT_EQ(lin.num_points, eval.num_points);
    EXPECT_DOUBLE_EQ(lin.error, eval.error);
    EXPECT_DOUBLE_EQ(lin.reprojection_error, eval.reprojection_error);
}

// The problem itself has scale values other than zero and enableAllTerms is not called, so empty
// entries here come from the option being off and not from zero values.
TEST(SplineResiduals, WithoutImuScaleTheScaleEntriesStayEmpty) {
    auto opt = perturbedProblem();
    Linearizer lin(opt->opt_size, &opt->spline, opt->common_data);
    lin.accumulate_accel(opt->accel_samples);
    lin.accumulate_gyro(opt->gyro_samples);
    lin.accum.buildSparseHessian();
    const Eigen::MatrixXd H = lin.accum.H;
    const Eigen::Index b = Eigen::Index(opt->state_index_biases);
    // From b on, the layout is 3 accelerometer biases, 6 scale entries, 3 gyroscope biases and 9
    // scale entries, so the scale ranges are b+3 to b+8 and b+12 to b+20.
    const auto scaleEntries = {std::pair<Eigen::Index, Eigen::Index>{b + 3, 6}, {b + 12, 9}};
    for (const auto &[first, count] : scaleEntries) {
        // Only the fill the assembly puts on every diagonal entry.
        EXPECT_LT(H.middleRows(first, count).cwiseAbs().maxCoeff(), 1e-300);
        // One triangle is filled, so coupling with earlier entries such as knots would show in the
        // rows and coupling with later entries in the columns.
        EXPECT_LT(H.middleCols(first, count).cwiseAbs().maxCoeff(), 1e-300);
        // The gradient gets no fill from the assembly, so it can be tested for zero.
        EXPECT_TRUE(lin.accum.b.segment(first, count).isZero());
    }
    // The plain biases must still receive curvature; otherwise the checks above would also pass if
    // no sample had been accumulated.
    EXPECT_GT(H(b, b), 0);
    EXPECT_GT(H(b + 9, b + 9), 0);
}

TEST(SplineResiduals, AccelerometerResidualCostsItsAxisWeight) {
    Spline spline(spline_problem::SPACING_NS, 0);
    // With every knot at the identity, the acceleration and rotation rate of the spline are zero.
    spline.setKnots(calibcore::SE3d(), 6); // at rest, no rotation
    calibcore::Calibration<double> calibration;
    const Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    calibcore::LinearizeBase<double>::CalibCommonData common;
    // The evaluator reads calibration and gravity through pointers, so both locals have to outlive
    // it.
    common.calibration = &calibration;
    common.gravity = &gravity;
    common.accel_weights = Eigen::Vector3d(2, 3, 5);
    calibcore::AccelDataDeque samples{calibcore::AccelData{1000, Eigen::Vector3d(-1, 0, 0)}};
    ErrorOnly eval(100, &spline, common);
    eval.accumulate_accel(samples);
    // The residual has length 1 along x, so the cost is 2 * 1² = 2; a mix-up of axes would give 3
    // or 5.
    EXPECT_DOUBLE_EQ(eval.error, 2.0);
}

// Range ends: IMU samples at maxTimeNs count, one past it is a broken
// invariant; motion capture and corner frames at maxTimeNs are skipped.
TEST(SplineResiduals, RangeEndsOfEachTerm) {
    auto opt = perturbedProblem();
    const std::int64_t max_t = opt->spline.maxTimeNs();
    // Builds a new evaluator for each call, so the returned cost and point count belong to the one
    // term that `fill` adds.
    const auto errorOfTerm = [&](const auto &fill) {
        ErrorOnly eval(opt->opt_size, &opt->spline, opt->common_data);
        fill(eval);
        return std::make_pair(eval.error, eval.num_points);
    };
    // A reading far from what the spline predicts, so a positive cost proves that the sample was
    // counted.
    const Eigen::Vector3d off(0.3, -0.2, 0.1);
    EXPECT_GT(errorOfTerm([&](ErrorOnly &e) { e.accumulate_accel({calibcore::AccelData{max_t, off}}); }).first, 0);
    EXPECT_GT(errorOfTerm([&](ErrorOnly &e) { e.accumulate_gyro({calibcore::GyroData{max_t, off}}); }).first, 0);
    EXPECT_THAT(errorOf([&] { errorOfTerm([&](ErrorOnly &e) {
                                  e.accumulate_accel({{max_t + 1, off}});
                              }); }),
                HasSubstr("t <= spline->maxTimeNs()"));
    EXPECT_THAT(errorOf([&] { errorOfTerm([&](ErrorOnly &e) {
                                  e.accumulate_gyro({{max_t + 1, off}});
                              }); }),
                HasSubstr("t_ns <= spline->maxTimeNs()"));
    EXPECT_THAT(errorOf([&] {
                    errorOfTerm([&](ErrorOnly &e) { e.accumulate_accel({{opt->spline.minTimeNs() - 1, off}}); });
                }),
                HasSubstr("t >= spline->minTimeNs()"));

    const std::int64_t mocap_offset = opt->mocap_calibration->mocap_time_offset_ns;
    // Takes spline time and subtracts the offset that the evaluator adds back: with -2 ms, the
    // stamp is t + 2 ms and the evaluation lands exactly on t.
    const auto mocapAt = [&](std::int64_t t) {
        return errorOfTerm([&](ErrorOnly &e) {
                   // The default pose does not match the prediction, so a cost of zero means the
                   // sample was skipped and not that it fitted.
                   e.accumulate_mocap({calibcore::MocapPoseData{t - mocap_offset, {}}});
               })
            .first;
    };
    EXPECT_EQ(mocapAt(max_t), 0.0);
    EXPECT_GT(mocapAt(max_t - 1), 0.0);
    EXPECT_EQ(mocapAt(opt->spline.minTimeNs() - 1), 0.0);

    // A copy, because cornersAt overwrites its stamp while the optimiser's own frame must stay as
    // it is.
    calibcore::CornerFrameData frame = opt->corner_frames.front();
    const auto cornersAt = [&](std::int64_t t) {
        frame.timestamp_ns = t - opt->calib->camera_time_offset_ns;
        return errorOfTerm([&](ErrorOnly &e) {
                   calibcore::visitCamera([&](const auto &cam) { e.accumulate_corners(frame, cam); },
                                          opt->calib->intrinsics[frame.cam_id].camera);
               })
            .second;
    };
    EXPECT_EQ(cornersAt(max_t), 0);
    // One nanosecond before the end the whole frame counts, which also requires that each corner
    // still projects from the pose there.
    EXPECT_EQ(cornersAt(max_t - 1), int(frame.corners.size()));
    EXPECT_EQ(cornersAt(opt->spline.minTimeNs()), int(frame.corners.size()));
}

TEST(SplineResiduals, CornersAreEvaluatedAtTheFrameTimePlusTheCameraOffset) {
    // The true problem has a 5 ms offset: the frame stamped t uses the pose
    // at t + 5 ms and fits exactly; without the offset it does not.
    spline_problem::ProblemShape shape;
    shape.duration_s = 0.3;
    const auto problem = makeSplineProblem(shape);
    auto opt = makeOptimizer(problem, problem.calibration, true, problem.gravity);
    opt->common_data.huber_threshold = 4;
    // Reads the calibration anew on each call, so changing the offset between two calls is enough
    // to evaluate the same frames at other times.
    const auto cornerError = [&] {
        ErrorOnly eval(opt->opt_size, &opt->spline, opt->common_data);
        for (const auto &frame : opt->corner_frames) {
            calibcore::visitCamera([&](const auto &cam) { eval.accumulate_corners(frame, cam); },
                                   opt->calib->intrinsics[frame.cam_id].camera);
        }
        // A view holds at most 7 * 9 = 63 corners, so passing 100 takes at least two frames.
        EXPECT_GT(eval.num_points, 100);
        return eval.reprojection_error / eval.num_points;
    };
    // Spline, calibration and offset are all the true ones, so what remains is rounding.
    EXPECT_LT(cornerError(), 1e-9);
    opt->calib->camera_time_offset_ns = 0;
    EXPECT_GT(cornerError(), 0.05);
}

TEST(SplineResiduals, IdentityExtrinsicsGiveThePoseBlocksThemselves) {
    // With T_i_c = I the (T_i_c, T_i_c) block is the frame's pose Hessian and
    // the (T_i_c, knot) block is H_p·J_j; camera 0 gets them like any other.
    auto opt = perturbedProblem();
    // Camera and IMU frames now coincide, so the inverse of the spline pose is already the
    // world-to-camera transform used below.
    opt->calib->T_i_c[0] = calibcore::SE3d();
    opt->common_data.huber_threshold = 1e6;
    const calibcore::CornerFrameData frame = opt->corner_frames.front();
    // The reference computation below takes the pinhole model and the first extrinsics block, so
    // it holds for a frame of camera 0 and no other.
    ASSERT_EQ(frame.cam_id, 0);
    Linearizer lin(opt->opt_size, &opt->spline, opt->common_data);
    calibcore::visitCamera([&](const auto &cam) { lin.accumulate_corners(frame, cam); },
                           opt->calib->intrinsics[0].camera);

    const std::int64_t t = frame.timestamp_ns + opt->calib->camera_time_offset_ns;
    // Filled by pose() with the index of the first knot involved and the derivative of the pose by
    // each of the five knots that shape it.
    Spline::PoseJacobianStruct J;
    const Eigen::Matrix4d T_c_w = opt->spline.pose(t, &J).inverse().matrix();
    calibcore::LinearizeBase<double> base;
    // The reference must use the same settings as `lin`, including the Huber threshold, or its
    // points would be weighted differently.
    base.common_data = opt->common_data;
    calibcore::LinearizeBase<double>::PoseCalibH<4> cph;
    double e = 0, reprojection = 0;
    int n = 0;
    const auto &pinhole = std::get<calibcore::PinholeCamera<double>>(opt->calib->intrinsics[0].camera);
    for (std::size_t k = 0; k < frame.corners.size(); ++k) {
        // Adds each corner to the same cph, so after the loop it holds the pose Hessian and
        // gradient of the whole frame.
        base.linearize_point(frame.corners[k], frame.corner_ids[k], T_c_w, pinhole, &cph, e, n, reprojection);
    }
    const int o_e = int(opt->state_index_extrinsics[0]);
    const auto &blocks = lin.accum.blocks;
    // Blocks are keyed by first row, first column, height and width; at() throws if this block was
    // not accumulated.
    EXPECT_LT((blocks.at({o_e, o_e, 6, 6}) - cph.pose_hessian).cwiseAbs().maxCoeff(), 1e-9 * cph.pose_hessian.norm());
    for (int j = 0; j < 5; ++j) {
        // Six entries per knot: with start_idx 3 and j = 2 the block starts at 30.
        const int row = int(6 * (J.start_idx + j));
        const Eigen::MatrixXd expected = cph.pose_hessian * J.knot_derivs[j];
        EXPECT_LT((blocks.at({o_e, row, 6, 6}) - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.norm()) << j;
        // The knot gradient is the pose gradient carried through the knot derivative with a minus
        // sign, which the Hessian block above does not have.
        const Eigen::VectorXd gradient = -J.knot_derivs[j].transpose() * cph.pose_gradient;
        EXPECT_LT((lin.accum.b.segment<6>(row) - gradient).norm(), 1e-9 * std::max(1.0, gradient.norm())) << j;
    }
}

} // namespace
