/*
 * Fits a continuous-time trajectory spline, IMU biases, gravity, camera calibration and
 * motion-capture alignment to all samples at once. Samples are added first; init then seeds the
 * knots, fixes the state layout and fills the data shared with the evaluators. Each optimizeStep
 * linearises once and tries damped increments on that state, undoing those that raise the error.
 * The state vector runs knots, biases and gravity, extrinsics, intrinsics, motion capture and time
 * offsets, and the layout, the update and the evaluators have to agree on it.
 */
#include "calibcore/optimization/spline_optimization.h"

#include "calibcore/camera/camera_variant.h"
#include "calibcore/optimization/knot_band_accumulator.h"
#include "util/base/error.h"
#include "util/math/lie.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace calibcore {

namespace {

// T·(Exp(δ_rot), δ_trans), translation first.
util::SE3d splineOptRightIncrement(const util::SE3d &T, const Eigen::Matrix<double, 6, 1> &delta) {
    // Normalised so that rounding over many steps does not pull the quaternion off unit length.
    return (T * util::SE3d::fromTranslationQuaternion(delta.head<3>(), util::lie::so3Exp(delta.tail<3>())))
        .normalized();
}

// offset + δ seconds, truncated towards zero in nanoseconds.
std::int64_t splineOptShiftedOffset(std::int64_t offset_ns, double delta_s) {
    // An offset of 1000 ns with a shift of 0.4 ns stays 1000, while a shift of -0.4 ns gives 999.
    return static_cast<std::int64_t>(delta_s * 1e9 + double(offset_ns));
}

} // namespace

// The sign test is negated on purpose: a NaN quality, such as 0/0 from a zero increment, is
// accepted as long as the error itself is finite.
bool splineStepAccepted(bool usable_increment, double error_new, double step_quality) {
    return usable_increment && std::isfinite(error_new) && !(step_quality < 0);
}

template <int N, class Scalar>
SplineOptimization<N, Scalar>::SplineOptimization(std::int64_t knot_spacing_ns, double init_lambda)
    : lambda(init_lambda), spline(knot_spacing_ns, 0), knot_spacing_ns(knot_spacing_ns) {}

// The range collected here sets the start and the number of the knots in initKnots, so samples
// added after the knots exist do not lengthen the spline.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::widenTimeRange(std::int64_t timestamp_ns) {
    min_time_ns = std::min(min_time_ns, timestamp_ns);
    max_time_ns = std::max(max_time_ns, timestamp_ns);
}

template <int N, class Scalar>
void SplineOptimization<N, Scalar>::addPoseSample(std::int64_t timestamp_ns, const util::SE3d &T_w_i) {
    pose_samples.push_back(PoseData{timestamp_ns, T_w_i});
    widenTimeRange(timestamp_ns);
}

template <int N, class Scalar>
void SplineOptimization<N, Scalar>::addAccelSample(std::int64_t timestamp_ns, const Vec3 &a) {
    accel_samples.push_back(AccelData{timestamp_ns, a});
    widenTimeRange(timestamp_ns);
}

template <int N, class Scalar>
void SplineOptimization<N, Scalar>::addGyroSample(std::int64_t timestamp_ns, const Vec3 &w) {
    gyro_samples.push_back(GyroData{timestamp_ns, w});
    widenTimeRange(timestamp_ns);
}

// cam_id is not checked here; an unknown camera throws when the frame is evaluated.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::addCornerFrame(std::int64_t timestamp_ns, int cam_id, const Vector2dList &corners,
                                                   const std::vector<std::int32_t> &corner_ids) {
    CornerFrameData frame;
    frame.timestamp_ns = timestamp_ns;
    frame.cam_id = cam_id;
    frame.corners = corners;
    frame.corner_ids = corner_ids;
    corner_frames.push_back(std::move(frame));
    widenTimeRange(timestamp_ns);
}

