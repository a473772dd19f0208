#ifndef ORVANTA_TESTS_SESSION_SESSION_DOUBLES_H
#define ORVANTA_TESTS_SESSION_SESSION_DOUBLES_H

// An odometry control and a recorder that a session builds through its
// parts, with a shared log of when each was built and destroyed.

#include "api/session/internal_api.h"
#include "odometry/records/debug_api.h"
#include "odometry/records/vps_sample.h"
#include "recorder_double.h"
#include "tracker/frame/frame_set.h"
#include "util/sensors/lidar_sample.h"

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The doubles' constructors and destructors are defined in
// session_doubles.cpp, which thereby holds their virtual tables: the mock
// methods' templates are compiled there once rather than in every test file.
class MockControl : public odometry::Control {
public:
    explicit MockControl(std::vector<std::string> *log);
    ~MockControl() override;

    MOCK_METHOD(void, connectDebugAPI, (odometry::DebugAPI &), (override));
    MOCK_METHOD(std::string, statusString, (), (override));
    MOCK_METHOD(void, resetBackEnd, (bool), (override));
    MOCK_METHOD(void, addGyro, (double, const Eigen::Vector3d &), (override));
    MOCK_METHOD(void, addAcc, (double, const Eigen::Vector3d &), (override));
    MOCK_METHOD(void, addBarometer, (double, double, std::optional<double>), (override));
    MOCK_METHOD(void, addMagnetometer, (double, const Eigen::Vector3d &), (override));
    MOCK_METHOD(void, addWorldMagneticField, (double, const Eigen::Vector3d &), (override));
    MOCK_METHOD(void, addVelocity, (double, const Eigen::Vector3d &, const Eigen::Matrix3d &), (override));
    MOCK_METHOD(void, addSpeed, (double, double, double), (override));
    MOCK_METHOD(void, addLidar, (std::shared_ptr<util::LidarSample>), (override));
    MOCK_METHOD(void, addAltitude, (double, float), (override));
    MOCK_METHOD(void, addHeading, (double, float), (override));
    MOCK_METHOD(void, addVpsSample, (const odometry::VpsSample &), (override));
    MOCK_METHOD(void, addPoseSample, (const slam::PoseSampleMaybeWgs &), (override));
    MOCK_METHOD(void, flushFrontEndOutputs, (), (override));
    MOCK_METHOD(void, addFrame, (std::shared_ptr<tracker::FrameSet>), (override));
    MOCK_METHOD(void, addTrigger, (double, int), (override));

private:
    std::vector<std::string> *log;
};

class LoggedRecorder : public MockRecorder {
public:
    explicit LoggedRecorder(std::vector<std::string> *log);
    ~LoggedRecorder() override;

private:
    std::vector<std::string> *log;
};

// Every call must be expected.
class StrictControl final : public testing::StrictMock<MockControl> {
public:
    explicit StrictControl(std::vector<std::string> *log);
    ~StrictControl() override;
};

// Calls without expectations are allowed and quiet.
class NiceControl final : public testing::NiceMock<MockControl> {
public:
    explicit NiceControl(std::vector<std::string> *log);
    ~NiceControl() override;
};

class StrictLoggedRecorder final : public testing::StrictMock<LoggedRecorder> {
public:
    explicit StrictLoggedRecorder(std::vector<std::string> *log);
    ~StrictLoggedRecorder() override;
};

// Builds strict doubles and keeps pointers to the latest ones; the session
// owns them. `noControl` makes the control builder return none.
struct SessionDoubles {
    std::vector<std::string> log;
    StrictControl *control = nullptr;
    StrictLoggedRecorder *recorder = nullptr;
    odometry::Parameters controlParameters;
    std::vector<std::string> recorderArguments;
    bool noControl = false;
    // Sets expectations on each recorder as it is made.
    std::function<void(StrictLoggedRecorder &)> onRecorder;

    api::SessionParts parts();
};

#endif
