#include "tracker/ransac/triangulation.h"

#include "util/math/pose_math.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace odometry {
namespace {

constexpr double MIN_SQUARED_BASELINE = 1e-6;

Eigen::Vector3d bearing(const Eigen::Vector2d &point) { return Eigen::Vector3d(point.x(), point.y(), 1).normalized(); }

// d|v| for a change dv of v.
double normDerivative(const Eigen::Vector3d &v, double norm, const Eigen::Vector3d &dv) { return v.dot(dv) / norm; }

// ∂f/∂(x, y) of f = (x, y, 1) / |(x, y, 1)|.
Eigen::Matrix<double, 3, 2> bearingJacobian(const Eigen::Vector2d &point, const Eigen::Vector3d &f) {
    const double length = std::sqrt(point.squaredNorm() + 1);
    const Eigen::Matrix3d projector = (Eigen::Matrix3d::Identity() - f * f.transpose()) / length;
    return projector.leftCols<2>();
}

// The midpoint construction and its inputs, kept for the derivatives.
struct Construction {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d t, fa, rb;
    Eigen::Vector3d rbCrossT, faCrossT, rbCrossFa;
    double u, m, w, lambdaB, beta;
    Eigen::Vector3d point;
};

// ∂X by one bearing component; dRb is the change of rb, dFa the change of fa.
Eigen::Vector3d pointDerivative(const Construction &c, const Eigen::Vector3d &dFa, const Eigen::Vector3d &dRb) {
    const double du = normDerivative(c.rbCrossT, c.u, dRb.cross(c.t));
    const double dm = normDerivative(c.faCrossT, c.m, dFa.cross(c.t));
    const double dw = normDerivative(c.rbCrossFa, c.w, dRb.cross(c.fa) + c.rb.cross(dFa));
    const double sum = c.u + c.m;
    const double dBeta = (du * c.m - c.u * dm) / (sum * sum);
    const double dLambdaB = (dm * c.w - c.m * dw) / (c.w * c.w);
    const Eigen::Vector3d rays = c.fa + c.rb;
    return dBeta * (c.t + c.lambdaB * rays) + c.beta * (dLambdaB * rays + c.lambdaB * (dFa + dRb));
}

bool allFinite(const Eigen::Vector3d &point, const Eigen::Matrix3d &covariance, const TwoViewJacobian &jacobian) {
    return point.allFinite() && covariance.allFinite() && jacobian.allFinite();
}

} // namespace

bool triangulateTwoViews(const Eigen::Vector2d &pointA, const Eigen::Vector2d &pointB, const Eigen::Matrix4d &transform,
                         Eigen::Vector3d &inverseDepthPoint, Eigen::Matrix3d *covariance, TwoViewJacobian *jacobian) {
    Construction c;
    c.t = transform.block<3, 1>(0, 3);
    if (c.t.squaredNorm() < MIN_SQUARED_BASELINE) return false;
    c.rotation = transform.topLeftCorner<3, 3>();
    c.fa = bearing(pointA);
    const Eigen::Vector3d fb = bearing(pointB);
    c.rb = c.rotation * fb;

    // Law of sines in the triangle of the two centres and the point.
    c.rbCrossT = c.rb.cross(c.t);
    c.faCrossT = c.fa.cross(c.t);
    c.rbCrossFa = c.rb.cross(c.fa);
    c.u = c.rbCrossT.norm();
    c.m = c.faCrossT.norm();
    c.w = c.rbCrossFa.norm();
    if (c.w == 0.0) return false;
    const double lambdaA = c.u / c.w;
    c.lambdaB = c.m / c.w;

    // Of the four sign choices of the depths, both positive must bring the
    // ray points closest together: the point is then in front of both.
    const Eigen::Vector3d alongA = lambdaA * c.fa;
    const Eigen::Vector3d alongB = c.lambdaB * c.rb;
    const double d1 = (c.t + alongB - alongA).squaredNorm();
    const double d2 = (c.t + alongB + alongA).squaredNorm();
    const double d3 = (c.t - alongB - alongA).squaredNorm();
    const double d4 = (c.t - alongB + alongA).squaredNorm();
    if (d1 > std::min(d2, std::min(d3, d4))) return false;

    // Midpoint of the two ray points, weighted by inverse depth.
    c.beta = c.u / (c.u + c.m);
    c.point = c.beta * (c.t + c.lambdaB * (c.fa + c.rb));
    Eigen::Matrix3d inverseDepthJacobian;
    inverseDepthPoint = util::inverseDepthProjection(c.point, inverseDepthJacobian);
    if (!covariance) return inverseDepthPoint.allFinite();

    Eigen::Matrix3d byFa, byFb;
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d unit = Eigen::Vector3d::Unit(i);
        byFa.col(i) = pointDerivative(c, unit, Eigen::Vector3d::Zero());
        byFb.col(i) = pointDerivative(c, Eigen::Vector3d::Zero(), c.rotation * unit);
    }
    TwoViewJacobian localJacobian;
    TwoViewJacobian &result = jacobian ? *jacobian : localJacobian;
    result.leftCols<2>() = inverseDepthJacobian * byFa * bearingJacobian(pointA, c.fa);
    result.rightCols<2>() = inverseDepthJacobian * byFb * bearingJacobian(pointB, fb);
    *covariance = result * result.transpose();
    return allFinite(inverseDepthPoint, *covariance, result);
}

} // namespace odometry
