/*
 * Feeds images of known brightness to the auto-exposure controller and checks which exposure and
 * gain it sends back, when it sends them and when it counts as initialised. An image goes through
 * Controller::frame() into process(), and the callback turns each output into a Report that the
 * tests compare. Creating a controller with a callback already sends the starting setting, so
 * report counts begin at one. Timing follows the frame times passed in, which lets the tests step
 * through settling and warnings without waiting. The last test closes the loop with a simulated
 * camera that obeys what is sent.
 */
#include "api/exposure/auto_exposure.h"
#include "api/exposure/exposure_candidates.h"
#include "util/timing/time_statistics.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using orvanta::AutoExposureOutput;
using orvanta::ColorFormat;

// One callback output, flattened for comparison. The error is target minus brightness, so a black
// image against the target of 150 gives +150. The time is compared exactly, as it is the frame's
// time handed back.
struct Report {
    int error;
    int brightness;
    unsigned exposure;
    unsigned gain;
    double time;
    int camera;
    bool operator==(const Report &o) const {
        return error == o.error && brightness == o.brightness && exposure == o.exposure && gain == o.gain &&
               time == o.time && camera == o.camera;
    }
};

// Lets GoogleTest print a failed comparison in readable numbers instead of raw bytes. It has to be
// in the namespace of Report to be found.
std::ostream &operator<<(std::ostream &out, const Report &r) {
    return out << "(" << r.error << ", " << r.brightness << ", " << r.exposure << ", " << r.gain << ", " << r.time
               << ", " << r.camera << ")";
}

// A controller whose callback collects every report.
struct Controller {
    // Must stay declared before exposure: create() already calls the callback, which appends to
    // this vector, so the vector has to exist by then.
    std::vector<Report> reports;
    std::unique_ptr<util::AutoExposure> exposure;

    // The callback keeps a pointer to this object, so a Controller must not be moved once built.
    // Without a callback an empty function is passed on.
    explicit Controller(const odometry::Parameters &parameters = odometry::Parameters(), bool withCallback = true) {
        util::AutoExposure::Callback callback;
        if (withCallback) {
            callback = [this](const AutoExposureOutput &o) {
                // Both slots of a kind always hold the same value.
                EXPECT_EQ(o.exposureTimeMicros[0], o.exposureTimeMicros[1]);
                EXPECT_EQ(o.gain[0], o.gain[1]);
                reports.push_back(
                    {o.brightnessError, o.brightness, o.exposureTimeMicros[0], o.gain[0], o.time, o.cameraIndex});
            };
        }
        exposure = util::AutoExposure::create(parameters, callback);
    }

    void frame(double time, const std::vector<std::uint8_t> &pixels, int width, int height,
               ColorFormat format = ColorFormat::GRAY, float exposureSeconds = 0.0f, float gain = 0.0f,
               int stride = 0) {
        // The fixed camera index 3 comes back in the reports, which tells them from the starting
        // one with -1. Zero for stride, exposure or gain means not given. The buffer's size is not
        // passed, so pixels must cover the full height at the given stride.
        exposure->process(time, width, height, pixels.data(), format, stride, 3, exposureSeconds, gain);
    }
};

std::vector<std::uint8_t> constantImage(int width, int height, std::uint8_t value, int channels = 1) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * channels), value);
}

TEST(AutoExposure, DefaultsReportTheStartingSettingOnce) {
    Controller c;
    // No frame has been seen yet, so time and camera are both -1. The starting setting is 3000 us
    // at gain 500.
    EXPECT_EQ(c.reports, (std::vector<Report>{{0, 0, 3000, 500, -1.0, -1}}));
    EXPECT_FALSE(c.exposure->isInitialized());
}

TEST(ExposureCandidates, StepAroundTheCurrentTime) {
    std::vector<std::uint32_t> out;
    api::buildExposureCandidates(3000, 1000, 30000, {}, out);
    // The values fit factors of 1.1, 1.5, 2, 5 and 10 taken up and then down: 3000 / 1.1 gives
    // 2727 after truncation, and 3000 / 5 = 600 is raised to the limit of 1000. Dividing by 10
    // would give 1000 again, and a repeat is not listed.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{3000, 3300, 2727, 4500, 2000, 6000, 1500, 15000, 1000, 30000}));
    // Every step of an allowed list moves at least one allowed value out, and
    // runs out at either end.
    const std::vector<std::uint32_t> allowed = {1000, 2000, 4000, 8000, 16000};
    // The vector still holds the ten values of the first call, so the exact comparison also shows
    // that the function replaces its contents.
    api::buildExposureCandidates(4000, 1000, 16000, allowed, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{4000, 2000, 8000, 16000, 1000}));
    // The result is an index into the list, not a time: 3000 lies midway between 2000 and 4000 and
    // gives index 1. Times beyond either end give the end's index.
    EXPECT_EQ(api::nearestAllowedExposure(allowed, 3000.0f), 1u); // a tie takes the lower
    EXPECT_EQ(api::nearestAllowedExposure(allowed, 3001.0f), 2u);
    EXPECT_EQ(api::nearestAllowedExposure(allowed, 500.0f), 0u);
    EXPECT_EQ(api::nearestAllowedExposure(allowed, 90000.0f), 4u);
}

