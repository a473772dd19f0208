/*
 * Converts between image pixels and unit viewing rays for a pinhole lens. The two directions
 * mirror each other: pixelToRay removes the intrinsics, undistorts, normalises and then rotates,
 * while rayToPixel takes these steps back in reverse order and can also give the derivative. The
 * constructor settles both optional parts, distortion and rotation, and the const methods only
 * read them. Callers get the class through buildPinholeCamera, as a Camera.
 */
#include "tracker/camera/camera_base.h"
#include "tracker/camera/camera_distortion.h"
#include "tracker/camera/camera_models.h"
#include "util/base/error.h"

namespace tracker {
namespace {

constexpr std::size_t PINHOLE_COEFFICIENT_COUNT = 3;

// Pinhole camera with optional radial distortion k1, k2, k3 and an optional
// rectifying rotation of a virtual camera.
class PinholeCamera : public CameraBase {
public:
    PinholeCamera(const Parameters &parameters, int width, int height, const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height), distortionCoefficients(parameters.distortionCoefficients) {
        // A rotation within 1e-8 of identity counts as none, so both conversions skip the matrix
        // product and rotation() returns the exact identity.
        if (rotation && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            hasRotation = true;
            rectifyingRotation = *rotation;
        }
        if (distortionCoefficients.size() == PINHOLE_COEFFICIENT_COUNT) {
            hasDistortion = true;
            for (std::size_t i = 0; i < PINHOLE_COEFFICIENT_COUNT; ++i)
                distortion.radial[i] = distortionCoefficients[i];
        } else if (!distortionCoefficients.empty()) {
            util::throwError("Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
                             PINHOLE_COEFFICIENT_COUNT);
        }
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        // With focal length 500 and principal point 320, pixel x 820 gives (820 - 320) / 500 = 1.0
        // on the plane z = 1.
        Eigen::Vector2d point((pixel.x() - intrinsicMatrix(0, 2)) / intrinsicMatrix(0, 0),
                              (pixel.y() - intrinsicMatrix(1, 2)) / intrinsicMatrix(1, 1));
        if (hasDistortion) point = distortion.undistort(point);
        ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
        if (hasRotation) ray = rectifyingRotation * ray;
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &physicalRay, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        const Eigen::Vector3d ray = hasRotation ? Eigen::Vector3d(rectifyingRotation.transpose() * physicalRay)
                                                : physicalRay;
        // The negated comparison rejects a NaN depth along with zero and negative ones; pixel and
        // jacobian are then left untouched.
        if (!(ray.z() > 0.0)) return false;
        Eigen::Vector2d point = ray.head<2>() / ray.z();
        Eigen::Matrix2d d = Eigen::Matrix2d::Identity();
        if (hasDistortion) point = distortion.distort(point, jacobian ? &d : nullptr);
        pixel = (intrinsicMatrix * Eigen::Vector3d(point.x(), point.y(), 1.0)).head<2>();
        // Chain rule, read from right to left: ray to plane point, distortion, focal scaling.
        // Without distortion d is still the identity. The transpose multiplied on last makes the
        // derivative relative to physicalRay instead of the rotated ray.
        if (jacobian) {
            *jacobian = intrinsicMatrix.topLeftCorner<2, 2>() * d * perspectiveJacobian(ray);
            if (hasRotation) *jacobian = *jacobian * rectifyingRotation.transpose();
        }
        return true;
    }

    Parameters parameters() const override { return describe(PINHOLE, distortionCoefficients); }

    Eigen::Matrix3d rotation() const override { return rectifyingRotation; }

private:
    bool hasDistortion = false;
    std::vector<double> distortionCoefficients;
    bool hasRotation = false;
    Eigen::Matrix3d rectifyingRotation = Eigen::Matrix3d::Identity();
    RadialTangentialDistortion distortion;
};

} // namespace

std::unique_ptr<Camera> buildPinholeCamera(const Camera::Parameters &parameters, int width, int height,
                                           const Eigen::Matrix3d *rotation) {
    return std::make_unique<PinholeCamera>(parameters, width, height, rotation);
}

} // namespace tracker
