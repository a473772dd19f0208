// Cost of one 640 x 480 frame set through the visual tracker, one camera and
// a stereo pair, holding 200 tracks, next to the bare OpenCV work it is built
// on (pyramids, Lucas-Kanade for the tracks, FAST detection). The scene is a
// textured plane moving sideways. Counters report heap allocations per frame
// set after warm-up.

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/frame/image_factory.h"
#include "tracker/tracking/tracker.h"
#include "util/image/bitmap.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <Eigen/LU>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

// Replaces malloc; after every standard header.
#include "support/allocation_counting.h"

namespace bench_visual_tracker {

namespace {

// FRAMES counts the distinct images, not the frame sets: next() plays them as a cycle of 2 * 8 - 2
// = 14 sets.
constexpr int WIDTH = 640, HEIGHT = 480, FRAMES = 8;
// Pixels by which the right view is shifted left. It has to agree with the focal length of 400 and
// the 0.1 baseline in next(): together they put the plane at depth 400 * 0.1 / 10 = 4.
constexpr double DISPARITY = 10.0;

// Sums 1024 Gaussian blobs on mid grey. The fixed seed draws the same blobs in every call, so two
// images differ only by the shift dx, which may be a fraction of a pixel.
cv::Mat render(double dx, unsigned seed = 3) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> x(-10.0, WIDTH + 10.0), y(-10.0, HEIGHT + 10.0), sigma(2.5, 6.0),
        amplitude(-90.0, 90.0);
    cv::Mat sum(HEIGHT, WIDTH, CV_64F, cv::Scalar(128.0));
    for (int i = 0; i < WIDTH * HEIGHT / 300; ++i) {
        const double cx = x(engine) + dx, cy = y(engine), s = sigma(engine), a = amplitude(engine);
        // At four sigma a blob has fallen to exp(-8) of its peak, at most 0.03 grey levels, so
        // cutting it there leaves no visible edge.
        const int reach = int(std::ceil(4.0 * s));
        // Centres may lie outside the image. The clamped bounds keep the part that reaches in, and
        // give an empty loop when nothing does.
        for (int py = std::max(0, int(cy) - reach); py <= std::min(HEIGHT - 1, int(cy) + reach); ++py)
            for (int px = std::max(0, int(cx) - reach); px <= std::min(WIDTH - 1, int(cx) + reach); ++px)
                sum.at<double>(py, px) +=
                    a * std::exp(-0.5 / (s * s) * ((px - cx) * (px - cx) + (py - cy) * (py - cy)));
    }
    cv::Mat image;
    // Rounds and saturates: where blobs overlap, the sum can leave 0..255 and is clipped.
    sum.convertTo(image, CV_8U);
    return image;
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

// Returns the inverse of the camera's pose, so a camera at x = 0.1 gets a translation of -0.1.
Eigen::Matrix4d cameraAt(double x) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = x;
    return pose.inverse();
}

// Images of a plane moving 1.5 px per frame set, played forwards then back
// so that the tracks survive any number of iterations.
struct Scene {
    bool stereo;
    odometry::Parameters parameters;
    // Built from parameters, so it must stay declared after them: members are initialised in
    // declaration order.
    std::unique_ptr<tracker::Image::Factory> factory = tracker::Image::Factory::create(parameters);
    std::shared_ptr<const tracker::Camera> camera;
    // Indexed alike, one entry per step of the motion; second stays empty for a single camera.
    std::vector<std::shared_ptr<util::Bitmap>> first, second;
    int count = 0;

    explicit Scene(bool stereo) : stereo(stereo) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = 400.0;
        p.principalPointX = WIDTH / 2.0;
        p.principalPointY = HEIGHT / 2.0;
        camera = tracker::Camera::create(p, WIDTH, HEIGHT);
        for (int i = 0; i < FRAMES; ++i) {
            // Rendering is slow, so all images are made here, before any timing; the shifts run
            // from 0 to 10.5 px.
            first.push_back(bitmapOf(render(1.5 * i)));
            if (stereo) second.push_back(bitmapOf(render(1.5 * i - DISPARITY)));
        }
    }

