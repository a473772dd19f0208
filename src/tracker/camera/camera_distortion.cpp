#include "tracker/camera/camera_distortion.h"

#include <algorithm>
#include <cmath>

namespace tracker {

namespace {
constexpr int MAX_UNDISTORT_STEPS = 100;
constexpr double UNDISTORT_STEP_TOLERANCE = 1e-5;
constexpr int MAX_RADIAL_INVERSION_STEPS = 20;
constexpr double START_ANGLE_MARGIN = 0.999;
constexpr int MAX_STEP_HALVINGS = 30;
} // namespace

Eigen::Matrix3d RadialTangentialDistortion::tiltMatrix(double tauX, double tauY) {
    const double cX = std::cos(tauX), sX = std::sin(tauX);
    const double cY = std::cos(tauY), sY = std::sin(tauY);
    Eigen::Matrix3d t;
    // clang-format off
    t << cX, 0.0, 0.0,
        -sX * sY, cY, 0.0,
        sY, -cY * sX, cY * cX;
    // clang-format on
    return t;
}

Eigen::Vector2d RadialTangentialDistortion::distort(const Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;

    // Radial factor g and its derivative with respect to r^2.
    const double numerator = 1.0 + radial[0] * r2 + radial[1] * r4 + radial[2] * r6;
    const double numeratorPrime = radial[0] + 2.0 * radial[1] * r2 + 3.0 * radial[2] * r4;
    double g = numerator;
    double gPrime = numeratorPrime;
    if (hasRational) {
        const double denominator = 1.0 + rational[0] * r2 + rational[1] * r4 + rational[2] * r6;
        const double denominatorPrime = rational[0] + 2.0 * rational[1] * r2 + 3.0 * rational[2] * r4;
        g = numerator / denominator;
        gPrime = (numeratorPrime * denominator - numerator * denominatorPrime) / (denominator * denominator);
    }

    double xd = x * g;
    double yd = y * g;
    // d(xd, yd)/d(x, y) of the radial part.
    double dxx = g + 2.0 * x * x * gPrime;
    double dxy = 2.0 * x * y * gPrime;
    double dyx = dxy;
    double dyy = g + 2.0 * y * y * gPrime;

    if (hasTangential) {
        const double p1 = tangential[0], p2 = tangential[1];
        xd += 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        yd += p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
        dxx += 2.0 * p1 * y + 6.0 * p2 * x;
        dxy += 2.0 * p1 * x + 2.0 * p2 * y;
        dyx += 2.0 * p1 * x + 2.0 * p2 * y;
        dyy += 6.0 * p1 * y + 2.0 * p2 * x;
    }

    if (hasThinPrism) {
        const double s1 = thinPrism[0], s2 = thinPrism[1], s3 = thinPrism[2], s4 = thinPrism[3];
        xd += s1 * r2 + s2 * r4;
        yd += s3 * r2 + s4 * r4;
        const double xFactor = 2.0 * s1 + 4.0 * s2 * r2;
        const double yFactor = 2.0 * s3 + 4.0 * s4 * r2;
        dxx += xFactor * x;
        dxy += xFactor * y;
        dyx += yFactor * x;
        dyy += yFactor * y;
    }

    Eigen::Vector2d result(xd, yd);
    if (!hasTilt) {
        if (jacobian) *jacobian << dxx, dxy, dyx, dyy;
        return result;
    }

    const Eigen::Vector3d v = tilt * Eigen::Vector3d(xd, yd, 1.0);
    const double inverseZ = 1.0 / v.z();
    result = v.head<2>() * inverseZ;
    if (jacobian) {
        // d(v0 / v2, v1 / v2)/d(xd, yd), then through the untilted part.
        Eigen::Matrix2d tiltJacobian;
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 2; ++col) {
                tiltJacobian(row, col) = (tilt(row, col) - result(row) * tilt(2, col)) * inverseZ;
            }
        }
        Eigen::Matrix2d untilted;
        untilted << dxx, dxy, dyx, dyy;
        *jacobian = tiltJacobian * untilted;
    }
    return result;
}

Eigen::Vector2d RadialTangentialDistortion::undistort(const Eigen::Vector2d &distorted, int *steps) const {
    Eigen::Vector2d point = distorted;
    int step = 0;
    while (step < MAX_UNDISTORT_STEPS) {
        ++step;
        Eigen::Matrix2d jacobian;
        const Eigen::Vector2d residual = distorted - distort(point, &jacobian);
        const Eigen::Vector2d delta = solve2x2(jacobian, residual);
        point += delta;
        if (delta.norm() <= UNDISTORT_STEP_TOLERANCE) break;
    }
    if (steps) *steps = step;
    return point;
}

