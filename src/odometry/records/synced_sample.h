#ifndef ORVANTA_ODOMETRY_RECORDS_SYNCED_SAMPLE_H
#define ORVANTA_ODOMETRY_RECORDS_SYNCED_SAMPLE_H

// One paired IMU sample with every frame set and auxiliary sample that the
// sample synchroniser attached to it, and the sensor records it carries.

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

// A trigger input as the synchroniser releases it with a sample.
struct SampleTrigger {
    double time = 0.0;
    double secondTime = 0.0; // equal to `time` when queued
    int tag = 0;
};

// A gyroscope sample with the accelerometer sample nearest to it in time.
struct ImuSample {
    double time = 0.0; // the gyroscope sample's
    double accelerometerTime = 0.0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero(); // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero(); // m/s²
};

struct BarometerSample {
    double time = 0.0;
    double pressure = 0.0;
    std::optional<double> temperature;
};

struct MagnetometerSample {
    double time = 0.0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero();
    // The last world field given to the synchroniser; zero when none was.
    Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

struct AltitudeSample {
    double time = 0.0;
    float altitude = 0.0f; // metres
    double variance = -1.0; // -1: not given
};

struct HeadingSample {
    double time = 0.0;
    float heading = 0.0f;
};

struct VelocitySample {
    double time = 0.0;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    bool flag = false; // set on samples the velocity generator made
};

struct SpeedSample {
    double time = 0.0;
    double speed = 0.0;
    double standardDeviation = 0.0;
};

// The magnetometer model's result for one raw sample.
struct CalibratedMagnetometerSample {
    double time = 0.0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero(); // IMU frame
    double declinationDegrees = 0.0;
    Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

struct SyncedSample {
    ImuSample imu;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::optional<BarometerSample> barometer;
    std::optional<MagnetometerSample> magnetometer;
    std::optional<AltitudeSample> altitude;
    std::optional<HeadingSample> heading;
    std::optional<VelocitySample> velocity;
    std::optional<SpeedSample> speed;
    std::vector<std::shared_ptr<util::LidarSample>> lidar;
    // Filled by later stages of the control's step.
    std::optional<AltitudeSample> calibratedAltitude;
    // The barometer's altitude filter estimate (attitude-and-heading mode).
    std::optional<AltitudeSample> ahrsAltitude;
    std::optional<CalibratedMagnetometerSample> calibratedMagnetometer;

    // Back to a default-constructed sample, keeping the lidar list's storage.
    void clear() {
        imu = ImuSample();
        frameSet.reset();
        barometer.reset();
        magnetometer.reset();
        altitude.reset();
        heading.reset();
        velocity.reset();
        speed.reset();
        lidar.clear();
        calibratedAltitude.reset();
        ahrsAltitude.reset();
        calibratedMagnetometer.reset();
    }
};

} // namespace odometry

#endif
