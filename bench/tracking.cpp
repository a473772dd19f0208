// Per-frame costs of the tracker's building blocks on 640 x 480 images, each
// next to the bare OpenCV call it wraps: pyramid building, masked FAST
// detection and Lucas-Kanade for 200 tracks. Counters report the image
// (cv::Mat) and heap allocations per iteration after warm-up.

#include "parameters/parameters.h"
#include "tracker/records/feature_detector.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/optical_flow.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace bench_tracking {

namespace {

// Measures pyramid building, corner detection and optical flow on generated images, and counts
// allocations along the way. Two process-wide counters do the counting: this one, raised by the
// replaced operator new at the end, and one inside an OpenCV allocator installed on first use. An
// AllocationCounter notes both values just before a timed loop, and report() turns the growth into
// a figure per iteration. It must therefore be created after the inputs and any warm-up calls, and
// report() must follow the loop directly.
std::atomic<long> heapAllocations{0};

// Counts every matrix buffer OpenCV allocates through the default allocator.
class CountingMatAllocator : public cv::MatAllocator {
public:
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        // Counts the request and leaves the work to the standard allocator. The overrides are
        // const, which is why `count` is mutable.
        ++count;
        return base->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData *data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        // Not counted: this overload is handed an existing UMatData instead of creating a new one.
        return base->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData *data) const override { base->deallocate(data); }

    // Names the standard allocator directly rather than asking for the current default, so
    // forwarding can never lead back to this object.
    cv::MatAllocator *base = cv::Mat::getStdAllocator();
    mutable std::atomic<long> count{0};
};

// The first call installs the allocator, and matrices made before that are not counted. The object
// is never deleted, because OpenCV keeps the pointer and matrices may still need it during program
// exit.
CountingMatAllocator &matAllocator() {
    static CountingMatAllocator *allocator = [] {
        auto *made = new CountingMatAllocator();
        cv::Mat::setDefaultAllocator(made);
        return made;
    }();
    return *allocator;
}

// Allocation counts of the timed loop, per iteration.
class AllocationCounter {
public:
    AllocationCounter() : mats(matAllocator().count.load()), heap(heapAllocations.load()) {}
    void report(benchmark::State &state) {
        // The lower bound of 1 avoids dividing by zero if the loop did not run. As an example,
        // 3000 allocations over 1000 iterations are reported as 3.
        double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["matAllocs"] = double(matAllocator().count.load() - mats) / iterations;
        state.counters["heapAllocs"] = double(heapAllocations.load() - heap) / iterations;
    }

private:
    // Must stay declared before `heap`, because members are initialised in this order. The first
    // use of matAllocator() itself calls new, and this way that happens before the heap count is
    // read.
    long mats;
    long heap;
};

