/*
 * Builds finished calibration records by hand, so that tests can use a calibration without running
 * an optimiser. Each camera builder returns one entry with fixed or passed-in parameters, and
 * addCamera appends such an entry to a calibration along with its pose and image size.
 */
#ifndef ORVANTA_TESTS_CALIBCORE_TOOL_CALIBRATION_FIXTURES_H
#define ORVANTA_TESTS_CALIBCORE_TOOL_CALIBRATION_FIXTURES_H

// Calibration records as the calibration phases leave them.

#include "calibcore/calibration/calibration.h"

#include <Eigen/Geometry>

namespace calibration_fixtures {

inline calibcore::CameraEntry pinholeRadtan8(double f, double cx, double cy) {
    Eigen::Matrix<double, 12, 1> p;
    // The second focal length is 0.1 % above the first, so f = 500 gives 500.5 and the two can be
    // told apart.
    p << f, f * 1.001, cx, cy, -0.28, 0.07, 1e-4, -2e-4, 0.001, 0.0, 0.0, 0.0;
    return {calibcore::PinholeRadtan8Camera<double>(p, 0.0), -1};
}

inline calibcore::CameraEntry pinhole(double fx, double fy, double cx, double cy) {
    return {calibcore::PinholeCamera<double>(Eigen::Vector4d(fx, fy, cx, cy)), -1};
}

inline calibcore::CameraEntry kannalaBrandt4() {
    Eigen::Matrix<double, 8, 1> p;
    p << 280.0, 281.0, 320.5, 239.5, 0.01, -0.003, 0.0004, -0.00002;
    return {calibcore::KannalaBrandtCamera4<double>(p), -1};
}

inline calibcore::CameraEntry doubleSphere(double xi, double alpha) {
    Eigen::Matrix<double, 6, 1> p;
    p << 300.0, 300.0, 320.0, 240.0, xi, alpha;
    return {calibcore::DoubleSphereCamera<double>(p), -1};
}

inline calibcore::CameraEntry extendedUnified() {
    Eigen::Matrix<double, 6, 1> p;
    p << 300.0, 300.0, 320.0, 240.0, 0.6, 1.1;
    return {calibcore::ExtendedUnifiedCamera<double>(p), -1};
}

// Camera-to-IMU transform from an axis-angle rotation and a translation.
inline calibcore::SE3d cameraToImu(const Eigen::Vector3d &axisAngle, const Eigen::Vector3d &translation) {
    const double angle = axisAngle.norm();
    // A zero rotation has no axis: dividing by an angle of 0 would fill the quaternion with NaN,
    // so it becomes the identity.
    const Eigen::Quaterniond q = angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, axisAngle / angle))
                                           : Eigen::Quaterniond::Identity();
    return calibcore::SE3d::fromTranslationQuaternion(translation, q);
}

inline void addCamera(calibcore::Calibration<double> &calibration, const calibcore::CameraEntry &camera,
                      const calibcore::SE3d &T_i_c, int width = 640, int height = 480) {
    // The three lists are parallel and share the camera index, so a camera must be appended to all
    // of them together.
    calibration.intrinsics.push_back(camera);
    calibration.T_i_c.push_back(T_i_c);
    calibration.resolution.emplace_back(width, height);
}

} // namespace calibration_fixtures

#endif
