// Image remapping against cv::remap on the equivalent fixed-point maps, the
// quaternion propagation matrix, and one-to-one match selection. Every
// benchmark also reports heap allocations per call ("allocs").

#include "util/image/image_remap.h"
#include "util/math/quaternion.h"
#include "util/math/unique_matcher.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

// Replaces malloc; after every system header.
#include "support/allocation_counting.h"

namespace bench_foundations {

namespace {

// Counts the allocations of this thread made between construction and report().
class AllocationCounter {
public:
    // Counting starts in the constructor, so the object must be declared after all setup and
    // directly before the timed loop; buffers allocated earlier then stay out of the figure.
    AllocationCounter() { allocation_counting::start(); }
    // Stops the count, so it has to run straight after the loop. The total is divided by the
    // iterations: 2000 allocations over 1000 iterations are reported as 2. The class holds no
    // data, as the count lives in allocation_counting.
    void report(benchmark::State &state) const {
        state.counters["allocs"] = benchmark::Counter(double(allocation_counting::stop()) / double(state.iterations()));
    }
};

struct RemapCase {
    int srcWidth, srcHeight, channels;
};

RemapCase remapCase(const benchmark::State &state) {
    // The first argument is a flag, not a width: 0 selects 640x480 and any other value 1280x800.
    const bool large = state.range(0) != 0;
    return {large ? 1280 : 640, large ? 800 : 480, int(state.range(1))};
}

// An undistortion-like mapping of the whole frame onto itself.
util::ImageRemap::Mapping lensMapping(int width, int height) {
    // Captures width and height by value, so the returned mapping stays valid after this function
    // has returned.
    return [=](int x, int y) {
        const float cx = width / 2.0f, cy = height / 2.0f;
        const float dx = x - cx, dy = y - cy;
        // Scales the offset from the centre by 1 there and by less further out, so samples stay
        // inside the source. At 640x480, pixel (0, 0) has dx = -320, dy = -240 and k = 0.84375,
        // and reads from about (50.3, 37.3). The constant shifts of 0.3 and -0.2 make even the
        // centre need interpolation.
        const float k = 1 - 0.1f * (dx * dx + dy * dy) / (cx * cx);
        return util::ImageRemap::Point{cx + dx * k + 0.3f, cy + dy * k - 0.2f};
    };
}

cv::Mat noiseImage(const RemapCase &c) {
    cv::Mat image(c.srcHeight, c.srcWidth, CV_8UC(c.channels));
    // The upper bound of randu is exclusive, so 256 covers the full 8-bit range.
    cv::randu(image, 0, 256);
    return image;
}

void BM_ImageRemapBilinear(benchmark::State &state) {
    const RemapCase c = remapCase(state);
    const cv::Mat source = noiseImage(c);
    // The remapper receives a bare data pointer and cannot allocate through it, so the target
    // needs its final size and type beforehand.
    cv::Mat target(c.srcHeight, c.srcWidth, source.type());
    const auto remap = util::ImageRemap::create(c.srcWidth, c.srcHeight, c.srcWidth, c.srcHeight,
                                                lensMapping(c.srcWidth, c.srcHeight), true, false);
    AllocationCounter allocations;
    for (auto _ : state) {
        remap->remap(source.data, c.channels, 1, target.data);
        benchmark::DoNotOptimize(target.data);
        benchmark::ClobberMemory();
    }
    allocations.report(state);
    // An item is one target pixel whatever the channel count, so the one- and three-channel rates
    // compare per pixel.
    state.SetItemsProcessed(state.iterations() * c.srcWidth * c.srcHeight);
}

// cv::remap with CV_16SC2 + CV_16UC1 maps, the fastest form it takes. Run on
// one thread like ours (state.range(2) = 1) and with OpenCV's default threads.
void BM_OpenCvRemapBilinearFixedPoint(benchmark::State &state) {
    const RemapCase c = remapCase(state);
    const cv::Mat source = noiseImage(c);
    cv::Mat mapX(c.srcHeight, c.srcWidth, CV_32F), mapY(c.srcHeight, c.srcWidth, CV_32F);
    const auto mapping = lensMapping(c.srcWidth, c.srcHeight);
    for (int y = 0; y < c.srcHeight; ++y) {
        for (int x = 0; x < c.srcWidth; ++x) {
            const auto p = mapping(x, y);
            mapX.at<float>(y, x) = p.x;
            mapY.at<float>(y, x) = p.y;
        }
    }
    cv::Mat fixedXY, fixedFraction;
    // Splits the float coordinates into whole pixels and an index of the interpolation weights,
    // which rounds positions to 1/32 pixel. Done before the loop, so the conversion is not timed.
    cv::convertMaps(mapX, mapY, fixedXY, fixedFraction, CV_16SC2);
    // Already has the size and type that cv::remap produces, so the call reuses this buffer
    // instead of allocating one.
    cv::Mat target(c.srcHeight, c.srcWidth, source.type());
    // The thread count is global to OpenCV. It is saved here and restored after the loop, or later
    // benchmarks would inherit the single thread.
    const int threads = cv::getNumThreads();
    if (state.range(2) == 1) cv::setNumThreads(1);
    AllocationCounter allocations;
    for (auto _ : state) {
        cv::remap(source, target, fixedXY, fixedFraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(target.data);
        benchmark::ClobberMemory();
    }
    allocations.report(state);
    cv::setNumThreads(threads);
    state.SetItemsProcessed(state.iterations() * c.srcWidth * c.srcHeight);
}

BENCHMARK(BM_ImageRemapBilinear)->ArgNames({"1280x800", "channels"})->ArgsProduct({{0, 1}, {1, 3}});
// Runs all eight combinations of size, channels and threading; the thread flag 0 leaves OpenCV's
// current count in place.
BENCHMARK(BM_OpenCvRemapBilinearFixedPoint)
    ->ArgNames({"1280x800", "channels", "oneThread"})
    ->ArgsProduct({{0, 1}, {1, 3}, {1, 0}});

void BM_PropagateQuaternion(benchmark::State &state) {
    const bool withDerivatives = state.range(0) != 0;
    Eigen::Vector3d omega(0.3, -1.2, 0.7);
    Eigen::Matrix<double, 4, 12> derivatives;
    AllocationCounter allocations;
    for (auto _ : state) {
        omega.x() += 1e-9; // keep the call from being hoisted
        // A null pointer stands for the call without derivatives, so both cases go through the
        // same function.
        benchmark::DoNotOptimize(util::propagateQuaternion(omega, 0.005, withDerivatives ? &derivatives : nullptr));
        benchmark::DoNotOptimize(derivatives);
    }
    allocations.report(state);
}
BENCHMARK(BM_PropagateQuaternion)->ArgName("derivatives")->Arg(0)->Arg(1);

void BM_UniqueMatcherOneToOne(benchmark::State &state) {
    const int candidates = int(state.range(0));
    // The fixed seed gives the same candidates on each run of a given build.
    std::mt19937 rng(1);
    // Both bounds are inclusive: 5000 candidates draw from 1001 indices on either side, about five
    // per index, so many compete for the same partner.
    std::uniform_int_distribution<int> index(0, candidates / 5);
    std::uniform_real_distribution<float> distance(0, 100);
    std::vector<cv::DMatch> input;
    for (int i = 0; i < candidates; ++i) input.emplace_back(index(rng), index(rng), -1, distance(rng));
    auto matcher = util::UniqueMatcher::create();
    // One warm-up frame sizes every buffer.
    for (const cv::DMatch &m : input) matcher->add(m);
    matcher->selectOneToOne();
    AllocationCounter allocations;
    for (auto _ : state) {
        // The warm-up and the previous iteration leave their candidates behind; without clearing,
        // the input would grow with each pass.
        matcher->clear();
        for (const cv::DMatch &m : input) matcher->add(m);
        benchmark::DoNotOptimize(matcher->selectOneToOne().data());
    }
    allocations.report(state);
    // Items are the candidates fed in, not the matches selected.
    state.SetItemsProcessed(state.iterations() * candidates);
}
BENCHMARK(BM_UniqueMatcherOneToOne)->Arg(5000);

} // namespace

} // namespace bench_foundations
