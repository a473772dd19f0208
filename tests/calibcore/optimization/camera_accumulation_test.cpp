/*
 * Checks the normal equations that the camera linearisation accumulates from corner observations
 * against the same system obtained by numerical differentiation. RigSystem holds a small synthetic
 * rig; its linearize() runs the code under test, while finiteDifferenceSystem() rebuilds JᵀJ and
 * Jᵀr from weightedResiduals() alone. Both start from the same poses, calibration and Huber
 * threshold, so they must agree wherever the state is estimated. Further tests restrict the frames
 * or the estimated parameters and look for rows and blocks that must stay empty. Flags in common
 * have to be set before linearize(), which passes them on.
 */
#include "calibcore/optimization/linearize.h"

#include "calibcore/camera/camera_fixtures.h"
#include "support/calibration_camera_problem.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace camera_accumulation_tests {

using calibcore::CameraVariant;
using calibcore::CornerFrameData;
using calibcore::SE3d;
using camera_problem::transformFrom;

// Two cameras of one model on a rig, three frames with noisy corners, and the
// state layout of the camera problem: poses, then extrinsics, then
// intrinsics.
template <class CamT>
struct RigSystem {
    using Fixture = calibcore_test::CameraFixture<CamT>;
    static constexpr int N = CamT::N;

    camera_problem::CameraProblem problem;
    calibcore::FrameStateIndexMap state_index_poses;
    std::vector<std::uint64_t> state_index_extrinsics, state_index_intrinsics;
    std::uint64_t state_size = 0;
    // Holds pointers to this object's own members, so a copied or moved rig would still point into
    // its source. The tests build their rigs in place.
    calibcore::LinearizeBase<double>::CalibCommonData common;

    // The default offset of camera 1 has both a translation and a rotation, so pose and extrinsic
    // Jacobians differ. The test that wants them equal passes the identity instead.
    explicit RigSystem(const SE3d &T_i_c1 = transformFrom(Eigen::Vector3d(0.06, 0.005, -0.01),
                                                          Eigen::Vector3d(0.02, -0.05, 0.03))) {
        camera_problem::ProblemShape shape;
        shape.num_frames = 3;
        shape.grid_cols = shape.grid_rows = 4;
        shape.spacing = 0.06;
        // More noise than the Huber threshold of 1 set below, so that residuals fall on both sides
        // of it and both weight branches are exercised.
        shape.noise_px = 1.5;
        const CameraVariant cam = Fixture::make(Fixture::params());
        problem = camera_problem::makeCameraProblem({cam, cam}, {SE3d(), T_i_c1}, shape);
        std::uint64_t next = 0;
        for (const std::int64_t t : problem.timestamps) {
            state_index_poses[t] = next;
            next += 6;
        }
        // Runs once more than there are cameras, so that the last entry marks the end. After three
        // poses next is 18, giving 18, 24 and 30; the final step overshoots to 36, and the line
        // below takes it back to 30, where the intrinsics begin.
        for (int c = 0; c <= 2; ++c, next += 6) state_index_extrinsics.push_back(next);
        next -= 6;
        // The same end marker again: 30, 30 + N, 30 + 2N. The state size equals that last entry,
        // which is 38 for the pinhole model with its 4 parameters.
        for (int c = 0; c <= 2; ++c, next += N) state_index_intrinsics.push_back(next);
        state_size = next - N;
        common.calibration = &problem.truth;
        common.calib_corner_pos_3d = &problem.corners_3d;
        common.state_index_poses = &state_index_poses;
        common.state_index_extrinsics = &state_index_extrinsics;
        common.state_index_intrinsics = &state_index_intrinsics;
        common.optimize_intrinsics = true;
        common.optimize_extrinsic_translation = true;
        common.huber_threshold = 1.0;
    }

    // Accepts a subset of the problem's frames. The state keeps its full size all the same, so
    // indices mean the same thing in every test.
    calibcore::LinearizeCameraOpt<double> linearize(const std::vector<CornerFrameData> &frames) const {
        calibcore::LinearizeCameraOpt<double> lin(state_size, &problem.poses, common);
        for (const CornerFrameData &frame : frames) {
            calibcore::linearizePosesForModel(lin, frame,
                                              std::get<CamT>(problem.truth.intrinsics[frame.cam_id].camera));
        }
        // Needed before H is read: the frames are gathered as blocks, and symmetricFromLower()
        // works on the sparse matrix.
        lin.accum.buildSparseHessian();
        return lin;
    }

