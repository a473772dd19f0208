#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_SPLINE_OPTIMIZATION_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_SPLINE_OPTIMIZATION_H

// The estimator of the camera-IMU phase: one pose spline of the IMU with
// uniform knots, estimated by Levenberg-Marquardt together with the IMU bias
// models, gravity, the camera-to-IMU transforms and optionally the
// intrinsics, the camera time offset and the motion-capture alignment. It
// owns the samples, lays out the state, seeds the spline from the pose
// samples and performs one damped step per optimizeStep.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/optimization/linearize.h"
#include "calibcore/optimization/spline_linearize.h"
#include "calibcore/optimization/spline_samples.h"
#include "calibcore/spline/se3_spline.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace calibcore {

template <int N, class Scalar = double>
class SplineOptimization {
public:
    using SplineT = Se3Spline<N, Scalar>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using CalibCommonData = typename LinearizeBase<Scalar>::CalibCommonData;

    SplineOptimization(std::int64_t knot_spacing_ns, double init_lambda);

    void addPoseSample(std::int64_t timestamp_ns, const util::SE3d &T_w_i);
    void addAccelSample(std::int64_t timestamp_ns, const Vec3 &a);
    void addGyroSample(std::int64_t timestamp_ns, const Vec3 &w);
    void addCornerFrame(std::int64_t timestamp_ns, int cam_id, const Vector2dList &corners,
                        const std::vector<std::int32_t> &corner_ids);
    // The time range is not widened by motion-capture samples.
    void addMocapSample(std::int64_t timestamp_ns, const util::SE3d &T_mocap_marker);

    // Once, after all samples: seeds the knots (only when there are none),
    // lays out the state, trims the motion-capture samples near the spline's
    // ends and fills the common data. Needs a pose sample.
    void init();
    void computeStateIndices();
    void applyIncrement(const VecX &inc, const std::vector<std::uint64_t> &state_index_intrinsics);

    // One Levenberg-Marquardt step: true once converged (also after ten
    // consecutive rejected trials, with the state of before them).
    bool optimizeStep(bool optimize_intrinsics, bool use_poses, bool use_corners, bool optimize_cam_time_offset,
                      bool optimize_imu_scale, bool use_mocap, double huber_threshold, double convergence_threshold,
                      double &error_out, int &num_points_out, double &reprojection_error_out, bool print);

    double pose_variance = 1e-4;
    double pose_weight = 1 / pose_variance;
    std::shared_ptr<Calibration<Scalar>> calib;
    std::shared_ptr<MocapCalibration<Scalar>> mocap_calibration;
    double lambda;
    double min_lambda = 1e-18;
    double max_lambda = 100.0;
    double lambda_factor = 2.0;
    double prev_mean_reprojection_error = 0;
    std::size_t num_rejected_steps = 0;
    std::int64_t min_time_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_time_ns = std::numeric_limits<std::int64_t>::min();
    PoseDataDeque pose_samples;
    GyroDataDeque gyro_samples;
    AccelDataDeque accel_samples;
    CornerFrameDeque corner_frames;
    MocapPoseDataDeque mocap_samples;
    CalibCommonData common_data;
    std::vector<std::uint64_t> state_index_intrinsics;
    std::vector<std::uint64_t> state_index_extrinsics;
    std::size_t state_index_mocap = 0;
    std::size_t state_index_biases = 0;
    std::size_t opt_size = 0;
    SplineT spline;
    Vec3 gravity = Vec3::Zero();
    Vector4dList calib_corner_pos_3d;
    std::int64_t knot_spacing_ns;

private:
    void widenTimeRange(std::int64_t timestamp_ns);
    void initKnots();
    void trimMocapSamples();
    void fillCommonData();
    template <class Evaluation>
    void evaluateTerms(Evaluation &evaluation, bool use_poses, bool use_corners, bool use_mocap);
};

// Whether a trial step is kept: a usable increment (the factorisation
// succeeded and every entry is finite) whose error is finite and whose step
// quality is not negative. A quality of 0/0 (a zero increment) is kept.
bool splineStepAccepted(bool usable_increment, double error_new, double step_quality);

// The tool's knot spacing, 10 ms.
constexpr std::int64_t SPLINE_KNOT_SPACING_NS = 10000000;

extern template class SplineOptimization<5, double>;

} // namespace calibcore

#endif