TEST(AutoExposure, RefusesInvalidSettings) {
    // One change to the default parameters and the message it must cause, without the common
    // prefix that is added in the comparison below.
    struct Case {
        std::function<void(odometry::ParametersCore &)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](auto &c) { c.aeTargetBrightness = 256; }, "Auto-exposure: invalid target brightness value 256 (0-255)"},
        {[](auto &c) { c.aeDampingFactor = 0.04f; },
         "Auto-exposure: aeDampingFactor (0.040000) must be in interval (0.05, 1.0)"},
        {[](auto &c) { c.aeDampingFactor = 1.01f; },
         "Auto-exposure: aeDampingFactor (1.010000) must be in interval (0.05, 1.0)"},
        {[](auto &c) { c.aeStride = 0; }, "Auto-exposure: aeStride must be > 0"},
        {[](auto &c) { c.aeMinExposureTime = 40000; },
         "Auto-exposure: aeMinExposureTime (40000) must be less than aeMaxExposureTime (30000)"},
        {[](auto &c) { c.aeMinExposureTime = 0; }, "Auto-exposure: aeMinExposureTime (0) must be at least 1"},
        {[](auto &c) { c.aeMinGain = 900; }, "Auto-exposure: aeMinGain (900) must be less than aeMaxGain (800)"},
        {[](auto &c) { c.aeMaxGoodGain = 90; },
         "Auto-exposure: aeMaxGoodGain (90) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        {[](auto &c) { c.aeInitialExposureTime = 500; },
         "Auto-exposure: aeInitialExposureTime (500) must be within range [aeMinExposureTime (1000), "
         "aeMaxExposureTime (30000)]"},
        {[](auto &c) { c.aeInitialGain = 900; },
         "Auto-exposure: aeInitialGain (900) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        {[](auto &c) {
             c.aeAllowedExposureValues = {0, 5000};
         },
         "All values in 'aeAllowedExposureValues' must be positive."},
        // Sorted, the list sets the limits 2000 and 8000, and the initial
        // time must be one of its values.
        {[](auto &c) {
             // The initial time of 3000 lies between the list's ends, so a check of the range
             // alone would let it through. It is refused for not being in the list.
             c.aeAllowedExposureValues = {8000, 2000, 4000};
         },
         "Auto-exposure: aeInitialExposureTime (3000) must be included in aeAllowedExposureValues"},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        c.change(parameters.core);
        // The controller is built inside the lambda, because the exception comes from its
        // constructor.
        EXPECT_EQ(errorOf([&] { Controller controller(parameters); }), "Orvanta error: " + c.message);
    }
}

TEST(AutoExposure, AcceptsBoundaryAndListSettings) {
    for (float damping : {0.05f, 1.0f}) {
        odometry::Parameters parameters;
        parameters.core.aeDampingFactor = damping;
        EXPECT_EQ(errorOf([&] { Controller c(parameters); }), "<no exception>") << damping;
    }
    odometry::Parameters parameters;
    // A list of a lone 0 acts as no list at all: the initial 3000 is not in it and is still
    // accepted. A 0 next to other values is refused, as the test above shows.
    parameters.core.aeAllowedExposureValues = {0};
    EXPECT_EQ(errorOf([&] { Controller c(parameters); }), "<no exception>");
    // The sorted list's ends replace the limits 1000 and 30000.
    parameters.core.aeAllowedExposureValues = {8000, 2000, 4000};
    // The default of 3000 is not in this list and would be refused.
    parameters.core.aeInitialExposureTime = 4000;
    // Reported times are in seconds: 0.5 s is 500000 us and comes down to 8000, 0.0015 s is 1500
    // us and goes up to 2000. Under the old limits they would have become 30000 and stayed at
    // 1500.
    for (const auto &[reported, expected] : {std::pair<float, unsigned>{0.5f, 8000}, {0.0015f, 2000}}) {
        Controller c(parameters);
        c.frame(0.0, constantImage(64, 48, 150), 64, 48, ColorFormat::GRAY, reported, 0.0f);
        EXPECT_EQ(c.reports.back().exposure, expected);
    }
}

