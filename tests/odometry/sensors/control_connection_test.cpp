// The control builds the auxiliary-sensor models from its standard parts and
// their results reach the back end.

#include "odometry/control/control.h"
#include "odometry/control/control_test_doubles.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace odometry_control_test;

// The mutex guards the three collections: the sample callback takes it for each write, and the
// test takes it again before reading. Both hold the struct through a shared pointer, so it lives
// as long as either needs it.
struct Seen {
    std::mutex mutex;
    std::vector<double> gyroZ;
    std::vector<float> calibratedAltitudes;
    int magnetometerSamples = 0;
};

odometry::ControlParts standardPartsWith(std::shared_ptr<Seen> seen) {
    odometry::ControlParts parts = scriptedParts(
        std::make_shared<BackEndLog>(), [](int) { return 2; },
        [seen](const odometry::SyncedSample &sample) {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->gyroZ.push_back(sample.imu.gyroscope.z());
            if (sample.calibratedAltitude) seen->calibratedAltitudes.push_back(sample.calibratedAltitude->altitude);
            if (sample.calibratedMagnetometer) ++seen->magnetometerSamples;
        });
    // Only the three builders copied below come from the standard parts. The rest stays scripted,
    // so a failing value points at the filter, the magnetometer state or the barometer.
    const odometry::ControlParts standard = odometry::ControlParts::standard();
    parts.buildImuAnomalyFilter = standard.buildImuAnomalyFilter;
    parts.buildMagnetometerState = standard.buildMagnetometerState;
    parts.buildBarometer = standard.buildBarometer;
    return parts;
}

// GNSS fixes and external poses alike calibrate the barometer.
class ControlConnection : public testing::TestWithParam<int> {};

TEST_P(ControlConnection, StandardPartsFilterImuAndCalibrateAuxiliarySamples) {
    odometry::Parameters parameters;
    parameters.core.gyroAnomalyFilter = true;
    odometry::ControlSettings settings = odometry::ControlSettings::fromParameters(parameters);
    settings.vioThread = false;
    auto seen = std::make_shared<Seen>();
    auto control = odometry::Control::build(
        parameters, settings, [](const odometry::Output &) {}, standardPartsWith(seen));

    slam::PoseSampleMaybeWgs gnss;
    gnss.time = 0.2;
    gnss.hasWgs = true;
    gnss.wgs = {60.0, 24.0, 35.0}; // the origin is set at zero altitude
    gnss.positionCovariance = Eigen::Matrix3d::Identity();
    gnss.kind = GetParam();
    // This is the only pose sample sent, and it goes in before any sensor data, although its time
    // of 0.2 s lies inside the loop's range.
    control->addPoseSample(gnss);
    // The 201 steps of 5 ms cover 0 to 1 s. Frames 0 to 9 arrive at 0.1 to 1.0 s, ahead of the
    // inertial samples of the same step, and the slower sensors send 21 readings each, 50 ms
    // apart.
    for (int k = 0; k <= 200; ++k) {
        const double t = k * 0.005;
        if (k % 20 == 0 && k > 0) control->addFrame(frameSetAt(t, k / 20 - 1));
        if (k % 10 == 0) {
            // The pressure never changes, so the calibrated altitude has one value to settle on,
            // the 35 m of the pose sample.
            control->addBarometer(t, 1000.0, std::nullopt);
            control->addMagnetometer(t, Eigen::Vector3d(0.2, 0.1, -0.4));
        }
        // One gyroscope outlier at 0.5 s.
        control->addGyro(t, Eigen::Vector3d(0, 0, k == 100 ? 5.0 : 0.1));
        control->addAcc(t, Eigen::Vector3d(0, 0, 9.8));
    }

    std::lock_guard<std::mutex> lock(seen->mutex);
    // Of the 201 gyroscope samples sent, some may be held back, but well over half must arrive.
    // Without this check the loop below would pass on an empty list.
    ASSERT_GT(seen->gyroZ.size(), 150u);
    // Exact equality demands that the 5.0 outlier leaves no trace, not even blended into its
    // neighbours.
    for (const double z : seen->gyroZ) EXPECT_EQ(z, 0.1);
    ASSERT_FALSE(seen->calibratedAltitudes.empty());
    EXPECT_NEAR(seen->calibratedAltitudes.back(), 35.0, 1e-3);
    EXPECT_GT(seen->magnetometerSamples, 10);
}

INSTANTIATE_TEST_SUITE_P(PoseKinds, ControlConnection,
                         testing::Values(int(slam::PoseSample::GNSS), int(slam::PoseSample::EXTERNAL)));

TEST(ControlParts, AnomalyFilterCountMustNotBeNegative) {
    EXPECT_EQ(errorOf([] { odometry::ControlParts::standard().buildImuAnomalyFilter(0.5, -1); }),
              "Orvanta error: An IMU anomaly filter cannot hold back -1 samples.");
}

} // namespace
