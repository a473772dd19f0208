/*
 * Follows frames from the public add calls to the odometry control and back out as outputs, once
 * by callback and once by polling. FrameDrivenSession swaps the control for a mock that notes the
 * time and frame count of each set and answers at once through the output callback it was built
 * with. The notes are read straight after feed without a lock, while outputs sent to the user
 * callback are awaited under a mutex.
 */
#include "api/outputs/output_fixture.h"
#include "api/session/internal_api.h"
#include "api/session/session_doubles.h"
#include "frame_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using testing::_;

// A session whose odometry answers every frame set with one result at the
// set's time; IMU samples reach it and are only counted.
struct FrameDrivenSession {
    // The mock control holds a pointer to this, so it is declared before session and destroyed
    // after it.
    std::vector<std::string> log;
    std::vector<double> frameTimes;
    std::vector<std::size_t> frameCounts;
    // Raised by gyro samples alone; accelerometer samples leave it unchanged.
    int imuSamples = 0;
    std::unique_ptr<api::InternalAPI> session;

    explicit FrameDrivenSession(bool polling) {
        api::InternalAPI::DebugParameters debugParameters;
        debugParameters.cameraScales = {1.0, 1.0};
        debugParameters.parameters.core.pollOutputs = polling;
        api::SessionParts parts;
        parts.buildControl = [this](const odometry::Parameters &, const odometry::Control::OutputCallback &callback,
                                    const odometry::ControlParts &) -> std::unique_ptr<odometry::Control> {
            auto made = std::make_unique<NiceControl>(&log);
            ON_CALL(*made, addGyro(_, _)).WillByDefault([this](double, const Eigen::Vector3d &) { ++imuSamples; });
            // The output callback is captured by value, because the reference parameter need not
            // outlive the build call.
            ON_CALL(*made, addFrame(_)).WillByDefault([this, callback](std::shared_ptr<tracker::FrameSet> set) {
                frameTimes.push_back(set->time);
                frameCounts.push_back(set->frames.size());
                // The position's x repeats the set's time, so a test can tell from the pose which
                // frame an output belongs to.
                callback(odometryOutput(set->time, Eigen::Vector3d(set->time, 0, 0),
                                        worldToImu(Eigen::Matrix3d::Identity())));
            });
            return made;
        };
        session = api::InternalAPI::create(debugParameters, nullptr, {frames_test::camera(0), frames_test::camera(0.1)},
                                           parts);
    }

    // IMU at 100 Hz with a mono frame, then a stereo pair, every 0.1 s.
    void feed(orvanta::Vio &vio, int frames) {
        const cv::Mat image = frames_test::gradient();
        // For i = 1 the samples run from 0.10 to 0.19 s and the frame is stamped 0.15 s, so IMU
        // data beyond a frame's time is already in when the frame is added.
        for (int i = 0; i < frames; ++i) {
            for (int k = 0; k < 10; ++k) {
                const double time = 0.1 * i + 0.01 * k;
                vio.addAcc(time, {0, 0, 9.81});
                vio.addGyro(time, {0, 0, 0.1});
            }
            const double frameTime = 0.1 * i + 0.05;
            if (i % 2 == 0) {
                vio.addMonoFrame(frameTime, frames_test::WIDTH, frames_test::HEIGHT, image.data,
                                 orvanta::ColorFormat::GRAY, i);
            } else {
                vio.addStereoFrame(frameTime, frames_test::WIDTH, frames_test::HEIGHT, image.data, image.data,
                                   orvanta::ColorFormat::GRAY, i);
            }
        }
    }
};

TEST(SessionFrameFlow, FramesReachTheControlInOrderAndOutputsTheCallback) {
    FrameDrivenSession s(false);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> outputTimes;
    // The lock guards outputTimes, which the test body reads as well, and the notification wakes
    // its wait below.
    s.session->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        outputTimes.push_back(output->pose.time);
        changed.notify_all();
    });
    s.feed(*s.session, 6);
    // Six frames with ten gyro samples each.
    EXPECT_EQ(s.imuSamples, 60);
    ASSERT_EQ(s.frameTimes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(s.frameTimes[i], 0.1 * i + 0.05) << i;
        // Even frames are mono and give one view, odd ones are stereo pairs and give two.
        EXPECT_EQ(s.frameCounts[i], i % 2 == 0 ? 1u : 2u) << i;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting releases the lock so the callback can append; on return it is held again, which
    // covers the reads below. Ten seconds is the limit before the test fails.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return outputTimes.size() == 6; }));
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(outputTimes[i], 0.1 * i + 0.05) << "in order";
}

TEST(SessionFrameFlow, OutputsOfFramesCanBePolled) {
    FrameDrivenSession s(true);
    // The reference cast throws std::bad_cast if the session was not made with a polling
    // interface.
    auto &polling = dynamic_cast<api::PollingAPI &>(*s.session);
    s.feed(*s.session, 3);
    for (int i = 0; i < 3; ++i) {
        auto output = polling.getOutput();
        // Stops the test before a null output would be dereferenced.
        ASSERT_TRUE(output) << i;
        EXPECT_DOUBLE_EQ(output->pose.time, 0.1 * i + 0.05);
        EXPECT_DOUBLE_EQ(output->pose.position.x, 0.1 * i + 0.05);
    }
    // Three frames gave three outputs, so a fourth poll comes back empty.
    EXPECT_FALSE(polling.getOutput());
}

} // namespace
