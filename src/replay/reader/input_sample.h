#ifndef ORVANTA_REPLAY_READER_INPUT_SAMPLE_H
#define ORVANTA_REPLAY_READER_INPUT_SAMPLE_H

// One replayed input: what one line of a recording's data file carries, as
// the reader fills it and the input stages pass it on.

#include "orvanta/types.h"
#include "orvanta/vio.h"
#include "tracker/records/freak_descriptor_feature.h"
#include "tracker/records/orb_descriptor_feature.h"
#include "util/image/bitmap.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace odometry {

struct InputSample {
    using Vector3 = std::array<double, 3>;
    using Matrix3 = orvanta::Matrix3d; // rows first
    static constexpr Matrix3 IDENTITY3 = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

    struct Barometer {
        double pressureHectopascals = 0;
        std::optional<double> temperatureKelvins;
    };

    struct Speed {
        float speed = 0;
        float variance = -1; // -1: the line gave none
    };

    struct Feature {
        std::int32_t id = 0;
        float x = 0;
        float y = 0;
    };

    // One camera's entry of a frames line; the list index is the camera.
    struct Frame {
        double focalLengthX = -1;
        double focalLengthY = -1;
        double principalPointX = -1;
        double principalPointY = -1;
        double time = 0;
        bool hasDepth = false;
        bool sizeFromVideo = false;
        bool depthNotAligned = false;
        std::vector<Feature> features;
        double depthScale = -1;
        std::int32_t colorFormat = static_cast<std::int32_t>(orvanta::ColorFormat::BGR);
        bool missingBitmap = false;
        std::int32_t width = -1;
        std::int32_t height = -1;
        std::int32_t depthWidth = -1;
        std::int32_t depthHeight = -1;
        // Filled by the feature stages of the input chain.
        std::vector<tracker::OrbDescriptorFeature> orbFeatures;
        std::vector<odometry::FreakDescriptorFeature> freakFeatures;
        // Relative to the recording folder.
        std::string descriptorPath;
        std::optional<float> exposureTimeSeconds;
        std::optional<float> gain;
    };

    struct LidarPoint {
        float x = 0;
        float y = 0;
        float z = 0;
        double time = 0;
        float reflectivity = 0;
        float intensity = 0;
        bool valid = false; // false for a placeholder of a missing ring
    };

    struct Lidar {
        std::int32_t model = 0;
        double time = 0;
        double endTime = 0;
        std::vector<LidarPoint> points;
    };

    struct ExternalVelocity {
        Vector3 velocity = {0, 0, 0};
        Matrix3 covariance = IDENTITY3;
    };

    struct ExternalPose {
        orvanta::Pose pose{};
        Matrix3 positionCovariance = IDENTITY3;
        double orientationVariance = 0;
    };

    struct GlobalPose {
        double time = 0;
        orvanta::WgsCoordinates coordinates{};
        std::optional<Vector3> velocity;
        Matrix3 positionCovariance = IDENTITY3;
        Matrix3 velocityCovariance = IDENTITY3;
        std::optional<orvanta::Quaternion> orientation;
    };

    double time = 0;
    std::int32_t frameNumber = -1;
    std::optional<Vector3> accelerometer;
    std::optional<Vector3> gyroscope;
    std::optional<Barometer> barometer;
    std::optional<Vector3> magnetometer;
    std::optional<Vector3> worldMagneticField;
    std::optional<float> altitude;
    std::optional<float> heading;
    std::optional<Speed> speed;
    std::optional<std::vector<orvanta::CameraRayTo3DMatch>> vpsPoints;
    std::optional<std::vector<orvanta::CameraRayToWgsMatch>> vpsWgsPoints;
    // Variance of each visual-positioning match, in match order (-1: none);
    // the session's match types have no room for it.
    std::vector<double> vpsVariances;
    std::int32_t vpsCameraIndex = -1;
    std::optional<std::vector<Frame>> frames;
    std::optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
    std::optional<orvanta::InputGlobalPose> wgsPose;
    std::optional<Lidar> lidar;
    std::optional<ExternalVelocity> externalVelocity;
    std::optional<ExternalPose> externalPose;
    std::optional<std::string> jsonLine;
    std::optional<std::vector<Feature>> extraFeatures;
    std::optional<GlobalPose> globalPose;
    std::int32_t triggerTag = -1;
    bool shouldSkip = false;

    // Empties the sample for the next line. The heading and the WGS-84 pose
    // are emptied too, so that an emptied sample carries nothing of its
    // former line.
    void clear();
};

} // namespace odometry

#endif
