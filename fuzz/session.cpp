// A session built through the public builder from fuzzed configuration and
// calibration, then fed a short fuzzed sequence of sensor and frame inputs.
// Input: YAML, a line "===", calibration JSON, a line "===", then commands
// of 8 bytes each. Only "Orvanta error: ..." may come out of a public call.

#include "api/session/builder_data.h"
#include "fuzz_input.h"
#include "odometry/control/control.h"
#include "orvanta/vio.h"
#include "support/idle_control.h"
#include "tracker/records/freak_descriptor_feature.h"

#include <array>
#include <cmath>
#include <limits>

namespace {

// Builds one session from the first two input parts, then turns each 8 bytes of the third into one
// call on it. Command decodes the bytes, run() makes the call, and pixels backs each non-null
// image pointer. MAX_SIDE ties them together: side() never exceeds it and the buffer is sized from
// it, so one must not grow without the other.
constexpr int MAX_SIDE = 72;
// Room for the largest image the commands can describe: side, 8 bytes a
// pixel (GRAY16 x 4 would be more than any format), twice for the stride.
std::array<std::uint8_t, MAX_SIDE * MAX_SIDE * 8 * 2> pixels{};

// Half of the remainders give hostile numbers, the rest small positive ones: byte 8 is NaN, byte
// 12 is 0.12.
double valueOf(std::uint8_t byte) {
    switch (byte % 8) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -1.0;
    case 3: return 1e30;
    default: return 0.01 * byte;
    }
}

// Eight single bytes without padding, so 8 input bytes can be copied straight over it. The calls
// reuse the letters for different arguments.
struct Command {
    std::uint8_t op, a, b, c, d, e, f, g;

    int side(std::uint8_t byte) const { return int(byte % (MAX_SIDE + 9)) - 8; } // -8 .. MAX_SIDE
    orvanta::ColorFormat format(std::uint8_t byte) const { return orvanta::ColorFormat(byte % 12); }
    const std::uint8_t *data(std::uint8_t byte) const { return byte % 5 == 0 ? nullptr : pixels.data(); }
    // Ranges from -2 to 253, so negative frame numbers are tried too.
    int frameNumber() const { return int(g) - 2; }
};