// The generator seed is fixed, so two calls with different offsets show the same texture moved by
// (dx, dy). Blurring gives the noise smooth gradients.
cv::Mat texturedFrame(double dx = 0.0, double dy = 0.0) {
    cv::Mat noise(480, 640, CV_32F), shifted, image;
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(noise, noise, cv::Size(), 2.0);
    cv::Mat warp = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::warpAffine(noise, shifted, warp, noise.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    // Blurring flattens the contrast and cubic interpolation can overshoot, so the values are
    // stretched to 0..255 before the conversion to 8 bits.
    cv::normalize(shifted, shifted, 0, 255, cv::NORM_MINMAX);
    shifted.convertTo(image, CV_8U);
    return image;
}

// Scattered at random despite the name, with a fixed seed so that callers get the same points. The
// 40 px margin keeps the 32 px squares used for masking inside the image.
std::vector<tracker::Feature::Point> gridPoints(int count) {
    std::vector<tracker::Feature::Point> points;
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> x(40.0f, 600.0f), y(40.0f, 440.0f);
    for (int i = 0; i < count; ++i) points.push_back({x(engine), y(engine)});
    return points;
}

void BM_PyramidBuild(benchmark::State &state) {
    odometry::ParametersTracker parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    cv::Mat image = texturedFrame();
    // A frame in flight holds one pyramid while the next is built.
    std::shared_ptr<tracker::ImagePyramid> previous = factory->build(image);
    // The old pyramid is released only once the new one is assigned, so two are alive at a time.
    // These untimed rounds reach that steady state before counting starts.
    for (int i = 0; i < 3; ++i) previous = factory->build(image);
    AllocationCounter counter;
    for (auto _ : state) {
        previous = factory->build(image);
        // OpenCV's builder below makes the derivatives too.
        benchmark::DoNotOptimize(previous->withDerivatives().data());
    }
    counter.report(state);
}
BENCHMARK(BM_PyramidBuild);

void BM_PyramidBuildOpenCv(benchmark::State &state) {
    cv::Mat image = texturedFrame();
    AllocationCounter counter;
    for (auto _ : state) {
        // Declared inside the loop, so the buffers are freed after each pass and allocated again
        // in the next.
        std::vector<cv::Mat> levels;
        cv::buildOpticalFlowPyramid(image, levels, cv::Size(11, 11), 3, true, cv::BORDER_REFLECT_101,
                                    cv::BORDER_CONSTANT, true);
        benchmark::DoNotOptimize(levels.data());
    }
    counter.report(state);
}
BENCHMARK(BM_PyramidBuildOpenCv);

// The same call into one reused level vector (what the pool gives us).
void BM_PyramidBuildOpenCvReused(benchmark::State &state) {
    cv::Mat image = texturedFrame();
    std::vector<cv::Mat> levels;
    AllocationCounter counter;
    // OpenCV keeps a matrix buffer whose size and type still fit, so only the first pass has to
    // allocate the levels. There is no warm-up call, so that cost is averaged over all iterations.
    for (auto _ : state) {
        cv::buildOpticalFlowPyramid(image, levels, cv::Size(11, 11), 3, true, cv::BORDER_REFLECT_101,
                                    cv::BORDER_CONSTANT, true);
        benchmark::DoNotOptimize(levels.data());
    }
    counter.report(state);
}
BENCHMARK(BM_PyramidBuildOpenCvReused);

// 200 tracked points blank their squares; corners are spaced 32 px apart.
void BM_FastDetectMasked(benchmark::State &state) {
    odometry::ParametersTracker parameters;
    auto detector = tracker::FeatureDetector::build(640, 480, parameters, nullptr, 0);
    cv::Mat image = texturedFrame();
    std::vector<tracker::Feature::Point> existing = gridPoints(200), corners;
    // An untimed first run lets buffers grow to their final size before the counter is created.
    detector->detect(image, corners, existing, 32, nullptr);
    AllocationCounter counter;
    for (auto _ : state) {
        detector->detect(image, corners, existing, 32, nullptr);
        benchmark::DoNotOptimize(corners.data());
    }
    counter.report(state);
    state.counters["corners"] = double(corners.size());
}
BENCHMARK(BM_FastDetectMasked);

void BM_FastDetectMaskedOpenCv(benchmark::State &state) {
    auto fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
    cv::Mat image = texturedFrame();
    // Nonzero mask pixels allow detection. The mask is finished before the loop, so painting it is
    // not part of the measured time.
    cv::Mat mask = cv::Mat::ones(480, 640, CV_8U);
    for (const tracker::Feature::Point &p : gridPoints(200)) {
        int x = int(p.x), y = int(p.y);
        // The end of a cv::Range is exclusive: a point at (100.6, 200.2) blanks columns 68 to 131
        // and rows 168 to 231.
        mask(cv::Range(std::max(0, y - 32), std::min(y + 32, 479)),
             cv::Range(std::max(0, x - 32), std::min(x + 32, 639)))
            .setTo(0);
    }
    std::vector<cv::KeyPoint> keyPoints;
    AllocationCounter counter;
    for (auto _ : state) {
        keyPoints.clear();
        fast->detect(image, keyPoints, mask);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    counter.report(state);
}
BENCHMARK(BM_FastDetectMaskedOpenCv);

struct FlowInput {
    cv::Mat first = texturedFrame();
    // The texture moves 1.7 px right and 2.3 px up, fractions that require tracking finer than
    // whole pixels.
    cv::Mat second = texturedFrame(1.7, -2.3);
    std::vector<tracker::Feature::Point> points = gridPoints(200);
};

void BM_LucasKanade200(benchmark::State &state) {
    odometry::ParametersTracker parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    auto flow = tracker::OpticalFlow::build(parameters);
    FlowInput input;
    auto from = factory->build(input.first), to = factory->build(input.second);
    std::vector<tracker::Feature::Point> tracked;
    std::vector<int> statuses;
    // Runs once before counting, so the output vectors already have their size when the loop
    // begins.
    flow->track(*from, *to, input.points, tracked, statuses, false, -1);
    AllocationCounter counter;
    for (auto _ : state) {
        flow->track(*from, *to, input.points, tracked, statuses, false, -1);
        benchmark::DoNotOptimize(tracked.data());
    }
    counter.report(state);
    // Counts the tracks with status 1 in the last pass, out of 200.
    state.counters["tracked"] = double(std::count(statuses.begin(), statuses.end(), 1));
}
BENCHMARK(BM_LucasKanade200);

void BM_LucasKanade200OpenCv(benchmark::State &state) {
    FlowInput input;
    std::vector<cv::Mat> from, to;
    // Both pyramids are built before the loop, so only the tracking is timed. Their window must be
    // at least as large as the one given to the tracking call, since it sets the border padding.
    cv::buildOpticalFlowPyramid(input.first, from, cv::Size(11, 11), 3);
    cv::buildOpticalFlowPyramid(input.second, to, cv::Size(11, 11), 3);
    std::vector<cv::Point2f> points, tracked;
    for (const tracker::Feature::Point &p : input.points) points.emplace_back(p.x, p.y);
    std::vector<unsigned char> status;
    std::vector<float> error;
    AllocationCounter counter;
    for (auto _ : state) {
        // Each point is refined for at most 20 steps per level, or until a step is shorter than
        // 0.03 px. Flags of 0 start the search at the old position instead of at the contents of
        // `tracked`.
        cv::calcOpticalFlowPyrLK(from, to, points, tracked, status, error, cv::Size(11, 11), 3,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03), 0, 0.001);
        benchmark::DoNotOptimize(tracked.data());
    }
    counter.report(state);
}
BENCHMARK(BM_LucasKanade200OpenCv);

} // namespace

} // namespace bench_tracking

// Heap allocations of the whole program, for the counters above; the
// replacements pair malloc with free, which GCC cannot see. The warning stays
// off for these lines only: the benchmarks' compile check reads this file
// together with the others.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    // Relaxed order is enough, since only the total matters. Memory taken directly with malloc
    // does not pass through here.
    bench_tracking::heapAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte. On real failure operator new has to throw rather than return null.
    if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// free() accepts null, as operator delete must. This form and the sized one are both replaced, so
// either way memory from the malloc above goes back to free().
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
