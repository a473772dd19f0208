#ifndef ORVANTA_CALIBCORE_CALIBRATION_INITIAL_POSES_H
#define ORVANTA_CALIBCORE_CALIBRATION_INITIAL_POSES_H

// Initial pose of every image relative to the target: the detected corners,
// unprojected to bearings with the camera's current intrinsics, matched by id
// to the target's corners and solved by absolute-pose RANSAC.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/corners/corner_maps.h"

#include <cstdint>

namespace calibcore {

constexpr int INITIAL_POSE_RANSAC_ITERATIONS = 50;
constexpr double INITIAL_POSE_RANSAC_PROBABILITY = 0.99;

// 1 − cos(atan(√2 / fx)): the bearing angle of a one-pixel error along both
// axes, as OpenGV's angular residual.
double initialPoseRansacThreshold(double fx);

// RANSAC (KNEIP P3P, fixed seed) on the corners of one image. On success
// writes the target-from-camera pose and returns the inlier count; returns 0
// and leaves T_a_c alone when no model is found.
std::uint64_t initialPoseRansac(const CameraVariant &camera, const ImageCorners &record,
                                const std::vector<std::int32_t> &ids, const CalibrationPattern &target,
                                util::SE3d &T_a_c);

// One pose per image of `corners` (identity with 0 inliers where fewer than
// min_corners corners or inliers were found); poses is cleared first.
void computeInitialPoses(const Calibration<double> &calib, const CalibrationPattern &target, const CornerMap &corners,
                         InitialPoseMap &poses, std::uint64_t min_corners);

} // namespace calibcore

#endif