// Leaves the time range alone: motion capture may run longer than the other sensors, and
// trimMocapSamples cuts it to the spline.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::addMocapSample(std::int64_t timestamp_ns, const util::SE3d &T_mocap_marker) {
    mocap_samples.push_back(MocapPoseData{timestamp_ns, T_mocap_marker});
}

// The order matters: the layout needs the knot count, trimming needs the spline's time range, and
// fillCommonData copies indices from the layout. Existing knots are kept, so a second call
// refreshes the layout and the shared data without losing the trajectory.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::init() {
    prev_mean_reprojection_error = 0;
    num_rejected_steps = 0;
    if (spline.numKnots() == 0) initKnots();
    computeStateIndices();
    trimMocapSamples();
    fillCommonData();
}

template <int N, class Scalar>
void SplineOptimization<N, Scalar>::initKnots() {
    // Every knot starts from the first pose; without one there is no start.
    if (pose_samples.empty()) util::throwReportedError("No initial poses in the corner time range, cannot initialize.");
    const util::SE3d &T_first = pose_samples.front().data;
    const std::int64_t span_ns = max_time_ns - min_time_ns;
    spline.setStartTimeNs(min_time_ns);
    // A span of 1 s at 10 ms spacing gives 100 + 6 = 106 knots; the extra ones let the spline
    // cover the end of the range.
    const std::size_t n = std::size_t(span_ns / knot_spacing_ns + 6);
    spline.setKnots(T_first, n);

    // A coarse 200 ms spline through the pose samples seeds the knots, so the
    // start is smooth however noisy the individual poses are.
    constexpr std::int64_t COARSE_SPACING_NS = 200000000;
    // The same rule for the coarse spline: a span of 1 s gives 5 + 6 = 11 knots.
    const std::size_t m = std::size_t(double(span_ns) / 2e8 + 5.0 + 1.0);
    if (m <= 2) return;
    SplineT coarse(COARSE_SPACING_NS, min_time_ns);
    coarse.setKnots(T_first, m);
    std::size_t i = 0;
    for (std::size_t k = 0; k < m; ++k) {
        // Each coarse knot takes the last pose at or before t_k, or the first pose if none is that
        // early. With start 0 and 10 ms spacing, knot 0 asks for -380 ms and knot 2 for 20 ms. The
        // index i only moves forward, so pose_samples must be in time order.
        const auto t_k = std::int64_t(double(k) * 2e8 + double(min_time_ns) - 4e8 + 2.0 * double(knot_spacing_ns));
        while (i + 1 < pose_samples.size() && pose_samples[i + 1].timestamp_ns <= t_k) ++i;
        coarse.setKnot(pose_samples.at(i).data, k);
    }
    // Spacings of 40 ms and more would sample past the coarse spline's end:
    // its last pose is held there.
    const std::int64_t coarse_end = coarse.maxTimeNs();
    for (std::size_t j = 0; j < n; ++j) {
        // In the 1 s example the last knot, j = 105, asks for 1050 ms, beyond the data but still
        // on the coarse spline.
        const std::int64_t t = std::min(coarse_end, min_time_ns + std::int64_t(j) * knot_spacing_ns);
        spline.setKnot(coarse.pose(t), j);
    }
}

// Six entries per knot, 24 for biases and gravity, 6 per camera, the intrinsics, then 14 for
// motion capture and time offsets. With 106 knots and two cameras of 8 parameters: biases at 636,
// extrinsics {660, 666, 672}, intrinsics {672, 680, 688}, motion capture at 688 and opt_size 702.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::computeStateIndices() {
    const std::size_t K = spline.numKnots();
    state_index_biases = 6 * K;
    const std::size_t cameras = calib->intrinsics.size();
    state_index_extrinsics.assign(1, 6 * K + 24);
    for (std::size_t c = 0; c < cameras; ++c) state_index_extrinsics.push_back(state_index_extrinsics.back() + 6);
    state_index_intrinsics.assign(1, state_index_extrinsics.back());
    for (std::size_t c = 0; c < cameras; ++c) {
        state_index_intrinsics.push_back(state_index_intrinsics.back() +
                                         std::uint64_t(cameraParamCount(calib->intrinsics[c].camera)));
    }
    state_index_mocap = state_index_intrinsics.back();
    opt_size = state_index_mocap + 14;
}

