#ifndef ORVANTA_TESTS_SESSION_SESSION_DOUBLES_H
#define ORVANTA_TESTS_SESSION_SESSION_DOUBLES_H

// An odometry control and a recorder that a session builds through its
// parts, with a shared log of when each was built and destroyed.

#include "api/session/internal_api.h"
#include "odometry/control/debug_api.h"
#include "odometry/sensors/vps_sample.h"
#include "recorder_double.h"
#include "tracker/frame/frame_set.h"
#include "util/lidar_sample.h"

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MockControl : public odometry::Control {
public:
    explicit MockControl(std::vector<std::string> *log) : log(log) {}
    ~MockControl() override { log->push_back("control destroyed"); }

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
    explicit LoggedRecorder(std::vector<std::string> *log) : log(log) {}
    ~LoggedRecorder() override { log->push_back("recorder destroyed"); }

private:
    std::vector<std::string> *log;
};

// Builds strict doubles and keeps pointers to the latest ones; the session
// owns them. `noControl` makes the control builder return none.
struct SessionDoubles {
    std::vector<std::string> log;
    testing::StrictMock<MockControl> *control = nullptr;
    testing::StrictMock<LoggedRecorder> *recorder = nullptr;
    odometry::Parameters controlParameters;
    std::vector<std::string> recorderArguments;
    bool noControl = false;
    // Sets expectations on each recorder as it is made.
    std::function<void(testing::StrictMock<LoggedRecorder> &)> onRecorder;

    api::SessionParts parts() {
        api::SessionParts parts;
        parts.buildControl = [this](const odometry::Parameters &parameters, const odometry::Control::OutputCallback &,
                                    api::OutputProcessor *outputProcessor) -> std::unique_ptr<odometry::Control> {
            log.push_back(outputProcessor ? "control built" : "control built without output processor");
            controlParameters = parameters;
            if (noControl) return nullptr;
            auto made = std::make_unique<testing::StrictMock<MockControl>>(&log);
            control = made.get();
            return made;
        };
        parts.buildRecorder = [this](const std::string &folder, const odometry::Parameters &,
                                     const std::string &fileName) -> std::unique_ptr<recorder::Recorder> {
            log.push_back("recorder built");
            recorderArguments = {folder, fileName};
            auto made = std::make_unique<testing::StrictMock<LoggedRecorder>>(&log);
            recorder = made.get();
            if (onRecorder) onRecorder(*made);
            return made;
        };
        return parts;
    }
};

#endif
