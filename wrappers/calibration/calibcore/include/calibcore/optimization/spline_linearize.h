/*
 * Measures how well one spline state explains the recorded samples, as a cost and, on request, as
 * the normal equations for the next step. The caller builds an evaluator for a state and calls its
 * accumulate methods; for corners it can go through the per-model functions near the end, which
 * pick the concrete camera type first. Each method passes the evaluator to a free function in
 * spline_terms, which adds to the totals in the shared base. Nothing here sets those totals back,
 * so a changed state needs a new evaluator. The calls only add, so their order is free, but spline
 * and calibration must stay fixed between them.
 */
#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_SPLINE_LINEARIZE_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_SPLINE_LINEARIZE_H

// The residual terms of the camera-IMU problem over one pose spline:
// accelerometer, gyroscope, pose and motion-capture samples and the target
// corners of each frame. ComputeErrorSplineOpt only sums the weighted costs;
// LinearizeSplineOpt sums the same costs and adds the Gauss-Newton blocks
// JᵀWJ and JᵀWr to its accumulator. Both run one shared routine per term, so
// the two totals agree for the same state.
//
// State order: knot k at 6k (position 3, left rotation 3), then at
// state_index_biases the accelerometer (9), gyroscope (12) and gravity (3)
// blocks, the T_i_c blocks, the intrinsics, and the motion-capture block
// (T_mocap_world 6, T_imu_marker 6, its time offset 1) with the camera time
// offset last. Every coupling is added once, below the block diagonal.

#include "calibcore/calibration/assertion.h"
#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/optimization/accumulator.h"
#include "calibcore/optimization/knot_band_accumulator.h"
#include "calibcore/optimization/linearize.h"
#include "calibcore/optimization/spline_samples.h"
#include "calibcore/spline/se3_spline.h"
#include "calibcore/spline/so3_jacobians.h"
#include "util/math/lie.h"

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iostream>
#include <type_traits>

namespace calibcore {

using AccelDataDeque = std::deque<AccelData, Eigen::aligned_allocator<AccelData>>;
using GyroDataDeque = std::deque<GyroData, Eigen::aligned_allocator<GyroData>>;
using PoseDataDeque = std::deque<PoseData, Eigen::aligned_allocator<PoseData>>;
using MocapPoseDataDeque = std::deque<MocapPoseData, Eigen::aligned_allocator<MocapPoseData>>;
using CornerFrameDeque = std::deque<CornerFrameData, Eigen::aligned_allocator<CornerFrameData>>;

// What both evaluations hold: the common data, the totals and the spline.
template <int N, class Scalar = double>
class SplineTermsBase : public LinearizeBase<Scalar> {
public:
    using SplineT = Se3Spline<N, Scalar>;
    using typename LinearizeBase<Scalar>::CalibCommonData;

    // The spline is kept as a raw pointer and not owned, so it has to outlive the evaluator.
    SplineTermsBase(std::size_t opt_size, const SplineT *spline, const CalibCommonData &common)
        : opt_size(opt_size), spline(spline) {
        // Base constructors run first, so this test comes before LinearizeSplineOpt's constructor
        // reads the knot count through the same pointer.
        CALIBCORE_ASSERT(spline);
        this->common_data = common;
    }

