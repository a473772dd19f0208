#ifndef ORVANTA_SLAM_RECORDS_MAP_RECORDS_H
#define ORVANTA_SLAM_RECORDS_MAP_RECORDS_H

// The value records the SLAM map stores: key frames, map points, the
// observations joining them, and what the map keeps per key frame (priors,
// velocity-and-bias blocks, rolling-shutter motion). Plain structures: the
// map owns them and callers fill their fields in place. Links and landmarks
// are in their own headers.

#include "slam/records/absolute_pose_sample.h"
#include "util/math/se3.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

namespace util {
struct PointCloud;
}

namespace slam {

class Map;

struct KeyFrame {
    std::int32_t id = 0;
    // Number and time stamp (seconds) of the frame set it was made from.
    std::int32_t frameNumber = 0;
    double time = 0.0;
    // The pose the odometry gave at creation; optimisation leaves it.
    util::SE3d odometryPose;
    // Key-frame coordinates into map coordinates.
    util::SE3d pose;
    // The key frame this one follows (not owned); null for the first.
    KeyFrame *previous = nullptr;
    std::shared_ptr<util::PointCloud> pointCloud;
};

struct MapPoint {
    std::int32_t id = 0;
    // Map coordinates, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct Observation {
    struct Measurement {
        std::int32_t cameraId = 0;
        // In the form the camera model's undistorted-pixel-to-ray takes.
        float x = 0.0f;
        float y = 0.0f;
    };

    std::int32_t mapPointId = 0;
    // Metres along the first measurement's unit viewing ray from its camera
    // centre (not the z coordinate); negative: no depth.
    float depth = -1.0f;
    // The optimiser uses the depth as a measurement.
    bool useDepth = false;
    // One per camera of the key frame that sees the point; the first is
    // the reference of `depth`.
    std::vector<Measurement> measurements;

    // The map position the depth gives when seen from a key frame at
    // `keyFramePose`; false (and `position` untouched) without depth or when
    // the camera model forms no ray. Throws when there is no measurement
    // or its camera is not in the map.
    bool worldPointFromDepth(const util::SE3d &keyFramePose, const Map &map, double position[3]) const;
};

struct KeyFramePrior {
    // The numbers are stored in map files. Only an absolute pose carries
    // data; the others are markers, each asking for its own prior term.
    enum Kind : std::int32_t {
        UNFILLED = 0,
        ABSOLUTE_POSE = 1,
        // On the velocity of the velocity-and-bias block.
        VELOCITY = 2,
        // Holding the pose near its odometry pose.
        ODOMETRY_POSE = 3,
        // On the whole velocity-and-bias block.
        VELOCITY_AND_BIAS = 4,
    };

    std::int32_t kind = UNFILLED;
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();

    static KeyFramePrior fromAbsolutePoseSample(const AbsolutePoseSample &sample);
};

// The nine-value parameter block of IMU and VIO factors.
struct SpeedAndBias {
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero(); // map coordinates
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

// Camera motion during the readout of a key frame's images: a measurement
// at image row y is taken (referenceRow - y) * rowTime seconds after the key
// frame's time.
struct RollingShutterMotion {
    Eigen::Vector3d motionA = Eigen::Vector3d::Zero();
    Eigen::Vector3d motionB = Eigen::Vector3d::Zero();
    float referenceRow = 0.0f;
    float rowTime = 0.0f; // seconds per row; 0 disables the correction
};

// Names one optimisation variable of a map slice.
struct VariableId {
    enum Kind : std::int32_t { MAP_POINT = 0, KEY_FRAME = 1, CAMERA = 2 };
    std::int32_t kind = 0;
    std::int32_t id = 0;

    bool operator==(const VariableId &other) const { return kind == other.kind && id == other.id; }
    bool operator!=(const VariableId &other) const { return !(*this == other); }
    // kind * 2^25 + id, wrapping.
    std::uint32_t hashValue() const {
        return static_cast<std::uint32_t>(kind) * (std::uint32_t(1) << 25) + static_cast<std::uint32_t>(id);
    }
};

struct VariableIdHash {
    std::size_t operator()(const VariableId &v) const { return v.hashValue(); }
};

} // namespace slam

#endif
