/*
 * Holds the globally referenced form of one converted output and derives compass angles and camera
 * poses from it. The fill step copies position, motion, covariances and camera lists, and keeps
 * the IMU orientation and forward direction beside them. Heading and pitch come from that IMU
 * pair, roll from the output's own orientation and the velocity heading from the ENU velocity, so
 * the getters describe an output only after a fill.
 */
#include "api/outputs/gnss_vio_output.h"

#include "api/outputs/output_conversion.h"
#include "api/public/public_conversions.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"
#include "util/sensors/gnss.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace api {
namespace {

constexpr double RADIANS_TO_DEGREES = 180.0 / M_PI;

// Compass bearing of an ENU direction: 0 north, 90 east, in [0, 360).
double compassBearing(double east, double north) {
    // The value before fmod lies between 270 and 630, so the remainder cannot be negative. Due
    // east has angle 0 and gives 450, thus 90; due north has angle 90 and gives 360, thus 0.
    return std::fmod(360.0 - (std::atan2(north, east) * RADIANS_TO_DEGREES - 90.0), 360.0);
}

} // namespace

// Until the first fill the forward vector is zero too, so heading and pitch return -1.
GnssVioOutputImpl::GnssVioOutputImpl() : imuOrientation(util::QuaternionWxyz::Zero()) {
    coordinates = {0.0, 0.0, 0.0};
    orientation = {0.0, 0.0, 0.0, 0.0};
    velocity = {0.0, 0.0, 0.0};
    angularVelocity = {0.0, 0.0, 0.0};
}

void GnssVioOutputImpl::fill(const VioOutputImpl &output, const util::GnssConverter &enu,
                             orvanta::GnssVioOutputStatus status, const util::QuaternionWxyz &imuOrientation,
                             const orvanta::Vector3d &imuForward) {
    coordinates = enu.enuToWgs(output.pose.position);
    orientation = output.pose.orientation;
    velocity = output.velocity;
    angularVelocity = output.angularVelocity;
    enuPositionCovariance = output.positionCovariance;
    velocityCovariance = output.velocityCovariance;
    this->status = status;
    this->imuOrientation = imuOrientation;
    this->imuForward = imuForward;
    time = output.pose.time;
    cameraToOutput.assign(output.cameraToOutput.begin(), output.cameraToOutput.end());
    cameras.assign(output.cameras.begin(), output.cameras.end());
}

double GnssVioOutputImpl::getVelocityHeading() const {
    // The limit is on the squared horizontal speed, so below 1e-4 the direction counts as noise
    // and 0 is returned, the same value as due north.
    if (velocity.x * velocity.x + velocity.y * velocity.y > 1e-8) return compassBearing(velocity.x, velocity.y);
    return 0.0;
}

bool GnssVioOutputImpl::forwardInEnu(double &x, double &y, double &z) const {
    const double limit = 1e-12;
    if (std::abs(imuForward.x) <= limit && std::abs(imuForward.y) <= limit && std::abs(imuForward.z) <= limit) {
        return false;
    }
    // The stored quaternion rotates world to IMU, so its transpose carries the IMU's forward
    // direction into ENU.
    const Eigen::Vector3d forward = util::quaternionToRotationMatrix(imuOrientation).transpose() *
                                    Eigen::Vector3d(imuForward.x, imuForward.y, imuForward.z);
    x = forward.x();
    y = forward.y();
    z = forward.z();
    return true;
}

double GnssVioOutputImpl::getHeading() const {
    double x, y, z;
    if (!forwardInEnu(x, y, z)) return -1.0;
    // Close to vertical, x and y are almost zero and their bearing would be arbitrary.
    if (std::abs(z) >= 0.999999) return 0.0;
    return compassBearing(x, y);
}

double GnssVioOutputImpl::getPitch() const {
    double x, y, z;
    if (!forwardInEnu(x, y, z)) return -1.0;
    // Rounding may push z just past 1, where asin yields NaN. A z of 0.5 gives 30 degrees.
    return std::asin(std::clamp(z, -1.0, 1.0)) * RADIANS_TO_DEGREES;
}

double GnssVioOutputImpl::getRoll() const {
    const Eigen::Matrix3d r = util::unitQuaternionToRotationMatrix(util::copyQuaternion(orientation));
    const Eigen::Vector3d xAxis = r.col(0);
    const Eigen::Vector3d yAxis = r.col(1);
    // Only x pointing straight up is degenerate here; the caller's
    // convention keeps x forward, which is level in normal use.
    if (xAxis.z() >= 0.999999) return 0.0;
    // u is the horizontal direction to the right of x. For x = (1,0,0) it is (0,-1,0): a y axis
    // equal to u has roll 0, and a y axis of (0,0,-1) has roll 90.
    Eigen::Vector3d u = xAxis.cross(Eigen::Vector3d::UnitZ());
    if (u.squaredNorm() > 0.0) u.normalize();
    return std::atan2(xAxis.cross(u).dot(yAxis), u.dot(yAxis)) * RADIANS_TO_DEGREES;
}

orvanta::CameraPose GnssVioOutputImpl::getEnuCameraPose(int cameraIndex,
                                                        const orvanta::WgsCoordinates &enuOrigin) const {
    const Eigen::Vector3d p = util::wgsToEnuAt(coordinates, enuOrigin);
    orvanta::Pose pose;
    pose.time = time;
    pose.position = {p.x(), p.y(), p.z()};
    pose.orientation = orientation;
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= cameraToOutput.size() ||
        static_cast<std::size_t>(cameraIndex) >= cameras.size()) {
        throw std::out_of_range("camera index out of range");
    }
    return orvanta::CameraPose::fromOutputPose(pose, velocity, angularVelocity, cameras[cameraIndex],
                                               cameraToOutput[cameraIndex]);
}

const char *gnssStatusName(orvanta::GnssVioOutputStatus status) {
    switch (status) {
    case orvanta::GnssVioOutputStatus::VIO: return "VIO";
    case orvanta::GnssVioOutputStatus::GNSS: return "GNSS";
    case orvanta::GnssVioOutputStatus::VPS: return "VPS";
    }
    util::throwError("invalid GnssVioOutputStatus status");
}

} // namespace api