KannalaBrandtRadial::KannalaBrandtRadial(const std::array<double, 4> &coefficients, bool hasDistortion, double thetaMax,
                                         double angleTolerance)
    : k(hasDistortion ? coefficients : std::array<double, 4>{{0.0, 0.0, 0.0, 0.0}}), hasDistortion(hasDistortion),
      angleTolerance(angleTolerance), maxRadius_(rho(thetaMax)) {
    if (!hasDistortion) return;
    const double tableStep = maxRadius_ / TABLE_SIZE;
    table.reserve(TABLE_SIZE);
    double start = 0.0;
    for (int m = 0; m < TABLE_SIZE; ++m) {
        const double entry = invert((m + 0.5) * tableStep, start, nullptr);
        table.push_back(entry);
        start = entry + tableStep;
    }
}

double KannalaBrandtRadial::rho(double theta) const {
    if (!hasDistortion) return theta;
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

double KannalaBrandtRadial::rhoPrime(double theta) const {
    if (!hasDistortion) return 1.0;
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * k[0] + t2 * (5.0 * k[1] + t2 * (7.0 * k[2] + t2 * 9.0 * k[3])));
}

double KannalaBrandtRadial::invert(double target, double start, int *steps) const {
    double theta = start;
    for (int step = 1; step <= MAX_RADIAL_INVERSION_STEPS; ++step) {
        const double h = (rho(theta) - target) / rhoPrime(theta);
        theta -= h;
        if (std::abs(h) < angleTolerance) {
            if (steps) *steps = step;
            return std::max(theta, 0.0);
        }
    }
    if (steps) *steps = MAX_RADIAL_INVERSION_STEPS;
    return -1.0;
}

bool KannalaBrandtRadial::theta(double radius, double &theta, int *steps) const {
    if (!hasDistortion) {
        theta = radius;
        if (steps) *steps = 0;
        return true;
    }
    // A zero table range (field of view 0) or a NaN radius gives no ratio;
    // the start entry is then the first, so that the cast stays defined.
    double fraction = maxRadius_ > 0.0 ? radius / maxRadius_ : 0.0;
    if (!(fraction >= 0.0)) fraction = 0.0;
    const int index = std::min(int(std::min(fraction, 1.0) * TABLE_SIZE), TABLE_SIZE - 1);
    theta = invert(radius, table[index], steps);
    return theta >= 0.0;
}

namespace {
// Angle off the axis of a point on the unit disc; false off the disc, at or
// beyond 90 degrees, or beyond the field of view.
bool angleOffAxis(const Eigen::Vector2d &unit, double thetaMax, double &cosTheta, double &theta) {
    const double sin2 = unit.squaredNorm();
    if (sin2 > 1.0) return false;
    cosTheta = std::sqrt(1.0 - sin2);
    theta = std::acos(cosTheta);
    return theta <= thetaMax && cosTheta > 0.0;
}

// Unit-sphere point whose angle off the axis equals the distorted radius, as
// in the equidistant model, in the distorted point's direction. (The distorted
// point itself, read as unit-sphere coordinates, leaves the unit disc beyond
// about 57 degrees.) The angle is kept just inside the field of view, where
// the mapping is defined.
Eigen::Vector2d equidistantGuess(const Eigen::Vector2d &distorted, double thetaMax) {
    const double radius = distorted.norm();
    if (!(radius > 0.0)) return distorted;
    const double angle = std::min(radius, START_ANGLE_MARGIN * std::min(thetaMax, M_PI / 2.0));
    return distorted * (std::sin(angle) / radius);
}
} // namespace

