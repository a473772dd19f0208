#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_POSES_OPTIMIZE_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_POSES_OPTIMIZE_H

// The camera-phase optimiser: one rig pose per frame, the extrinsics of every
// camera and every camera's intrinsics, estimated jointly from the detected
// target corners by Levenberg-Marquardt on the Huber-weighted reprojection
// error. Each step linearises once and then tries up to ten damped solutions
// until one lowers the error.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/camera/camera_variant.h"
#include "calibcore/optimization/linearize.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace calibcore {

// The damping after an accepted trial of step quality q: lambda times
// max(1/3, 1 − (2q − 1)³) (a third when that is not a number), not below
// min_lambda.
double lambdaAfterAcceptance(double lambda, double step_quality, double min_lambda);

class PosesOptimization {
public:
    // Replaces `calib` by a new record of num_cams cameras at the identity,
    // of the named models (one name per camera; "invalid camera type %s" for
    // an unknown one).
    void resetCalib(std::uint64_t num_cams, const std::vector<std::string> &cam_types);

    // Lays out the state: 6 per frame pose (in the iteration order of
    // `poses`), 6 per camera extrinsic, then each camera's intrinsics.
    void computeStateIndices();

    // Points common_data at this optimiser's calibration, target corners and
    // state indices.
    void attachCommonData();

    void linearizeFrames(LinearizeCameraOpt<double> &lin, const std::vector<CornerFrameData> &frames) const;

    // One damped Gauss-Newton step; the outputs hold the error, observation
    // count and sum of residual lengths of the state it leaves. Returns true
    // when the mean reprojection error changed by less than the threshold,
    // or after ten rejected trials in a row (counted across steps).
    bool optimizeStep(bool optimize_intrinsics, bool optimize_extrinsic_translation, double huber_threshold,
                      double convergence_threshold, double &error, int &num_points, double &reprojection_error,
                      bool verbose);

    std::shared_ptr<Calibration<double>> calib;
    LinearizeBase<double>::CalibCommonData common_data;
    double lambda = 1e-6;
    double min_lambda = 1e-12;
    double max_lambda = 100;
    double lambda_factor = 2;
    double prev_mean_reprojection_error = 0;
    std::uint64_t num_rejected = 0;
    std::uint64_t opt_size = 0;
    FrameStateIndexMap state_index_poses;
    // One entry per camera plus a final one (the next block's start).
    std::vector<std::uint64_t> state_index_intrinsics;
    std::vector<std::uint64_t> state_index_extrinsics;
    FramePoseMap poses;
    std::vector<CornerFrameData> corner_frames;
    Vector4dList calib_corner_pos_3d;

private:
    struct ErrorTotals {
        double error = 0;
        int num_points = 0;
        double reprojection_error = 0;
    };

    ErrorTotals computeError(const LinearizeBase<double>::CalibCommonData &common) const;
    void applyIncrement(const Eigen::VectorXd &inc);
};

} // namespace calibcore

#endif