// Drops samples for good unless they lie more than one knot spacing inside both ends of the
// spline. For a range from 0 to 1000 ms at 10 ms spacing, a sample at 10 ms goes and one at 11 ms
// stays. Only the ends are examined, so the samples have to be in time order.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::trimMocapSamples() {
    while (!mocap_samples.empty() && mocap_samples.front().timestamp_ns <= spline.minTimeNs() + knot_spacing_ns)
        mocap_samples.pop_front();
    while (!mocap_samples.empty() && mocap_samples.back().timestamp_ns >= spline.maxTimeNs() - knot_spacing_ns)
        mocap_samples.pop_back();
}

// Objects are passed by address and follow later updates; indices and weights are copied. A
// changed weight, noise value or update rate therefore takes effect only after another init, and
// so does a replaced calibration object.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::fillCommonData() {
    common_data.calibration = calib.get();
    common_data.mocap_calibration = mocap_calibration.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.state_index_extrinsics = &state_index_extrinsics;
    common_data.state_index_intrinsics = &state_index_intrinsics;
    common_data.state_index_mocap = state_index_mocap;
    common_data.state_index_biases = state_index_biases;
    common_data.gravity = &gravity;
    common_data.optimize_gravity = true;
    common_data.pose_weight = pose_weight;
    common_data.mocap_weight = pose_weight;
    const double rate_sqrt = std::sqrt(calib->update_rate);
    for (int k = 0; k < 3; ++k) {
        // The weight is 1 / (rate · std²): a deviation of 0.01 at 200 Hz gives 1 / 0.02 = 50.
        // Noise and rate must be positive, or the weight becomes infinite.
        const double g = rate_sqrt * calib->gyro_noise_std[k];
        const double a = rate_sqrt * calib->accel_noise_std[k];
        common_data.gyro_weights[k] = 1 / (g * g);
        common_data.accel_weights[k] = 1 / (a * a);
    }
}

// Changes the state in place, so the evaluators see it through the addresses in common_data. There
// is no undo here; the caller keeps the backups.
template <int N, class Scalar>
void SplineOptimization<N, Scalar>::applyIncrement(const VecX &inc,
                                                   const std::vector<std::uint64_t> &intrinsics_index) {
    const std::size_t K = spline.numKnots();
    auto &positions = spline.getPosSpline().getKnots();
    auto &rotations = spline.getSo3Spline().getKnots();
    for (std::size_t k = 0; k < K; ++k) {
        positions[k] += inc.template segment<3>(6 * k);
        // Knot rotations take the increment from the left, unlike the rigid transforms below. This
        // has to match the derivatives used in the linearisation.
        rotations[k] = (util::lie::so3Exp(inc.template segment<3>(6 * k + 3)) * rotations[k]).normalized();
    }
    // The 24 entries are 9 for the accelerometer, 12 for the gyroscope from b + 9, and 3 for
    // gravity from b + 21.
    const std::size_t b = state_index_biases;
    calib->accel_calibration_bias += inc.template segment<9>(b);
    calib->gyro_calibration_bias += inc.template segment<12>(b + 9);
    gravity += inc.template segment<3>(b + 21);
    for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
        // Extrinsics follow directly after those 24 entries, so this offset must change together
        // with computeStateIndices.
        calib->T_i_c[c] = splineOptRightIncrement(calib->T_i_c[c], inc.template segment<6>(b + 24 + 6 * c));
    }
    for (std::size_t c = 0; c < calib->intrinsics.size(); ++c) {
        CameraVariant &camera = calib->intrinsics[c].camera;
        const Eigen::VectorXd segment = inc.segment(intrinsics_index.at(c), cameraParamCount(camera));
        cameraApplyInc(camera, segment);
    }
    // The closing entry of the intrinsics table is the start of the last 14 entries: two
    // transforms of 6, then the motion-capture and camera time offsets in seconds.
    const std::size_t o = intrinsics_index.back();
    mocap_calibration->T_mocap_world =
        splineOptRightIncrement(mocap_calibration->T_mocap_world, inc.template segment<6>(o));
    mocap_calibration->T_imu_marker =
        splineOptRightIncrement(mocap_calibration->T_imu_marker, inc.template segment<6>(o + 6));
    mocap_calibration->mocap_time_offset_ns =
        splineOptShiftedOffset(mocap_calibration->mocap_time_offset_ns, inc[o + 12]);
    calib->camera_time_offset_ns = splineOptShiftedOffset(calib->camera_time_offset_ns, inc[o + 13]);
}

