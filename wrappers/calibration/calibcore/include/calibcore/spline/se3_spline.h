/*
 * Turns two separately interpolated curves, position and rotation, into poses, body twists and
 * sensor residuals at a time in nanoseconds. Each query evaluates the splines it needs at the same
 * time, and world-frame quantities are brought into the body frame by Rᵀ. The residual methods
 * subtract a calibrated or measured sample and, when given output pointers, chain the splines'
 * per-knot derivatives into Jacobians. Both splines must share start time, spacing and knot count,
 * because one window index addresses both. Knots have to be set before anything is evaluated.
 */
#ifndef ORVANTA_CALIBCORE_SPLINE_SE3_SPLINE_H
#define ORVANTA_CALIBCORE_SPLINE_SE3_SPLINE_H

// Pose spline: a position spline and a rotation spline on one knot grid, with
// the inertial residual primitives of the camera-IMU problem. Knot k is
// (rotation knot k, position knot k); position knots take additive and
// rotation knots left increments, and every Jacobian here is by those.

#include "calibcore/calibration/assertion.h"
#include "calibcore/spline/calib_bias.h"
#include "calibcore/spline/rd_spline.h"
#include "calibcore/spline/so3_jacobians.h"
#include "calibcore/spline/so3_spline.h"
#include "util/math/lie.h"
#include "util/math/se3.h"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>

namespace calibcore {

template <int ORDER, class Scalar = double>
class Se3Spline {
public:
    static constexpr int N = ORDER;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
    using Mat36 = Eigen::Matrix<Scalar, 3, 6>;
    using SO3 = Eigen::Quaternion<Scalar>;
    using SE3 = util::SE3<Scalar>;
    using PosSpline = RdSpline<3, N, Scalar>;
    using RotSpline = So3Spline<N, Scalar>;

    // Per knot of the window: columns 0-2 by its position, 3-5 by its rotation.
    struct AccelPosSO3JacobianStruct {
        std::size_t start_idx = 0;
        // The matrices start uninitialised; accelResidual writes all six columns of each entry, so
        // read them only after a call that was given this struct.
        std::array<Mat36, N> knot_derivs;
    };

    // Per knot: the pose's right increment (translation, rotation) by the
    // knot's (position, rotation) increment.
    struct PoseJacobianStruct {
        std::size_t start_idx = 0;
        std::array<Mat6, N> knot_derivs;
    };

    Se3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns = 0)
        : pos_spline_(spacing_ns, start_t_ns), so3_spline_(spacing_ns, start_t_ns), spacing_ns_(spacing_ns) {}

    // Both splines move together; shifting only one would make minTimeNs fail its agreement check.
    void setStartTimeNs(std::int64_t start_t_ns) {
        pos_spline_.setStartTimeNs(start_t_ns);
        so3_spline_.setStartTimeNs(start_t_ns);
    }

    // count knots, all equal to the pose.
    void setKnots(const SE3 &pose, std::size_t count) {
        pos_spline_.getKnots().resize(count);
        // The identity is only a fill value for added rotation knots. The loop then overwrites
        // every entry, old ones included, so no earlier knot survives and a smaller count drops
        // the tail.
        so3_spline_.getKnots().resize(count, SO3::Identity());
        for (std::size_t i = 0; i < count; ++i) {
            pos_spline_.getKnots()[i] = pose.translation();
            so3_spline_.getKnots()[i] = pose.rotation();
        }
    }

    // Replaces an existing knot and never grows the spline: i must be below numKnots(), as the
    // index is not checked.
    void setKnot(const SE3 &pose, std::size_t i) {
        pos_spline_.getKnots()[i] = pose.translation();
        so3_spline_.getKnots()[i] = pose.rotation();
    }

    SE3 getKnot(std::size_t i) const {
        return SE3::fromTranslationQuaternion(pos_spline_.getKnots()[i], so3_spline_.getKnots()[i]);
    }

    // Counts position knots only, which is also the rotation count as long as both are resized
    // together, as setKnots does.
    std::size_t numKnots() const { return pos_spline_.getKnots().size(); }
    std::int64_t getTimeIntervalNs() const { return spacing_ns_; }

