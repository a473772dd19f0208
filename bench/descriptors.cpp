// ORB key points with descriptors on a 640 x 480 image (500 key points), the
// built-in detector beside OpenCV's detectAndCompute with the same pyramid;
// and the exhaustive matching of 500 descriptors against 500.

#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/descriptors/orb_detector.h"

#include "parameters/parameters.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace bench_descriptors {

namespace {

cv::Mat sceneImage() {
    cv::Mat image(480, 640, CV_8UC1, cv::Scalar(128));
    cv::RNG rng(11);
    for (int i = 0; i < 600; ++i) {
        const cv::Point centre(rng.uniform(0, 640), rng.uniform(0, 480));
        const cv::Size axes(rng.uniform(3, 30), rng.uniform(3, 30));
        cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, cv::Scalar(rng.uniform(0, 256)), -1);
    }
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.8);
    return image;
}

// Argument: the FAST threshold of the per-level detectors (the tracker
// block's default is 10; OpenCV's ORB uses 20).
void BM_OrbDetectAndDescribe(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.fastThreshold = int(state.range(0));
    const cv::Mat image = sceneImage();
    slam::OrbDetector detector(640, 480, 500, parameters);
    slam::KeyPointsWithDescriptors keyPoints;
    for (auto _ : state) {
        detector.detect(image, keyPoints, nullptr);
        benchmark::DoNotOptimize(keyPoints.descriptorBytes.data());
    }
    state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_OrbDetectAndDescribe)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_OpenCvOrbDetectAndCompute(benchmark::State &state) {
    const cv::Mat image = sceneImage();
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

slam::KeyPointsWithDescriptors randomDescriptors(unsigned seed) {
    std::mt19937 engine(seed);
    slam::KeyPointsWithDescriptors set;
    std::uint8_t d[32];
    for (int i = 0; i < 500; ++i) {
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
    const cv::Mat trainMat(500, 32, CV_8UC1, const_cast<std::uint8_t *>(train.descriptorBytes.data()));
    const cv::Mat queryMat(500, 32, CV_8UC1, const_cast<std::uint8_t *>(query.descriptorBytes.data()));
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        matcher.match(queryMat, trainMat, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}
BENCHMARK(BM_OpenCvBruteForceHamming500x500)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_descriptors
