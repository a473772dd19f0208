// A session built through the public builder, fed caller mistakes: each is
// refused with an "Orvanta error: ..." that names the call and argument
// (caught as std::runtime_error), and the session takes frames afterwards.

#include "api/session/builder_data.h"
#include "session_doubles.h"
#include "support/exception_message.h"
#include "tracker/records/freak_descriptor_feature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvanta::ColorFormat;
using testing::_;

// The same size is written into the calibration text below and into many expected messages, so
// these three places must change together.
constexpr int W = 64;
constexpr int H = 48;

// Two identical cameras, because the session is configured for stereo. Single frames are still
// accepted with this setup.
std::string calibrationJson() {
    const std::string camera = R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
        "focalLengthX": 40, "focalLengthY": 40, "principalPointX": 32, "principalPointY": 24,
        "imageWidth": 64, "imageHeight": 48})";
    return R"({"imuForward": [1, 0, 0], "cameras": [)" + camera + "," + camera + "]}";
}

// The doubles are declared first and so destroyed last, after the session that was built on their
// parts.
struct PublicSession {
    SessionDoubles doubles;
    std::shared_ptr<api::BuilderData> data = std::make_shared<api::BuilderData>();
    std::unique_ptr<orvanta::Vio> vio;
    int framesGiven = 0;
    int frameNumber = 0;

    PublicSession() {
        // The parts must be in place before build() runs, since the builder reaches them through
        // this shared data.
        data->parts = doubles.parts();
        vio = orvanta::Vio::Builder(data)
                  .setConfigurationYAML("useStereo: true\n")
                  .setCalibrationJSON(calibrationJson())
                  .build();
        // Counts frames arriving behind the public interface. The action captures this, so the
        // object must stay where it was constructed.
        ON_CALL(*doubles.control, addFrame(_)).WillByDefault([this](std::shared_ptr<tracker::FrameSet>) {
            ++framesGiven;
        });
        // Allows any number of calls without warnings; with no action of its own, the expectation
        // still falls back to the counting action above.
        EXPECT_CALL(*doubles.control, addFrame(_)).Times(testing::AnyNumber());
        EXPECT_CALL(*doubles.control, flushFrontEndOutputs()).Times(testing::AnyNumber());
    }

    // A legal frame; true when it reached the odometry.
    bool takesAFrame() {
        const std::vector<std::uint8_t> grey(W * H, 100);
        const int before = framesGiven;
        // Time and number rise together, 0.1 per frame from zero, so successive legal frames are
        // in order.
        vio->addMonoFrame(0.1 * frameNumber, W, H, grey.data(), ColorFormat::GRAY, frameNumber);
        ++frameNumber;
        // Demands exactly one more frame; a refused or doubled frame both give false.
        return framesGiven == before + 1;
    }
};

