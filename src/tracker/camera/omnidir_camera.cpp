/*
 * Projects rays to pixels and back with the unified omnidirectional model. A unit ray is shifted
 * by xi along z, divided by its new depth, distorted and taken through the intrinsic matrix.
 * pixelToRay reverses these steps, removing the distortion iteratively and then finding the point
 * on the unit sphere in closed form. Both directions apply the same field-of-view limit.
 */
#include "tracker/camera/camera_base.h"
#include "tracker/camera/camera_distortion.h"
#include "tracker/camera/camera_models.h"
#include "util/base/error.h"

#include <cmath>

namespace tracker {
namespace {

constexpr std::size_t OMNIDIR_COEFFICIENT_COUNT = 6;

// Unified (Mei) omnidirectional model; coefficients k1, k2, skew, xi, p1, p2.
class OmnidirCamera : public CameraBase {
public:
    OmnidirCamera(const Parameters &parameters, int width, int height)
        : CameraBase(parameters, width, height), coefficients(parameters.distortionCoefficients) {
        // Has to come before the indexing below, which reads all six entries.
        if (coefficients.size() != OMNIDIR_COEFFICIENT_COUNT) {
            util::throwError("Number of distortion coefficients in the omnidir camera model must be 6.");
        }
        xi = coefficients[3];
        if (xi < 0.0) util::throwError("The xi coeffient of omnidir camera model must be greater than or equal to 0.");
        Eigen::Matrix3d k = intrinsicMatrix;
        // The skew arrives with the coefficients and replaces the matrix entry, since both
        // projections read it from the intrinsic matrix.
        k(0, 1) = coefficients[2];
        setIntrinsicMatrix(k);
        distortion.radial = {{coefficients[0], coefficients[1], 0.0}};
        distortion.tangential = {{coefficients[4], coefficients[5]}};
        distortion.hasTangential = true;
        halfFieldOfView = halfFieldOfViewRadians(parameters.fieldOfViewDegrees);
        // The cosine falls as the angle grows to 180 degrees, so comparing z of a unit ray with it
        // needs no arccosine. A half angle of 100 degrees gives about -0.174, which admits some
        // rays with negative z.
        cosHalfFieldOfView = std::cos(halfFieldOfView);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d distorted =
            (inverseIntrinsicMatrix * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0)).head<2>();
        const Eigen::Vector2d point = distortion.undistort(distorted);
        const double r2 = point.squaredNorm();
        // Requiring ((z + xi) x, (z + xi) y, z) to have unit length gives a quadratic in z. With
        // xi above 1 it may have no solution: xi = 2 and r2 = 1 give 1 - 3 = -2.
        const double discriminant = 1.0 + (1.0 - xi * xi) * r2;
        if (discriminant < 0.0) return false;
        // The larger root. For xi = 1 and the point (1, 0) it is z = 0 and the ray is (1, 0, 0),
        // which rayToPixel takes back to (1, 0).
        const double z = (std::sqrt(discriminant) - xi * r2) / (r2 + 1.0);
        if (z < cosHalfFieldOfView) return false;
        // Already of unit length, as z was solved for that.
        ray = Eigen::Vector3d((z + xi) * point.x(), (z + xi) * point.y(), z);
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Jacobian *jacobian) const override {
        const double norm2 = ray.squaredNorm();
        // Compares squares: a ray no longer than 1e-5 is refused before the division by its
        // length.
        if (norm2 <= 1e-5 * 1e-5) return false;
        const double norm = std::sqrt(norm2);
        const Eigen::Vector3d n = ray / norm;
        if (n.z() < cosHalfFieldOfView) return false;
        const double d = 1.0 / (n.z() + xi);
        const Eigen::Vector2d point(n.x() * d, n.y() * d);
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted = distortion.distort(point, jacobian ? &distortionJacobian : nullptr);
        pixel = (intrinsicMatrix * Eigen::Vector3d(distorted.x(), distorted.y(), 1.0)).head<2>();
        if (jacobian) {
            // Derivative of (x, y) / (z + xi); xi is constant and enters only through d. The
            // normalization factor below then carries it from the unit ray to the ray as given.
            Jacobian projection;
            // clang-format off
            projection << d, 0.0, -n.x() * d * d,
                0.0, d, -n.y() * d * d;
            // clang-format on
            const Eigen::Matrix3d normalization = (Eigen::Matrix3d::Identity() - n * n.transpose()) / norm;
            *jacobian = intrinsicMatrix.topLeftCorner<2, 2>() * distortionJacobian * projection * normalization;
        }
        return true;
    }

    // Returns the list as it was passed in, so skew and xi are kept along with the distortion
    // terms.
    Parameters parameters() const override { return describe(OMNIDIR, coefficients); }

private:
    std::vector<double> coefficients;
    double xi = 0.0;
    double halfFieldOfView = 0.0;
    double cosHalfFieldOfView = 0.0;
    RadialTangentialDistortion distortion;
};

} // namespace

std::unique_ptr<Camera> buildOmnidirCamera(const Camera::Parameters &parameters, int width, int height,
                                           const Eigen::Matrix3d *rotation) {
    // The model has no rectifying rotation, so the argument must be null.
    ORVANTA_ASSERT(rotation == nullptr, 166);
    return std::make_unique<OmnidirCamera>(parameters, width, height);
}

} // namespace tracker
