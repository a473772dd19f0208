/*
 * Projects rays to pixels and back for fisheye lenses in two variants, chosen by the number of
 * distortion coefficients. With none or four, the image radius depends on the angle to the optical
 * axis alone; with 18, the mapping also has asymmetric and tangential terms. In both, rayToPixel
 * evaluates the mapping directly and pixelToRay rests on the inversions declared in
 * camera_distortion.h. They differ when an inversion does not converge: the polynomial camera
 * warns and uses an approximation, the full one returns false.
 */
#include "tracker/camera/camera_base.h"
#include "tracker/camera/camera_distortion.h"
#include "tracker/camera/camera_models.h"
#include "util/base/error.h"

#include <cmath>

namespace tracker {
namespace {

constexpr std::size_t POLYNOMIAL_COEFFICIENT_COUNT = 4;
constexpr std::size_t KANNALA_BRANDT_FULL_COEFFICIENT_COUNT = 18;

// Any count other than four gives zeros, which covers the empty list; the array is thus filled
// without reading past the end of the vector.
std::array<double, 4> firstFour(const std::vector<double> &coefficients) {
    std::array<double, 4> k{{0.0, 0.0, 0.0, 0.0}};
    if (coefficients.size() == POLYNOMIAL_COEFFICIENT_COUNT) {
        for (std::size_t i = 0; i < POLYNOMIAL_COEFFICIENT_COUNT; ++i) k[i] = coefficients[i];
    }
    return k;
}

// Kannala-Brandt model with four radial coefficients (none: equidistant).
class FisheyeCamera : public CameraBase {
public:
    FisheyeCamera(const Parameters &parameters, int width, int height)
        : CameraBase(parameters, width, height),
          hasDistortion(parameters.distortionCoefficients.size() == POLYNOMIAL_COEFFICIENT_COUNT),
          radialCoefficients(firstFour(parameters.distortionCoefficients)),
          halfFieldOfView(halfFieldOfViewRadians(parameters.fieldOfViewDegrees)),
          // Inversion stops at a hundredth of a pixel.
          radial(radialCoefficients, hasDistortion, halfFieldOfView, 0.01 / focalLength()) {}

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d distorted =
            (inverseIntrinsicMatrix * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0)).head<2>();
        const double rho = distorted.norm();
        bool valid = true;
        // A radius beyond maxRadius() keeps this limit angle, so the ray is still filled in, at
        // the edge of the field of view in the pixel's direction, although the result is false.
        double theta = halfFieldOfView;
        if (rho > radial.maxRadius()) {
            valid = false;
        } else if (!radial.theta(rho, theta)) {
            util::warn("undistort() did not converge.\n");
            // Falls back on the equidistant relation, replacing whatever the failed inversion left
            // in theta; the pixel still counts as valid.
            theta = rho;
        }
        // The centre has no direction, and the scale below would divide by zero.
        if (rho == 0.0) {
            ray = Eigen::Vector3d(0.0, 0.0, 1.0);
        } else {
            // The distorted vector has length rho, so this scale gives it length sin(theta) and
            // the ray unit length. Without distortion, (0.3, 0.4) has rho = theta = 0.5 and
            // becomes about (0.288, 0.384, 0.878).
            const double scale = std::sin(theta) / rho;
            ray = Eigen::Vector3d(scale * distorted.x(), scale * distorted.y(), std::cos(theta));
        }
        return valid;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return insideImage(pixel) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        // The negated test also rejects a NaN depth. Rays at 90 degrees or more from the axis fail
        // here, however wide the field of view is.
        if (!(ray.z() > 0.0)) return false;
        // atan2 keeps full precision next to the axis, where acos(Z / |ray|) does not.
        const double planar = std::sqrt(ray.x() * ray.x() + ray.y() * ray.y());
        const double theta = std::atan2(planar, ray.z());
        if (theta > halfFieldOfView) return false;
        const double rho = radial.rho(theta);
        // On the axis the zero vector stands in for the undefined direction; rho is 0 there too,
        // so the pixel is the principal point.
        const Eigen::Vector2d direction = planar > 0.0 ? Eigen::Vector2d(ray.head<2>() / planar)
                                                       : Eigen::Vector2d::Zero();
        pixel = (intrinsicMatrix * Eigen::Vector3d(rho * direction.x(), rho * direction.y(), 1.0)).head<2>();
        if (jacobian) *jacobian = projectionJacobian(ray, planar, theta, rho, direction);
        return true;
    }

