// Test helper module: native objects that only the engine makes, built to
// order, and a replay whose lines are scripted, so that the Python tests can
// reach every member of orvanta_native without a running odometry.

#include "bindings.h"
#include "configuration_yaml.h"
#include "numpy_check.h"
#include "python_replay.h"
#include "version_check.h"

#include "orvanta/bitmap.h"
#include "orvanta/calibration/args.h"
#include "orvanta/camera.h"
#include "orvanta/helpers.h"
#include "orvanta/replay.h"
#include "orvanta/vio_output.h"

#include <opencv2/core.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

using Matrix4 = std::array<std::array<double, 4>, 4>;

std::shared_ptr<const orvanta::Camera> testCamera() {
    return orvanta::Camera::buildPinhole({{{100, 0, 32}, {0, 100, 24}, {0, 0, 1}}}, 64, 48);
}

orvanta::Pose poseAt(double time) {
    // Moves along x; turned 90 degrees about z.
    const double half = std::sqrt(0.5);
    return {time, {time, 2.0, 3.0}, {0.0, 0.0, half, half}};
}

// Camera `index` of the test rig: turned about x by index * 90 degrees and
// moved off the output's origin.
std::array<std::array<double, 4>, 4> cameraToOutput(int index) {
    const double angle = index * M_PI / 2;
    const double c = std::cos(angle), s = std::sin(angle);
    return {{{1, 0, 0, 0.05 + 0.1 * index}, {0, c, -s, 0.02}, {0, s, c, -0.03}, {0, 0, 0, 1}}};
}

// Places its cameras in east-north-up frames as the engine's global output
// does.
struct TestGnssOutput : orvanta::GnssVioOutput {
    int cameras = 0;
    double time = 0;
    double getVelocityHeading() const override { return 11; }
    double getHeading() const override { return 22; }
    double getPitch() const override { return 33; }
    double getRoll() const override { return 44; }
    orvanta::CameraPose getEnuCameraPose(int index, const orvanta::WgsCoordinates &origin) const override {
        if (index < 0 || index >= cameras) throw std::out_of_range("invalid vector subscript");
        const orvanta::Pose pose{time, orvanta::wgsToEnu(coordinates, origin), orientation};
        return orvanta::CameraPose::fromOutputPose(pose, velocity, angularVelocity, testCamera(),
                                                   cameraToOutput(index));
    }
};

struct TestOutput : orvanta::VioOutput {
    int cameras = 1;
    orvanta::CameraPose getCameraPose(int index) const override {
        if (index < 0 || index >= cameras) throw std::out_of_range("invalid vector subscript");
        return {pose, {1.0, 0.0, 0.0}, testCamera()};
    }
    // UTF-8 text beyond ASCII.
    std::string asJson() const override { return "{\"tag\":" + std::to_string(tag) + ",\"note\":\"\xc3\xa4\"}"; }
};

// Writes every field, as the engine does when it reuses a pooled output.
void fillOutput(TestOutput &output, double time, int trail, int cameras, int tag, int status, bool withGlobalPose) {
    output.cameras = cameras;
    output.tag = tag;
    output.status = static_cast<orvanta::TrackingStatus>(status);
    output.pose = poseAt(time);
    output.velocity = {1.0, 0.0, 0.0};
    output.angularVelocity = {0.0, 0.0, 0.5};
    output.acceleration = {0.0, -2.0, 0.25};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            output.positionCovariance[r][c] = r * 3 + c;
            output.velocityCovariance[r][c] = (r == c) ? 0.25 : 0.0;
        }
    output.poseTrail.clear();
    for (int i = 1; i <= trail; ++i) output.poseTrail.push_back(poseAt(time - 0.1 * i));
    if (!withGlobalPose) {
        output.globalPose.reset();
        return;
    }
    auto global = std::dynamic_pointer_cast<TestGnssOutput>(output.globalPose);
    if (!global) global = std::make_shared<TestGnssOutput>();
    global->cameras = cameras;
    global->time = time;
    global->coordinates = {60.0 + 1e-5 * time, 25.0, 10.0};
    global->orientation = output.pose.orientation;
    global->velocity = output.velocity;
    global->angularVelocity = output.angularVelocity;
    global->status = orvanta::GnssVioOutputStatus::GNSS;
    global->enuPositionCovariance[0][0] = 4.0;
    output.globalPose = global;
}

