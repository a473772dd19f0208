/*
 * Gives the output tests a working converter over a small calibration, plus helpers that build
 * transforms and odometry outputs. A ConversionFixture is set up in two stages: the constructor
 * fills in the parameters and cameras, a test may change the parameters, and build() then creates
 * calibration, cache and converter in that order. Outputs pass through the debug hook into
 * delivered, where last() reads them.
 */
#ifndef ORVANTA_TESTS_SESSION_OUTPUTS_OUTPUT_FIXTURE_H
#define ORVANTA_TESTS_SESSION_OUTPUTS_OUTPUT_FIXTURE_H

#include "api/outputs/camera_cache.h"
#include "api/outputs/gnss_vio_output.h"
#include "api/outputs/output_conversion.h"
#include "api/records/calibration_view.h"
#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "support/pinhole_calibration.h"

#include <Eigen/Geometry>

#include <memory>
#include <vector>

// Scalar-first world-to-IMU quaternion of an IMU-to-world rotation.
inline util::QuaternionWxyz worldToImu(const Eigen::Matrix3d &imuToWorld) {
    // The transpose is the inverse only for a pure rotation. The components are then passed one by
    // one, since Eigen stores its coefficients with the scalar last.
    const Eigen::Quaterniond q(imuToWorld.transpose());
    return util::QuaternionWxyz(q.w(), q.x(), q.y(), q.z());
}

// Maps a point p to R * p + translation. The axis may have any nonzero length.
inline Eigen::Matrix4d rigidTransform(double angle, const Eigen::Vector3d &axis, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    transform.topRightCorner<3, 1>() = translation;
    return transform;
}

inline odometry::Output odometryOutput(double time, const Eigen::Vector3d &position,
                                       const util::QuaternionWxyz &orientation) {
    odometry::Output output;
    output.time = time;
    // Comes out of the conversion as TRACKING.
    output.status = 2;
    output.setPosition(position);
    output.setOrientation(orientation);
    return output;
}

inline api::CameraCalibration pinholeCamera(const Eigen::Matrix4d &imuToCamera) {
    return test::pinholeCalibration(imuToCamera);
}

// A converter over a two-camera calibration whose outputs are collected
// through the debug hook.
struct ConversionFixture {
    // Members are destroyed in reverse order, so the kept outputs go before the converter, and the
    // converter goes before the cache and the pools it was created with.
    odometry::Parameters parameters;
    std::vector<api::CameraCalibration> cameras;
    std::unique_ptr<api::Calibration> calibration;
    std::unique_ptr<api::CameraCache> cache;
    std::unique_ptr<api::VioOutputPool> outputPool = api::createVioOutputPool();
    std::unique_ptr<api::GnssVioOutputPool> gnssPool = api::createGnssVioOutputPool();
    std::unique_ptr<api::VioOutputConverter> converter;
    std::vector<std::shared_ptr<const orvanta::VioOutput>> delivered;
    // Cleared after each delivery unless set.
    bool keepDelivered = true;

    explicit ConversionFixture(const Eigen::Matrix4d &imuToOutput = Eigen::Matrix4d::Identity()) {
        Eigen::Map<Eigen::Matrix4d>(parameters.imuToOutput.data()) = imuToOutput;
        // Camera 0 coincides with the IMU. The second transform moves points by -0.1 along x,
        // which puts camera 1 itself at +0.1.
        cameras = {pinholeCamera(Eigen::Matrix4d::Identity()),
                   pinholeCamera(rigidTransform(0.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(-0.1, 0, 0)))};
    }

    // Call after changing the parameters.
    void build(const api::VioOutputConverter::Sinks &extra = {}) {
        calibration = api::Calibration::create(cameras, std::vector<double>(cameras.size(), 1.0), parameters);
        cache = std::make_unique<api::CameraCache>(
            *calibration, Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data()), false, 140.0f);
        tracker::Camera::Parameters intrinsics = cameras[0].intrinsics;
        cache->getOrCreateCamera(0, intrinsics, 640, 480, false);
        cache->getOrCreateCamera(1, intrinsics, 640, 480, false);
        converter = api::VioOutputConverter::create(parameters, *cache, *outputPool, *gnssPool);
        api::VioOutputConverter::Sinks sinks = extra;
        auto previousHook = extra.debugHook;
        // Captures this, so the fixture must stay at its address after build(). The hook of the
        // test is copied, because extra may be a temporary, and runs first. An empty one has to be
        // skipped, since calling it would throw.
        sinks.debugHook = [this, previousHook](const std::shared_ptr<const orvanta::VioOutput> &output) {
            if (previousHook) previousHook(output);
            if (keepDelivered) delivered.push_back(output);
        };
        converter->setSinks(sinks);
    }

    // Needs at least one kept output, so it cannot be used with keepDelivered off. The reference
    // is valid while delivered holds the entry.
    const api::VioOutputImpl &last() const { return dynamic_cast<const api::VioOutputImpl &>(*delivered.back()); }
};

#endif
