#ifndef ORVANTA_CALIBCORE_CALIBRATION_IMU_ROTATION_INIT_H
#define ORVANTA_CALIBCORE_CALIBRATION_IMU_ROTATION_INIT_H

// What the IMU-to-camera and the motion-capture initialisations share:
// rotation rates from consecutive orientations, the gyroscope sample nearest
// a time, and the rotation that best maps one set of rates onto another.

#include "calibcore/io/dataset_io.h"
#include "calibration/corners/corner_maps.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calibcore {

using Vector3dList = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// Rates R_i_c·log(R0⁻¹·R1)/(t1 − t0) of camera `cam` over consecutive image
// times that both have an initial pose; each rate is stamped with t0. Pairs
// whose time does not increase are skipped (no rate can be formed).
void cameraRotationRates(const std::vector<std::int64_t> &image_times, const InitialPoseMap &initial_poses,
                         std::uint64_t cam, const Eigen::Quaterniond &R_i_c, std::vector<std::int64_t> &times,
                         Vector3dList &rates);

// Index among 1 .. N − 1 of the gyroscope sample nearest to t, the first one
// on ties (sample 0 is never chosen). Needs N >= 2; no order is assumed.
std::size_t nearestGyroSampleIndex(const GyroDataList &gyro, std::int64_t t);

// The readings of the nearest gyroscope samples to `times`; fewer than two
// samples fail with "No IMU data found. Use `--visual_only`.".
Vector3dList nearestGyroReadings(const GyroDataList &gyro, const std::vector<std::int64_t> &times);

// The least-squares R of R·from ≈ to (unconstrained, by the normal equations
// with a closed-form 3×3 inverse) made a rotation through its angle-axis
// form. False when it is not finite: fewer than three independent rate
// directions, or none.
bool rotationFromRates(const Vector3dList &from, const Vector3dList &to, Eigen::Matrix3d &R);

} // namespace calibcore

#endif