    // The non-const spline getters allow one spline to be changed alone, so agreement is checked
    // on each call rather than assumed.
    std::int64_t minTimeNs() const {
        if (!(so3_spline_.minTimeNs() == pos_spline_.minTimeNs())) {
            std::cerr << "so3_spline.minTimeNs() " << so3_spline_.minTimeNs() << " pos_spline.minTimeNs() "
                      << pos_spline_.minTimeNs() << std::endl;
            abortOnAssertion("so3_spline_.minTimeNs() == pos_spline_.minTimeNs()", __PRETTY_FUNCTION__, __FILE__,
                             __LINE__);
        }
        return pos_spline_.minTimeNs();
    }

    std::int64_t maxTimeNs() const {
        if (!(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs())) {
            std::cerr << "so3_spline.maxTimeNs() " << so3_spline_.maxTimeNs() << " pos_spline.maxTimeNs() "
                      << pos_spline_.maxTimeNs() << std::endl;
            abortOnAssertion("so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs()", __PRETTY_FUNCTION__, __FILE__,
                             __LINE__);
        }
        return pos_spline_.maxTimeNs();
    }

    SE3 pose(std::int64_t time_ns) const {
        return SE3::fromTranslationQuaternion(pos_spline_.template evaluate<0>(time_ns), so3_spline_.evaluate(time_ns));
    }

    SE3 pose(std::int64_t time_ns, PoseJacobianStruct *J) const {
        if (!J) return pose(time_ns);
        typename RotSpline::JacobianStruct J_R;
        typename PosSpline::JacobianStruct J_p;
        const SO3 R = so3_spline_.evaluate(time_ns, &J_R);
        const Vec3 p = pos_spline_.template evaluate<0>(time_ns, &J_p);
        const Mat3 Rt = R.toRotationMatrix().transpose();
        // The rotation window's index serves for both halves, since the shared grid puts time_ns
        // in the same window of either spline.
        J->start_idx = J_R.start_idx;
        for (int k = 0; k < N; ++k) {
            Mat6 &entry = J->knot_derivs[k];
            entry.setZero();
            // A knot increment d moves p by c·d in the world frame, and Rᵀ turns that into a right
            // increment. With c = 0.5, d = (0.02, 0, 0) and R a 90° turn about z, p moves by
            // (0.01, 0, 0) and the body sees (0, -0.01, 0).
            entry.template topLeftCorner<3, 3>() = J_p.knot_derivs[k] * Rt;
            // Exp(e)·R = R·Exp(Rᵀ·e) converts the left increment to a right one. The off-diagonal
            // blocks stay zero because position and rotation are interpolated independently.
            entry.template bottomRightCorner<3, 3>() = Rt * J_R.knot_derivs[k];
        }
        return SE3::fromTranslationQuaternion(p, R);
    }

    // (Rᵀ·v_w, ω_b): the derivative of the pose by a shift of its time, as a
    // right increment per second.
    Vec6 bodyTwist(std::int64_t time_ns) const {
        const SO3 R = so3_spline_.evaluate(time_ns);
        Vec6 twist;
        // Velocity is per second, so a time shift held in nanoseconds needs a factor of 1e-9 when
        // this twist is used as its derivative.
        twist.template head<3>() = R.conjugate() * pos_spline_.template evaluate<1>(time_ns);
        twist.template tail<3>() = so3_spline_.velocityBody(time_ns);
        return twist;
    }

