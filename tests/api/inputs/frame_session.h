/*
 * Builds an InternalAPIImplementation on top of test doubles and gathers the frame sets that reach
 * its odometry control. The constructor fills the debug parameters, lets the caller's hook change
 * them, creates the session and then installs the action that appends to sets. Tests feed the
 * session through its pointer and afterwards read sets or the recorder double.
 */
#ifndef ORVANTA_TESTS_SESSION_FRAMES_FRAME_SESSION_H
#define ORVANTA_TESTS_SESSION_FRAMES_FRAME_SESSION_H

// A session over a 640 x 480 pinhole calibration (two cameras for stereo)
// whose odometry control only keeps the frame sets it is given.

#include "api/session/internal_api_implementation.h"
#include "api/session/session_doubles.h"
#include "support/pinhole_calibration.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"

#include <gmock/gmock.h>
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace frames_test {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

inline api::CameraCalibration camera(double x) {
    return test::pinholeCalibration(test::imuToCameraShiftedAlongX(x), 300.0, 250.0);
}

struct FrameSession {
    // Declared before session, so it is destroyed after it.
    SessionDoubles doubles;
    std::unique_ptr<api::InternalAPIImplementation> session;
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;

    explicit FrameSession(const std::function<void(api::InternalAPI::DebugParameters &)> &configure = {},
                          std::vector<api::CameraCalibration> cameras = {camera(0), camera(0.1)}) {
        api::InternalAPI::DebugParameters debugParameters;
        // One scale per camera, so a caller that passes a single camera still gets lists of equal
        // length.
        debugParameters.cameraScales.assign(cameras.size(), 1.0);
        debugParameters.parameters.imuForward = {1, 0, 0};
        // Runs after the defaults, so the hook can override them. The default argument is an empty
        // function, and calling that would throw.
        if (configure) configure(debugParameters);
        session = std::make_unique<api::InternalAPIImplementation>(debugParameters, nullptr, cameras, doubles.parts());
        // Without a control double the mock setup below would dereference null; sets then stays
        // empty.
        if (!doubles.control) return;
        // The action captures this, so the object must stay at its address while the control can
        // be called.
        ON_CALL(*doubles.control, addFrame(testing::_)).WillByDefault([this](std::shared_ptr<tracker::FrameSet> set) {
            sets.push_back(std::move(set));
        });
        // Has no action of its own, so calls still run the ON_CALL default above.
        EXPECT_CALL(*doubles.control, addFrame(testing::_)).Times(testing::AnyNumber());
        EXPECT_CALL(*doubles.control, flushFrontEndOutputs()).Times(testing::AnyNumber());
    }

    StrictLoggedRecorder &recorder() { return *doubles.recorder; }
};

inline void recording(api::InternalAPI::DebugParameters &d) { d.recordingFolder = "folder"; }
inline void direct(api::InternalAPI::DebugParameters &d) { d.parameters.tracker.directFrameInput = true; }

// A grey gradient, so that copies and conversions can be told apart.
inline cv::Mat gradient(int type = CV_8UC1) {
    cv::Mat grey(HEIGHT, WIDTH, CV_8UC1);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x + 3 * y) % 251);
    if (type == CV_8UC1) return grey;
    cv::Mat out;
    // The channels differ, so a swapped order shows: grey 200 becomes 200, 100, 50.
    cv::merge(std::vector<cv::Mat>{grey, grey / 2, grey / 4}, out);
    return out;
}

} // namespace frames_test

#endif
