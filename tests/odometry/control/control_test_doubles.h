#ifndef ORVANTA_TESTS_ODOMETRY_CONTROL_TEST_DOUBLES_H
#define ORVANTA_TESTS_ODOMETRY_CONTROL_TEST_DOUBLES_H

// Scripted stand-ins for the parts the odometry control drives, and small
// helpers to feed it.

#include "odometry/control/control.h"
#include "odometry/control/control_parts.h"
#include "odometry/control/control_settings.h"
#include "odometry/records/back_end.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame_set.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry_control_test {

// What the back ends saw and did, shared by a back end and its rebuilt successors.
struct BackEndLog {
    std::mutex mutex;
    std::vector<double> sampleTimes;
    std::vector<int> frameNumbers; // -1 for samples without a frame set
    std::vector<std::vector<slam::PoseSample>> globalPoses;
    std::vector<std::optional<util::GnssConverter>> origins;
    std::vector<std::optional<odometry::AltitudeSample>> altitudes;
    std::vector<bool> rebuildsKeepingPose;
    int processCalls = 0;
    int triggerCalls = 0;
};

// Answers every sample that carries a frame set with an output whose status
// comes from `statusOfFrame` (frame number -> status); other samples give no
// output. The output position encodes the sample so that runs can be compared.
class ScriptedBackEnd : public odometry::EkfBackEnd {
public:
    using StatusScript = std::function<int(int frameNumber)>;

    ScriptedBackEnd(std::shared_ptr<BackEndLog> log, StatusScript statusOfFrame)
        : log(std::move(log)), statusOfFrame(std::move(statusOfFrame)) {}

    std::function<void(const odometry::SyncedSample &)> onProcess;
    double timeShiftValue = 0.0;

    void connectDebugAPI(odometry::DebugAPI &) override {}
    std::string statusString() const override { return "scripted"; }

    ProcessResult process(const odometry::SyncedSample &sample, const std::vector<slam::PoseSample> &globalPoses,
                          const std::optional<util::GnssConverter> &origin, odometry::Output &output) override {
        if (onProcess) onProcess(sample);
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->processCalls;
        log->sampleTimes.push_back(sample.imu.time);
        log->frameNumbers.push_back(sample.frameSet ? sample.frameSet->number : -1);
        log->globalPoses.push_back(globalPoses);
        log->origins.push_back(origin);
        log->altitudes.push_back(sample.altitude);
        if (!sample.frameSet) return NO_OUTPUT;
        output.number = sample.frameSet->number;
        output.status = statusOfFrame(sample.frameSet->number);
        output.setPosition(Eigen::Vector3d(sample.imu.time, sample.imu.accelerometer.x(), sample.frameSet->time));
        output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        return OUTPUT;
    }

    bool needsInitialState() const override { return false; }
    bool setInitialState(const InitialState &) override { return true; }
    void processTrigger(double time, odometry::Output &output, bool) override {
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->triggerCalls;
        output.setPosition(Eigen::Vector3d(time, 0, 0));
    }
    void setInitialPose(const InitialPose &) override {}
    double timeShift() const override { return timeShiftValue; }
    int fusionReadiness() const override { return 0; }
    bool isGloballyAligned() const override { return false; }
    bool ignoresGlobalPoseInputs() const override { return false; }
    Eigen::Vector3d lastGoodPosition() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d orientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }

    std::shared_ptr<BackEndLog> log;
    StatusScript statusOfFrame;
};

// Parts whose filter back end is scripted; no auxiliary models.
inline odometry::ControlParts scriptedParts(std::shared_ptr<BackEndLog> log, ScriptedBackEnd::StatusScript script,
                                            std::function<void(const odometry::SyncedSample &)> onProcess = nullptr) {
    odometry::ControlParts parts;
    parts.buildFilterSession = [=](const odometry::Parameters &, odometry::Barometer *, const slam::SlamParts &) {
        auto backEnd = std::make_unique<ScriptedBackEnd>(log, script);
        backEnd->onProcess = onProcess;
        return std::unique_ptr<odometry::EkfBackEnd>(std::move(backEnd));
    };
    parts.rebuildFilterSession = [=](std::unique_ptr<odometry::EkfBackEnd>, odometry::Barometer *, bool keepPose) {
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->rebuildsKeepingPose.push_back(keepPose);
        }
        auto backEnd = std::make_unique<ScriptedBackEnd>(log, script);
        backEnd->onProcess = onProcess;
        return std::unique_ptr<odometry::EkfBackEnd>(std::move(backEnd));
    };
    return parts;
}

// Settings for tests: processing on the caller's thread, no models.
inline odometry::ControlSettings callerThreadSettings() {
    odometry::ControlSettings settings;
    settings.vioThread = false;
    settings.useMagnetometer = false;
    settings.useAltitude = false;
    return settings;
}

inline std::shared_ptr<tracker::FrameSet> frameSetAt(double time, int number) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = time;
    frameSet->inputTime = time;
    frameSet->number = number;
    return frameSet;
}

// Gyroscope and accelerometer samples at the same time.
inline void addImuPair(odometry::Control &control, double time, double accX = 0.0) {
    control.addGyro(time, Eigen::Vector3d(0.0, 0.0, 0.1));
    control.addAcc(time, Eigen::Vector3d(accX, 0.0, 9.8));
}

// Counts the lines of `text` that contain `pattern`.
inline int countLines(const std::string &text, const std::string &pattern) {
    int count = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) ++count;
    return count;
}

} // namespace odometry_control_test

#endif
