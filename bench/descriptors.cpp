// ORB key points with descriptors on a 640 x 480 image (500 key points), the
// built-in detector beside OpenCV's detectAndCompute with the same pyramid;
// the exhaustive matching of 500 descriptors against 500; and one query
// scored against 500 candidates as re-recognition scores map points.

#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/descriptors/orb_detector.h"

#include "parameters/parameters.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace bench_descriptors {

namespace {

// Draws 600 filled ellipses of random grey on a mid-grey ground. The generator has a fixed seed,
// so each call in one build returns the same picture and both detector benchmarks work on equal
// input.
cv::Mat sceneImage() {
    cv::Mat image(480, 640, CV_8UC1, cv::Scalar(128));
    cv::RNG rng(11);
    for (int i = 0; i < 600; ++i) {
        const cv::Point centre(rng.uniform(0, 640), rng.uniform(0, 480));
        const cv::Size axes(rng.uniform(3, 30), rng.uniform(3, 30));
        // The thickness of -1 fills the ellipse. The upper bound of uniform is exclusive, so the
        // grey values run from 0 to 255.
        cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, cv::Scalar(rng.uniform(0, 256)), -1);
    }
    // Softens the hard ellipse edges, which are drawn without anti-aliasing.
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.8);
    return image;
}

// Argument: the FAST threshold of the per-level detectors (the tracker
// block's default is 10; OpenCV's ORB uses 20).
void BM_OrbDetectAndDescribe(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.fastThreshold = int(state.range(0));
    const cv::Mat image = sceneImage();
    // Image and detector are built before the loop, so only detect is timed.
    slam::OrbDetector detector(640, 480, 500, parameters);
    slam::KeyPointsWithDescriptors keyPoints;
    for (auto _ : state) {
        detector.detect(image, keyPoints, nullptr);
        benchmark::DoNotOptimize(keyPoints.descriptorBytes.data());
    }
    // The count comes from the last iteration. Read it beside the time, since 500 is what was
    // asked for and a detector may return another number.
    state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_OrbDetectAndDescribe)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_OpenCvOrbDetectAndCompute(benchmark::State &state) {
    const cv::Mat image = sceneImage();
    // The last argument is the FAST threshold, so the run to set beside this one is Arg(20) of the
    // built-in detector.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        orb->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_OpenCvOrbDetectAndCompute)->Unit(benchmark::kMillisecond);

// Fills 500 entries with random bytes fixed by the seed, so seeds 1 and 2 give the same two sets
// in every benchmark here. The sets are unrelated: of 256 bits about 128 differ in a typical pair.
slam::KeyPointsWithDescriptors randomDescriptors(unsigned seed) {
    std::mt19937 engine(seed);
    slam::KeyPointsWithDescriptors set;
    std::uint8_t d[32];
    for (int i = 0; i < 500; ++i) {
        // Each key point gets exactly one descriptor, which lets descriptorPointers use size() as
        // the number of 32-byte rows.
        set.addKeyPoint({});
        for (std::uint8_t &b : d) b = std::uint8_t(engine());
        set.addDescriptor(d, 32);
    }
    return set;
}

void BM_MatchKeyPoints500x500(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto kind = slam::Descriptors::build(parameters);
    const auto train = randomDescriptors(1), query = randomDescriptors(2);
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        kind->utils().matchKeyPoints(train, query, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_MatchKeyPoints500x500)->Unit(benchmark::kMicrosecond);

void BM_OpenCvBruteForceHamming500x500(benchmark::State &state) {
    const auto train = randomDescriptors(1), query = randomDescriptors(2);
    // The matrix header wraps the set's 500 x 32 = 16000 bytes without copying, so the set must
    // outlive it. The constructor takes a non-const pointer, hence the cast; matching only reads
    // the data.
    const cv::Mat trainMat(500, 32, CV_8UC1, const_cast<std::uint8_t *>(train.descriptorBytes.data()));
    const cv::Mat queryMat(500, 32, CV_8UC1, const_cast<std::uint8_t *>(query.descriptorBytes.data()));
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        // The query comes first here, while matchKeyPoints above takes the training set first.
        // Without cross-checking, each of the 500 queries gets its nearest training descriptor.
        matcher.match(queryMat, trainMat, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_OpenCvBruteForceHamming500x500)->Unit(benchmark::kMicrosecond);

// The pointers lead into the set's own buffer, entry 3 at byte 96 for example, so they hold only
// while the set lives and its bytes are not reallocated.
std::vector<const std::uint8_t *> descriptorPointers(const slam::KeyPointsWithDescriptors &set) {
    std::vector<const std::uint8_t *> pointers;
    for (std::size_t i = 0; i < set.size(); ++i) pointers.push_back(set.descriptorBytes.data() + 32 * i);
    return pointers;
}

// Argument 1: the whole candidate set in one call; 0: one call per pair.
void BM_QueryAgainst500Candidates(benchmark::State &state) {
    const odometry::Parameters parameters;
    const auto properties = slam::DescriptorProperties::build(parameters.slam);
    // Only the first of the 500 query descriptors is used.
    const auto candidates = randomDescriptors(1), query = randomDescriptors(2);
    const auto pointers = descriptorPointers(candidates);
    std::vector<float> out(pointers.size());
    for (auto _ : state) {
        // The mode is tested once per iteration, outside the loop over candidates, so it adds next
        // to nothing to either timing.
        if (state.range(0) == 1) {
            properties->distances(query.descriptorBytes.data(), pointers.data(), pointers.size(), 4, out.data());
        } else {
            for (std::size_t i = 0; i < pointers.size(); ++i) {
                out[i] = properties->distance(query.descriptorBytes.data(), pointers[i], 4);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_QueryAgainst500Candidates)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_OpenCvHammingNormAgainst500Candidates(benchmark::State &state) {
    const auto candidates = randomDescriptors(1), query = randomDescriptors(2);
    const auto pointers = descriptorPointers(candidates);
    std::vector<float> out(pointers.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < pointers.size(); ++i) {
            // normHamming counts differing bits, 0 to 256 for 32 bytes, which a float holds
            // exactly. Storing floats matches the output type of the benchmark above.
            out[i] = float(cv::hal::normHamming(query.descriptorBytes.data(), pointers[i], 32));
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_OpenCvHammingNormAgainst500Candidates)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_descriptors