    // Rᵀ·(a_w + g) − calibrated accelerometer sample.
    Vec3 accelResidual(std::int64_t time_ns, const Vec3 &accel_meas, const CalibAccelBias<Scalar> &accel_bias,
                       const Vec3 &g, AccelPosSO3JacobianStruct *J_knots = nullptr,
                       Eigen::Matrix<Scalar, 3, 9> *J_bias = nullptr, Mat3 *J_g = nullptr) const {
        typename RotSpline::JacobianStruct Jr;
        typename PosSpline::JacobianStruct Jp;
        const SO3 R = so3_spline_.evaluate(time_ns, J_knots ? &Jr : nullptr);
        const Vec3 a_w = pos_spline_.template evaluate<2>(time_ns, J_knots ? &Jp : nullptr);
        // Entry k below joins rotation and position derivatives of the same knot, which is valid
        // only if both windows start at the same index.
        if (!(Jr.start_idx == Jp.start_idx)) {
            std::cerr << "Jr.start_idx " << Jr.start_idx << " Jp.start_idx " << Jp.start_idx << std::endl;
            abortOnAssertion("Jr.start_idx == Jp.start_idx", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        if (!(so3_spline_.getKnots().size() == pos_spline_.getKnots().size())) {
            std::cerr << "so3_spline.getKnots().size() " << so3_spline_.getKnots().size()
                      << " pos_spline.getKnots().size() " << pos_spline_.getKnots().size() << std::endl;
            abortOnAssertion("so3_spline_.getKnots().size() == pos_spline_.getKnots().size()", __PRETTY_FUNCTION__,
                             __FILE__, __LINE__);
        }
        const Mat3 Rt = R.toRotationMatrix().transpose();
        const Vec3 v = a_w + g;
        const Vec3 residual = Rt * v - accel_bias.calibrated(accel_meas);
        if (J_knots) {
            J_knots->start_idx = Jp.start_idx;
            // A left increment e of R changes Rᵀ·v by -Rᵀ·(e × v) = Rᵀ·hat(v)·e, hence the
            // positive sign.
            const Mat3 rotationFactor = Rt * util::lie::hat(v);
            for (int k = 0; k < N; ++k) {
                J_knots->knot_derivs[k].template leftCols<3>() = Jp.knot_derivs[k] * Rt;
                J_knots->knot_derivs[k].template rightCols<3>() = rotationFactor * Jr.knot_derivs[k];
            }
        }
        if (J_bias) {
            J_bias->setZero();
            J_bias->template leftCols<3>().setIdentity();
            (*J_bias)(0, 3) = (*J_bias)(1, 4) = (*J_bias)(2, 5) = -accel_meas.x();
            (*J_bias)(1, 6) = (*J_bias)(2, 7) = -accel_meas.y();
            (*J_bias)(2, 8) = -accel_meas.z();
        }
        // The residual is linear in g, so this holds exactly for a fixed R.
        if (J_g) *J_g = Rt;
        return residual;
    }

    // Body angular velocity − calibrated gyroscope sample.
    Vec3 gyroResidual(std::int64_t time_ns, const Vec3 &gyro_meas, const CalibGyroBias<Scalar> &gyro_bias,
                      typename RotSpline::JacobianStruct *J_knots = nullptr,
                      Eigen::Matrix<Scalar, 3, 12> *J_bias = nullptr) const {
        // The sample term does not depend on the knots, so the velocity's Jacobian is already the
        // residual's and needs no further factor.
        const Vec3 w = so3_spline_.velocityBody(time_ns, J_knots);
        if (J_bias) {
            J_bias->setZero();
            J_bias->template leftCols<3>().setIdentity();
            for (int axis = 0; axis < 3; ++axis) {
                // Column axis of M multiplies gyro_meas(axis) and feeds all three rows. For a
                // sample (0.1, 0.2, 0.3), axis 1 fills columns 6 to 8 with -0.2·I, matching the
                // column-major layout of CalibGyroBias.
                J_bias->template block<3, 3>(0, 3 + 3 * axis).diagonal().setConstant(-gyro_meas(axis));
            }
        }
        return w - gyro_bias.calibrated(gyro_meas);
    }

    // log(R(t)·R_meas⁻¹); J by left knot increments. A left increment e of
    // R(t) moves the residual by JlInv(r)·e.
    Vec3 rotationResidual(std::int64_t time_ns, const SO3 &R_meas,
                          typename RotSpline::JacobianStruct *J = nullptr) const {
        const SO3 R = so3_spline_.evaluate(time_ns, J);
        // The conjugate stands for the inverse, so R_meas must be a unit quaternion.
        const Vec3 r = util::lie::so3Log(R * R_meas.conjugate());
        if (J) {
            const Mat3 JlInv = leftJacobianInvSO3(r);
            // J first holds the derivatives of R(t) itself and is rescaled in place; start_idx
            // stays as the rotation spline set it.
            for (int k = 0; k < N; ++k) J->knot_derivs[k] = JlInv * J->knot_derivs[k];
        }
        return r;
    }

    const PosSpline &getPosSpline() const { return pos_spline_; }
    // Changing the start time or knot count through this reference must be mirrored in the
    // rotation spline.
    PosSpline &getPosSpline() { return pos_spline_; }
    const RotSpline &getSo3Spline() const { return so3_spline_; }
    RotSpline &getSo3Spline() { return so3_spline_; }

private:
    PosSpline pos_spline_;
    RotSpline so3_spline_;
    std::int64_t spacing_ns_;
};

} // namespace calibcore

#endif
