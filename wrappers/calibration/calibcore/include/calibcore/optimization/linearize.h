#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_LINEARIZE_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_LINEARIZE_H

// Linearisation of target corner observations. linearize_point turns one
// detected corner into a Huber-weighted reprojection residual and, when given
// a per-frame accumulator, adds its Jacobian products to it; it knows only the
// complete target-to-camera transform, so both calibration problems share it.
//
// The camera problem (one pose per frame, extrinsics, intrinsics) maps each
// frame's accumulator onto the blocks of the global system by the chain rule:
// linearizePosesForModel; computePosesErrorForModel evaluates the cost only.

#include "calibcore/calibration/assertion.h"
#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/camera/camera_variant.h"
#include "calibcore/optimization/accumulator.h"
#include "util/math/lie.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <unordered_map>
#include <vector>

namespace calibcore {

template <class Scalar>
struct MocapCalibration;

// Frame timestamp (ns) to the rig pose T_w_i in the target frame.
using FramePoseMap = std::unordered_map<std::int64_t, SE3d>;
// Frame timestamp (ns) to the first state index of its pose block.
using FrameStateIndexMap = std::unordered_map<std::int64_t, std::uint64_t>;

template <class Scalar = double>
class LinearizeBase {
public:
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using Mat4 = Eigen::Matrix<Scalar, 4, 4>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;

    // What every linearisation reads. The pointers are not owned; members
    // marked "spline" are read by the camera-IMU problem only.
    struct CalibCommonData {
        const Calibration<Scalar> *calibration = nullptr;
        const MocapCalibration<Scalar> *mocap_calibration = nullptr; // spline
        const Vector4dList *calib_corner_pos_3d = nullptr; // homogeneous, by corner id
        const std::vector<std::uint64_t> *state_index_extrinsics = nullptr;
        const std::vector<std::uint64_t> *state_index_intrinsics = nullptr;
        std::uint64_t state_index_mocap = 0; // spline
        std::uint64_t state_index_biases = 0; // spline
        const FrameStateIndexMap *state_index_poses = nullptr; // camera problem
        const Vec3 *gravity = nullptr; // spline
        bool optimize_intrinsics = false;
        bool optimize_extrinsic_translation = false; // camera problem
        bool optimize_cam_time_offset = false; // spline
        bool optimize_gravity = false; // spline
        bool optimize_imu_scale = false; // spline
        Scalar pose_weight = Scalar(0); // spline
        Vec3 gyro_weights = Vec3::Zero(); // spline
        Vec3 accel_weights = Vec3::Zero(); // spline
        Scalar mocap_weight = Scalar(0); // spline
        Scalar huber_threshold = Scalar(0); // pixels
    };

    // Normal-equation blocks of one frame seen by one camera with N
    // intrinsics; zero when new. Hessian blocks are full (both triangles).
    template <int N>
    struct PoseCalibH {
        Mat6 pose_hessian = Mat6::Zero();
        Vec6 pose_gradient = Vec6::Zero();
        Eigen::Matrix<Scalar, N, 6> intr_pose_hessian = Eigen::Matrix<Scalar, N, 6>::Zero();
        Eigen::Matrix<Scalar, N, N> intr_hessian = Eigen::Matrix<Scalar, N, N>::Zero();
        Eigen::Matrix<Scalar, N, 1> intr_gradient = Eigen::Matrix<Scalar, N, 1>::Zero();
    };

    // One observation: the detected corner `corner_pos` of target corner
    // `corner_id`, seen through T_c_w (target to camera). An observation that
    // does not project, or projects to a non-finite point, changes nothing.
    // Otherwise the robust cost w·e²·(2 − w), the residual length and one
    // point are added to the sums and, with an accumulator, the weighted
    // products of the Jacobians by a left increment of T_c_w (translation
    // first) and by the intrinsics.
    template <class CamT>
    void linearize_point(const Vec2 &corner_pos, int corner_id, const Mat4 &T_c_w, const CamT &cam,
                         PoseCalibH<CamT::N> *cph, Scalar &error, int &num_points, Scalar &reproj_err) const;