TEST(AutoExposure, ImageOnTargetInitialisesAndStillSends) {
    Controller c;
    c.frame(1.0, constantImage(64, 48, 150), 64, 48);
    EXPECT_TRUE(c.exposure->isInitialized());
    ASSERT_EQ(c.reports.size(), 2u);
    // The error is 0 and the setting unchanged, yet a report is sent for the frame that completes
    // the initialisation.
    EXPECT_EQ(c.reports[1], (Report{0, 150, 3000, 500, 1.0, 3}));
}

TEST(AutoExposure, BlackImageAimsAtTenTimesTheBrightness) {
    Controller c;
    c.frame(0.0, constantImage(64, 48, 0), 64, 48);
    ASSERT_EQ(c.reports.size(), 2u);
    // 30000 us at gain 500 is ten times 3000 at 500: the primary ratio.
    EXPECT_EQ(c.reports[1], (Report{150, 0, 30000, 500, 0.0, 3}));
    EXPECT_FALSE(c.exposure->isInitialized());
}

TEST(AutoExposure, MeasuresOnlyInsideTheBorder) {
    // 20 pixels are two borders of 10: nothing is sampled.
    Controller narrow;
    narrow.frame(0.0, constantImage(20, 64, 200), 20, 64);
    // With no samples there is no mean to take. The brightness must come out as 0, without a
    // division by the count.
    EXPECT_EQ(narrow.reports.back().brightness, 0);
    // A bright frame around a dark inside reads dark; colour pixels are the
    // mean of their first three bytes; the row stride is in pixels.
    const int width = 40;
    // Wider than the image, so each row ends in 8 unused pixels. Stepping by the width of 40 would
    // drift into the bright values and raise the result.
    const int stride = 48;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(stride * 40 * 4), 255);
    for (int row = 10; row < 30; ++row) {
        for (int column = 10; column < 30; ++column) {
            std::uint8_t *pixel = &rgba[static_cast<std::size_t>((row * stride + column) * 4)];
            pixel[0] = 30;
            pixel[1] = 60;
            pixel[2] = 91;
        }
    }
    Controller c;
    c.frame(0.0, rgba, width, 40, ColorFormat::RGBA, 0.0f, 0.0f, stride);
    // (30 + 60 + 91) / 3 = 60.3, cut to 60. Had the alpha byte of 255 been counted, the mean would
    // be 109.
    EXPECT_EQ(c.reports.back().brightness, 60);
}

TEST(AutoExposure, ReportedExposureIsClampedIntoTheLimits) {
    Controller c;
    // Already on target: the best setting is the current one, now 30000.
    c.frame(0.0, constantImage(64, 48, 150), 64, 48, ColorFormat::GRAY, 0.5f, 0.0f);
    EXPECT_EQ(c.reports.back(), (Report{0, 150, 30000, 500, 0.0, 3}));
}

TEST(AutoExposure, GainBelowOneCountsAsUnknown) {
    // A gain that truncates to 0 would divide every brightness ratio by it.
    Controller unknown;
    Controller fractional;
    unknown.frame(0.0, constantImage(64, 48, 100), 64, 48, ColorFormat::GRAY, 0.0f, 0.0f);
    fractional.frame(0.0, constantImage(64, 48, 100), 64, 48, ColorFormat::GRAY, 0.0f, 0.5f);
    // All reports are compared, including the one for the frame. The image of 100 is off target,
    // so the controller does have to work with the current gain.
    EXPECT_EQ(fractional.reports, unknown.reports);
    // A reported gain of at least 1 becomes the current one.
    Controller reported;
    reported.frame(0.0, constantImage(64, 48, 150), 64, 48, ColorFormat::GRAY, 0.0f, 250.0f);
    EXPECT_EQ(reported.reports.back().gain, 250u);
}