bool FullKannalaBrandtMapping::map(const Eigen::Vector2d &unit, Eigen::Vector2d &distorted,
                                   Eigen::Matrix2d *jacobian) const {
    const double x = unit.x(), y = unit.y();
    double cosTheta = 0.0, theta = 0.0;
    if (!angleOffAxis(unit, thetaMax, cosTheta, theta)) return false;
    const double sin2 = x * x + y * y;

    const double sinTheta = std::sqrt(sin2);
    if (sinTheta < 1e-6) {
        distorted = unit;
        if (jacobian) jacobian->setIdentity();
        return true;
    }

    const double cosPhi = x / sinTheta;
    const double sinPhi = y / sinTheta;
    const double t2 = theta * theta;

    // Radial polynomial.
    const double r = theta * (1.0 + t2 * (c[0] + t2 * (c[1] + t2 * (c[2] + t2 * c[3]))));
    const double rPrime = 1.0 + t2 * (3.0 * c[0] + t2 * (5.0 * c[1] + t2 * (7.0 * c[2] + t2 * 9.0 * c[3])));

    // Odd polynomials in theta of the asymmetric terms and their derivatives.
    const double a = theta * (c[4] + t2 * (c[5] + t2 * c[6]));
    const double aPrime = c[4] + t2 * (3.0 * c[5] + t2 * 5.0 * c[6]);
    const double m = theta * (c[7] + t2 * (c[8] + t2 * c[9]));
    const double mPrime = c[7] + t2 * (3.0 * c[8] + t2 * 5.0 * c[9]);

    // Angular factors, with cos 2phi = 1 - 2 sin^2 phi and sin 2phi = 2 sin phi cos phi.
    const double cos2Phi = 1.0 - 2.0 * sinPhi * sinPhi;
    const double sin2Phi = 2.0 * sinPhi * cosPhi;
    const double b = c[10] * cosPhi + c[11] * sinPhi + c[12] * cos2Phi + c[13] * sin2Phi;
    const double d = c[14] * cosPhi + c[15] * sinPhi + c[16] * cos2Phi + c[17] * sin2Phi;

    const double radial = r + a * b;
    const double tangential = m * d;
    distorted = Eigen::Vector2d(radial * cosPhi - tangential * sinPhi, radial * sinPhi + tangential * cosPhi);
    if (!jacobian) return true;

    // Derivatives with respect to (theta, cos phi, sin phi) treated as free variables.
    const double bCos = c[10] + 2.0 * c[13] * sinPhi;
    const double bSin = c[11] - 4.0 * c[12] * sinPhi + 2.0 * c[13] * cosPhi;
    const double dCos = c[14] + 2.0 * c[17] * sinPhi;
    const double dSin = c[15] - 4.0 * c[16] * sinPhi + 2.0 * c[17] * cosPhi;
    const double radialTheta = rPrime + aPrime * b;
    const double radialCos = a * bCos;
    const double radialSin = a * bSin;
    const double tangentialTheta = mPrime * d;
    const double tangentialCos = m * dCos;
    const double tangentialSin = m * dSin;

    Eigen::Matrix<double, 2, 3> outer;
    // clang-format off
    outer << radialTheta * cosPhi - tangentialTheta * sinPhi,
        radialCos * cosPhi + radial - tangentialCos * sinPhi,
        radialSin * cosPhi - tangentialSin * sinPhi - tangential,
        radialTheta * sinPhi + tangentialTheta * cosPhi,
        radialCos * sinPhi + tangentialCos * cosPhi + tangential,
        radialSin * sinPhi + radial + tangentialSin * cosPhi;
    // clang-format on

    // d(theta, cos phi, sin phi)/d(x, y), with theta = asin(sin theta).
    const double sin3 = sin2 * sinTheta;
    Eigen::Matrix<double, 3, 2> inner;
    // clang-format off
    inner << x / (sinTheta * cosTheta), y / (sinTheta * cosTheta),
        y * y / sin3, -x * y / sin3,
        -x * y / sin3, x * x / sin3;
    // clang-format on
    *jacobian = outer * inner;
    return true;
}

bool FullKannalaBrandtMapping::unmap(const Eigen::Vector2d &distorted, Eigen::Vector2d &unit, int *steps) const {
    Eigen::Vector2d point = equidistantGuess(distorted, thetaMax);
    int step = 0;
    bool ok = true;
    bool converged = false;
    bool shortened = false;
    while (step < MAX_UNDISTORT_STEPS) {
        ++step;
        Eigen::Vector2d mapped;
        Eigen::Matrix2d jacobian;
        if (!map(point, mapped, &jacobian)) {
            ok = false;
            break;
        }
        const double det = jacobian(0, 0) * jacobian(1, 1) - jacobian(0, 1) * jacobian(1, 0);
        if (std::abs(det) < 1e-5) {
            ok = false;
            break;
        }
        const Eigen::Vector2d residual = distorted - mapped;
        Eigen::Vector2d update = solve2x2(jacobian, residual);
        // Next to the edge of the field of view the mapping is steep in
        // unit-sphere coordinates and a full step can leave the disc: shorten
        // it until the mapping is defined at the new point.
        double cosTheta = 0.0, theta = 0.0;
        for (int halving = 0; halving < MAX_STEP_HALVINGS && !angleOffAxis(point + update, thetaMax, cosTheta, theta);
             ++halving) {
            update *= 0.5;
            shortened = true;
        }
        point += update;
        converged = residual.squaredNorm() <= UNDISTORT_STEP_TOLERANCE * UNDISTORT_STEP_TOLERANCE;
        if (converged) break;
    }
    if (steps) *steps = step;
    // A target outside the image of the field of view draws shortened steps
    // against its edge without ever being reached: it has no ray.
    if (!ok || point.squaredNorm() > 1.0 || (shortened && !converged)) return false;
    unit = point;
    return true;
}

} // namespace tracker
