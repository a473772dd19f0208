/*
 * Turns camera orientations into rotation rates, looks up gyroscope readings near the same times,
 * and fits the rotation between two such lists. The lists are matched purely by index: the times
 * written with the rates are meant for the gyroscope lookup, which returns one reading per time in
 * the same order, and the fit aborts if the lengths differ.
 */
#include "calibration/init/imu_rotation_init.h"

#include "calibcore/calibration/assertion.h"
#include "util/base/error.h"
#include "util/math/lie.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cstdlib>
#include <iostream>

namespace calibcore {

void cameraRotationRates(const std::vector<std::int64_t> &image_times, const InitialPoseMap &initial_poses,
                         std::uint64_t cam, const Eigen::Quaterniond &R_i_c, std::vector<std::int64_t> &times,
                         Vector3dList &rates) {
    for (std::size_t i = 1; i < image_times.size(); ++i) {
        const std::int64_t t0 = image_times[i - 1], t1 = image_times[i];
        if (t1 <= t0) continue;
        const auto first = initial_poses.find(FrameCameraKey{t0, cam});
        const auto second = initial_poses.find(FrameCameraKey{t1, cam});
        if (first == initial_poses.end() || second == initial_poses.end()) continue;
        // The relative turn is expressed in the camera's own axes, so R_i_c is enough to bring it
        // into the other frame.
        const Eigen::Vector3d turn =
            util::lie::so3Log(first->second.T_a_c.rotation().conjugate() * second->second.T_a_c.rotation());
        // Times are in nanoseconds: a turn of 0.1 rad over 50 ms gives 2 rad/s. Rate and time are
        // appended together to keep both lists aligned.
        rates.push_back(R_i_c * turn / (double(t1 - t0) * 1e-9));
        times.push_back(t0);
    }
}

std::size_t nearestGyroSampleIndex(const GyroDataList &gyro, std::int64_t t) {
    std::size_t best = 1;
    std::uint64_t bestDistance = ~std::uint64_t(0);
    for (std::size_t j = 1; j < gyro.size(); ++j) {
        const std::int64_t difference = gyro[j].timestamp_ns - t;
        // Negating in unsigned arithmetic gives the right magnitude even for the most negative
        // difference, which has no positive signed counterpart.
        const std::uint64_t distance = difference < 0 ? std::uint64_t(0) - std::uint64_t(difference)
                                                      : std::uint64_t(difference);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = j;
        }
    }
    return best;
}

Vector3dList nearestGyroReadings(const GyroDataList &gyro, const std::vector<std::int64_t> &times) {
    Vector3dList readings;
    for (std::int64_t t : times) {
        // Checked inside the loop, so an empty list of times returns an empty result without an
        // error.
        if (gyro.size() < 2) util::throwReportedError("No IMU data found. Use `--visual_only`.");
        readings.push_back(gyro[nearestGyroSampleIndex(gyro, t)].data);
    }
    return readings;
}

bool rotationFromRates(const Vector3dList &from, const Vector3dList &to, Eigen::Matrix3d &R) {
    if (from.size() != to.size()) {
        std::cerr << "rot_vel_cam.size() " << from.size() << " rot_vel_imu.size() " << to.size() << std::endl;
        abortOnAssertion("rot_vel_cam.size() == rot_vel_imu.size()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero(), S = Eigen::Matrix3d::Zero();
    for (std::size_t k = 0; k < from.size(); ++k) {
        A += to[k] * from[k].transpose();
        S += from[k] * from[k].transpose();
    }
    // Setting the gradient of the squared error to zero gives R·S = A. S is a sum of outer
    // products, so it can be inverted only if the rates span all three axes; turning about a
    // single axis is not enough.
    const Eigen::Matrix3d R_ls = A * S.inverse();
    R = Eigen::AngleAxisd(R_ls).toRotationMatrix();
    return R.allFinite();
}

} // namespace calibcore
