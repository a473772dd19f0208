#ifndef ORVANTA_VIO_OUTPUT_H
#define ORVANTA_VIO_OUTPUT_H

// Per-frame outputs of a session. Objects come from fixed-size pools of the
// session: release them promptly, a caller that keeps them exhausts the pool.

#include "orvanta/camera.h"
#include "orvanta/export.h"
#include "orvanta/types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {

// One 2D-3D feature point of an output.
struct FeaturePoint {
    std::int64_t id = 0;
    PixelCoordinates pixelCoordinates{};
    Vector3d position{}; // world coordinates
    // Code the odometry attaches to the point (3: taken from the SLAM map).
    std::int32_t auxiliary = 0;
};

// The output expressed globally, when the odometry is referenced to WGS-84.
struct ORVANTA_EXPORT GnssVioOutput {
    WgsCoordinates coordinates{};
    Quaternion orientation{}; // local-to-ENU
    Vector3d velocity{}; // ENU
    Vector3d angularVelocity{};
    std::array<std::array<double, 3>, 3> enuPositionCovariance{};
    std::array<std::array<double, 3>, 3> velocityCovariance{};
    GnssVioOutputStatus status = GnssVioOutputStatus::VIO;

    // Degrees.
    virtual double getVelocityHeading() const = 0;
    virtual double getHeading() const = 0;
    virtual double getPitch() const = 0;
    virtual double getRoll() const = 0;
    virtual CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &enuOrigin) const = 0;
    virtual ~GnssVioOutput();
};

struct ORVANTA_EXPORT VioOutput {
    TrackingStatus status = TrackingStatus::INIT;
    Pose pose{};
    Vector3d velocity{}; // world
    Vector3d angularVelocity{}; // world
    Vector3d acceleration{}; // world
    std::array<std::array<double, 3>, 3> positionCovariance{};
    std::array<std::array<double, 3>, 3> velocityCovariance{};
    std::vector<Pose> poseTrail;
    std::vector<FeaturePoint> featurePoints;
    // Tag of the trigger this output answers; 0 otherwise.
    std::int32_t tag = 0;
    std::shared_ptr<GnssVioOutput> globalPose;

    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    virtual std::string asJson() const;
    virtual ~VioOutput();
};

} // namespace orvanta

#endif
