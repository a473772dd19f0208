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
#include <limits>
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
    // With the intrinsics optimised, a distortion coefficient that the views
    // cannot fix apart from the parameters before it is held from then on,
    // with the ones after it (a camera's trailing parameters are what its
    // model can hold): the state goes back to the last step at which none
    // was undetermined, a warning on standard error names the held
    // coefficients, and the step starts again.
    bool optimizeStep(bool optimize_intrinsics, bool optimize_extrinsic_translation, double huber_threshold,
                      double convergence_threshold, double &error, int &num_points, double &reprojection_error,
                      bool verbose);

    // Intrinsic parameters still moving after the last accepted step: "camera
    // <i> <name>" for each whose increment was over a hundredth of its
    // standard deviation at one pixel of corner noise.
    std::vector<std::string> movingIntrinsics() const;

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
    // A parameter is undetermined when less than this share of its
    // information is left once the parameters before it are known (1 - R^2).
    // Off by default: at the usual start (all distortion zero) the rational
    // model's denominator coefficients are exactly collinear with the
    // numerator's, so any threshold held them in every such run and cost
    // focal accuracy the full model reaches.
    double dependence_threshold = -std::numeric_limits<double>::infinity();

private:
    struct ErrorTotals {
        double error = 0;
        int num_points = 0;
        double reprojection_error = 0;
    };

    ErrorTotals computeError(const LinearizeBase<double>::CalibCommonData &common) const;
    void applyIncrement(const Eigen::VectorXd &inc);
    // Holds the distortion coefficients that the information of this
    // linearisation leaves undetermined; true when it held any (the state is
    // then back at the last well-determined one).
    bool holdUndeterminedIntrinsics(const LinearizeCameraOpt<double> &lin);

    // The state at the start of the last step whose intrinsics were all
    // determined.
    bool has_determined_state = false;
    FramePoseMap determined_poses;
    Calibration<double> determined_calib;
    std::vector<std::string> warned_undetermined;
    // Of the extrinsics and intrinsics: standard deviations at one pixel of
    // noise, and the last accepted increment.
    Eigen::VectorXd shared_sigma;
    Eigen::VectorXd last_shared_increment;
};

} // namespace calibcore

#endif
