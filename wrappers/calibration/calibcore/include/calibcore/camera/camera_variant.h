#ifndef ORVANTA_CALIBCORE_CAMERA_CAMERA_VARIANT_H
#define ORVANTA_CALIBCORE_CAMERA_CAMERA_VARIANT_H

// One calibration camera of any of the seven models, and the operations that
// dispatch on the model it holds. The index order is fixed: every table of
// names and counts below follows it.

#include "calibcore/camera/double_sphere_camera.h"
#include "calibcore/camera/extended_unified_camera.h"
#include "calibcore/camera/kannala_brandt_camera18.h"
#include "calibcore/camera/kannala_brandt_camera4.h"
#include "calibcore/camera/pinhole_camera.h"
#include "calibcore/camera/pinhole_radtan8_camera.h"
#include "calibcore/camera/unified_camera.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <string>
#include <variant>
#include <vector>

namespace calibcore {

using CameraVariant = std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                                   KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>, UnifiedCamera<double>,
                                   PinholeCamera<double>, PinholeRadtan8Camera<double>>;

using Vector4dList = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;
using Vector2dList = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// Throws std::bad_variant_access ("bad variant access") for a camera that
// holds no model.
void requireCameraModel(const CameraVariant &camera);

// Visits the held model; a valueless camera raises "bad variant access".
template <class Visitor>
decltype(auto) visitCamera(Visitor &&visitor, const CameraVariant &camera) {
    requireCameraModel(camera);
    return std::visit(std::forward<Visitor>(visitor), camera);
}
template <class Visitor>
decltype(auto) visitCamera(Visitor &&visitor, CameraVariant &camera) {
    requireCameraModel(camera);
    return std::visit(std::forward<Visitor>(visitor), camera);
}

// "eucm", "ds", "kb4", "kb18", "ucm", "pinhole" or "pinhole-radtan8".
std::string cameraModelName(const CameraVariant &camera);

// Copy of the parameter vector (without the radial-tangential bound).
Eigen::VectorXd cameraParams(const CameraVariant &camera);

// Number of parameters of the held model.
int cameraParamCount(const CameraVariant &camera);

// Replaces the camera by the named model with zero parameters; false (camera
// unchanged) for any name but "pinhole", "ucm", "kb18", "kb4", "ds", "eucm".
bool cameraFromName(CameraVariant &camera, const std::string &name);

// Projects T·points[i] for every point; for "kb18" a failed point's entry is
// left as it was (zero when new).
void cameraProjectPoints(const CameraVariant &camera, const Eigen::Matrix4d &T, const Vector4dList &points,
                         Vector2dList &projections, std::vector<bool> &valid);

bool cameraUnproject(const CameraVariant &camera, const Eigen::Vector2d &pixel, Eigen::Vector4d &ray);
void cameraUnproject(const CameraVariant &camera, const Eigen::Vector2d &pixel, Eigen::Vector4d &ray, bool &valid);

// The increment must have exactly cameraParamCount entries.
void cameraApplyInc(CameraVariant &camera, const Eigen::VectorXd &inc);

} // namespace calibcore

#endif
