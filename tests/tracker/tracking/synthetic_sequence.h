#ifndef ORVANTA_TESTS_VISUAL_TRACKER_SYNTHETIC_SEQUENCE_H
#define ORVANTA_TESTS_VISUAL_TRACKER_SYNTHETIC_SEQUENCE_H

// A textured plane facing a pinhole camera (or a stereo pair with a 0.1 m
// baseline along x) that moves sideways: every frame set shows the texture
// shifted by a known number of pixels, so the true position of any point in
// any later frame set is known exactly.

#include "parameters/parameters.h"
#include "support/synthetic_images.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/frame/image_factory.h"
#include "tracker/tracking/tracker.h"

#include <memory>
#include <vector>

namespace test {

// Lays out a frame set of the direct image road: one frame per image, no
// bitmaps on the frames, calibrated cameras.
inline void buildImageLayout(tracker::FrameSet &set, const std::vector<Eigen::Matrix4d> &transforms,
                             const std::shared_ptr<const tracker::Camera> &camera,
                             const odometry::Parameters &parameters) {
    std::vector<std::size_t> frameToCamera;
    for (std::size_t i = 0; i < transforms.size(); ++i) {
        set.resize(i + 1);
        tracker::Frame &frame = *set.frames.back();
        frame.setPresent(true);
        frame.camera = camera;
        int width = 0, height = 0;
        camera->imageSize(width, height);
        frame.setWidth(width);
        frame.setHeight(height);
        frameToCamera.push_back(i);
    }
    auto layout = tracker::FrameSetConfig::create();
    layout->build(set, frameToCamera, transforms, {}, parameters);
    set.config = std::move(layout);
}

struct PlaneSequence {
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr double FOCAL = 400.0;
    static constexpr double DEPTH = 4.0;
    static constexpr double BASELINE = 0.1;
    // Pixels the scene moves in x from one frame set to the next.
    double shiftPerFrame = 1.5;
    // Extra vertical offset of the second image (breaks the epipolar geometry).
    double secondImageDy = 0.0;
    bool stereo = false;
    unsigned seed = 3;

    odometry::Parameters parameters;
    std::unique_ptr<tracker::Image::Factory> factory;
    std::shared_ptr<const tracker::Camera> camera = pinhole(WIDTH, HEIGHT, FOCAL);
    std::vector<Blob> blobs = randomBlobs(WIDTH, HEIGHT, WIDTH *HEIGHT / 300, 3);
    int count = 0;

    static double disparity() { return FOCAL * BASELINE / DEPTH; }
    double shiftAt(int frame) const { return shiftPerFrame * frame; }

    std::vector<Eigen::Matrix4d> transforms() const {
        std::vector<Eigen::Matrix4d> result{imuToCamera(Eigen::Vector3d::Zero())};
        if (stereo) result.push_back(imuToCamera(Eigen::Vector3d(BASELINE, 0, 0)));
        return result;
    }

    // The next frame set of the sequence.
    std::shared_ptr<tracker::FrameSet> next() {
        if (!factory) factory = tracker::Image::Factory::create(parameters);
        const double dx = shiftAt(count);
        auto set = std::make_shared<tracker::FrameSet>();
        const std::vector<Eigen::Matrix4d> t = transforms();
        auto first = bitmapOf(renderBlobs(WIDTH, HEIGHT, blobs, dx, 0.0));
        if (stereo) {
            auto second = bitmapOf(renderBlobs(WIDTH, HEIGHT, blobs, dx - disparity(), secondImageDy));
            auto pair = factory->createStereoImages(*first, *second, camera, camera, t);
            set->images = {std::move(pair.first), std::move(pair.second)};
        } else {
            set->images[0] = factory->createImage(*first, camera, 0, t);
        }
        buildImageLayout(*set, t, camera, parameters);
        set->time = 0.1 * count;
        set->sequenceIndex = count;
        ++count;
        return set;
    }
};

// Predicts no motion: every point starts where it was.
inline const tracker::OpticalFlowPredictor &stayPut() {
    static const tracker::OpticalFlowPredictor predictor =
        [](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &, const tracker::Frame *,
           const tracker::Frame *, int, int, std::vector<tracker::Feature::Point> &out) { out = points; };
    return predictor;
}

// Runs one frame set through the tracker.
inline std::vector<tracker::Feature> trackNext(tracker::Tracker &tracker, PlaneSequence &sequence,
                                               const std::vector<tracker::OverlapRect> *overlaps = nullptr) {
    std::vector<tracker::Feature> output{tracker::Feature{}};
    tracker::Tracker::Input input;
    input.frameSet = sequence.next();
    input.overlapRects = overlaps;
    tracker.track(input, output);
    return output;
}

} // namespace test

#endif