    // Residuals of every observation for a state increment (right increments
    // of poses and extrinsics, additive intrinsics), each scaled by the root
    // of its Huber weight at the zero increment.
    Eigen::VectorXd weightedResiduals(const Eigen::VectorXd &inc, const std::vector<double> &weights) const {
        // o is the first of six state entries, the translation followed by the rotation vector.
        // Six zeros give the identity, so a zero increment reproduces the linearisation point.
        const auto increment = [&](std::uint64_t o) {
            return SE3d::fromTranslationQuaternion(inc.segment<3>(o), util::lie::so3Exp(inc.segment<3>(o + 3)));
        };
        std::vector<double> residuals;
        for (const CornerFrameData &frame : problem.frames) {
            // The increment multiplies from the right here and for the extrinsics below. Applied
            // from the left it would give other Jacobian columns, and the comparison with the
            // accumulator would no longer hold.
            const SE3d T_w_i =
                problem.poses.at(frame.timestamp_ns) * increment(state_index_poses.at(frame.timestamp_ns));
            const SE3d T_i_c = problem.truth.T_i_c[frame.cam_id] * increment(state_index_extrinsics[frame.cam_id]);
            const typename CamT::VecN params = Fixture::params() + inc.segment<N>(state_index_intrinsics[frame.cam_id]);
            const CamT cam = Fixture::make(params);
            const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();
            for (std::size_t k = 0; k < frame.corners.size(); ++k) {
                Eigen::Vector2d pixel;
                cam.project(T_c_w * problem.corners_3d[frame.corner_ids[k]], pixel);
                // Two residuals are stored per observation, so half the current size is the index
                // of this one. It has to be read before the two pushes: with 6 entries stored, the
                // fourth observation takes weights[3].
                const double root = weights.empty() ? 1.0 : std::sqrt(weights[residuals.size() / 2]);
                residuals.push_back(root * (pixel - frame.corners[k]).x());
                residuals.push_back(root * (pixel - frame.corners[k]).y());
            }
        }
        // The map merely views the local vector; conversion to the return type copies the values
        // before that vector is destroyed.
        return Eigen::Map<Eigen::VectorXd>(residuals.data(), Eigen::Index(residuals.size()));
    }

    // (JᵀJ, Jᵀr) of the weighted residuals by central differences.
    std::pair<Eigen::MatrixXd, Eigen::VectorXd> finiteDifferenceSystem() const {
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(Eigen::Index(state_size));
        // The empty weight list asks for plain residuals, from whose lengths the weights are
        // worked out next.
        const Eigen::VectorXd raw = weightedResiduals(zero, {});
        std::vector<double> weights;
        for (Eigen::Index k = 0; k < raw.size(); k += 2) {
            const double e = raw.segment<2>(k).norm();
            // With threshold 1, a residual of length 0.4 gets weight 1 and one of length 2 gets
            // 0.5.
            weights.push_back(common.huber_threshold > e ? 1.0 : common.huber_threshold / e);
        }
        // The weights stay frozen while the state is stepped, so the differences contain no
        // derivative of the weight itself. The products below are therefore JᵀWJ and JᵀWr, as in
        // iteratively reweighted least squares.
        const Eigen::VectorXd r = weightedResiduals(zero, weights);
        Eigen::MatrixXd jacobian(r.size(), Eigen::Index(state_size));
        const double h = 1e-6;
        // Stepping both ways cancels the second-order term, so the truncation error shrinks with h
        // squared.
        for (Eigen::Index c = 0; c < jacobian.cols(); ++c) {
            Eigen::VectorXd step = zero;
            step[c] = h;
            jacobian.col(c) = (weightedResiduals(step, weights) - weightedResiduals(-step, weights)) / (2 * h);
        }
        return {jacobian.transpose() * jacobian, jacobian.transpose() * r};
    }
};

// The symmetric matrix whose lower triangle H stores, without the diagonal
// fill.
Eigen::MatrixXd symmetricFromLower(const calibcore::SparseHashAccumulator<double> &accum) {
    const Eigen::MatrixXd lower = Eigen::MatrixXd(accum.H).triangularView<Eigen::Lower>();
    // The sum counts the diagonal twice, so the next line writes it again from lower, less the
    // fill. A row that received no contribution then comes out as exactly zero, which the tests
    // for empty rows rely on.
    Eigen::MatrixXd full = lower + lower.transpose();
    full.diagonal() = lower.diagonal().array() - calibcore::ACCUMULATOR_DIAGONAL_FILL;
    return full;
}