// Used for both the linearisation and the error pass, so that the two sum the same terms. Their
// errors could not be compared if a term were added to one only. The inertial terms have no switch
// and always take part.
template <int N, class Scalar>
template <class Evaluation>
void SplineOptimization<N, Scalar>::evaluateTerms(Evaluation &evaluation, bool use_poses, bool use_corners,
                                                  bool use_mocap) {
    if (use_poses) evaluation.accumulate_poses(pose_samples);
    if (use_corners) {
        for (const CornerFrameData &frame : corner_frames) {
            const CameraVariant &camera = calib->intrinsics.at(std::size_t(frame.cam_id)).camera;
            visitCamera([&](const auto &cam) { evaluation.accumulate_corners(frame, cam); }, camera);
        }
    }
    if (use_mocap) evaluation.accumulate_mocap(mocap_samples);
    evaluation.accumulate_accel(accel_samples);
    evaluation.accumulate_gyro(gyro_samples);
}

// Accepts at most one increment per call. True means that the mean reprojection error has settled
// or that ten trials in a row were rejected, counted across calls. Without an accepted trial the
// outputs keep the values of the linearisation.
template <int N, class Scalar>
bool SplineOptimization<N, Scalar>::optimizeStep(bool optimize_intrinsics, bool use_poses, bool use_corners,
                                                 bool optimize_cam_time_offset, bool optimize_imu_scale, bool use_mocap,
                                                 double huber_threshold, double convergence_threshold,
                                                 double &error_out, int &num_points_out, double &reprojection_error_out,
                                                 bool print) {
    common_data.optimize_intrinsics = optimize_intrinsics;
    common_data.optimize_cam_time_offset = optimize_cam_time_offset;
    common_data.optimize_imu_scale = optimize_imu_scale;
    common_data.huber_threshold = huber_threshold;

    LinearizeSplineOpt<N, Scalar, KnotBandAccumulator> lopt(opt_size, &spline, common_data);
    evaluateTerms(lopt, use_poses, use_corners, use_mocap);
    error_out = lopt.error;
    num_points_out = lopt.num_points;
    reprojection_error_out = lopt.reprojection_error;
    if (print) std::cout << "[LINEARIZE] Error: " << lopt.error << " num points " << lopt.num_points << std::endl;

    // The knot band and its border are solved in place; the working storage
    // serves every damping trial of this step.
    DampedKnotBandSystem system(lopt.accum);
    const VecX hessian_diagonal = lopt.accum.hessianDiagonal();

    bool converged = false;
    for (int trial = 0; trial < 10 && !converged; ++trial) {
        // Damping scaled by each parameter's curvature, with min_lambda as the floor for entries
        // the data does not touch, for instance those of a term switched off.
        const VecX damping = (lambda * hessian_diagonal).cwiseMax(min_lambda);
        bool solved = true;
        const VecX inc = -system.solve(&damping, &solved);
        // The state has at least the 24 and 14 fixed entries, so inc is not empty and maxCoeff is
        // defined.
        const double max_inc = inc.array().abs().maxCoeff();

        // Everything applyIncrement touches must be backed up here; a new state member needs its
        // own copy and its own restore in the rejected branch.
        const Calibration<Scalar> calib_backup = *calib;
        const MocapCalibration<Scalar> mocap_backup = *mocap_calibration;
        const SplineT spline_backup = spline;
        const Vec3 gravity_backup = gravity;

        // A failed factorisation or a non-finite increment is no step: it is
        // rejected without touching the state.
        const bool usable = solved && inc.allFinite();
        double error_new = lopt.error;
        int num_points_new = lopt.num_points;
        double reprojection_error_new = lopt.reprojection_error;
        // Stays NaN for an unusable increment. splineStepAccepted tests usability first, so this
        // NaN does not count as acceptance.
        double step_quality = std::numeric_limits<double>::quiet_NaN();
        if (usable) {
            applyIncrement(inc, state_index_intrinsics);
            ComputeErrorSplineOpt<N, Scalar> eopt(opt_size, &spline, common_data);
            evaluateTerms(eopt, use_poses, use_corners, use_mocap);
            error_new = eopt.error;
            num_points_new = eopt.num_points;
            reprojection_error_new = eopt.reprojection_error;
            const double l_diff = inc.dot(lambda * inc - lopt.accum.b);
            // Actual decrease over the decrease predicted by the linear model: a fall of 0.9 where
            // 1 was expected gives 0.9. It turns negative when the error rises although a fall was
            // predicted.
            step_quality = (lopt.error - error_new) / (0.5 * l_diff);
        }

        if (!splineStepAccepted(usable, error_new, step_quality)) {
            if (print) {
                std::cout << "\t[REJECTED] lambda:" << lambda << " step_quality: " << step_quality
                          << " max_inc: " << max_inc << " Error: " << error_new << " num points " << num_points_new
                          << std::endl;
            }
            // Consecutive rejections raise the damping ever faster, up to max_lambda, which
            // shortens the next increment.
            lambda = std::min(max_lambda, lambda_factor * lambda);
            lambda_factor *= 2;
            *calib = calib_backup;
            *mocap_calibration = mocap_backup;
            // Assigned back into the same objects, so the addresses held by common_data and the
            // evaluators remain valid.
            spline = spline_backup;
            gravity = gravity_backup;
            ++num_rejected_steps;
            if (num_rejected_steps >= 10) converged = true;
        } else {
            if (print) {
                std::cout << "\t[ACCEPTED] lambda:" << lambda << " step_quality: " << step_quality
                          << " max_inc: " << max_inc << " Error: " << error_new << " num points " << num_points_new
                          << std::endl;
            }
            const double factor = 2 * step_quality - 1;
            // Quality 0.9 gives 1 - 0.8³ = 0.488, so lambda roughly halves. The argument order
            // matters for a NaN quality: std::max returns its first argument when the comparison
            // is false, so the factor becomes 1/3 and lambda stays a number.
            lambda = std::max(min_lambda, lambda * std::max(1.0 / 3, 1 - factor * factor * factor));
            lambda_factor = 2;
            error_out = error_new;
            num_points_out = num_points_new;
            reprojection_error_out = reprojection_error_new;
            const double mean = reprojection_error_new / num_points_new;
            // Compares with the mean of the previous accepted step, kept across calls; init sets
            // it to 0.
            converged = convergence_threshold > std::abs(mean - prev_mean_reprojection_error);
            prev_mean_reprojection_error = mean;
            num_rejected_steps = 0;
            break;
        }
    }
    if (converged && print) std::cout << "[CONVERGED]" << std::endl;
    return converged;
}

// The member templates are defined in this source file, so another spline order or scalar type
// needs its own instantiation here to link.
template class SplineOptimization<5, double>;

} // namespace calibcore