    CalibCommonData common_data;

private:
    // A corner id outside the target breaks the agreement between corner data
    // and target; both bounds are checked, as either would read outside the
    // corner list.
    void checkCornerId(int corner_id) const {
        const int num_corners = static_cast<int>(common_data.calib_corner_pos_3d->size());
        if (corner_id >= 0 && corner_id < num_corners) return;
        std::cerr << "corner_id " << corner_id << " / " << num_corners << std::endl;
        CALIBCORE_ASSERT(corner_id < int(common_data.calib_corner_pos_3d->size()));
        CALIBCORE_ASSERT(corner_id >= 0);
    }
};

// Defined outside the class, so not inline: the tool's instances are compiled
// once, with their callers (see the declarations at the end).
template <class Scalar>
template <class CamT>
void LinearizeBase<Scalar>::linearize_point(const Vec2 &corner_pos, int corner_id, const Mat4 &T_c_w, const CamT &cam,
                                            PoseCalibH<CamT::N> *cph, Scalar &error, int &num_points,
                                            Scalar &reproj_err) const {
    checkCornerId(corner_id);
    const Vec4 point = T_c_w * (*common_data.calib_corner_pos_3d)[static_cast<std::size_t>(corner_id)];

    Vec2 projection = Vec2::Zero();
    Eigen::Matrix<Scalar, 2, 4> d_r_d_p;
    Eigen::Matrix<Scalar, 2, CamT::N> d_r_d_param;
    const bool valid = cph ? cam.project(point, projection, &d_r_d_p, &d_r_d_param) : cam.project(point, projection);
    if (!valid || !std::isfinite(projection[0]) || !std::isfinite(projection[1])) return;

    const Vec2 residual = projection - corner_pos;
    const Scalar e = residual.norm();
    const Scalar huber_weight = common_data.huber_threshold > e ? Scalar(1) : common_data.huber_threshold / e;

    if (cph) {
        // d p / d(v, ω) = [I | −[p]×] for a left increment.
        Eigen::Matrix<Scalar, 2, 6> d_r_d_xi;
        d_r_d_xi.template leftCols<3>() = d_r_d_p.template leftCols<3>();
        d_r_d_xi.template rightCols<3>() = -d_r_d_p.template leftCols<3>() * util::lie::hat(point.template head<3>());
        const Eigen::Matrix<Scalar, 6, 2> weighted_xi_t = huber_weight * d_r_d_xi.transpose();
        const Eigen::Matrix<Scalar, CamT::N, 2> weighted_param_t = huber_weight * d_r_d_param.transpose();
        cph->pose_hessian.noalias() += weighted_xi_t * d_r_d_xi;
        cph->pose_gradient.noalias() += weighted_xi_t * residual;
        cph->intr_pose_hessian.noalias() += weighted_param_t * d_r_d_xi;
        cph->intr_hessian.noalias() += weighted_param_t * d_r_d_param;
        cph->intr_gradient.noalias() += weighted_param_t * residual;
    }

    error += huber_weight * e * e * (Scalar(2) - huber_weight);
    reproj_err += e;
    num_points += 1;
}

// The linearisation of one step of the camera problem: the global normal
// equations over the state (frame poses, then extrinsics, then intrinsics)
// and the totals of the used observations.
template <class Scalar = double>
class LinearizeCameraOpt : public LinearizeBase<Scalar> {
public:
    using typename LinearizeBase<Scalar>::CalibCommonData;

    LinearizeCameraOpt(std::uint64_t state_size, const FramePoseMap *poses, const CalibCommonData &common)
        : state_size(state_size), poses(poses) {
        this->common_data = common;
        accum.reset(static_cast<int>(state_size));
    }

    SparseHashAccumulator<Scalar> accum;
    Scalar error = Scalar(0);
    Scalar reprojection_error = Scalar(0);
    int num_points = 0;
    std::uint64_t state_size = 0;
    const FramePoseMap *poses = nullptr;
};

// The error-only evaluation of a candidate state of the camera problem.
template <class Scalar = double>
class ComputeErrorCameraOpt : public LinearizeBase<Scalar> {
public:
    using typename LinearizeBase<Scalar>::CalibCommonData;

