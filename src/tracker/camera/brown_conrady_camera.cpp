/*
 * Maps between pixels and rays with a pinhole matrix and a polynomial lens distortion. The
 * constructor sorts the coefficient list into the distortion model and turns half the field of
 * view into a cosine and a squared tangent. pixelToRay undoes the distortion by iteration and
 * tests the finished ray against the cosine; rayToPixel tests the undistorted point against the
 * squared tangent before it distorts.
 */
#include "tracker/camera/camera_base.h"
#include "tracker/camera/camera_distortion.h"
#include "tracker/camera/camera_models.h"
#include "util/base/error.h"

#include <cmath>

namespace tracker {
namespace {

constexpr std::size_t BROWN_CONRADY_FULL_COEFFICIENT_COUNT = 14;
constexpr std::size_t SHORT_COEFFICIENT_COUNT = 8;

// Brown-Conrady model: k1, k2, p1, p2, k3, k4, k5, k6, s1, s2, s3, s4,
// tau x, tau y (rational radial, tangential, thin-prism and sensor tilt).
class BrownConradyCamera : public CameraBase {
public:
    BrownConradyCamera(const Parameters &parameters, int width, int height)
        : CameraBase(parameters, width, height), distortionCoefficients(parameters.distortionCoefficients) {
        const std::size_t count = distortionCoefficients.size();
        if (count != SHORT_COEFFICIENT_COUNT && count != BROWN_CONRADY_FULL_COEFFICIENT_COUNT) {
            util::throwError(
                "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 or %zu.",
                long(count), BROWN_CONRADY_FULL_COEFFICIENT_COUNT);
        }
        // Padding has to follow the count check, which would otherwise see 14 for any list. A list
        // of eight gains six zeros, and these leave thin prism and tilt switched off below.
        distortionCoefficients.resize(BROWN_CONRADY_FULL_COEFFICIENT_COUNT, 0.0);
        const std::vector<double> &c = distortionCoefficients;

        halfFieldOfView = halfFieldOfViewRadians(parameters.fieldOfViewDegrees);
        cosHalfFieldOfView = std::cos(halfFieldOfView);
        const double tanHalf = std::tan(halfFieldOfView);
        tanSquaredHalfFieldOfView = tanHalf * tanHalf;

        // The third radial coefficient comes fifth in the list, after the tangential pair, hence
        // c[4] here and c[2], c[3] further down.
        distortion.radial = {{c[0], c[1], c[4]}};
        distortion.rational = {{c[5], c[6], c[7]}};
        distortion.hasRational = true;
        distortion.tangential = {{c[2], c[3]}};
        distortion.hasTangential = true;
        distortion.thinPrism = {{c[8], c[9], c[10], c[11]}};
        distortion.hasThinPrism = c[8] != 0.0 || c[9] != 0.0 || c[10] != 0.0 || c[11] != 0.0;
        distortion.hasTilt = c[12] != 0.0 || c[13] != 0.0;
        distortion.tilt = RadialTangentialDistortion::tiltMatrix(c[12], c[13]);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d distorted((pixel.x() - intrinsicMatrix(0, 2)) / intrinsicMatrix(0, 0),
                                        (pixel.y() - intrinsicMatrix(1, 2)) / intrinsicMatrix(1, 1));
        const Eigen::Vector2d point = distortion.undistort(distorted);
        ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
        // The ray has unit length, so z is the cosine of its angle off the axis. The ray is
        // already written when this fails, and a NaN fails too.
        return ray.z() >= cosHalfFieldOfView;
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        if (!(ray.z() > 0.0)) return false;
        const Eigen::Vector2d point = ray.head<2>() / ray.z();
        // The point's squared norm is the squared tangent of the ray's angle, so no trigonometry
        // is needed per call. With a field of view of 90 degrees the limit is 1: the point (1, 1)
        // has 2 and is rejected, leaving pixel unwritten.
        if (point.squaredNorm() > tanSquaredHalfFieldOfView) return false;
        Eigen::Matrix2d d;
        const Eigen::Vector2d distorted = distortion.distort(point, jacobian ? &d : nullptr);
        pixel = (intrinsicMatrix * Eigen::Vector3d(distorted.x(), distorted.y(), 1.0)).head<2>();
        // Chain rule from right to left: ray to normalized point, point to distorted point,
        // distorted point to pixel. d is filled only when a Jacobian is wanted.
        if (jacobian) *jacobian = intrinsicMatrix.topLeftCorner<2, 2>() * d * perspectiveJacobian(ray);
        return true;
    }

    // Returns the padded list, so a camera built from eight coefficients reports fourteen.
    Parameters parameters() const override { return describe(BROWN_CONRADY, distortionCoefficients); }

private:
    std::vector<double> distortionCoefficients;
    double halfFieldOfView;
    double cosHalfFieldOfView;
    double tanSquaredHalfFieldOfView;
    RadialTangentialDistortion distortion;
};

} // namespace

std::unique_ptr<Camera> buildBrownConradyCamera(const Camera::Parameters &parameters, int width, int height,
                                                const Eigen::Matrix3d *rotation) {
    // This model has no use for a rectifying rotation, so the caller must pass null.
    ORVANTA_ASSERT(rotation == nullptr, 214);
    return std::make_unique<BrownConradyCamera>(parameters, width, height);
}

} // namespace tracker
