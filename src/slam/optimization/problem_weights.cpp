/*
 * Turns uncertainties into square-root information matrices, which scale a residual so that its
 * squared length is the weighted cost, and builds small frames and rotations from directions. Link
 * weights are first decoded into covariances, and links and absolute priors then share one 3x3
 * inversion before their blocks are placed in a 6x6 matrix. The work is done in double and
 * narrowed to float at the end, where the result is checked again. The functions keep no state,
 * and those that can fail report it by returning false.
 */
#include "slam/optimization/problem_weights.h"

#include "slam/records/map_records.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace slam {

bool linkUncertaintyFromWeights(const LinkWeights &weights, LinkUncertainty &uncertainty) {
    const Eigen::Map<const Eigen::Matrix3f> rotation(weights.data());
    const Eigen::Map<const Eigen::Matrix3f> position(weights.data() + 9);
    if (!rotation.allFinite() || !position.allFinite()) return false;
    uncertainty.positionCovariance = position.cast<double>();
    // The norm of s·I₃ is s·√3, and s itself carries a factor √3 from three equal variances, so
    // dividing by 3 gives one component's variance. For a quaternion variance of 0.01, s is about
    // 0.0173, the norm 0.03, and the result 4 · 0.01 = 0.04 rad².
    uncertainty.angleVariance = 4.0 * rotation.cast<double>().norm() / 3.0;
    return true;
}

bool sqrtInformationFromLinkWeights(const LinkWeights &weights, float a, float b, float informationScale,
                                    std::array<float, 36> &u) {
    LinkUncertainty uncertainty;
    // Written as a negated comparison so that a NaN scale is refused as well.
    if (!(informationScale > 0.0f) || !linkUncertaintyFromWeights(weights, uncertainty)) return false;
    const double positionScale = double(a) * double(a), angleVariance = uncertainty.angleVariance * b * b;
    Eigen::Matrix3d positionRoot;
    const Eigen::Matrix3d positionCovariance = positionScale * uncertainty.positionCovariance;
    // An unknown position is not a usable link: it would hold nothing.
    if (!positionCovariance.allFinite() ||
        !sqrtInformationFromCovariance(0.5 * (positionCovariance + positionCovariance.transpose()), positionRoot)) {
        return false;
    }
    if (!(angleVariance > 0.0) || !std::isfinite(angleVariance)) return false;
    Eigen::Matrix<double, 6, 6> root = Eigen::Matrix<double, 6, 6>::Zero();
    root.topLeftCorner<3, 3>() = positionRoot;
    // The standard deviation is inverted because this is a root: a variance of 0.04 gives 5, and
    // an informationScale of 4 then doubles it to 10.
    root.bottomRightCorner<3, 3>().diagonal().setConstant(1.0 / std::sqrt(angleVariance));
    root *= std::sqrt(double(informationScale));
    const Eigen::Matrix<float, 6, 6> single = root.cast<float>();
    // Narrowing can overflow to infinity or underflow a small diagonal entry to zero, so the
    // double-precision checks are not enough. The output is written only after this test.
    if (!single.allFinite() || !(single.diagonal().minCoeff() > 0.0f)) return false;
    Eigen::Map<Eigen::Matrix<float, 6, 6>>(u.data()) = single;
    return true;
}

bool sqrtInformationFromCovariance(const Eigen::Matrix3d &covariance, Eigen::Matrix3d &u) {
    // Tested before allFinite, which would refuse infinite variances. All three must be infinite;
    // a mix of finite and infinite ones is refused below.
    const bool unknown = (covariance.diagonal().array() == std::numeric_limits<double>::infinity()).all();
    if (unknown) {
        u.setZero();
        return true;
    }
    if (!covariance.allFinite()) return false;
    // The first factorisation proves Σ positive definite and inverts it; the second yields the
    // upper-triangular root of the inverse. Averaging with the transpose removes the asymmetry
    // that rounding leaves in the inverse.
    const Eigen::LLT<Eigen::Matrix3d> covarianceFactor(covariance);
    if (covarianceFactor.info() != Eigen::Success) return false;
    const Eigen::Matrix3d information = covarianceFactor.solve(Eigen::Matrix3d::Identity());
    const Eigen::LLT<Eigen::Matrix3d> informationFactor(0.5 * (information + information.transpose()));
    if (informationFactor.info() != Eigen::Success) return false;
    const Eigen::Matrix3d upper = informationFactor.matrixU();
    if (!upper.allFinite() || !(upper.diagonal().minCoeff() > 0.0)) return false;
    u = upper;
    return true;
}