// Keeps the rows and columns in `keep` (the other rows are compared apart).
Eigen::MatrixXd selected(const Eigen::MatrixXd &m, const std::vector<int> &keep) {
    Eigen::MatrixXd out(keep.size(), keep.size());
    for (std::size_t r = 0; r < keep.size(); ++r) {
        for (std::size_t c = 0; c < keep.size(); ++c) out(r, c) = m(keep[r], keep[c]);
    }
    return out;
}

// One scale for the whole matrix, its largest expected entry, rather than one per entry. The
// expected matrix needs a nonzero entry: zero over zero is NaN, and EXPECT_LT fails on that.
double relativeDifference(const Eigen::MatrixXd &actual, const Eigen::MatrixXd &expected) {
    return (actual - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

template <class Model>
class CameraAccumulationModels : public ::testing::Test {};
using AllModels = ::testing::Types<calibcore::ExtendedUnifiedCamera<double>, calibcore::DoubleSphereCamera<double>,
                                   calibcore::KannalaBrandtCamera4<double>, calibcore::KannalaBrandtCamera18<double>,
                                   calibcore::UnifiedCamera<double>, calibcore::PinholeCamera<double>,
                                   calibcore::PinholeRadtan8Camera<double>>;
TYPED_TEST_SUITE(CameraAccumulationModels, AllModels);

TYPED_TEST(CameraAccumulationModels, SystemEqualsFiniteDifferencesOfTheWeightedResiduals) {
    const RigSystem<TypeParam> rig;
    const auto lin = rig.linearize(rig.problem.frames);
    const auto [expected_h, expected_b] = rig.finiteDifferenceSystem();
    // Stops the test if so few corners were projected that agreement would mean little.
    ASSERT_GT(lin.num_points, 40);
    // Some observations are beyond the Huber threshold.
    EXPECT_GT(lin.error, 0.0);
    // Beyond the threshold the robust error grows more slowly than the square, for instance 3
    // instead of 4 at length 2 and threshold 1. A smaller total thus shows that some observations
    // were down-weighted.
    EXPECT_LT(lin.error, rig.weightedResiduals(Eigen::VectorXd::Zero(rig.state_size), {}).squaredNorm());

    // Camera 0's extrinsics are the reference: not in the system.
    const int e0 = int(rig.state_index_extrinsics[0]);
    // Skips indices 18 to 23, so 32 of the 38 pinhole states remain.
    std::vector<int> keep;
    for (int k = 0; k < int(rig.state_size); ++k) {
        if (k < e0 || k >= e0 + 6) keep.push_back(k);
    }
    const Eigen::MatrixXd actual = symmetricFromLower(lin.accum);
    EXPECT_LT(relativeDifference(selected(actual, keep), selected(expected_h, keep)), 1e-6);
    Eigen::VectorXd b_expected = expected_b;
    // The numerical system does move camera 0 and has a gradient here. Zeroing it turns the
    // comparison below into a check that the accumulator left these rows of b empty.
    b_expected.segment<6>(e0).setZero();
    EXPECT_LT(relativeDifference(lin.accum.b, b_expected), 1e-6);
    EXPECT_EQ(actual.middleRows(e0, 6).cwiseAbs().maxCoeff(), 0.0);
}

TEST(CameraAccumulation, TheFirstCameraNeverTouchesExtrinsicBlocks) {
    const RigSystem<calibcore::PinholeCamera<double>> rig;
    std::vector<CornerFrameData> camera0;
    for (const CornerFrameData &frame : rig.problem.frames) {
        if (frame.cam_id == 0) camera0.push_back(frame);
    }
    const auto lin = rig.linearize(camera0);
    const int e0 = int(rig.state_index_extrinsics[0]);
    const int i0 = int(rig.state_index_intrinsics[0]);
    // Blocks may start among the poses, below 18, or among the intrinsics, from 30 on. A start
    // from 18 to 29 would belong to the extrinsics of one of the two cameras.
    for (const auto &[key, block] : lin.accum.blocks) {
        EXPECT_TRUE(key.start_row < e0 || key.start_row >= i0) << key.start_row << "," << key.start_col;
        EXPECT_TRUE(key.start_col < e0 || key.start_col >= i0) << key.start_row << "," << key.start_col;
    }
    EXPECT_EQ(lin.accum.b.segment(e0, i0 - e0), Eigen::VectorXd::Zero(i0 - e0));
}

TEST(CameraAccumulation, WithoutIntrinsicsNoIntrinsicBlockIsAdded) {
    RigSystem<calibcore::PinholeCamera<double>> rig;
    rig.common.optimize_intrinsics = false;
    const auto lin = rig.linearize(rig.problem.frames);
    const int i0 = int(rig.state_index_intrinsics[0]);
    // Intrinsics come last in the state and blocks lie in the lower triangle, so a block involving
    // them would have its row there. Testing the row is enough.
    for (const auto &[key, block] : lin.accum.blocks) EXPECT_LT(key.start_row, i0);
    // Two pinhole cameras with 4 parameters each fill the last 8 entries.
    EXPECT_EQ(lin.accum.b.tail(8), Eigen::VectorXd::Zero(8));
}

TEST(CameraAccumulation, TrailingParametersBeyondTheActiveCountStayOutOfTheSystem) {
    using Kb4 = calibcore::KannalaBrandtCamera4<double>;
    struct Case {
        int active_params;
        int fixed;
    };
    // Of the 8 parameters, 6 active ones leave the last 2 fixed and 1 leaves 7. A count of zero or
    // below sets no limit, so nothing is fixed.
    for (const Case &c : {Case{6, 2}, Case{1, 7}, Case{8, 0}, Case{0, 0}, Case{-1, 0}}) {
        RigSystem<Kb4> rig;
        rig.problem.truth.intrinsics[1].active_params = c.active_params;
        const auto lin = rig.linearize(rig.problem.frames);
        const Eigen::MatrixXd h = symmetricFromLower(lin.accum);
        const int i1 = int(rig.state_index_intrinsics[1]);
        for (int k = 0; k < 8; ++k) {
            // With 2 fixed this holds for k = 6 and 7. The checks work both ways: a fixed row must
            // be exactly zero, an active one must not be.
            const bool fixed = k >= 8 - c.fixed;
            EXPECT_EQ(h.row(i1 + k).cwiseAbs().maxCoeff() == 0.0, fixed) << c.active_params << " " << k;
            EXPECT_EQ(lin.accum.b[i1 + k] == 0.0, fixed) << c.active_params << " " << k;
        }
        // Damped as the optimiser damps, a fixed parameter does not move.
        const Eigen::VectorXd diagonal = (1e-6 * lin.accum.hessianDiagonal()).cwiseMax(1e-12);
        // A fixed parameter has no coupling and a zero right-hand side, so with a positive
        // diagonal its solution is exactly 0. The floor of 1e-12 keeps the damping positive even
        // where the Hessian diagonal vanishes.
        const Eigen::VectorXd x = calibcore::solveLinearSystem(lin.accum, &diagonal);
        for (int k = 8 - c.fixed; k < 8; ++k) EXPECT_EQ(x[i1 + k], 0.0) << c.active_params;
    }
}

TEST(CameraAccumulation, IdentityExtrinsicsGiveEqualPoseAndExtrinsicBlocks) {
    // With the identity between them, a right increment of the pose and one of the extrinsics move
    // the camera identically, so both have the same Jacobian.
    const RigSystem<calibcore::PinholeCamera<double>> rig(SE3d{});
    std::vector<CornerFrameData> one;
    // Takes the first frame of camera 1, because camera 0 is the reference and has no extrinsic
    // blocks to compare.
    for (const CornerFrameData &frame : rig.problem.frames) {
        if (frame.cam_id == 1 && one.empty()) one.push_back(frame);
    }
    const auto lin = rig.linearize(one);
    const int p = int(rig.state_index_poses.at(one[0].timestamp_ns));
    const int e = int(rig.state_index_extrinsics[1]);
    const auto block = [&](int row, int col) { return lin.accum.blocks.at({row, col, 6, 6}); };
    EXPECT_TRUE(block(p, p).isApprox(block(e, e), 1e-12));
    // The cross term is the product of two equal Jacobians, so it matches the diagonal blocks too.
    // Its row is the extrinsics, which come after the poses in the lower triangle.
    EXPECT_TRUE(block(e, p).isApprox(block(p, p), 1e-12));
    EXPECT_TRUE(lin.accum.b.segment<6>(p).isApprox(lin.accum.b.segment<6>(e), 1e-12));
}

TEST(CameraAccumulation, TwoCamerasOfOneFrameAddToTheSamePoseBlock) {
    const RigSystem<calibcore::PinholeCamera<double>> rig;
    const std::int64_t t = rig.problem.timestamps[0];
    std::vector<CornerFrameData> both, first, second;
    for (const CornerFrameData &frame : rig.problem.frames) {
        if (frame.timestamp_ns != t) continue;
        both.push_back(frame);
        (frame.cam_id == 0 ? first : second).push_back(frame);
    }
    // One observation from each camera is needed, or the sum below would not test that the second
    // adds to the first.
    ASSERT_EQ(both.size(), 2u);
    const int p = int(rig.state_index_poses.at(t));
    const calibcore::BlockKey key{p, p, 6, 6};
    EXPECT_TRUE(rig.linearize(both).accum.blocks.at(key).isApprox(
        rig.linearize(first).accum.blocks.at(key) + rig.linearize(second).accum.blocks.at(key), 1e-12));
}

TEST(CameraAccumulation, RotationOnlyExtrinsicsCoupleTheIntrinsicsWithTheRotationOnly) {
    RigSystem<calibcore::PinholeRadtan8Camera<double>> rig;
    rig.common.optimize_extrinsic_translation = false;
    const auto lin = rig.linearize(rig.problem.frames);
    auto [expected_h, expected_b] = rig.finiteDifferenceSystem();
    const int e0 = int(rig.state_index_extrinsics[0]);
    const int e1 = int(rig.state_index_extrinsics[1]);
    // The extrinsic translation is not estimated, and the rotation's
    // coupling with the pose translations is left out by design.
    for (const auto &[t, p] : rig.state_index_poses) {
        // The numerical system ignores the flag and contains this coupling, so it is cleared in
        // both triangles. The first three columns of a pose are its translation.
        expected_h.block<3, 3>(e1 + 3, int(p)).setZero();
        expected_h.block<3, 3>(int(p), e1 + 3).setZero();
    }
    std::vector<int> keep;
    for (int k = 0; k < int(rig.state_size); ++k) {
        // Drops all six extrinsic entries of camera 0 but just the three translation entries of
        // camera 1. Its rotation stays in, and with it the coupling to the intrinsics.
        if ((k < e0 || k >= e0 + 6) && (k < e1 || k >= e1 + 3)) keep.push_back(k);
    }
    const Eigen::MatrixXd actual = symmetricFromLower(lin.accum);
    EXPECT_LT(relativeDifference(selected(actual, keep), selected(expected_h, keep)), 1e-6);
    // Nothing reaches the extrinsic translation rows: no intrinsic coupling
    // there either.
    EXPECT_EQ(actual.middleRows(e1, 3).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(lin.accum.b.segment<3>(e1), Eigen::Vector3d::Zero());
    // Leaving out a Hessian coupling does not touch the gradient, so the rotation part needs no
    // correction.
    EXPECT_TRUE(lin.accum.b.segment<3>(e1 + 3).isApprox(expected_b.segment<3>(e1 + 3), 1e-6));
}

TEST(CameraAccumulation, TheErrorPassSumsWhatTheLinearisationSums) {
    const RigSystem<calibcore::KannalaBrandtCamera4<double>> rig;
    const auto lin = rig.linearize(rig.problem.frames);
    calibcore::ComputeErrorCameraOpt<double> eval(&rig.problem.poses, rig.common);
    // Same frames in the same order as linearize(), so the floating-point sums can be compared to
    // within a few units in the last place.
    for (const CornerFrameData &frame : rig.problem.frames) {
        calibcore::computePosesErrorForModel(
            eval, frame,
            std::get<calibcore::KannalaBrandtCamera4<double>>(rig.problem.truth.intrinsics[frame.cam_id].camera));
    }
    EXPECT_EQ(eval.num_points, lin.num_points);
    EXPECT_DOUBLE_EQ(eval.error, lin.error);
    EXPECT_DOUBLE_EQ(eval.reprojection_error, lin.reprojection_error);
}

TEST(CameraAccumulation, AFrameWithoutPoseIsAnOutOfRangeError) {
    const RigSystem<calibcore::PinholeCamera<double>> rig;
    CornerFrameData frame = rig.problem.frames[0];
    // The timestamp is the sole change to a valid frame, so the missing pose is what makes both
    // passes throw.
    frame.timestamp_ns = 42;
    calibcore::LinearizeCameraOpt<double> lin(rig.state_size, &rig.problem.poses, rig.common);
    const auto &cam = std::get<calibcore::PinholeCamera<double>>(rig.problem.truth.intrinsics[0].camera);
    EXPECT_THROW(calibcore::linearizePosesForModel(lin, frame, cam), std::out_of_range);
    calibcore::ComputeErrorCameraOpt<double> eval(&rig.problem.poses, rig.common);
    EXPECT_THROW(calibcore::computePosesErrorForModel(eval, frame, cam), std::out_of_range);
}

} // namespace camera_accumulation_tests
