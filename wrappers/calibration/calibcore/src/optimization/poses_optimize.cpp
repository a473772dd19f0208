/*
 * Holds the state side of the pose optimisation: it lays out the state vector as frame poses, then
 * extrinsics, then intrinsics, and moves the state along an increment in that layout. The same
 * index tables serve linearisation and update, so computeStateIndices has to run again whenever
 * poses or cameras are added or removed. The frame loops pick the concrete camera model once per
 * frame and sum into the evaluator they are given.
 */
#include "calibcore/optimization/poses_optimize.h"

#include "calibcore/calibration/assertion.h"
#include "util/math/lie.h"

#include <algorithm>
#include <cmath>

namespace calibcore {

// Replaces the calibration object. common_data keeps a raw pointer to it, so attachCommonData has
// to run again afterwards.
void PosesOptimization::resetCalib(std::uint64_t num_cams, const std::vector<std::string> &cam_types) {
    CALIBCORE_ASSERT(cam_types.size() == num_cams);
    auto record = std::make_shared<Calibration<double>>();
    record->T_i_c.assign(num_cams, SE3d());
    for (const std::string &name : cam_types) record->intrinsics.push_back(cameraTypeFromName(name));
    calib = std::move(record);
}

// The extrinsic and intrinsic tables carry one closing entry, the start of the next block. Two
// poses and one camera with 8 parameters give poses 0 and 6, extrinsics {12, 18}, intrinsics {18,
// 26} and opt_size 26.
void PosesOptimization::computeStateIndices() {
    state_index_poses.clear();
    state_index_extrinsics.clear();
    state_index_intrinsics.clear();
    std::uint64_t next = 0;
    for (const auto &entry : poses) {
        state_index_poses[entry.first] = next;
        next += 6;
    }
    state_index_extrinsics.push_back(next);
    for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
        state_index_extrinsics.push_back(state_index_extrinsics.back() + 6);
    }
    state_index_intrinsics.push_back(state_index_extrinsics.back());
    for (const CameraEntry &entry : calib->intrinsics) {
        state_index_intrinsics.push_back(state_index_intrinsics.back() +
                                         static_cast<std::uint64_t>(cameraParamCount(entry)));
    }
    opt_size = state_index_intrinsics.back();
}

// Stores addresses, not copies: later in-place changes to the calibration and tables are seen
// without another call.
void PosesOptimization::attachCommonData() {
    common_data.calibration = calib.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.state_index_poses = &state_index_poses;
    common_data.state_index_extrinsics = &state_index_extrinsics;
    common_data.state_index_intrinsics = &state_index_intrinsics;
}

void PosesOptimization::linearizeFrames(LinearizeCameraOpt<double> &lin,
                                        const std::vector<CornerFrameData> &frames) const {
    for (const CornerFrameData &frame : frames) {
        // A cam_id outside the calibration, negative ones included, throws here.
        const CameraEntry &entry = lin.common_data.calibration->intrinsics.at(static_cast<std::size_t>(frame.cam_id));
        visitCamera([&](const auto &model) { linearizePosesForModel(lin, frame, model); }, entry.camera);
    }
}

// Evaluates the current poses without derivatives, so after applyIncrement it gives the error of
// the trial state.
PosesOptimization::ErrorTotals PosesOptimization::computeError(
    const LinearizeBase<double>::CalibCommonData &common) const {
    ComputeErrorCameraOpt<double> eval(&poses, common);
    for (const CornerFrameData &frame : corner_frames) {
        const CameraEntry &entry = common.calibration->intrinsics.at(static_cast<std::size_t>(frame.cam_id));
        visitCamera([&](const auto &model) { computePosesErrorForModel(eval, frame, model); }, entry.camera);
    }
    return {eval.error, eval.num_points, eval.reprojection_error};
}

void PosesOptimization::applyIncrement(const Eigen::VectorXd &inc) {
    // Right increments (Exp(ω), v) of the rigid transforms, translation
    // first.
    const auto increment = [&inc](std::uint64_t o) {
        const auto at = static_cast<Eigen::Index>(o);
        return SE3d::fromTranslationQuaternion(inc.segment<3>(at), util::lie::so3Exp(inc.segment<3>(at + 3)));
    };
    // The increment multiplies from the right, in the pose's own frame. A pose missing from the
    // index table throws.
    for (auto &[timestamp, pose] : poses) pose = pose * increment(state_index_poses.at(timestamp));
    for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
        calib->T_i_c[c] = calib->T_i_c[c] * increment(state_index_extrinsics.at(c));
    }
    for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) {
        CameraVariant &camera = calib->intrinsics[c].camera;
        const auto start = static_cast<Eigen::Index>(state_index_intrinsics.at(c));
        cameraApplyInc(camera, inc.segment(start, cameraParamCount(camera)));
    }
}

// A step as good as predicted (quality 1) cuts lambda to a third, quality 0.5 leaves it alone, and
// quality 0 doubles it, since 1 - (-1)³ = 2. A NaN quality counts as a good step. Only the lower
// bound is applied here.
double lambdaAfterAcceptance(double lambda, double step_quality, double min_lambda) {
    const double cube = 1 - std::pow(2 * step_quality - 1, 3);
    const double factor = std::isnan(cube) ? 1.0 / 3.0 : std::max(1.0 / 3.0, cube);
    return std::max(min_lambda, lambda * factor);
}

} // namespace calibcore