std::shared_ptr<orvanta::VioOutput> makeOutput(double time, int trail, int cameras, int tag, int status,
                                               bool withGlobalPose) {
    auto output = std::make_shared<TestOutput>();
    fillOutput(*output, time, trail, cameras, tag, status, withGlobalPose);
    return output;
}

// A bitmap that reports no colour format.
struct FormatlessBitmap : orvanta::Bitmap {
    int getWidth() const override { return 2; }
    int getHeight() const override { return 2; }
    orvanta::ColorFormat getColorFormat() const override { return orvanta::ColorFormat::NONE; }
    const std::uint8_t *getConstData() const override { return pixels; }
    std::uint8_t *getData() override { return pixels; }
    std::uint8_t pixels[4] = {};
};

std::size_t bytesPerPixel(orvanta::ColorFormat format) {
    switch (format) {
    case orvanta::ColorFormat::RGB: return 3;
    case orvanta::ColorFormat::RGBA:
    case orvanta::ColorFormat::GRAY_FLOAT32: return 4;
    case orvanta::ColorFormat::GRAY16:
    case orvanta::ColorFormat::TWO_CHANNEL: return 2;
    default: return 1;
    }
}

// A bitmap over a private buffer of `stride` bytes per row (0: packed),
// filled with the given bytes row by row (zeros when none are given); the
// padding holds 0xEE.
std::shared_ptr<orvanta::Bitmap> makeBitmap(int width, int height, int format, const std::string &pixels, int stride) {
    const auto colorFormat = static_cast<orvanta::ColorFormat>(format);
    if (colorFormat == orvanta::ColorFormat::NONE) return std::make_shared<FormatlessBitmap>();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bytesPerPixel(colorFormat);
    std::string packed = pixels;
    if (packed.empty()) packed.assign(rowBytes * static_cast<std::size_t>(height), '\0');
    if (packed.size() != rowBytes * static_cast<std::size_t>(height)) throw std::invalid_argument("pixel count");
    const std::size_t rowStride = stride > 0 ? static_cast<std::size_t>(stride) : rowBytes;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(rowStride * static_cast<std::size_t>(height), 0xEE);
    for (int row = 0; row < height; ++row) {
        std::memcpy(buffer->data() + row * rowStride, packed.data() + row * rowBytes, rowBytes);
    }
    std::unique_ptr<orvanta::Bitmap> bitmap =
        orvanta::Bitmap::createReference(width, height, colorFormat, buffer->data(), stride);
    return std::shared_ptr<orvanta::Bitmap>(bitmap.release(), [buffer](orvanta::Bitmap *b) { delete b; });
}

std::shared_ptr<orvanta::Frame> makeFrame(int index, std::shared_ptr<orvanta::Bitmap> image) {
    auto frame = std::make_shared<orvanta::Frame>();
    frame->index = index;
    frame->cameraPose = {poseAt(0.5), {0, 1, 0}, testCamera()};
    frame->image = std::move(image);
    return frame;
}

// What a scripted replay did, readable from Python while it runs.
struct ScriptState {
    std::atomic<int> linesReplayed{0};
    std::atomic<int> outputsDelivered{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> destroyed{false};
};

// Every line yields one output (with one frame per camera for the extended
// callback) on the thread that replays it, as the session's delivery thread
// would; a line takes `lineSeconds`. Like the engine's pools, it hands out
// the same output, frame and image objects on every line, rewritten: line n
// gives the output of makeOutput(time=n / 10, trail=2, tag=n) and images
// whose pixels are all n % 256.
class ScriptedReplay : public orvanta::Replay {
public:
    ScriptedReplay(int lines, double lineSeconds, int cameras, bool globalPose, std::shared_ptr<ScriptState> state)
        : lines(lines), lineSeconds(lineSeconds), cameras(cameras), globalPose(globalPose), state(std::move(state)),
          output(std::make_shared<TestOutput>()) {
        for (int c = 0; c < cameras; ++c) {
            auto image = std::shared_ptr<orvanta::Bitmap>(orvanta::Bitmap::create(4, 2, orvanta::ColorFormat::GRAY));
            images.push_back(image);
            frames.push_back(makeFrame(c, image));
        }
    }

