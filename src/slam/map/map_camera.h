#ifndef ORVANTA_SLAM_MAP_MAP_CAMERA_H
#define ORVANTA_SLAM_MAP_MAP_CAMERA_H

// The map's camera record: an id, the camera's pose in its key frame and an
// owned projection model. A model puts a small parametric step (none,
// pinhole or BAL radial) between the normalised image plane and its
// "undistorted" space, whose parameters the optimisers may refine; plain
// models take that space as pixels (models read from a map file, copies),
// wrapped ones continue through a calibrated tracker camera (live key frames).

#include "util/math/se3.h"

#include <Eigen/Core>

#include <memory>

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class Camera;
}

namespace slam {

struct Camera {
    class Model {
    public:
        virtual ~Model() = default;

        // 0 normalised, 1 pinhole (fx, fy, cx, cy), 2 BAL (f, k1, k2).
        virtual int modelType() const = 0;
        virtual int parameterCount() const = 0;
        // The model's own parameters, which the optimisers write in place;
        // null for kind 0.
        virtual double *parameters() = 0;
        virtual const double *parameters() const = 0;
        virtual bool distort(const Eigen::Vector2f &undistorted, Eigen::Vector2f &pixel) const = 0;
        virtual bool undistort(const Eigen::Vector2f &pixel, Eigen::Vector2f &undistorted) const = 0;
        // Null parameters mean the model's own; either Jacobian may be null
        // (2x2 and 2xcount, column-major).
        virtual bool normalizedToUndistorted(const Eigen::Vector2d &normalized, Eigen::Vector2d &undistorted,
                                             const double *parameters, double *jacobianPoint,
                                             double *jacobianParameters) const = 0;
        virtual bool undistortedToNormalized(const Eigen::Vector2f &undistorted, Eigen::Vector2d &normalized) const = 0;
        // Weight scale of a reprojection residual at this pixel.
        virtual Eigen::Matrix2f pixelScale(const Eigen::Vector2f &pixel) = 0;

        bool projectToUndistortedPixel(const Eigen::Vector3d &point, Eigen::Vector2f &undistorted) const;
        bool projectToPixel(const Eigen::Vector3d &point, Eigen::Vector2f &pixel) const;
        bool undistortedPixelToRay(const Eigen::Vector2f &undistorted, Eigen::Vector3d &ray) const;
        bool pixelToRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &ray,
                        Eigen::Vector2f *undistorted = nullptr) const;
        // (undistorted principal-point row, vertical focal length in pixels);
        // (0, 0) when the top-centre pixel cannot be undistorted.
        Eigen::Vector2f verticalFocalLength(int width, int height) const;

        // A wrapped model in front of the tracker camera, of the kind the
        // SLAM block's camera-model key names, at its identity parameters.
        static std::unique_ptr<Model> build(const odometry::ParametersSlam &parameters,
                                            std::shared_ptr<const tracker::Camera> camera);
        // A plain model of the kind with these parameters (copied).
        static std::unique_ptr<Model> create(int type, const double *parameters, int count);
    };

    int id = 0;
    // Maps key-frame coordinates into camera coordinates.
    util::SE3d pose;
    std::unique_ptr<Model> model;

    Camera() = default;
    Camera(const Camera &other);
    // Copies id and pose; the model becomes a plain model of the same kind
    // with the source's current parameters (a wrapped model loses its
    // tracker camera), or none when the source has none.
    Camera &operator=(const Camera &other);
    Camera(Camera &&) noexcept = default;
    Camera &operator=(Camera &&) noexcept = default;
};

// Newton inversion of r(1 + k1 r^2 + k2 r^4) = |distorted|; false when it
// does not converge in 20 passes or the derivative vanishes.
bool invertRadialDistortion(const Eigen::Vector2d &distorted, Eigen::Vector2d &undistorted, double k1, double k2);

} // namespace slam

#endif
