/*
 * Runs a session around a mock odometry control and checks both ways its outputs leave: pushed to
 * a callback or fetched by polling. Each gyroscope sample makes the mock call the session's output
 * callback at once, so the number, times and positions of the outputs follow from the samples fed
 * in. The pollOutputs parameter, set at construction, selects the route.
 */
#include "api/outputs/output_fixture.h"
#include "api/session/internal_api.h"
#include "api/session/session_doubles.h"
#include "orvanta/frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using testing::_;

// A session whose odometry answers every gyroscope sample with one result
// at that time, moving along x at 1 m/s.
struct ImuDrivenSession {
    // The mock keeps a pointer to this log, so it is declared before session and therefore
    // destroyed after it.
    std::vector<std::string> log;
    // Observes the mock without owning it; ownership leaves through buildControl's return value.
    NiceControl *control = nullptr;
    std::unique_ptr<api::InternalAPI> session;

    explicit ImuDrivenSession(bool polling) {
        api::InternalAPI::DebugParameters debugParameters;
        debugParameters.cameraScales = {1.0};
        debugParameters.parameters.core.pollOutputs = polling;
        debugParameters.parameters.core.outputExtraJson = true;
        api::SessionParts parts;
        parts.buildControl = [this](const odometry::Parameters &, const odometry::Control::OutputCallback &callback,
                                    const odometry::ControlParts &) -> std::unique_ptr<odometry::Control> {
            auto made = std::make_unique<NiceControl>(&log);
            // The callback is captured by value because the action runs long after buildControl
            // and its reference parameter are gone.
            ON_CALL(*made, addGyro(_, _)).WillByDefault([callback](double time, const Eigen::Vector3d &) {
                callback(odometryOutput(time, Eigen::Vector3d(time, 0, 0), worldToImu(Eigen::Matrix3d::Identity())));
            });
            control = made.get();
            return made;
        };
        session =
            api::InternalAPI::create(debugParameters, nullptr, {pinholeCamera(Eigen::Matrix4d::Identity())}, parts);
    }

    void feedImu(int samples) {
        for (int i = 0; i < samples; ++i) {
            const double time = 0.01 * i;
            // The accelerometer sample goes first, since the gyroscope sample at the same time is
            // what triggers the output.
            session->addAcc(time, {0, 0, 9.81});
            session->addGyro(time, {0, 0, 0});
        }
    }
};

TEST(SessionOutputs, OutputsReachTheCallbackOnTheDeliveryThread) {
    ImuDrivenSession imu(false);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> times;
    std::vector<std::string> lines;
    imu.session->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(output->pose.time);
        lines.push_back(output->asJson());
        changed.notify_all();
    });
    imu.feedImu(20);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before waiting, so outputs delivered earlier are not missed. The
    // lock stays held afterwards, which keeps the vectors stable for the checks below.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return times.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ(times[i], 0.01 * i) << "in order";
    EXPECT_NE(lines.back().find("\"travelledDistance\""), std::string::npos) << "extras reach the caller";
}

TEST(SessionOutputs, OutputsCanBePolled) {
    ImuDrivenSession imu(true);
    // Casting to a reference throws if the session does not offer polling, so a wrong type cannot
    // go unnoticed.
    auto &polling = dynamic_cast<api::PollingAPI &>(*imu.session);
    EXPECT_FALSE(polling.getOutput());
    imu.feedImu(3);
    for (int i = 0; i < 3; ++i) {
        auto output = polling.getOutput();
        ASSERT_TRUE(output) << i;
        EXPECT_DOUBLE_EQ(output->pose.position.x, 0.01 * i);
        EXPECT_EQ(output->status, orvanta::TrackingStatus::TRACKING);
    }
    // Each output is handed out once: three samples give three results, then nothing.
    EXPECT_FALSE(polling.getOutput());
}

} // namespace