    ~ScriptedReplay() override {
        close();
        state->destroyed = true;
    }

    void startReplay() override {
        if (thread.joinable()) return;
        thread = std::thread([this] {
            while (replayOneLine()) {
            }
        });
    }
    void runReplay() override {
        while (replayOneLine()) {
        }
    }
    bool replayOneLine() override {
        if (closing || next >= lines) return false;
        if (lineSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(lineSeconds));
        const int line = next++;
        state->linesReplayed = next.load();
        fillOutput(*output, line * 0.1, 2, cameras, line, 1, globalPose);
        for (const auto &image : images) image->asOpenCV(false).setTo(line % 256);
        if (outputCallback) outputCallback(output);
        if (extendedCallback) {
            extendedCallback(output, std::vector<std::shared_ptr<const orvanta::Frame>>(frames.begin(), frames.end()));
        }
        state->outputsDelivered = state->outputsDelivered + 1;
        return true;
    }
    void setPlaybackSpeed(double) override {}
    void setInputOnly(bool) override {}
    void setOutputCallback(OutputCallback callback) override { outputCallback = std::move(callback); }
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override { extendedCallback = std::move(callback); }
    void close() override {
        closing = true;
        if (thread.joinable()) thread.join();
        state->closed = true;
    }

private:
    const int lines;
    const double lineSeconds;
    const int cameras;
    const bool globalPose;
    std::shared_ptr<ScriptState> state;
    const std::shared_ptr<TestOutput> output;
    std::vector<std::shared_ptr<orvanta::Bitmap>> images;
    std::vector<std::shared_ptr<orvanta::Frame>> frames;
    std::atomic<bool> closing{false};
    std::atomic<int> next{0};
    std::thread thread;
    OutputCallback outputCallback;
    ExtendedOutputCallback extendedCallback;
};

} // namespace

PYBIND11_MODULE(orvanta_native_testing, module) {
    py::module_::import("orvanta_native");
    // This module holds its own copy of the registry of live replays.
    py::module_::import("atexit").attr("register")(py::cpp_function(&orvanta_python::PythonReplay::closeAllAtExit));
    module.def("interpreterVersionMismatch", &orvanta_python::interpreterVersionMismatch);
    module.def("renderConfiguration", &orvanta_python::renderConfiguration);
    module.def("missingNumpyMessage", &orvanta_python::missingNumpyMessage);
    module.def("makeOutput", &makeOutput, py::arg("time") = 1.0, py::arg("trail") = 3, py::arg("cameras") = 2,
               py::arg("tag") = 0, py::arg("status") = 1, py::arg("globalPose") = false);
    module.def("makeBitmap", &makeBitmap, py::arg("width"), py::arg("height"), py::arg("format"), py::arg("pixels"),
               py::arg("stride") = 0);
    module.def("makeFrame", &makeFrame, py::arg("index"), py::arg("image"));
    // The calibration's per-iteration tables (gravity, biases) are printed
    // only in verbose mode, which the Python arguments do not reach.
    module.def(
        "setCalibrationVerbose", [](orvanta::calibration::Args &args, bool verbose) { args.verbose = verbose; },
        py::arg("args"), py::arg("verbose"));

    py::class_<ScriptState, std::shared_ptr<ScriptState>>(module, "ScriptState")
        .def_property_readonly("linesReplayed", [](const ScriptState &s) { return s.linesReplayed.load(); })
        .def_property_readonly("outputsDelivered", [](const ScriptState &s) { return s.outputsDelivered.load(); })
        .def_property_readonly("closed", [](const ScriptState &s) { return s.closed.load(); })
        .def_property_readonly("destroyed", [](const ScriptState &s) { return s.destroyed.load(); });
    // (Replay, ScriptState)
    module.def(
        "scriptedReplay",
        [](int lines, double lineSeconds, int cameras, bool globalPose) {
            auto state = std::make_shared<ScriptState>();
            auto replay = orvanta_python::PythonReplay::makeShared(
                std::make_unique<ScriptedReplay>(lines, lineSeconds, cameras, globalPose, state));
            return py::make_tuple(replay, state);
        },
        py::arg("lines"), py::arg("lineSeconds") = 0.0, py::arg("cameras") = 1, py::arg("globalPose") = false);
}
