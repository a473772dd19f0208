/*
 * Fits a plane-to-image homography by linear least squares and applies it to points. The fit
 * normalises both point sets, sums the normal equations for eight unknowns, solves them and undoes
 * the normalisation, so the stored matrix works directly in the caller's units.
 */
#include "tag_homography.h"

#include <Eigen/Dense>

#include <cmath>

namespace calibcore {

std::optional<PlaneHomography> PlaneHomography::fit(const std::vector<Eigen::Vector2d> &plane,
                                                    const std::vector<Eigen::Vector2d> &image) {
    const std::size_t n = plane.size();
    // Each pair gives two equations and there are eight unknowns, hence at least four pairs.
    if (n < 4 || image.size() != n) return std::nullopt;
    // Both sides centred and scaled to unit spread, so that fixing the last
    // entry to 1 leaves a well-conditioned system.
    auto normalisation = [n](const std::vector<Eigen::Vector2d> &points) {
        Eigen::Vector2d mean = Eigen::Vector2d::Zero();
        for (const Eigen::Vector2d &p : points) mean += p / double(n);
        double spread = 0.0;
        for (const Eigen::Vector2d &p : points) spread += (p - mean).norm() / double(n);
        Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
        // Coinciding points have no spread; a scale of 1 avoids dividing by zero.
        const double scale = spread > 0.0 ? 1.0 / spread : 1.0;
        T(0, 0) = T(1, 1) = scale;
        T.block<2, 1>(0, 2) = -scale * mean;
        return T;
    };
    const Eigen::Matrix3d Tp = normalisation(plane), Ti = normalisation(image);
    Eigen::Matrix<double, 8, 8> normal = Eigen::Matrix<double, 8, 8>::Zero();
    Eigen::Matrix<double, 8, 1> right = Eigen::Matrix<double, 8, 1>::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector2d p = (Tp * plane[i].homogeneous()).head<2>();
        const Eigen::Vector2d q = (Ti * image[i].homogeneous()).head<2>();
        Eigen::Matrix<double, 8, 1> rowU, rowV;
        // From u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), multiplied out so that u stands alone
        // on the right; rowV does the same for v.
        rowU << p.x(), p.y(), 1, 0, 0, 0, -q.x() * p.x(), -q.x() * p.y();
        rowV << 0, 0, 0, p.x(), p.y(), 1, -q.y() * p.x(), -q.y() * p.y();
        normal += rowU * rowU.transpose() + rowV * rowV.transpose();
        right += rowU * q.x() + rowV * q.y();
    }
    const Eigen::FullPivLU<Eigen::Matrix<double, 8, 8>> lu(normal);
    // Plane points all on one line leave the system singular.
    if (!lu.isInvertible()) return std::nullopt;
    const Eigen::Matrix<double, 8, 1> h = lu.solve(right);
    if (!h.allFinite()) return std::nullopt;
    Eigen::Matrix3d normalised;
    normalised << h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0;
    // Read from right to left: normalise the plane point, map it, return to image units. The last
    // row of Ti's inverse is (0, 0, 1), so the third coordinate passes through unchanged.
    return PlaneHomography(Ti.inverse() * normalised * Tp);
}

std::optional<Eigen::Vector2d> PlaneHomography::operator()(const Eigen::Vector2d &plane) const {
    const Eigen::Vector3d q = H * plane.homogeneous();
    // The fit keeps the third coordinate at 1 at the centre of its plane
    // points: a point where it is not positive lies beyond the horizon.
    if (!(q.z() > 0.0)) return std::nullopt;
    const Eigen::Vector2d p = q.head<2>() / q.z();
    // Dividing by a tiny positive third coordinate can overflow.
    if (!p.allFinite()) return std::nullopt;
    return p;
}

} // namespace calibcore
