#include "slam/optimization/problem_weights.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <cmath>

namespace slam {

bool sqrtInformationFromWeights(const LinkWeights &weights, float a, float b, std::array<float, 36> &u) {
    const Eigen::Map<const Eigen::Matrix3f> rotationWeights(weights.data());
    const Eigen::Map<const Eigen::Matrix3f> positionWeights(weights.data() + 9);
    Eigen::Matrix<float, 6, 6> m = Eigen::Matrix<float, 6, 6>::Zero();
    m.topLeftCorner<3, 3>() = positionWeights / (a * a);
    m.bottomRightCorner<3, 3>().diagonal().setConstant(rotationWeights.norm() / (b * b));
    if (!m.allFinite()) return false;
    const Eigen::LLT<Eigen::Matrix<float, 6, 6>> llt(m);
    if (llt.info() != Eigen::Success) return false;
    const Eigen::Matrix<float, 6, 6> upper = llt.matrixU();
    if (!upper.allFinite() || !(upper.diagonal().minCoeff() > 0.0f)) return false;
    Eigen::Map<Eigen::Matrix<float, 6, 6>>(u.data()) = upper;
    return true;
}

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
    const double angle = std::asin(std::min(sine, 1.0));
    if (std::abs(angle) <= 0.001) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, axis / sine).toRotationMatrix();
}

} // namespace slam