    Parameters parameters() const override {
        // A camera built without coefficients reports four zeros, which describe the same mapping.
        return describe(KANNALA_BRANDT, std::vector<double>(radialCoefficients.begin(), radialCoefficients.end()));
    }

private:
    // Chain rule for K (rho(theta) direction), where both theta and the direction depend on the
    // ray.
    Jacobian projectionJacobian(const Eigen::Vector3d &ray, double planar, double theta, double rho,
                                const Eigen::Vector2d &direction) const {
        const Eigen::Matrix2d k2 = intrinsicMatrix.topLeftCorner<2, 2>();
        // On the optical axis the mapping is locally (X / Z, Y / Z) scaled by rho'(0) = 1.
        if (planar <= 1e-12 * ray.z()) {
            // Handled apart because the general formula divides by planar. The bound is relative
            // to the depth, so scaling the ray does not change the branch.
            Jacobian axis;
            axis << 1.0 / ray.z(), 0.0, 0.0, 0.0, 1.0 / ray.z(), 0.0;
            return k2 * axis;
        }
        // Gradient of theta = atan2(sqrt(X^2 + Y^2), Z).
        const double norm2 = ray.squaredNorm();
        const Eigen::RowVector3d thetaGradient(direction.x() * ray.z() / norm2, direction.y() * ray.z() / norm2,
                                               -planar / norm2);
        // The direction does not depend on Z, so that column stays zero. The rest keeps only the
        // change across the direction: for (0.6, 0.8) and planar = 5 it is [0.64, -0.48; -0.48,
        // 0.36] / 5.
        Jacobian directionGradient = Jacobian::Zero();
        directionGradient.leftCols<2>() = (Eigen::Matrix2d::Identity() - direction * direction.transpose()) / planar;
        // Product rule: the first term moves the point along the direction, the second turns it at
        // constant rho.
        return k2 * (direction * radial.rhoPrime(theta) * thetaGradient + rho * directionGradient);
    }

    bool hasDistortion;
    std::array<double, 4> radialCoefficients;
    double halfFieldOfView;
    // Must stay below the three members above: members are initialized in declaration order, and
    // this one's arguments read them.
    KannalaBrandtRadial radial;
};

// Full Kannala-Brandt model with 18 coefficients.
class FullKannalaBrandtCamera : public CameraBase {
public:
    FullKannalaBrandtCamera(const Parameters &parameters, int width, int height)
        : CameraBase(parameters, width, height) {
        // The count is not checked here; buildKannalaBrandtCamera creates this class only for
        // exactly 18 coefficients.
        for (std::size_t i = 0; i < KANNALA_BRANDT_FULL_COEFFICIENT_COUNT; ++i)
            mapping.c[i] = parameters.distortionCoefficients[i];
        mapping.thetaMax = halfFieldOfViewRadians(parameters.fieldOfViewDegrees);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        Eigen::Vector2d unit;
        if (!mapping.unmap(normalized(pixel), unit)) return false;
        // The root is real because unmap fails when its result leaves the unit disc; the positive
        // root is the ray in front of the camera.
        ray = Eigen::Vector3d(unit.x(), unit.y(), std::sqrt(1.0 - unit.squaredNorm()));
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector2d unit;
        return insideImage(pixel) && mapping.unmap(normalized(pixel), unit);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        const double norm = ray.norm();
        // The mapping sees only x and y, which a ray shares with its mirror image behind the
        // camera, so the sign of z has to be tested first.
        if (!(ray.z() > 0.0) || norm == 0.0) return false;
        const Eigen::Vector3d unit = ray / norm;
        Eigen::Vector2d distorted;
        Eigen::Matrix2d d;
        if (!mapping.map(unit.head<2>(), distorted, jacobian ? &d : nullptr)) return false;
        const double fx = intrinsicMatrix(0, 0), fy = intrinsicMatrix(1, 1);
        pixel = Eigen::Vector2d(fx * distorted.x() + intrinsicMatrix(0, 2), fy * distorted.y() + intrinsicMatrix(1, 2));
        if (jacobian) {
            // Derivative of the normalization, first two rows.
            const Eigen::Matrix<double, 2, 3> normalization =
                ((Eigen::Matrix3d::Identity() - unit * unit.transpose()) / norm).topRows<2>();
            *jacobian = Eigen::Vector2d(fx, fy).asDiagonal() * d * normalization;
        }
        return true;
    }

    Parameters parameters() const override {
        return describe(KANNALA_BRANDT, std::vector<double>(mapping.c.begin(), mapping.c.end()));
    }

private:
    // Inverse of the pixel formula in rayToPixel, so the two must change together. With fx = 500
    // and a centre at 320, x = 420 gives 0.2.
    Eigen::Vector2d normalized(const Eigen::Vector2d &pixel) const {
        return Eigen::Vector2d((pixel.x() - intrinsicMatrix(0, 2)) / intrinsicMatrix(0, 0),
                               (pixel.y() - intrinsicMatrix(1, 2)) / intrinsicMatrix(1, 1));
    }

    FullKannalaBrandtMapping mapping;
};

} // namespace

std::unique_ptr<Camera> buildKannalaBrandtCamera(const Camera::Parameters &parameters, int width, int height,
                                                 const Eigen::Matrix3d *rotation) {
    // Neither class takes a rotation, so the caller must pass null.
    ORVANTA_ASSERT(rotation == nullptr, 530);
    const std::size_t count = parameters.distortionCoefficients.size();
    if (count == KANNALA_BRANDT_FULL_COEFFICIENT_COUNT)
        return std::make_unique<FullKannalaBrandtCamera>(parameters, width, height);
    if (count == 0 || count == POLYNOMIAL_COEFFICIENT_COUNT) {
        return std::make_unique<FisheyeCamera>(parameters, width, height);
    }
    util::throwError("Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or 18");
}

} // namespace tracker
