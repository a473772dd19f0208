/*
 * Maps pixels to rays and back by way of a unit cylinder around the y axis. The intrinsic matrix
 * takes (azimuth, height, 1) to a pixel and its inverse takes the pixel back, while the rectifying
 * rotation turns the camera's own rays into those the caller sees. The field of view is enforced
 * in pixelToRay, and through it in isValidPixel; rayToPixel does not test it.
 */
#include "tracker/camera/camera_base.h"
#include "tracker/camera/camera_models.h"

#include <cmath>

namespace tracker {
namespace {

// Virtual camera whose columns follow the azimuth angle and whose rows follow
// the height on a unit cylinder, turned by a rectifying rotation.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const Parameters &parameters, int width, int height, const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height), rectifyingRotation(rotation ? *rotation : Eigen::Matrix3d::Identity()),
          halfFieldOfView(halfFieldOfViewRadians(parameters.fieldOfViewDegrees)) {}

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector3d angles = inverseIntrinsicMatrix * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0);
        const double azimuth = angles.x();
        if (std::abs(azimuth) > halfFieldOfView) return false;
        // Azimuth 0 looks along +z and 90 degrees along +x, before the rotation; rayToPixel's
        // atan2(a, z) depends on this convention.
        ray = rectifyingRotation * Eigen::Vector3d(std::sin(azimuth), angles.y(), std::cos(azimuth)).normalized();
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        // The column is limited by the azimuth only, not by the image width.
        const double row = std::round(pixel.y());
        Eigen::Vector3d ray;
        // Rounding lets row -0.4 count as row 0, while with a height of 480 row 479.5 becomes 480
        // and is rejected.
        return 0.0 <= row && row < double(imageHeight) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &physicalRay, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        const Eigen::Vector3d p = rectifyingRotation.transpose() * physicalRay;
        const double a = p.x(), c = p.y(), z = p.z();
        const double h2 = a * a + z * z;
        // A ray along the cylinder axis has no azimuth and would divide by zero below. The bound
        // is on the squared distance, so it cuts at 1e-6 from the axis.
        if (h2 < 1e-12) return false;
        const double h = std::sqrt(h2);
        const double azimuth = std::atan2(a, z);
        // Dividing by h makes the ray's length drop out: (3, 2, 4) has h = 5 and meets the
        // cylinder at height 0.4.
        pixel = (intrinsicMatrix * Eigen::Vector3d(azimuth, c / h, 1.0)).head<2>();
        if (jacobian) {
            const double h3 = h2 * h;
            Jacobian inner;
            // clang-format off
            inner << z / h2, 0.0, -a / h2,
                -a * c / h3, 1.0 / h, -z * c / h3;
            // clang-format on
            *jacobian = intrinsicMatrix.topLeftCorner<2, 2>() * inner * rectifyingRotation.transpose();
        }
        return true;
    }

    Parameters parameters() const override { return describe(CYLINDRICAL, {}); }

    Eigen::Matrix3d rotation() const override { return rectifyingRotation; }

private:
    Eigen::Matrix3d rectifyingRotation;
    double halfFieldOfView;
};

} // namespace

std::unique_ptr<Camera> buildCylindricalCamera(const Camera::Parameters &parameters, int width, int height,
                                               const Eigen::Matrix3d *rotation) {
    return std::make_unique<CylindricalCamera>(parameters, width, height, rotation);
}

} // namespace tracker