    // For the sample terms this is the sum of r'Wr without a factor of one half, while the
    // accumulated gradient is J'Wr, half its derivative. With W = 2, r = 3 and J = 1 the error is
    // 18, its derivative 12 and the gradient entry 6. A predicted decrease compared with this
    // total has to allow for that.
    Scalar error = Scalar(0);
    // The accelerometer, gyroscope, pose and mocap terms leave this and num_points alone; only the
    // corner terms hand them on, through the evaluator passed to addFrameObservations.
    Scalar reprojection_error = Scalar(0);
    int num_points = 0;
    // Length of the whole state vector, the bound that stateRow tests block rows against.
    std::size_t opt_size = 0;
    const SplineT *spline = nullptr;
};

namespace spline_terms {

// Stands in for the accumulator in the error-only evaluation.
struct NoAccumulator {};

// Sizes an accumulator for n parameters; the band accumulator also learns
// where the knots end and how far one sample's window of N knots reaches.
template <class Accumulator>
void resetAccumulator(Accumulator &accum, std::size_t n, std::size_t /*knot_params*/, int /*N*/) {
    accum.reset(static_cast<int>(n));
}
// As a non-template, this overload wins over the template above when the accumulator is a
// KnotBandAccumulator, so the constructor can make the same call for either kind.
inline void resetAccumulator(KnotBandAccumulator &accum, std::size_t n, std::size_t knot_params, int N) {
    // One sample touches N neighbouring knots of 6 parameters, so two coupled knot rows are at
    // most 6N - 1 apart: 29 for N = 5, between the first row of the first knot and the last row of
    // the fifth. A term that coupled knots further apart would not fit this band.
    accum.reset(static_cast<int>(n), static_cast<int>(knot_params), 6 * N - 1);
}

// IMU samples have to lie inside the spline, whereas mocap samples and corner frames outside it
// are skipped. The flag does not change the range; it selects whether the two times are printed
// first and how the assertion is worded.
template <int N, class Scalar>
void requireImuTimeInRange(const SplineTermsBase<N, Scalar> &terms, std::int64_t t, bool accelerometer) {
    const std::int64_t min_t = terms.spline->minTimeNs();
    if (!(t >= min_t)) {
        if (accelerometer) {
            std::cerr << "t " << t << " spline.minTime() " << min_t << std::endl;
            abortOnAssertion("t >= spline->minTimeNs()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        abortOnAssertion("t_ns >= spline->minTimeNs()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    // The end time itself is accepted here, unlike in the mocap and corner terms, which leave out
    // t equal to maxTimeNs.
    const std::int64_t max_t = terms.spline->maxTimeNs();
    if (!(t <= max_t)) {
        if (accelerometer) {
            std::cerr << "t " << t << " spline.maxTime() " << max_t << std::endl;
            abortOnAssertion("t <= spline->maxTimeNs()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        abortOnAssertion("t_ns <= spline->maxTimeNs()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
}

// Turns a state index into the int row that the accumulators take, testing it while it is still a
// size_t. A negative knot index would wrap to a huge value and fail the same test. The expression
// text lets the message tell start_i from start_j.
inline int stateRow(std::size_t index, std::size_t opt_size, const char *expression) {
    if (!(index < opt_size)) abortOnAssertion(expression, __PRETTY_FUNCTION__, __FILE__, __LINE__);
    return static_cast<int>(index);
}

// Each sample depends on N knots, the accelerometer calibration and gravity, so each pair of these
// gets a block of J'WJ. Gravity is read through its pointer even when it is not optimised, because
// the residual needs it in both cases.
template <int N, class Scalar, class Accumulator>
void addAccelTerms(SplineTermsBase<N, Scalar> &terms, const AccelDataDeque &samples, Accumulator *accum) {
    using SplineT = Se3Spline<N, Scalar>;
    // Decided by the accumulator's type at compile time. The blocks below must sit under if
    // constexpr: NoAccumulator has no add methods, so an ordinary if would not compile, and the
    // pointer that comes with it is null.
    constexpr bool linearize = !std::is_same<Accumulator, NoAccumulator>::value;
    const auto &common = terms.common_data;
    const Eigen::Vector3d &weights = common.accel_weights;
    const auto W = weights.asDiagonal();
    for (const AccelData &sample : samples) {
        const std::int64_t t = sample.timestamp_ns;
        requireImuTimeInRange(terms, t, true);
        typename SplineT::AccelPosSO3JacobianStruct Jk;
        Eigen::Matrix<Scalar, 3, 9> Jb;
        Eigen::Matrix<Scalar, 3, 3> Jg;
        const Eigen::Vector3d r =
            linearize ? terms.spline->accelResidual(t, sample.data, common.calibration->accel_calibration_bias,
                                                    *common.gravity, &Jk, &Jb, &Jg)
                      : terms.spline->accelResidual(t, sample.data, common.calibration->accel_calibration_bias,
                                                    *common.gravity);
        // Each axis has its own weight. With weights (4, 4, 4) and r = (0.5, 0, 1) the sample adds
        // 4 * 0.25 + 4 * 1 = 5.
        terms.error += (weights.array() * r.array().square()).sum();
        if constexpr (linearize) {
            // With the scale held, only the first three of the nine calibration columns stay. The
            // other six keep their rows in the state, so the layout is the same either way, and
            // this term adds zeros there. This has to come before JbtW is formed, or the held
            // columns would still reach the products.
            if (!common.optimize_imu_scale) Jb.template rightCols<6>().setZero();
            const int bias = static_cast<int>(common.state_index_biases);
            // Gravity follows the 9 accelerometer and 12 gyroscope parameters, hence 21.
            const int gravity = bias + 21;
            const Eigen::Matrix<Scalar, 9, 3> JbtW = Jb.transpose() * W;
            const Eigen::Matrix<Scalar, 3, 3> JgtW = Jg.transpose() * W;
            // With j up to i, each knot pair is added once with the later knot as the row, which
            // keeps the block on or below the diagonal. For N = 5 that makes 15 blocks per sample.
            for (int i = 0; i < N; ++i) {
                const int start_i = stateRow(6 * (Jk.start_idx + i), terms.opt_size, "start_i < opt_size");
                const Eigen::Matrix<Scalar, 6, 3> JitW = Jk.knot_derivs[i].transpose() * W;
                for (int j = 0; j <= i; ++j) {
                    const int start_j = stateRow(6 * (Jk.start_idx + j), terms.opt_size, "start_j < opt_size");
                    accum->template addHessianBlock<6, 6>(start_i, start_j, JitW * Jk.knot_derivs[j]);
                }
                // The calibration and gravity rows come after all the knots, so they are the row
                // index and the knot is the column.
                accum->template addHessianBlock<9, 6>(bias, start_i, JbtW * Jk.knot_derivs[i]);
                if (common.optimize_gravity)
                    accum->template addHessianBlock<3, 6>(gravity, start_i, JgtW * Jk.knot_derivs[i]);
                accum->template addGradientBlock<6>(start_i, JitW * r);
            }
            accum->template addHessianBlock<9, 9>(bias, bias, JbtW * Jb);
            // While gravity is held, its rows get nothing at all from this term, neither Hessian
            // nor gradient.
            if (common.optimize_gravity) {
                accum->template addHessianBlock<3, 9>(gravity, bias, JgtW * Jb);
                accum->template addHessianBlock<3, 3>(gravity, gravity, JgtW * Jg);
            }
            accum->template addGradientBlock<9>(bias, JbtW * r);
            if (common.optimize_gravity) accum->template addGradientBlock<3>(gravity, JgtW * r);
        }
    }
}

// Works like the accelerometer term, but the residual depends only on the rotation half of the
// knots, so the blocks are 3 wide and gravity does not appear.
template <int N, class Scalar, class Accumulator>
void addGyroTerms(SplineTermsBase<N, Scalar> &terms, const GyroDataDeque &samples, Accumulator *accum) {
    constexpr bool linearize = !std::is_same<Accumulator, NoAccumulator>::value;
    const auto &common = terms.common_data;
    const Eigen::Vector3d &weights = common.gyro_weights;
    const auto W = weights.asDiagonal();
    for (const GyroData &sample : samples) {
        const std::int64_t t = sample.timestamp_ns;
        requireImuTimeInRange(terms, t, false);
        typename So3Spline<N, Scalar>::JacobianStruct Jk;
        Eigen::Matrix<Scalar, 3, 12> Jb;
        const Eigen::Vector3d r =
            linearize ? terms.spline->gyroResidual(t, sample.data, common.calibration->gyro_calibration_bias, &Jk, &Jb)
                      : terms.spline->gyroResidual(t, sample.data, common.calibration->gyro_calibration_bias);
        terms.error += (weights.array() * r.array().square()).sum();
        if constexpr (linearize) {
            // As with the accelerometer, the first three columns stay and the remaining nine are
            // zeroed while the scale is held.
            if (!common.optimize_imu_scale) Jb.template rightCols<9>().setZero();
            // Steps over the 9 accelerometer parameters at the start of the bias block.
            const int bias = static_cast<int>(common.state_index_biases) + 9;
            const Eigen::Matrix<Scalar, 12, 3> JbtW = Jb.transpose() * W;
            for (int i = 0; i < N; ++i) {
                // The rotation starts 3 rows into each knot: with start_idx 10 and i = 2 the row
                // is 6 * 12 + 3 = 75.
                const int rot_i = stateRow(6 * (Jk.start_idx + i) + 3, terms.opt_size, "start_i < opt_size");
                const Eigen::Matrix<Scalar, 3, 3> JitW = Jk.knot_derivs[i].transpose() * W;
                for (int j = 0; j <= i; ++j) {
                    accum->template addHessianBlock<3, 3>(rot_i, static_cast<int>(6 * (Jk.start_idx + j) + 3),
                                                          JitW * Jk.knot_derivs[j]);
                }
                accum->template addHessianBlock<12, 3>(bias, rot_i, JbtW * Jk.knot_derivs[i]);
                accum->template addGradientBlock<3>(rot_i, JitW * r);
            }
            accum->template addHessianBlock<12, 12>(bias, bias, JbtW * Jb);
            accum->template addGradientBlock<12>(bias, JbtW * r);
        }
    }
}

// Position and rotation residuals are independent measurements under one common weight. Position
// depends only on the position half of a knot and rotation only on the rotation half, so no blocks
// are added between the two halves.
template <int N, class Scalar, class Accumulator>
void addPoseTerms(SplineTermsBase<N, Scalar> &terms, const PoseDataDeque &samples, Accumulator *accum) {
    constexpr bool linearize = !std::is_same<Accumulator, NoAccumulator>::value;
    const Scalar w = terms.common_data.pose_weight;
    for (const PoseData &sample : samples) {
        const std::int64_t t = sample.timestamp_ns;
        const std::int64_t min_t = terms.spline->minTimeNs();
        if (!(t >= min_t)) {
            std::cerr << "time " << t << " spline.minTimeNs() " << min_t << std::endl;
            abortOnAssertion("time_ns >= spline->minTimeNs()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        typename RdSpline<3, N, Scalar>::JacobianStruct Jp;
        typename So3Spline<N, Scalar>::JacobianStruct JR;
        const Eigen::Vector3d r_p =
            terms.spline->getPosSpline().template evaluate<0>(t, linearize ? &Jp : nullptr) - sample.data.translation();
        const Eigen::Vector3d r_R =
            terms.spline->rotationResidual(t, sample.data.rotation(), linearize ? &JR : nullptr);
        terms.error += w * (r_R.squaredNorm() + r_p.squaredNorm());
        if constexpr (linearize) {
            // The loop takes the rows of both halves from Jp.start_idx, so different windows would
            // put the rotation blocks on the wrong knots.
            if (!(Jp.start_idx == JR.start_idx))
                abortOnAssertion("J_pos.start_idx == J_rot.start_idx", __PRETTY_FUNCTION__, __FILE__, __LINE__);
            for (int i = 0; i < N; ++i) {
                const int start_i = stateRow(6 * (Jp.start_idx + i), terms.opt_size, "start_i < opt_size");
                for (int j = 0; j <= i; ++j) {
                    const int start_j = stateRow(6 * (Jp.start_idx + j), terms.opt_size, "start_j < opt_size");
                    // A knot's position derivative is one scalar shared by the three axes, so the
                    // block is a multiple of the identity. With w = 2 and derivatives 0.5 and 0.25
                    // it is 0.25 times the identity.
                    accum->template addHessianBlock<3, 3>(start_i, start_j,
                                                          (w * Jp.knot_derivs[i] * Jp.knot_derivs[j]) *
                                                              Eigen::Matrix<Scalar, 3, 3>::Identity());
                    accum->template addHessianBlock<3, 3>(start_i + 3, start_j + 3,
                                                          w * JR.knot_derivs[i].transpose() * JR.knot_derivs[j]);
                }
                accum->template addGradientBlock<3>(start_i, w * Jp.knot_derivs[i] * r_p);
                accum->template addGradientBlock<3>(start_i + 3, w * JR.knot_derivs[i].transpose() * r_R);
            }
        }
    }
}

// Compares the marker pose predicted through both mocap transforms with the measured one. The
// Jacobians treat increments of the IMU pose and of both transforms as multiplied on the right, so
// code that applies the step has to do the same.
template <int N, class Scalar, class Accumulator>
void addMocapTerms(SplineTermsBase<N, Scalar> &terms, const MocapPoseDataDeque &samples, Accumulator *accum) {
    using SplineT = Se3Spline<N, Scalar>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    constexpr bool linearize = !std::is_same<Accumulator, NoAccumulator>::value;
    const auto &common = terms.common_data;
    // Dereferenced before the loop, so the mocap calibration must be set even when there are no
    // samples.
    const MocapCalibration<Scalar> &mocap = *common.mocap_calibration;
    const Scalar w = common.mocap_weight;
    for (const MocapPoseData &sample : samples) {
        const std::int64_t t = sample.timestamp_ns + mocap.mocap_time_offset_ns;
        // The range is tested after the offset is added: a sample at 1000 with offset -200 counts
        // as 800 and is skipped if the spline starts at 900. A change of the offset can therefore
        // change which samples count.
        if (t < terms.spline->minTimeNs() || t >= terms.spline->maxTimeNs()) continue;
        typename SplineT::PoseJacobianStruct JT;
        const util::SE3d T = terms.spline->pose(t, linearize ? &JT : nullptr);
        // The identity when prediction and measurement agree, which makes both halves of r zero.
        const util::SE3d E = sample.data.inverse() * (mocap.T_mocap_world * T * mocap.T_imu_marker);
        Vec6 r;
        r << E.translation(), util::lie::so3Log(E.rotation());
        terms.error += w * r.squaredNorm();
        if constexpr (linearize) {
            // Derivative of r for a small motion applied on the right of E, translation first.
            // Such a motion shifts the translation by E's rotation times the shift, and the
            // rotation logarithm changes by the inverse right Jacobian.
            Mat6 J_e = Mat6::Zero();
            J_e.template topLeftCorner<3, 3>() = E.rotationMatrix();
            J_e.template bottomRightCorner<3, 3>() = rightJacobianInvSO3(r.template tail<3>());
            // A motion on the right of T has to pass T_imu_marker to reach the right end of E,
            // which the adjoint of the inverse does. T_mocap_world has T and T_imu_marker behind
            // it, so its adjoint uses their product. T_imu_marker is already last, so its Jacobian
            // is J_e itself.
            const Mat6 M_T = J_e * util::lie::se3Adjoint(mocap.T_imu_marker.inverse());
            const Mat6 M_wm = J_e * util::lie::se3Adjoint((T * mocap.T_imu_marker).inverse());
            const Mat6 &M_mi = J_e;
            // Changing the offset moves the time at which the spline is read, so its single column
            // is the body twist carried through the same Jacobian as an IMU pose motion.
            const Vec6 m_t = M_T * terms.spline->bodyTwist(t);
            const int o = static_cast<int>(common.state_index_mocap);
            for (int i = 0; i < N; ++i) {
                const int start_i = stateRow(6 * (JT.start_idx + i), terms.opt_size, "start_i < opt_size");
                const Mat6 K_i = M_T * JT.knot_derivs[i];
                for (int j = 0; j <= i; ++j) {
                    const int start_j = stateRow(6 * (JT.start_idx + j), terms.opt_size, "start_j < opt_size");
                    accum->template addHessianBlock<6, 6>(start_i, start_j,
                                                          w * K_i.transpose() * (M_T * JT.knot_derivs[j]));
                }
                accum->template addGradientBlock<6>(start_i, w * K_i.transpose() * r);
                // The mocap rows lie after the knots in the state, so in these three blocks the
                // knot is the column.
                accum->template addHessianBlock<6, 6>(o, start_i, w * M_wm.transpose() * K_i);
                accum->template addHessianBlock<6, 6>(o + 6, start_i, w * M_mi.transpose() * K_i);
                accum->template addHessianBlock<1, 6>(o + 12, start_i, w * m_t.transpose() * K_i);
            }
            accum->template addHessianBlock<6, 6>(o, o, w * M_wm.transpose() * M_wm);
            accum->template addHessianBlock<6, 6>(o + 6, o, w * M_mi.transpose() * M_wm);
            accum->template addHessianBlock<6, 6>(o + 6, o + 6, w * M_mi.transpose() * M_mi);
            accum->template addHessianBlock<1, 6>(o + 12, o, w * m_t.transpose() * M_wm);
            accum->template addHessianBlock<1, 6>(o + 12, o + 6, w * m_t.transpose() * M_mi);
            accum->template addHessianBlock<1, 1>(o + 12, o + 12, w * m_t.transpose() * m_t);
            accum->template addGradientBlock<6>(o, w * M_wm.transpose() * r);
            accum->template addGradientBlock<6>(o + 6, w * M_mi.transpose() * r);
            accum->template addGradientBlock<1>(o + 12, w * m_t.transpose() * r);
        }
    }
}

// The corners of one frame, evaluated at its time on the IMU clock; frames
// outside [minTimeNs, maxTimeNs) contribute nothing.
template <int N, class Scalar, class CamT, class Accumulator>
void addCornerTerms(SplineTermsBase<N, Scalar> &terms, const CornerFrameData &frame, const CamT &cam,
                    Accumulator *accum) {
    using SplineT = Se3Spline<N, Scalar>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using PoseCalibH = typename LinearizeBase<Scalar>::template PoseCalibH<CamT::N>;
    constexpr bool linearize = !std::is_same<Accumulator, NoAccumulator>::value;
    constexpr int NI = CamT::N;
    const auto &common = terms.common_data;
    const Calibration<Scalar> &calibration = *common.calibration;

    // The same offset shifts the frames of all cameras. The test on the next line uses the shifted
    // time, so a new offset can bring a frame into the range or take it out.
    const std::int64_t t = frame.timestamp_ns + calibration.camera_time_offset_ns;
    if (t < terms.spline->minTimeNs() || t >= terms.spline->maxTimeNs()) return;

    const auto cam_id = static_cast<std::size_t>(frame.cam_id);
    const util::SE3d &T_i_c = calibration.T_i_c.at(cam_id);
    typename SplineT::PoseJacobianStruct JT;
    const util::SE3d T_w_i = terms.spline->pose(t, linearize ? &JT : nullptr);
    // The observations need target points in the camera frame, hence the inverse of the camera's
    // pose in the world.
    const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();

    // The null pointer only tells addFrameObservations by its type that no Hessian is wanted.
    if constexpr (!linearize) {
        detail::addFrameObservations(terms, frame, T_c_w, cam, static_cast<PoseCalibH *>(nullptr));
    } else {
        // The frame's corners are summed once into blocks on the six pose parameters and the
        // intrinsics. The chain rule then spreads those sums over knots, extrinsics and time
        // offset, so the work per corner does not grow with N.
        const Vec6 w = terms.spline->bodyTwist(t);
        PoseCalibH cph;
        detail::addFrameObservations(terms, frame, T_c_w, cam, &cph);

        // Maps a motion on the right of T_w_i to one on the left of T_c_w: the inverse turns the
        // sign and T_i_c brings in the adjoint. E is then the pose Hessian expressed in IMU
        // motions.
        const Mat6 D = -util::lie::se3Adjoint(T_i_c.inverse());
        const Mat6 E = (D.transpose() * cph.pose_hessian) * D;
        const int o_e = static_cast<int>(common.state_index_extrinsics->at(cam_id));
        const int o_i = static_cast<int>(common.state_index_intrinsics->at(cam_id));
        // The camera time offset sits behind the 6 + 6 + 1 mocap parameters. Its row is found from
        // the mocap index even when no mocap samples are used, so that index has to be set.
        const int o_t = static_cast<int>(common.state_index_mocap + 13);
        // A motion on the right of T_i_c reaches T_c_w as its plain negative. That is where the
        // minus sign comes from here and in the other extrinsic blocks and the extrinsic gradient.
        const Mat6 extr_knot = (-cph.pose_hessian) * D;
        const Eigen::Matrix<Scalar, NI, 6> intr_knot = cph.intr_pose_hessian * D;
        // The offset moves the IMU pose along its twist w, so its row is w' applied to the
        // IMU-motion Hessian E.
        const Eigen::Matrix<Scalar, 1, 6> time_knot = w.transpose() * E;

        for (int j = 0; j < N; ++j) {
            const Mat6 &J_j = JT.knot_derivs[j];
            const int row_j = static_cast<int>(6 * (JT.start_idx + j));
            const Mat6 F_j = J_j.transpose() * E;
            for (int l = 0; l <= j; ++l) {
                accum->template addHessianBlock<6, 6>(row_j, static_cast<int>(6 * (JT.start_idx + l)),
                                                      F_j * JT.knot_derivs[l]);
            }
            // Added without a flag, unlike the intrinsics and time offset: whenever corners are
            // used, the extrinsics get information.
            accum->template addHessianBlock<6, 6>(o_e, row_j, extr_knot * J_j);
            if (common.optimize_intrinsics) accum->template addHessianBlock<NI, 6>(o_i, row_j, intr_knot * J_j);
            if (common.optimize_cam_time_offset) accum->template addHessianBlock<1, 6>(o_t, row_j, time_knot * J_j);
            accum->template addGradientBlock<6>(row_j, (J_j.transpose() * D.transpose()) * cph.pose_gradient);
        }
        // The two minus signs cancel in the Hessian but not in the gradient on the next line.
        accum->template addHessianBlock<6, 6>(o_e, o_e, cph.pose_hessian);
        accum->template addGradientBlock<6>(o_e, -cph.pose_gradient);
        if (common.optimize_intrinsics) {
            accum->template addHessianBlock<NI, 6>(o_i, o_e, -cph.intr_pose_hessian);
            accum->template addHessianBlock<NI, NI>(o_i, o_i, cph.intr_hessian);
            accum->template addGradientBlock<NI>(o_i, cph.intr_gradient);
        }
        if (common.optimize_cam_time_offset) {
            // The pose motion per unit of time offset, as seen by T_c_w; the remaining offset
            // blocks are built from it.
            const Vec6 Dw = D * w;
            accum->template addHessianBlock<1, 6>(o_t, o_e, -(Dw.transpose() * cph.pose_hessian));
            // The offset comes after the intrinsics in the state, so the block is transposed into
            // a single row to stay below the diagonal.
            if (common.optimize_intrinsics)
                accum->template addHessianBlock<1, NI>(o_t, o_i, (cph.intr_pose_hessian * Dw).transpose());
            accum->template addHessianBlock<1, 1>(o_t, o_t, w.transpose() * E * w);
            accum->template addGradientBlock<1>(o_t, Dw.transpose() * cph.pose_gradient);
        }
    }
}

} // namespace spline_terms

// The cheap evaluation for judging a trial state: same residuals and range rules as the
// linearisation, but no Jacobians are requested. The constructor is the inherited one.
template <int N, class Scalar = double>
class ComputeErrorSplineOpt : public SplineTermsBase<N, Scalar> {
public:
    using SplineTermsBase<N, Scalar>::SplineTermsBase;

    void accumulate_accel(const AccelDataDeque &samples);
    void accumulate_gyro(const GyroDataDeque &samples);
    void accumulate_poses(const PoseDataDeque &samples);
    void accumulate_mocap(const MocapPoseDataDeque &samples);
    template <class CamT>
    void accumulate_corners(const CornerFrameData &frame, const CamT &cam);

private:
    // A typed null: the type switches the shared routines to the error-only path, and they do not
    // dereference it there.
    static spline_terms::NoAccumulator *noAccum() { return nullptr; }
};

// One evaluator serves for one linearisation point. The accumulator type decides how the blocks
// are stored, while the terms themselves are the same for each.
template <int N, class Scalar, class AccumT>
class LinearizeSplineOpt : public SplineTermsBase<N, Scalar> {
public:
    using typename SplineTermsBase<N, Scalar>::SplineT;
    using typename SplineTermsBase<N, Scalar>::CalibCommonData;

    LinearizeSplineOpt(std::size_t opt_size, const SplineT *spline, const CalibCommonData &common)
        : SplineTermsBase<N, Scalar>(opt_size, spline, common) {
        // The parameter count has to cover the knots and all blocks behind them, since the
        // accumulator is sized here once, before any term is added.
        spline_terms::resetAccumulator(accum, opt_size, 6 * spline->numKnots(), N);
    }

    void accumulate_accel(const AccelDataDeque &samples);
    void accumulate_gyro(const GyroDataDeque &samples);
    void accumulate_poses(const PoseDataDeque &samples);
    void accumulate_mocap(const MocapPoseDataDeque &samples);
    template <class CamT>
    void accumulate_corners(const CornerFrameData &frame, const CamT &cam);

    // Collects the blocks of all accumulate calls; couplings between different parameter blocks
    // are present in the lower half only, so a reader must not expect their mirror images.
    AccumT accum;
};

// The members are defined outside the classes, so they are not inline: the
// instances the tool uses are compiled once, in the library (see the
// declarations at the end), instead of in every file that evaluates terms.
template <int N, class Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_accel(const AccelDataDeque &samples) {
    spline_terms::addAccelTerms(*this, samples, noAccum());
}
template <int N, class Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_gyro(const GyroDataDeque &samples) {
    spline_terms::addGyroTerms(*this, samples, noAccum());
}
template <int N, class Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_poses(const PoseDataDeque &samples) {
    spline_terms::addPoseTerms(*this, samples, noAccum());
}
template <int N, class Scalar>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_mocap(const MocapPoseDataDeque &samples) {
    spline_terms::addMocapTerms(*this, samples, noAccum());
}
template <int N, class Scalar>
template <class CamT>
void ComputeErrorSplineOpt<N, Scalar>::accumulate_corners(const CornerFrameData &frame, const CamT &cam) {
    spline_terms::addCornerTerms(*this, frame, cam, noAccum());
}

template <int N, class Scalar, class AccumT>
void LinearizeSplineOpt<N, Scalar, AccumT>::accumulate_accel(const AccelDataDeque &samples) {
    spline_terms::addAccelTerms(*this, samples, &accum);
}
template <int N, class Scalar, class AccumT>
void LinearizeSplineOpt<N, Scalar, AccumT>::accumulate_gyro(const GyroDataDeque &samples) {
    spline_terms::addGyroTerms(*this, samples, &accum);
}
template <int N, class Scalar, class AccumT>
void LinearizeSplineOpt<N, Scalar, AccumT>::accumulate_poses(const PoseDataDeque &samples) {
    spline_terms::addPoseTerms(*this, samples, &accum);
}
template <int N, class Scalar, class AccumT>
void LinearizeSplineOpt<N, Scalar, AccumT>::accumulate_mocap(const MocapPoseDataDeque &samples) {
    spline_terms::addMocapTerms(*this, samples, &accum);
}
template <int N, class Scalar, class AccumT>
template <class CamT>
void LinearizeSplineOpt<N, Scalar, AccumT>::accumulate_corners(const CornerFrameData &frame, const CamT &cam) {
    spline_terms::addCornerTerms(*this, frame, cam, &accum);
}

// The corner terms of one frame, dispatched on its camera's model.
template <int N, class Scalar, class AccumT>
void linearizeSplineCornersForModel(LinearizeSplineOpt<N, Scalar, AccumT> &lin, const CornerFrameData &frame) {
    // The camera is looked up by the frame's id in the calibration the evaluator holds, so the
    // model and its current parameters come from the same state as the poses. The lambda is
    // generic, and accumulate_corners is thereby instantiated for each model that visitCamera can
    // pass.
    const CameraVariant &camera = lin.common_data.calibration->intrinsics.at(std::size_t(frame.cam_id)).camera;
    visitCamera([&](const auto &cam) { lin.accumulate_corners(frame, cam); }, camera);
}

// Counterpart of linearizeSplineCornersForModel for the error-only evaluation; both must pick the
// camera in the same way for their totals to be comparable.
template <int N, class Scalar>
void computeSplineCornerErrorForModel(ComputeErrorSplineOpt<N, Scalar> &eval, const CornerFrameData &frame) {
    const CameraVariant &camera = eval.common_data.calibration->intrinsics.at(std::size_t(frame.cam_id)).camera;
    visitCamera([&](const auto &cam) { eval.accumulate_corners(frame, cam); }, camera);
}

// The tool's evaluations (order 5, double, the hash and the knot-band
// accumulators) over every camera model, instantiated once in
// linearize_instances.cpp.
extern template class ComputeErrorSplineOpt<5, double>;
extern template class LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
// Instantiating a class does not instantiate its member templates, so accumulate_corners needs a
// declaration for each camera model, here and for both accumulators below. A model left out would
// still work, but would be compiled in every file that uses it.
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const ExtendedUnifiedCamera<double> &);
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const DoubleSphereCamera<double> &);
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const KannalaBrandtCamera4<double> &);
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const KannalaBrandtCamera18<double> &);
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const UnifiedCamera<double> &);
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const PinholeCamera<double> &);
extern template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                          const PinholeRadtan8Camera<double> &);
// The same seven models for the linearisation with the hash accumulator.
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const ExtendedUnifiedCamera<double> &);
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const DoubleSphereCamera<double> &);
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera4<double> &);
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera18<double> &);
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const UnifiedCamera<double> &);
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const PinholeCamera<double> &);
extern template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const PinholeRadtan8Camera<double> &);

// The knot-band variant is a separate class type, so it repeats both the class declaration and the
// list of models.
extern template class LinearizeSplineOpt<5, double, KnotBandAccumulator>;
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const ExtendedUnifiedCamera<double> &);
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const DoubleSphereCamera<double> &);
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera4<double> &);
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera18<double> &);
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const UnifiedCamera<double> &);
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const PinholeCamera<double> &);
extern template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const PinholeRadtan8Camera<double> &);

} // namespace calibcore

#endif
