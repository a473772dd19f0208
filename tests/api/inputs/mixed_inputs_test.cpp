// Feature inputs and image inputs on one session, in any order: each legal
// call gives the odometry a frame set, and a kind that follows another does
// not inherit that kind's layout.

#include "frame_session.h"
#include "support/exception_message.h"
#include "tracker/frame/frame_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using frames_test::FrameSession;
using frames_test::HEIGHT;
using frames_test::WIDTH;

using Input = std::function<void(api::InternalAPIImplementation &, int)>;

// Runs each case on a fresh session. A call passes if it does not throw, and a case passes if the
// control received exactly one frame set per input.
TEST(MixedInputs, EveryOrderOfFeatureAndImageInputsKeepsProducingFrameSets) {
    const cv::Mat grey = frames_test::gradient();
    const std::vector<orvanta::MonocularFeature> mono{{1, {100.0f, 100.0f}}, {2, {200.0f, 150.0f}}};
    const std::vector<orvanta::StereoFeature> stereo{{1, {100.0f, 100.0f}, {90.0f, 100.0f}}};
    // The position n in the list serves as both tag and time, so times rise within a case: input 2
    // is stamped 0.2 s.
    const Input monoFeatures = [&](api::InternalAPIImplementation &s, int n) {
        s.addMonoFeatures(0.1 * n, WIDTH, HEIGHT, mono.data(), mono.size(), n);
    };
    const Input stereoFeatures = [&](api::InternalAPIImplementation &s, int n) {
        s.addStereoFeatures(0.1 * n, WIDTH, HEIGHT, stereo.data(), stereo.size(), n);
    };
    const Input monoFrame = [&](api::InternalAPIImplementation &s, int n) {
        s.addMonoFrame(0.1 * n, WIDTH, HEIGHT, grey.data, orvanta::ColorFormat::GRAY, n);
    };
    // One buffer serves as both images, since the test checks that frame sets arrive and not what
    // the pixels hold.
    const Input stereoFrame = [&](api::InternalAPIImplementation &s, int n) {
        s.addStereoFrame(0.1 * n, WIDTH, HEIGHT, grey.data, grey.data, orvanta::ColorFormat::GRAY, n);
    };
    struct Case {
        std::string name;
        std::vector<Input> inputs;
        bool direct;
    };
    // The lists put features before, between and after images, so a layout left over from one kind
    // would meet the other kind next.
    const std::vector<Case> cases = {
        {"mono features, then frames", {monoFeatures, monoFrame, monoFrame}, false},
        {"stereo features, then frames", {stereoFeatures, stereoFrame, stereoFrame}, false},
        {"frames, features, frames", {monoFrame, monoFeatures, monoFrame, monoFeatures, monoFrame}, false},
        {"stereo both ways", {stereoFrame, stereoFeatures, stereoFrame, stereoFeatures}, false},
        {"direct road, features between frames", {monoFrame, monoFeatures, monoFrame}, true},
    };
    for (const Case &c : cases) {
        // The hook runs inside the constructor, before the session is created, so both flags are
        // in place when the session reads its parameters. Stereo is on even for the mono lists.
        FrameSession session([&](api::InternalAPI::DebugParameters &d) {
            d.parameters.tracker.useStereo = true;
            d.parameters.tracker.directFrameInput = c.direct;
        });
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            // The marker text is what errorOf gives for a call that returns normally; a thrown
            // message would show up in the comparison instead.
            EXPECT_EQ(errorOf([&] { c.inputs[i](*session.session, static_cast<int>(i)); }), "<no exception>")
                << c.name << ", input " << i;
        }
        // Feature inputs count as well: the five inputs of the third case must give five sets. A
        // mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ(session.sets.size(), c.inputs.size()) << c.name;
        for (const auto &set : session.sets) EXPECT_FALSE(set->frames.empty()) << c.name;
    }
}

} // namespace
