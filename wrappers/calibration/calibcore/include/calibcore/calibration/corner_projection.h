#ifndef ORVANTA_CALIBCORE_CALIBRATION_CORNER_PROJECTION_H
#define ORVANTA_CALIBCORE_CALIBRATION_CORNER_PROJECTION_H

// Projection of every target corner into one image, with the direction from
// which the camera sees each corner, for the calibration report.

#include "calibcore/camera/camera_variant.h"

#include <Eigen/Core>

#include <cmath>
#include <vector>

namespace calibcore {

// projections[i] and valid[i] as the model's value-form projection of
// T·points[i] (a failed "kb18" entry keeps its previous value, zero when
// new); view_angles[i] = (polar angle from the optical axis, azimuth measured
// from the camera's y axis towards its x axis), for every point.
template <class Model>
void projectCornersWithAnglesForModel(const Vector4dList &points, const Eigen::Matrix4d &T, const Model &camera,
                                      Vector2dList &projections, std::vector<bool> &valid, Vector2dList &view_angles) {
    projections.resize(points.size(), Eigen::Vector2d::Zero());
    view_angles.resize(points.size());
    valid.assign(points.size(), false);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector4d p = T * points[i];
        valid[i] = camera.project(p, projections[i]);
        view_angles[i] =
            Eigen::Vector2d(std::atan2(std::sqrt(p.x() * p.x() + p.y() * p.y()), p.z()), std::atan2(p.x(), p.y()));
    }
}

// The same for the model a camera holds; a valueless camera raises
// "bad variant access".
inline void projectCornersWithAngles(const Vector4dList &points, const Eigen::Matrix4d &T, const CameraVariant &camera,
                                     Vector2dList &projections, std::vector<bool> &valid, Vector2dList &view_angles) {
    visitCamera(
        [&](const auto &model) { projectCornersWithAnglesForModel(points, T, model, projections, valid, view_angles); },
        camera);
}

} // namespace calibcore

#endif