TEST(HostileInputs, CallerMistakesAreRefusedByNameAndLeaveTheSessionUsable) {
    // Four bytes a pixel is enough for every format used in the cases, so the buffer itself is
    // never the mistake.
    const std::vector<std::uint8_t> pixels(W * H * 4, 7);
    const std::uint8_t *p = pixels.data();
    // Typed nulls for the feature arguments. With a count above zero they are the mistake under
    // test; with a count of 0 the case aims at another argument.
    const orvanta::MonocularFeature *noMono = nullptr;
    const orvanta::StereoFeature *noStereo = nullptr;
    orvanta::InputFrame image;
    image.data = p;
    image.width = W;
    image.height = H;
    const auto setOf = [](const orvanta::InputFrame &frame) {
        // The frame is captured by value because the call runs later, in the loop at the end, when
        // the argument passed to setOf is gone. The set only points to that copy.
        return [frame](orvanta::Vio &v) {
            const orvanta::InputFrameSet set{&frame, 1, 1.0, 1};
            v.addFrameSet(&set);
        };
    };
    // Starts from the valid image each time and returns a copy, so edits do not build up from case
    // to case.
    const auto changed = [&](const std::function<void(orvanta::InputFrame &)> &change) {
        orvanta::InputFrame frame = image;
        change(frame);
        return frame;
    };
    // Has to outlive the case list, because the frame using it stores only its address.
    const tracker::FreakInputList noRecords{nullptr, 3};

    struct Case {
        std::function<void(orvanta::Vio &)> call;
        std::string message;
    };
    // Each call runs later and refers to the locals above. The message names the call that does
    // the checking, which can differ from the one made: addRGBDFrame reports itself as
    // addAlignedRGBDFrame.
    const std::vector<Case> cases = {
        {[&](orvanta::Vio &v) { v.addMonoFrame(1, W, H, nullptr, ColorFormat::GRAY, 1); },
         "Orvanta error: addMonoFrame: `data` is null."},
        {[&](orvanta::Vio &v) { v.addMonoFrame(1, -W, H, p, ColorFormat::GRAY, 1); },
         "Orvanta error: addMonoFrame: data size -64 x 48 must be from 1 to 65535 pixels a side."},
        {[&](orvanta::Vio &v) { v.addMonoFrame(1, W, 0, p, ColorFormat::GRAY, 1); },
         "Orvanta error: addMonoFrame: data size 64 x 0 must be from 1 to 65535 pixels a side."},
        {[&](orvanta::Vio &v) { v.addMonoFrame(1, W, H, p, ColorFormat::NONE, 1); },
         "Orvanta error: addMonoFrame: data has colour format 0, which is not a pixel format."},
        {[&](orvanta::Vio &v) { v.addMonoFrame(1, W, H, p, ColorFormat::GRAY, -1); },
         "Orvanta error: addMonoFrame: `frameNumber` must be 0 or more, got -1."},
        {[&](orvanta::Vio &v) { v.addStereoFrame(1, W, H, p, nullptr, ColorFormat::GRAY, 1); },
         "Orvanta error: addStereoFrame: `rightData` is null."},
        {[&](orvanta::Vio &v) { v.addMonoFeatures(1, W, H, noMono, 3, 1); },
         "Orvanta error: addMonoFeatures: `features` is null with a count of 3."},
        {[&](orvanta::Vio &v) { v.addMonoFeatures(1, W, H, noMono, 0, -1); },
         "Orvanta error: addMonoFeatures: `frameNumber` must be 0 or more, got -1."},
        {[&](orvanta::Vio &v) { v.addStereoFeatures(1, W, H, noStereo, 2, 1); },
         "Orvanta error: addStereoFeatures: `features` is null with a count of 2."},
        {[&](orvanta::Vio &v) { v.addMonoFeatureFrame(1, W, -H, noMono, 0, p, ColorFormat::GRAY, 1); },
         "Orvanta error: addMonoFeatureFrame: image size 64 x -48 must be from 1 to 65535 pixels a side."},
        {[&](orvanta::Vio &v) {
             // The depth pointer is valid here and only its format is wrong, so the error must
             // come from the format check; RGB appears in the text as 2.
             v.addFeaturesWithAlignedDepth(1, W, H, noMono, 0, p, ColorFormat::RGB, nullptr, nullptr, ColorFormat::GRAY,
                                           0.001, 1);
         },
         "Orvanta error: addFeaturesWithAlignedDepth: unsupported depth format 2 (GRAY or GRAY16)."},
        {[&](orvanta::Vio &v) {
             v.addFeaturesWithUnalignedDepth(1, W, H, noMono, 0, -1, H, p, ColorFormat::GRAY16, 0.001, nullptr,
                                             ColorFormat::GRAY, 1);
         },
         "Orvanta error: addFeaturesWithUnalignedDepth: depth image size -1 x 48 must be from 1 to 65535 pixels a "
         "side."},
        {[&](orvanta::Vio &v) { v.addRGBDFrame(1, W, H, nullptr, p, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 1); },
         "Orvanta error: addAlignedRGBDFrame: `colorData` is null."},
        {[&](orvanta::Vio &v) {
             v.addUnalignedRGBDFrame(1, W, H, W, H, p, nullptr, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 1);
         },
         "Orvanta error: addUnalignedRGBDFrame: `depthData` is null."},
        {[&](orvanta::Vio &v) {
             // A non-finite scale is caught by a shared check whose text covers the whole addFrame
             // family instead of naming this call.
             v.addAlignedRGBDFrame(1, W, H, W, H, p, p, ColorFormat::RGB, ColorFormat::GRAY16, std::nan(""), 1);
         },
         "Orvanta error: Got non-finite floating point input `nan` (addFrame* depthScale)."},
        {[&](orvanta::Vio &v) { v.addFrameSet(nullptr); }, "Orvanta error: addFrameSet: the frame set is null."},
        {[&](orvanta::Vio &v) {
             const orvanta::InputFrameSet set{nullptr, 3, 1.0, 1};
             v.addFrameSet(&set);
         },
         "Orvanta error: addFrameSet: `frames` is null with a count of 3."},
        {setOf(changed([](orvanta::InputFrame &f) { f.stride = W - 1; })),
         "Orvanta error: addFrameSet: frames[0] stride 63 is below its row size 64."},
        {setOf(changed([](orvanta::InputFrame &f) {
             // The row size depends on the format: 64 pixels of RGB need 192 bytes. A stride of
             // 128 would be enough for grey but is too short here.
             f.colorFormat = ColorFormat::RGB;
             f.stride = W * 2;
         })),
         "Orvanta error: addFrameSet: frames[0] stride 128 is below its row size 192."},
        {setOf(changed([](orvanta::InputFrame &f) { f.height = -H; })),
         "Orvanta error: addFrameSet: frames[0] size 64 x -48 must be from 1 to 65535 pixels a side."},
        {setOf(changed([](orvanta::InputFrame &f) { f.featureCount = 3; })),
         "Orvanta error: addFrameSet: frames[0].features is null with a count of 3."},
        {setOf(changed([&](orvanta::InputFrame &f) {
             // The pointer has no type of its own; the tag on the next line tells the session to
             // read it as FREAK key points, and so to notice the null records behind a count of 3.
             f.extraData = &noRecords;
             f.extraDataType = tracker::FREAK_INPUT_DATA_TYPE;
         })),
         "Orvanta error: addFrameSet: frames[0] FREAK key points: `records` is null with a count of 3."},
        {setOf(changed([](orvanta::InputFrame &f) {
             f.isDepth = true;
             // A legal depth format, which leaves the scale as the only mistake. The last case
             // turns this round, with a good scale and a colour format.
             f.colorFormat = ColorFormat::GRAY16;
             f.depthScale = std::nanf("");
         })),
         "Orvanta error: addFrameSet: `depthScale` must be a finite number, got nan."},
        {setOf(changed([](orvanta::InputFrame &f) {
             f.isDepth = true;
             f.colorFormat = ColorFormat::RGB;
             f.depthScale = 0.001f;
         })),
         "Orvanta error: addFrameSet: unsupported depth format 2 (GRAY or GRAY16)."},
    };
    // One session serves all the cases, so harm left by any refused call would show in the frames
    // that follow. The first frame proves that the setup works before any mistake is made.
    PublicSession session;
    ASSERT_TRUE(session.takesAFrame());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { cases[i].call(*session.vio); }), cases[i].message)
            << "case " << i;
        // The refused calls carry time 1 and mostly frame number 1, while the legal frames keep
        // their own sequence from 0. A refused call that still moved the session's state could
        // therefore make this frame fail.
        EXPECT_TRUE(session.takesAFrame()) << "after case " << i;
    }
}