    std::shared_ptr<tracker::FrameSet> next() {
        const int cycle = count % (2 * FRAMES - 2);
        // Mirrors the second half of the cycle: counts 0 to 7 give images 0 to 7, count 8 gives 6,
        // count 13 gives 1 and count 14 starts again at 0. Neither end image is shown twice in a
        // row, so every step is 1.5 px.
        const int k = cycle < FRAMES ? cycle : 2 * FRAMES - 2 - cycle;
        std::vector<Eigen::Matrix4d> transforms{cameraAt(0.0)};
        if (stereo) transforms.push_back(cameraAt(0.1));
        auto set = std::make_shared<tracker::FrameSet>();
        if (stereo) {
            auto pair = factory->createStereoImages(*first[k], *second[k], camera, camera, transforms);
            set->images = {std::move(pair.first), std::move(pair.second)};
        } else {
            set->images[0] = factory->createImage(*first[k], camera, 0, transforms);
        }
        std::vector<std::size_t> frameToCamera;
        for (std::size_t i = 0; i < transforms.size(); ++i) {
            // Grows the set by one, so that back() below is the frame of camera i.
            set->resize(i + 1);
            tracker::Frame &frame = *set->frames.back();
            frame.setPresent(true);
            frame.setWidth(WIDTH);
            frame.setHeight(HEIGHT);
            frame.camera = camera;
            frameToCamera.push_back(i);
        }
        auto layout = tracker::FrameSetConfig::create();
        layout->build(*set, frameToCamera, transforms, {}, parameters);
        set->config = std::move(layout);
        // Time keeps rising while the images run backwards. It must be read before the next line
        // increments count, so that time and index describe the same set.
        set->time = 0.1 * count;
        set->sequenceIndex = count++;
        return set;
    }
};

void visualTracker(benchmark::State &state, bool stereo) {
    Scene scene(stereo);
    auto visual = tracker::Tracker::build(scene.parameters);
    std::vector<tracker::Feature> output;
    tracker::Tracker::Input input;
    // Twenty sets cover more than one full 14-set cycle, so the timed loop starts with tracks
    // already established.
    for (int i = 0; i < 20; ++i) {
        input.frameSet = scene.next();
        visual->track(input, output);
    }
    long allocations = 0, tracks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Done while paused: this builds the new images and also drops the input's hold on the
        // previous set, neither of which belongs to the cost of track().
        input.frameSet = scene.next();
        state.ResumeTiming();
        allocation_counting::start();
        visual->track(input, output);
        allocations += allocation_counting::stop();
        tracks += long(output.size());
        benchmark::DoNotOptimize(output.data());
    }
    // At least 1, so that a run without iterations does not divide by zero.
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["heapAllocs"] = double(allocations) / iterations;
    state.counters["tracks"] = double(tracks) / iterations;
}

// The OpenCV calls underneath one frame set: pyramids of every image, flow
// of 200 points (twice for a pair: in time and across) and FAST detection.
void openCvReference(benchmark::State &state, bool stereo) {
    // Previous image, current image and the current right view; b and c differ by the disparity
    // alone.
    const cv::Mat a = render(0.0), b = render(1.5), c = render(1.5 - DISPARITY);
    std::vector<cv::KeyPoint> keyPoints;
    cv::FAST(a, keyPoints, 10);
    // May keep slightly more than 200, since corners that tie with the weakest kept response stay
    // too.
    cv::KeyPointsFilter::retainBest(keyPoints, 200);
    std::vector<cv::Point2f> points, tracked, across;
    for (const cv::KeyPoint &k : keyPoints) points.push_back(k.pt);
    std::vector<uchar> status;
    std::vector<float> error;
    // Shared by the pyramids and the flow: a prebuilt pyramid is padded for its window, which must
    // not be smaller than the one used for the flow.
    const cv::Size window(11, 11);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03);
    for (auto _ : state) {
        // Declared inside the loop, so allocating the pyramids is part of the measured time.
        std::vector<cv::Mat> pyramidA, pyramidB, pyramidC;
        cv::buildOpticalFlowPyramid(a, pyramidA, window, 3);
        cv::buildOpticalFlowPyramid(b, pyramidB, window, 3);
        cv::calcOpticalFlowPyrLK(pyramidA, pyramidB, points, tracked, status, error, window, 3, criteria);
        if (stereo) {
            cv::buildOpticalFlowPyramid(c, pyramidC, window, 3);
            // Starts from the positions just found in b. Points that lost their track are passed
            // on as well, so the number of points stays the same in each iteration.
            cv::calcOpticalFlowPyrLK(pyramidB, pyramidC, tracked, across, status, error, window, 3, criteria);
        }
        std::vector<cv::KeyPoint> corners;
        cv::FAST(b, corners, 10);
        benchmark::DoNotOptimize(corners.data());
    }
}

} // namespace

BENCHMARK_CAPTURE(visualTracker, mono, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCvReference, mono, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(visualTracker, stereo, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openCvReference, stereo, true)->Unit(benchmark::kMillisecond);

} // namespace bench_visual_tracker
