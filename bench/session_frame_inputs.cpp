// The copy road of a session's stereo input: a 640 x 480 pair copied into
// pooled bitmaps (and turned grey when it is colour), given a layout and
// handed to an odometry control that drops it. The reference in the same run
// is the bare OpenCV work on the same data: two matrix copies, plus two
// colour-to-grey conversions for colour input. Heap allocations per frame set
// after warm-up are reported as a counter.

#include "api/session/internal_api.h"
#include "odometry/control/control.h"
#include "odometry/records/vps_sample.h"
#include "orvanta/frontend.h"
#include "parameters/parameters.h"
#include "support/idle_control.h"
#include "support/pinhole_calibration.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace bench_session_frame_inputs {

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// Takes every input and keeps nothing.
class DroppingControl : public test::IdleControl {
public:
    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) override { benchmark::DoNotOptimize(frameSet.get()); }
};

api::CameraCalibration camera(double x) { return test::pinholeCalibration(test::imuToCameraShiftedAlongX(x)); }

std::unique_ptr<api::InternalAPI> session() {
    api::InternalAPI::DebugParameters debugParameters;
    debugParameters.cameraScales = {1.0, 1.0};
    debugParameters.parameters.imuForward = {1, 0, 0};
    api::SessionParts parts;
    parts.buildControl = [](const odometry::Parameters &, const odometry::Control::OutputCallback &,
                            const odometry::ControlParts &) { return std::make_unique<DroppingControl>(); };
    return api::InternalAPI::create(debugParameters, nullptr, {camera(0), camera(0.1)}, parts);
}

cv::Mat image(bool colour) {
    cv::Mat out(HEIGHT, WIDTH, colour ? CV_8UC3 : CV_8UC1);
    cv::randu(out, 0, 255);
    return out;
}

void BM_CopyRoadStereo(benchmark::State &state) {
    const bool colour = state.range(0) != 0;
    const orvanta::ColorFormat format = colour ? orvanta::ColorFormat::RGB : orvanta::ColorFormat::GRAY;
    auto vio = session();
    const cv::Mat left = image(colour);
    const cv::Mat right = image(colour);
    int frame = 0;
    for (; frame < 20; ++frame) // warm-up: pools and layout
        vio->addStereoFrame(0.1 * frame, WIDTH, HEIGHT, left.data, right.data, format, frame);
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        vio->addStereoFrame(0.1 * frame, WIDTH, HEIGHT, left.data, right.data, format, frame);
        allocations += allocation_counting::stop();
        ++frame;
    }
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CopyRoadStereo)->Arg(0)->Arg(1)->ArgName("colour")->Unit(benchmark::kMicrosecond);

// Reference: the same pixels copied (and made grey) into matrices kept
// between iterations.
void BM_OpenCvCopyReference(benchmark::State &state) {
    const bool colour = state.range(0) != 0;
    const cv::Mat left = image(colour);
    const cv::Mat right = image(colour);
    cv::Mat leftCopy, rightCopy, leftGrey, rightGrey;
    for (auto _ : state) {
        left.copyTo(leftCopy);
        right.copyTo(rightCopy);
        if (colour) {
            cv::cvtColor(leftCopy, leftGrey, cv::COLOR_RGB2GRAY);
            cv::cvtColor(rightCopy, rightGrey, cv::COLOR_RGB2GRAY);
        }
        benchmark::DoNotOptimize(leftCopy.data);
        benchmark::DoNotOptimize(rightGrey.data);
    }
}
BENCHMARK(BM_OpenCvCopyReference)->Arg(0)->Arg(1)->ArgName("colour")->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_session_frame_inputs
