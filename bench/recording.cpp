// Recording overhead of a session's input calls: one 640 x 400 grey stereo
// frame set plus the 33 gyroscope and accelerometer samples that arrive with
// it at 1 kHz, fed to a session whose odometry drops everything. The
// reference in the same run is the same session without a recording folder;
// the recording runs store raw frames or encode them with ffmpeg (default
// codec). Allocations per frame set after warm-up are a counter.
//
// BM_WriterThroughput feeds one simulated second (30 stereo frame sets and
// 1000 samples of each IMU sensor, raw frames) to a recorder and waits until
// everything is on disk; "realtime" above 1 means the writer keeps up.

#include "api/session/internal_api.h"
#include "odometry/control/control.h"
#include "odometry/records/vps_sample.h"
#include "orvanta/frontend.h"
#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "support/idle_control.h"
#include "support/pinhole_calibration.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace bench_recording {

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 400;
constexpr int IMU_PER_FRAME = 33;

enum Mode { NOT_RECORDED = 0, RAW = 1, FFMPEG = 2 };

class DroppingControl : public test::IdleControl {
public:
    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) override { benchmark::DoNotOptimize(frameSet.get()); }
};

std::string scratchFolder(const char *name) {
    const auto folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(folder);
    return folder.string();
}

api::CameraCalibration camera(double x) { return test::pinholeCalibration(test::imuToCameraShiftedAlongX(x)); }

std::unique_ptr<api::InternalAPI> session(Mode mode, const std::string &folder) {
    api::InternalAPI::DebugParameters debugParameters;
    debugParameters.cameraScales = {1.0, 1.0};
    debugParameters.parameters.imuForward = {1, 0, 0};
    debugParameters.parameters.tracker.useStereo = true;
    debugParameters.parameters.core.recordingRawFrames = mode == RAW;
    if (mode != NOT_RECORDED) debugParameters.recordingFolder = folder;
    api::SessionParts parts = api::SessionParts::standard();
    parts.buildControl = [](const odometry::Parameters &, const odometry::Control::OutputCallback &,
                            const odometry::ControlParts &) { return std::make_unique<DroppingControl>(); };
    return api::InternalAPI::create(debugParameters, nullptr, {camera(0), camera(0.1)}, parts);
}

cv::Mat image() {
    cv::Mat out(HEIGHT, WIDTH, CV_8UC1);
    cv::randu(out, 0, 255);
    return out;
}

void feedFrameSet(api::InternalAPI &vio, const cv::Mat &left, const cv::Mat &right, int frame) {
    const double start = frame / 30.0;
    for (int i = 0; i < IMU_PER_FRAME; ++i) {
        const double t = start + i * 0.001;
        vio.addGyro(t, {0.01, 0.02, 0.03});
        vio.addAcc(t, {0.1, 9.81, 0.2});
    }
    vio.addStereoFrame(start + 0.0165, WIDTH, HEIGHT, left.data, right.data, orvanta::ColorFormat::GRAY, frame);
}

void BM_StereoInputCalls(benchmark::State &state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    const std::string folder = scratchFolder("orvanta_bench_recording");
    {
        auto vio = session(mode, folder);
        const cv::Mat left = image();
        const cv::Mat right = image();
        int frame = 0;
        for (; frame < 20; ++frame) feedFrameSet(*vio, left, right, frame); // warm-up
        long allocations = 0;
        for (auto _ : state) {
            allocation_counting::start();
            feedFrameSet(*vio, left, right, frame);
            allocations += allocation_counting::stop();
            ++frame;
        }
        state.counters["allocations"] =
            benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StereoInputCalls)
    ->Arg(NOT_RECORDED)
    ->Arg(RAW)
    ->Arg(FFMPEG)
    ->ArgName("recording")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

void BM_WriterThroughput(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.core.recordingRawFrames = true;
    const cv::Mat left = image();
    const cv::Mat right = image();
    double simulated = 0;
    for (auto _ : state) {
        const std::string folder = scratchFolder("orvanta_bench_writer");
        {
            auto recorder = recorder::Recorder::create(folder, parameters, "data.jsonl");
            for (int frame = 0; frame < 30; ++frame) {
                for (int i = 0; i < IMU_PER_FRAME; ++i) {
                    const double t = frame / 30.0 + i * 0.001;
                    recorder->recordGyro(t, {0.01, 0.02, 0.03});
                    recorder->recordAcc(t, {0.1, 9.81, 0.2});
                }
                recorder->recordStereoFrame(frame / 30.0, WIDTH, HEIGHT, left.data, right.data, nullptr, nullptr,
                                            orvanta::ColorFormat::GRAY, 30);
            }
        } // waits for every line and frame
        simulated += 1.0;
        std::filesystem::remove_all(folder);
    }
    state.counters["realtime"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

} // namespace bench_recording
