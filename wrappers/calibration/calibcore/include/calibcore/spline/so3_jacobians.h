#ifndef ORVANTA_CALIBCORE_SPLINE_SO3_JACOBIANS_H
#define ORVANTA_CALIBCORE_SPLINE_SO3_JACOBIANS_H

// The SO(3) Jacobians of the spline problem: the shared Lie layer's forms
// with the series used up to θ² = 1e-10. The inverses hold up to π; a larger
// angle is a broken invariant (logarithms never return one).

#include "calibcore/calibration/assertion.h"
#include "util/math/lie.h"

#include <Eigen/Core>

#include <cmath>

namespace calibcore {

constexpr double SO3_JACOBIAN_SERIES_BELOW_SQUARED = 1e-10;

inline Eigen::Matrix3d leftJacobianSO3(const Eigen::Vector3d &phi) {
    return util::lie::so3LeftJacobian(phi, SO3_JACOBIAN_SERIES_BELOW_SQUARED);
}

inline Eigen::Matrix3d rightJacobianSO3(const Eigen::Vector3d &phi) {
    return util::lie::so3LeftJacobian(-phi, SO3_JACOBIAN_SERIES_BELOW_SQUARED); // Jr(φ) = Jl(−φ)
}

namespace so3_jacobian_detail {
inline void requireAngleUpToPi(const Eigen::Vector3d &phi, const char *function) {
    const double theta2 = phi.squaredNorm();
    if (theta2 > SO3_JACOBIAN_SERIES_BELOW_SQUARED) {
        const double phi_norm = std::sqrt(theta2);
        if (!(phi_norm <= M_PI + SO3_JACOBIAN_SERIES_BELOW_SQUARED))
            abortOnAssertion("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()", function, __FILE__, __LINE__);
    }
}
} // namespace so3_jacobian_detail

inline Eigen::Matrix3d leftJacobianInvSO3(const Eigen::Vector3d &phi) {
    so3_jacobian_detail::requireAngleUpToPi(phi, __PRETTY_FUNCTION__);
    return util::lie::so3LeftJacobianInverse(phi, SO3_JACOBIAN_SERIES_BELOW_SQUARED,
                                             std::sqrt(SO3_JACOBIAN_SERIES_BELOW_SQUARED));
}

inline Eigen::Matrix3d rightJacobianInvSO3(const Eigen::Vector3d &phi) {
    so3_jacobian_detail::requireAngleUpToPi(phi, __PRETTY_FUNCTION__);
    return util::lie::so3RightJacobianInverse(phi, SO3_JACOBIAN_SERIES_BELOW_SQUARED,
                                              std::sqrt(SO3_JACOBIAN_SERIES_BELOW_SQUARED));
}

} // namespace calibcore

#endif
