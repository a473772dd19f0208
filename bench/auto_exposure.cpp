// Automatic exposure: one frame of 640 x 400 grey through the controller with
// the default settings (brightness on a sparse grid, candidate times, the
// chosen setting handed to a callback) against cv::mean of the same image,
// which reads every pixel. Counter: heap allocations per frame after warm-up.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "api/exposure/auto_exposure.h"
#include "support/allocation_counting.h"

namespace bench_auto_exposure {

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 400;

cv::Mat greyImage() {
    cv::Mat image(HEIGHT, WIDTH, CV_8UC1);
    cv::randu(image, 40, 160);
    return image;
}

void BM_AutoExposureProcess(benchmark::State &state) {
    const cv::Mat image = greyImage();
    odometry::Parameters parameters;
    int settings = 0;
    auto exposure = util::AutoExposure::create(parameters, [&](const orvanta::AutoExposureOutput &) { ++settings; });
    // Frames further apart than the settling time: every one is measured and
    // answered with a setting.
    double time = 0.0;
    auto frame = [&] {
        time += 1.0;
        exposure->process(time, WIDTH, HEIGHT, image.data, orvanta::ColorFormat::GRAY, 0, 0, 0.0f, 0.0f);
    };
    for (int i = 0; i < 3; ++i) frame();
    allocation_counting::start();
    frame();
    state.counters["allocations_per_frame"] = static_cast<double>(allocation_counting::stop());
    for (auto _ : state) frame();
    benchmark::DoNotOptimize(settings);
}
BENCHMARK(BM_AutoExposureProcess);

void BM_OpenCvMean(benchmark::State &state) {
    const cv::Mat image = greyImage();
    for (auto _ : state) benchmark::DoNotOptimize(cv::mean(image)[0]);
}
BENCHMARK(BM_OpenCvMean);

} // namespace

} // namespace bench_auto_exposure