TEST(AutoExposure, SettlingFreezesAllButTheStatistics) {
    // The statistics are global state, so they are created here and cleared at the end to keep
    // other tests from seeing them.
    util::createTimeStatistics(false);
    Controller c;
    c.frame(0.0, constantImage(64, 48, 0), 64, 48);
    ASSERT_EQ(c.reports.size(), 2u);
    // Inside the settling time even an on-target frame changes nothing.
    c.frame(0.1, constantImage(64, 48, 150), 64, 48);
    // The black frame at 0.0 sent a new setting. At 0.1 s the camera may not have applied it yet,
    // so the image is not judged by it.
    EXPECT_EQ(c.reports.size(), 2u);
    EXPECT_FALSE(c.exposure->isInitialized());
    // Two iterations: the frozen frame is counted too.
    EXPECT_EQ(util::timeStatistics(util::TimingSlot::AUTO_EXPOSURE)->iterationCount(), 2.0);
    // After it the sent setting is the current one.
    c.frame(0.2, constantImage(64, 48, 150), 64, 48);
    EXPECT_TRUE(c.exposure->isInitialized());
    // The frame reports no exposure of its own, so 30000 can come only from the setting sent at
    // 0.0.
    EXPECT_EQ(c.reports.back(), (Report{0, 150, 30000, 500, 0.2, 3}));
    util::clearTimeStatistics();
}

TEST(AutoExposure, SlowInitialisationWarnsEveryTenSecondsOfFrameTime) {
    // Without a callback nothing settles, so every frame counts.
    Controller c(odometry::Parameters(), false);
    testing::internal::CaptureStderr();
    // One black frame for each second from 0 to 35. Black never reaches the target, so
    // initialisation stays open, and 35 s have room for three spans of ten seconds but not four.
    for (int t = 0; t <= 35; ++t) c.frame(t, constantImage(64, 48, 0), 64, 48);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "Orvanta WARN: Auto-exposure has not finished initializing in 10s.\n";
    std::size_t count = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << err;
    EXPECT_TRUE(c.reports.empty());
}

TEST(AutoExposure, RefusesFormatsItCannotMeasure) {
    Controller c;
    // Two bytes a pixel, the full size of a 16-bit image, so the refusal is due to the format and
    // not to a short buffer.
    const std::vector<std::uint8_t> pixels(64 * 48 * 2, 0);
    EXPECT_EQ(errorOf([&] { c.frame(0.0, pixels, 64, 48, ColorFormat::GRAY16); }),
              "Orvanta error: Auto-exposure: Unsupported color format: 7");
    // Only the starting report is there: the frame was refused before anything was sent.
    EXPECT_EQ(c.reports.size(), 1u);
}

// A camera whose image brightness is scene × exposure × gain, saturating.
struct SimulatedCamera {
    double scene;
    std::uint32_t exposure = 3000;
    std::uint32_t gain = 500;
    // The product is limited before the cast, since converting a double above 255 to a byte is
    // undefined in C++.
    std::uint8_t brightness() const { return static_cast<std::uint8_t>(std::min(255.0, scene * exposure * gain)); }
};

TEST(AutoExposure, ClosedLoopConvergesAndThenStaysQuiet) {
    for (double start : {20.0, 250.0}) {
        // Scaled so that the starting setting gives exactly the start brightness. From 20 the
        // product of exposure and gain has to grow 7.5 times to reach 150, and from 250 it has to
        // shrink to 0.6 of itself.
        SimulatedCamera camera{start / (3000.0 * 500.0)};
        odometry::Parameters parameters;
        std::vector<Report> sent;
        // The callback changes the camera, which closes the loop: the next image is made with the
        // setting just sent. It also runs during create(), so camera and sent are declared first.
        auto exposure = util::AutoExposure::create(parameters, [&](const AutoExposureOutput &o) {
            sent.push_back({o.brightnessError, o.brightness, o.exposureTimeMicros[0], o.gain[0], o.time, 0});
            camera.exposure = o.exposureTimeMicros[0];
            camera.gain = o.gain[0];
        });
        // 30 frames a second for three seconds: twenty settle periods.
        std::size_t sentAfterTwoSeconds = 0;
        for (int i = 0; i < 90; ++i) {
            const auto image = constantImage(64, 48, camera.brightness());
            exposure->process(i / 30.0, 64, 48, image.data(), ColorFormat::GRAY, 0, 0, 0.0f, 0.0f);
            // Frame 60 is at 2.0 s. The 29 frames after it must add no report, so a controller
            // that keeps swinging around the target fails even if its brightness ends within the
            // limit.
            if (i == 60) sentAfterTwoSeconds = sent.size();
        }
        EXPECT_NEAR(camera.brightness(), 150, 10) << start;
        EXPECT_TRUE(exposure->isInitialized());
        EXPECT_EQ(sent.size(), sentAfterTwoSeconds) << start;
    }
}

} // namespace
