#ifndef ORVANTA_TRACKER_CAMERA_CAMERA_DISTORTION_H
#define ORVANTA_TRACKER_CAMERA_CAMERA_DISTORTION_H

// Lens distortion mappings of the camera models and their inverses, kept
// apart from the model classes so that the iteration counts of the inverses
// can be measured.

#include <Eigen/Core>

#include <array>
#include <vector>

namespace tracker {

// Radial (optionally rational), tangential, thin-prism and sensor-tilt
// distortion of a normalized image point, in the coefficient layout of
// OpenCV's projectPoints. Shared by the pinhole, Brown-Conrady and
// omnidirectional models, each of which sets only the terms it has.
struct RadialTangentialDistortion {
    std::array<double, 3> radial{{0.0, 0.0, 0.0}}; // k1, k2, k3
    std::array<double, 3> rational{{0.0, 0.0, 0.0}}; // k4, k5, k6 (denominator)
    std::array<double, 2> tangential{{0.0, 0.0}}; // p1, p2
    std::array<double, 4> thinPrism{{0.0, 0.0, 0.0, 0.0}}; // s1, s2, s3, s4
    bool hasRational = false;
    bool hasTangential = false;
    bool hasThinPrism = false;
    bool hasTilt = false;
    Eigen::Matrix3d tilt = Eigen::Matrix3d::Identity();

    // Sensor-tilt matrix of the two tilt angles (radians).
    static Eigen::Matrix3d tiltMatrix(double tauX, double tauY);

    // Distorted point, with d(distorted)/d(point) when asked.
    Eigen::Vector2d distort(const Eigen::Vector2d &point, Eigen::Matrix2d *jacobian = nullptr) const;

    // Newton's method from the distorted point: stops at a step of at most
    // 1e-5 or after 100 steps, returning the last estimate either way.
    Eigen::Vector2d undistort(const Eigen::Vector2d &distorted, int *steps = nullptr) const;
};

// Radial polynomial rho(theta) = theta (1 + k1 theta^2 + ... + k4 theta^8) of
// the four-coefficient Kannala-Brandt model and its inversion, seeded from a
// table of starting angles over [0, rho(thetaMax)].
class KannalaBrandtRadial {
public:
    static constexpr int TABLE_SIZE = 50;

    // Without distortion rho(theta) = theta. `angleTolerance` is the
    // inversion's stopping step in radians (a hundredth of a pixel).
    KannalaBrandtRadial(const std::array<double, 4> &coefficients, bool hasDistortion, double thetaMax,
                        double angleTolerance);

    double rho(double theta) const;
    double rhoPrime(double theta) const;
    double maxRadius() const { return maxRadius_; }

    // Angle of a radius in [0, maxRadius()]; false when Newton's method does
    // not converge in 20 steps.
    bool theta(double radius, double &theta, int *steps = nullptr) const;

private:
    // Newton's inversion from a starting angle; -1 on failure.
    double invert(double target, double start, int *steps) const;

    std::array<double, 4> k;
    bool hasDistortion;
    double angleTolerance;
    double maxRadius_;
    std::vector<double> table;
};

// The 18-coefficient Kannala-Brandt mapping from the (x, y) components of a
// unit ray to the distorted normalized point:
// k1..k4 radial, l1..l3 and i1..i4 asymmetric radial, m1..m3 and j1..j4
// tangential terms.
struct FullKannalaBrandtMapping {
    std::array<double, 18> c{};
    double thetaMax = 0.0;

    // False when the point is off the unit disc or beyond thetaMax.
    bool map(const Eigen::Vector2d &unit, Eigen::Vector2d &distorted, Eigen::Matrix2d *jacobian = nullptr) const;

    // Newton's method on `map` from the equidistant guess; false when the
    // mapping fails on the way, its Jacobian becomes singular, the result
    // leaves the unit disc or the target lies beyond the image of the field
    // of view.
    bool unmap(const Eigen::Vector2d &distorted, Eigen::Vector2d &unit, int *steps = nullptr) const;
};

// Solves J x = b for a 2x2 J by its determinant.
inline Eigen::Vector2d solve2x2(const Eigen::Matrix2d &j, const Eigen::Vector2d &b) {
    const double det = j(0, 0) * j(1, 1) - j(0, 1) * j(1, 0);
    return Eigen::Vector2d(j(1, 1) * b.x() - j(0, 1) * b.y(), -j(1, 0) * b.x() + j(0, 0) * b.y()) / det;
}

} // namespace tracker

#endif
