#ifndef ORVANTA_TRACKER_CAMERA_CAMERA_BASE_H
#define ORVANTA_TRACKER_CAMERA_CAMERA_BASE_H

// What every camera model shares: image size and the intrinsic matrix.

#include "tracker/camera/camera.h"

#include <Eigen/Core>

namespace tracker {

class CameraBase : public Camera {
public:
    // Width and height may be -1 when unknown; no pixel is valid then.
    CameraBase(const Parameters &parameters, int width, int height);

    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    double focalLength() const override;
    void imageSize(int &width, int &height) const override;
    Eigen::Matrix3d rotation() const override;

protected:
    // Replaces K (models with a skew term) and recomputes its inverse.
    void setIntrinsicMatrix(const Eigen::Matrix3d &matrix);
    // Focal lengths and principal point from K, with the given model and
    // coefficients, field of view 180.
    Parameters describe(std::int32_t model, const std::vector<double> &coefficients) const;
    // Base image test: the rounded pixel lies inside the image.
    bool insideImage(const Eigen::Vector2d &pixel) const;

    std::int32_t imageWidth;
    std::int32_t imageHeight;
    Eigen::Matrix3d intrinsicMatrix;
    Eigen::Matrix3d inverseIntrinsicMatrix;
};

// Half of a full field of view in degrees, in radians.
double halfFieldOfViewRadians(float fieldOfViewDegrees);

} // namespace tracker

#endif
