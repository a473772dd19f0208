#ifndef ORVANTA_CALIBCORE_CALIBRATION_INTRINSICS_INIT_H
#define ORVANTA_CALIBCORE_CALIBRATION_INTRINSICS_INIT_H

// Starting intrinsics of a camera from its detected corners: a pinhole
// quadruple (fx, fy, cx, cy) from the images of the target's straight lines
// in one image, or from the target-to-image homographies of many images, and
// the step that turns a quadruple into any model's parameter vector.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/corners/corner_maps.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace calibcore {

// The quadruple as the model's first four parameters; the others get the
// model's starting values.
void setIntrinsicsFromPinhole(CameraVariant &camera, const Eigen::Vector4d &pinhole);

// Sum of the pixel distances between the corners and the target's corners
// projected with the unified camera from pose T_a_c; returns the corner count.
std::uint64_t unifiedReprojectionErrorSum(const UnifiedCamera<double> &camera, const ImageCorners &record,
                                          const std::vector<std::int32_t> &ids, const CalibrationPattern &target,
                                          const util::SE3d &T_a_c, double &sum);

// Single-image estimate (fx = fy, principal point at the image centre).
bool initIntrinsicsFromLines(const ImageCorners &record, const std::vector<std::int32_t> &ids,
                             CalibrationPattern &target, int width, int height, Eigen::Vector4d &out,
                             std::uint64_t min_corners);

// Many-image estimate from homographies (at least one image).
bool initPinholeFromHomographies(const std::vector<std::reference_wrapper<const ImageCorners>> &records,
                                 const CalibrationPattern &target, int width, int height, Eigen::Vector4d &out);

// Every frame of a dataset of at most 100 frames, else every third.
std::size_t intrinsicsSampleStep(std::size_t num_frames);

// Without a base calibration: each camera of calib (already of the requested
// models) from the first sampled image whose lines give an estimate, else
// from the homographies of its sampled images with at least 9 corners.
void estimateIntrinsicsFromCorners(Calibration<double> &calib, const std::vector<std::int64_t> &timestamps,
                                   const CornerMap &corners, CalibrationPattern &target, int width, int height,
                                   std::uint64_t min_corners);

// calib is a copy of the base calibration: cameras of another model (or
// another active parameter count) than requested are replaced, seeded with
// the base camera's fx, fy, cx, cy; extrinsics stay.
void adoptBaseCameras(Calibration<double> &calib, const std::vector<std::string> &names);

// Gives every parameter beyond the active ones its starting value, prints the
// result when verbose and sets one (width, height) per dataset camera.
void completeIntrinsics(Calibration<double> &calib, std::size_t num_cams, int width, int height, bool verbose);

} // namespace calibcore

#endif