TEST(HostileInputs, LibraryErrorsWhileBuildingNameTheirKey) {
    struct Case {
        std::string yaml;
        std::string calibration;
        std::string message;
    };
    // Left open on purpose: the case that uses it adds the focal lengths and closes the braces,
    // with the x value quoted so that it is text rather than a number.
    const std::string camera = R"({"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole")";
    const std::vector<Case> cases = {
        {"- useStereo\n- true\n", calibrationJson(),
         "Orvanta error: build: the YAML configuration must be a mapping of keys to values"},
        {"useStereo: [1, 2]\n", calibrationJson(), "Orvanta error: build: invalid value for useStereo: bad conversion"},
        {"cameraTrailLength: many\n", calibrationJson(),
         "Orvanta error: build: invalid value for cameraTrailLength: bad conversion"},
        {"", R"({"cameras": [)" + camera + R"(, "focalLengthX": "400", "focalLengthY": 400}]})",
         "Orvanta error: calibration.json: Field `focalLengthX` must be a number."},
        {"vioOutputQueueSize: 2147483647\n", calibrationJson(),
         "Orvanta error: odometry.vioOutputQueueSize must be at most 100000, got 2147483647."},
    };
    for (const Case &c : cases) {
        // Every case gets its own doubles and builder data, so a failed build cannot affect the
        // next one.
        SessionDoubles doubles;
        auto data = std::make_shared<api::BuilderData>();
        data->parts = doubles.parts();
        orvanta::Vio::Builder builder(data);
        // An empty text means no configuration is set at all, which leaves the calibration as the
        // only source of the error.
        if (!c.yaml.empty()) builder.setConfigurationYAML(c.yaml);
        builder.setCalibrationJSON(c.calibration);
        // Only build() is inside the capture. The setters have to accept bad text without
        // throwing, because an exception from them would escape and fail the test.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { builder.build(); }), c.message) << c.yaml;
    }
}

} // namespace