bool absolutePriorSqrtInformation(const KeyFramePrior &prior, float positionScale, float orientationScale,
                                  std::array<float, 36> &u) {
    if (!(positionScale >= 0.0f) || !(orientationScale >= 0.0f)) return false;
    // The position residual is the offset seen from the prior's orientation.
    const Eigen::Matrix3d rotation = prior.orientation.normalized().toRotationMatrix();
    // Rotates the covariance into the prior's own frame, to match the residual it will weigh.
    const Eigen::Matrix3d positionCovariance = rotation.transpose() * prior.positionCovariance * rotation;
    Eigen::Matrix3d positionRoot, orientationRoot = Eigen::Matrix3d::Zero();
    if (!sqrtInformationFromCovariance(positionCovariance, positionRoot)) return false;
    if (prior.hasOrientation && !sqrtInformationFromCovariance(prior.orientationCovariance, orientationRoot))
        return false;
    Eigen::Matrix<double, 6, 6> root = Eigen::Matrix<double, 6, 6>::Zero();
    // The scale multiplies information, so the root takes its square root: a scale of 4 doubles
    // the block. A scale of 0 switches the block off, which is why no positive diagonal is
    // demanded here, unlike for links.
    root.topLeftCorner<3, 3>() = std::sqrt(double(positionScale)) * positionRoot;
    root.bottomRightCorner<3, 3>() = std::sqrt(double(orientationScale)) * orientationRoot;
    const Eigen::Matrix<float, 6, 6> single = root.cast<float>();
    if (!single.allFinite()) return false;
    Eigen::Map<Eigen::Matrix<float, 6, 6>>(u.data()) = single;
    return true;
}

// Crossing with the axis least aligned with d keeps the product well away from zero length, so
// normalising it is stable. Ties go to x, then y: d = (0, 0, 1) picks x and gives t₁ = (0, 1, 0),
// t₂ = (-1, 0, 0). d must have unit length, as t₂ is not normalised.
std::array<float, 6> tangentBasis(const Eigen::Vector3f &d) {
    const Eigen::Vector3f a = d.cwiseAbs();
    Eigen::Vector3f e = Eigen::Vector3f::UnitZ();
    if (a.x() <= a.y() && a.x() <= a.z()) {
        e = Eigen::Vector3f::UnitX();
    } else if (a.y() <= a.x() && a.y() <= a.z()) {
        e = Eigen::Vector3f::UnitY();
    }
    const Eigen::Vector3f t1 = d.cross(e).normalized();
    const Eigen::Vector3f t2 = d.cross(t1);
    return {t1.x(), t1.y(), t1.z(), t2.x(), t2.y(), t2.z()};
}

Eigen::Matrix3d opticalAxisToRay(const Eigen::Vector2d &normalized) {
    const Eigen::Vector3d ray = Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized();
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ().cross(ray);
    const double sine = axis.norm();
    // The ray's z is positive, so the angle stays below 90° and the sine alone determines it. The
    // cap keeps rounding above 1 from making asin return NaN. The point (1, 0) gives a turn of 45°
    // about y.
    const double angle = std::asin(std::min(sine, 1.0));
    // Near the axis the sine tends to zero and the division below would lose the rotation axis.
    if (std::abs(angle) <= 0.001) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, axis / sine).toRotationMatrix();
}

} // namespace slam