    ComputeErrorCameraOpt(const FramePoseMap *poses, const CalibCommonData &common) : poses(poses) {
        this->common_data = common;
    }

    Scalar error = Scalar(0);
    Scalar reprojection_error = Scalar(0);
    int num_points = 0;
    const FramePoseMap *poses = nullptr;
};

namespace detail {

// T_c_w = (T_w_i · T_i_c)⁻¹ of a frame record; a frame without a pose raises
// std::out_of_range.
inline Eigen::Matrix4d targetToCamera(const FramePoseMap &poses, const Calibration<double> &calibration,
                                      const CornerFrameData &frame) {
    const SE3d &T_w_i = poses.at(frame.timestamp_ns);
    const SE3d &T_i_c = calibration.T_i_c.at(static_cast<std::size_t>(frame.cam_id));
    return (T_w_i * T_i_c).inverse().matrix();
}

// Every corner of the record through linearize_point, with or without a
// per-frame accumulator, into the linearisation's totals.
template <class Lin, class CamT, class Accumulator>
void addFrameObservations(Lin &lin, const CornerFrameData &frame, const Eigen::Matrix4d &T_c_w, const CamT &cam,
                          Accumulator *cph) {
    double error = 0;
    double reprojection_error = 0;
    int num_points = 0;
    for (std::size_t k = 0; k < frame.corners.size(); ++k) {
        lin.linearize_point(frame.corners[k], frame.corner_ids.at(k), T_c_w, cam, cph, error, num_points,
                            reprojection_error);
    }
    lin.error += error;
    lin.reprojection_error += reprojection_error;
    lin.num_points += num_points;
}

} // namespace detail

// Linearises one frame record of camera `cam_id` (model CamT) into the
// global system: pose blocks, extrinsic blocks for cameras after the first,
// intrinsic blocks when intrinsics are optimised. Trailing intrinsics beyond
// the camera's active count are held fixed (their rows and columns stay
// empty).
template <class CamT>
void linearizePosesForModel(LinearizeCameraOpt<double> &lin, const CornerFrameData &frame, const CamT &cam) {
    constexpr int N = CamT::N;
    using Mat6 = Eigen::Matrix<double, 6, 6>;
    const auto &common = lin.common_data;
    const Calibration<double> &calibration = *common.calibration;
    const auto cam_id = static_cast<std::size_t>(frame.cam_id);

    typename LinearizeBase<double>::template PoseCalibH<N> cph;
    detail::addFrameObservations(lin, frame, detail::targetToCamera(*lin.poses, calibration, frame), cam, &cph);

    // A right increment δ of T_w_i moves T_c_w by exp(−Adj(T_i_c⁻¹)·δ) on the
    // left; a right increment η of T_i_c by exp(−η).
    const Mat6 d_pose = -util::lie::se3Adjoint(calibration.T_i_c.at(cam_id).inverse());

    const auto p = static_cast<int>(common.state_index_poses->at(frame.timestamp_ns));
    const auto e = static_cast<int>(common.state_index_extrinsics->at(cam_id));
    const auto i = static_cast<int>(common.state_index_intrinsics->at(cam_id));

    auto &accum = lin.accum;
    accum.template addHessianBlock<6, 6>(p, p, d_pose.transpose() * cph.pose_hessian * d_pose);
    accum.template addGradientBlock<6>(p, d_pose.transpose() * cph.pose_gradient);

    if (cam_id > 0) {
        const Mat6 extr_pose = -cph.pose_hessian * d_pose;
        if (common.optimize_extrinsic_translation) {
            accum.template addHessianBlock<6, 6>(e, p, extr_pose);
            accum.template addHessianBlock<6, 6>(e, e, cph.pose_hessian);
            accum.template addGradientBlock<6>(e, -cph.pose_gradient);
        } else {
            // Rotation only: the translation rows of the extrinsics stay
            // empty, and so does their coupling with the pose translation.
            accum.template addHessianBlock<3, 3>(e + 3, p + 3, extr_pose.template bottomRightCorner<3, 3>());
            accum.template addHessianBlock<3, 3>(e + 3, e + 3, cph.pose_hessian.template bottomRightCorner<3, 3>());
            accum.template addGradientBlock<3>(e + 3, -cph.pose_gradient.template tail<3>());
        }
    }

    if (!common.optimize_intrinsics) return;

    Eigen::Matrix<double, N, N> intr_hessian = cph.intr_hessian;
    Eigen::Matrix<double, N, 6> intr_pose_hessian = cph.intr_pose_hessian;
    Eigen::Matrix<double, N, 1> intr_gradient = cph.intr_gradient;
    const int active = calibration.intrinsics.at(cam_id).active_params;
    if (active >= 1 && active <= N - 1) {
        const int fixed = N - active;
        intr_hessian.rightCols(fixed).setZero();
        intr_hessian.bottomRows(fixed).setZero();
        intr_pose_hessian.bottomRows(fixed).setZero();
        intr_gradient.tail(fixed).setZero();
    }

    accum.template addHessianBlock<N, 6>(i, p, intr_pose_hessian * d_pose);
    if (cam_id > 0) {
        if (common.optimize_extrinsic_translation) {
            accum.template addHessianBlock<N, 6>(i, e, -intr_pose_hessian);
        } else {
            // Only the rotation of the extrinsics is in the system; a
            // coupling to its empty translation rows would make it
            // indefinite.
            accum.template addHessianBlock<N, 3>(i, e + 3, -intr_pose_hessian.template rightCols<3>());
        }
    }
    accum.template addHessianBlock<N, N>(i, i, intr_hessian);
    accum.template addGradientBlock<N>(i, intr_gradient);
}

// The cost of one frame record only, with the current poses and calibration.
template <class CamT>
void computePosesErrorForModel(ComputeErrorCameraOpt<double> &eval, const CornerFrameData &frame, const CamT &cam) {
    using NoAccumulator = typename LinearizeBase<double>::template PoseCalibH<CamT::N>;
    detail::addFrameObservations(eval, frame, detail::targetToCamera(*eval.poses, *eval.common_data.calibration, frame),
                                 cam, static_cast<NoAccumulator *>(nullptr));
}

// The tool's instances over every camera model, compiled once in
// linearize_instances.cpp.
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const ExtendedUnifiedCamera<double> &,
    LinearizeBase<double>::PoseCalibH<ExtendedUnifiedCamera<double>::N> *, double &, int &, double &) const;
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const DoubleSphereCamera<double> &,
    LinearizeBase<double>::PoseCalibH<DoubleSphereCamera<double>::N> *, double &, int &, double &) const;
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const KannalaBrandtCamera4<double> &,
    LinearizeBase<double>::PoseCalibH<KannalaBrandtCamera4<double>::N> *, double &, int &, double &) const;
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const KannalaBrandtCamera18<double> &,
    LinearizeBase<double>::PoseCalibH<KannalaBrandtCamera18<double>::N> *, double &, int &, double &) const;
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const UnifiedCamera<double> &,
    LinearizeBase<double>::PoseCalibH<UnifiedCamera<double>::N> *, double &, int &, double &) const;
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const PinholeCamera<double> &,
    LinearizeBase<double>::PoseCalibH<PinholeCamera<double>::N> *, double &, int &, double &) const;
extern template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const PinholeRadtan8Camera<double> &,
    LinearizeBase<double>::PoseCalibH<PinholeRadtan8Camera<double>::N> *, double &, int &, double &) const;
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const ExtendedUnifiedCamera<double> &);
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const DoubleSphereCamera<double> &);
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const KannalaBrandtCamera4<double> &);
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const KannalaBrandtCamera18<double> &);
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const UnifiedCamera<double> &);
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const PinholeCamera<double> &);
extern template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                            const PinholeRadtan8Camera<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const ExtendedUnifiedCamera<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const DoubleSphereCamera<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const KannalaBrandtCamera4<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const KannalaBrandtCamera18<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const UnifiedCamera<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const PinholeCamera<double> &);
extern template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                               const PinholeRadtan8Camera<double> &);

} // namespace calibcore

#endif