void run(orvanta::Vio &vio, const Command &k, double time) {
    const int w = k.side(k.a), h = k.side(k.b);
    std::array<orvanta::MonocularFeature, 4> mono{};
    std::array<orvanta::StereoFeature, 4> stereo{};
    // With c = 10 and d = 20, feature 2 lies at (16, 30) in the first image and (10, 20) in the
    // second; only feature 0 has equal points in both.
    for (std::size_t i = 0; i < mono.size(); ++i) {
        mono[i] = {int(i), {float(k.c + 3 * i), float(k.d + 5 * i)}};
        stereo[i] = {int(i), mono[i].point, {float(k.c), float(k.d)}};
    }
    // At most 4, the size of both arrays. The pointers below turn null independently of it, so a
    // null list can come with a non-zero count.
    const std::size_t count = k.e % 5;
    const auto *features = k.f % 4 == 0 ? nullptr : mono.data();
    const auto *stereoFeatures = k.f % 4 == 0 ? nullptr : stereo.data();
    switch (k.op % 12) {
    case 0: vio.addAcc(time, {valueOf(k.a), valueOf(k.b), 9.8}); break;
    case 1: vio.addGyro(time, {valueOf(k.a), 0.0, valueOf(k.b)}); break;
    case 2: vio.addMonoFrame(time, w, h, k.data(k.c), k.format(k.d), k.frameNumber()); break;
    case 3: vio.addStereoFrame(time, w, h, k.data(k.c), k.data(k.e), k.format(k.d), k.frameNumber()); break;
    case 4: vio.addMonoFeatures(time, w, h, features, count, k.frameNumber()); break;
    case 5: vio.addStereoFeatures(time, w, h, stereoFeatures, count, k.frameNumber()); break;
    case 6: vio.addMonoFeatureFrame(time, w, h, features, count, k.data(k.c), k.format(k.d), k.frameNumber()); break;
    case 7:
        vio.addRGBDFrame(time, w, h, k.data(k.c), k.data(k.e), k.format(k.d), k.format(k.f), valueOf(k.e),
                         k.frameNumber());
        break;
    case 8:
        vio.addUnalignedRGBDFrame(time, w, h, k.side(k.c), k.side(k.d), k.data(k.e), k.data(k.f), k.format(k.e),
                                  k.format(k.f), valueOf(k.c), k.frameNumber());
        break;
    case 9:
        vio.addFeaturesWithAlignedDepth(time, w, h, features, count, k.data(k.c), k.format(k.d), k.data(k.e), nullptr,
                                        k.format(k.f), valueOf(k.d), k.frameNumber());
        break;
    case 10: {
        std::array<orvanta::InputFrame, 2> frames{};
        const tracker::FreakInputList freak{nullptr, std::size_t(k.e % 3)};
        for (std::size_t i = 0; i < frames.size(); ++i) {
            orvanta::InputFrame &frame = frames[i];
            frame.data = k.data(std::uint8_t(k.c + i));
            frame.width = w;
            frame.height = h;
            // Gives -1, 35, 71 or 107 for the first frame and -1, 71, 143 or 215 for the second,
            // so a stride can be negative or shorter than a row.
            frame.stride = int(k.d % 4) * (MAX_SIDE / 2) * int(i + 1) - 1;
            frame.colorFormat = k.format(std::uint8_t(k.e + i));
            frame.isDepth = i == 1 && k.f % 2 == 0;
            frame.depthScale = float(valueOf(k.f));
            frame.features = features;
            frame.featureCount = count;
            if (k.f % 7 == 0) {
                frame.extraData = &freak;
                frame.extraDataType = tracker::FREAK_INPUT_DATA_TYPE;
            }
        }
        const orvanta::InputFrameSet set{k.op % 3 == 0 ? nullptr : frames.data(), std::size_t(k.a % 3), time,
                                         k.frameNumber()};
        vio.addFrameSet(k.b % 9 == 0 ? nullptr : &set);
        break;
    }
    default: vio.addTrigger(time, k.a); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The separator includes both line breaks, so an empty first part needs an input that starts
    // with a line break before the "===".
    const std::vector<std::string> parts = fuzz::split(fuzz::textOf(data, size), "\n===\n");
    if (parts.size() < 3) return 0;
    const std::string &commands = parts[2];
    // A short sequence keeps each run quick.
    if (commands.size() > 8 * 16) return 0;

    // Declared outside the guarded call, so it stays null when the builder refuses the input with
    // an error of its own.
    std::unique_ptr<orvanta::Vio> vio;
    fuzz::expectOwnErrorsOnly([&] {
        auto settings = std::make_shared<api::BuilderData>();
        // Ignores its arguments: the session gets an idle control whatever the configuration says.
        settings->parts.buildControl = [](const odometry::Parameters &, const odometry::Control::OutputCallback &,
                                          const odometry::ControlParts &) {
            return std::make_unique<test::IdleControl>();
        };
        orvanta::Vio::Builder builder(settings);
        // An empty first part leaves the configuration unset, which also covers sessions built
        // without one.
        if (!parts[0].empty()) builder.setConfigurationYAML(parts[0]);
        builder.setCalibrationJSON(parts[1]);
        vio = builder.build();
    });
    if (!vio) return 0;
    // Up to 16 commands; a tail shorter than 8 bytes is dropped.
    for (std::size_t at = 0; at + 8 <= commands.size(); at += 8) {
        Command command;
        std::memcpy(&command, commands.data() + at, 8);
        // Guarded one by one, so a refused call does not end the sequence. Times step by 0.05 from
        // 0, reaching 0.75 at the sixteenth command.
        fuzz::expectOwnErrorsOnly([&] { run(*vio, command, 0.05 * double(at / 8)); });
    }
    return 0;
}
