// The AprilTag component's process on one 640 x 480 image with four tags
// (detection, pose estimation, refinement on the engine's own map optimiser)
// against the bare library detector (apriltag_detector_detect with the same
// settings) on the same image: the ratio is the share of everything after
// detection. With landmarks off the map gets no records, so every iteration
// does the same work.

#include "slam/landmarks/april_tag.h"
#include "slam/landmarks/april_tag_family.h"
#include "slam/map/map.h"
#include "slam/optimization/map_optimizer.h"

#include "parameters/parameters.h"
#include "slam/map/map_camera.h"
#include "support/allocation_counting.h"
#include "support/april_tag_rendering.h"
#include "tracker/frame/frame_fixtures.h"

#include <apriltag/apriltag.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_april_tags {

namespace {

std::vector<test::PlacedTag> fourTags() {
    return {{0, 0.16, test::tagPose({-0.2, -0.12, 0.8}, {1, 0, 0}, 25.0)},
            {1, 0.16, test::tagPose({0.2, -0.12, 0.8}, {0, 1, 0}, -30.0)},
            {2, 0.16, test::tagPose({-0.2, 0.15, 0.9}, {1, 1, 0}, 35.0)},
            {3, 0.16, test::tagPose({0.2, 0.15, 0.9}, {0.3, 1, 0.2}, 20.0)}};
}

std::shared_ptr<const tracker::Camera> benchCamera() { return test::pinhole(640, 480, 400.0); }

cv::Mat fourTagImage() {
    auto family = slam::AprilTagFamily::create("tag36h11");
    return test::renderTags(*benchCamera(), family->library(), fourTags());
}

// The four tags, each at the world origin, in a file of their own.
std::string writeDefinitions() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("orvanta_bench_april_tags_" + std::to_string(::getpid()) + ".json"))
            .string();
    std::ofstream out(path);
    out << "[";
    for (const test::PlacedTag &tag : fourTags()) {
        out << (tag.id ? ", " : "") << "{\"id\": " << tag.id << ", \"size\": " << tag.size
            << ", \"family\": \"tag36h11\", \"tagToWorld\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    }
    out << "]";
    return path;
}

void BM_AprilTagProcess(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.useAprilTags = true;
    parameters.tracker.useStereo = false;
    parameters.slam.aprilTagPath = writeDefinitions();
    auto component = slam::AprilTag::build(
        parameters, nullptr, [](const odometry::Parameters &copy) { return slam::MapOptimizer::build(copy, 0); });
    std::filesystem::remove(parameters.slam.aprilTagPath);
    auto map = slam::Map::build();
    map->addCamera(0).model = slam::Camera::Model::build(parameters.slam, benchCamera());
    map->beginNewKeyFrame(1);
    test::SetBuilder frames;
    frames.add(test::bitmapOf(fourTagImage())).camera = benchCamera();
    auto layout = tracker::FrameSetConfig::create();
    layout->imageFrames = {0};
    frames.set.config = std::move(layout);
    // Warm-up: the first call sizes the tables and the private map. With
    // landmarks off (the default) nothing is added to the map.
    component->process(frames.set, *map);
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        component->process(frames.set, *map);
        allocations = allocation_counting::stop();
    }
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_AprilTagProcess)->Unit(benchmark::kMillisecond);

void BM_LibraryDetectAlone(benchmark::State &state) {
    cv::Mat image = fourTagImage();
    auto family = slam::AprilTagFamily::create("tag36h11");
    apriltag_detector_t *detector = apriltag_detector_create();
    apriltag_detector_add_family_bits(detector, &family->library(), 2);
    detector->nthreads = 1;
    detector->refine_edges = true;
    image_u8_t view{image.cols, image.rows, int(image.step[0]), image.data};
    std::size_t found = 0;
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        zarray_t *detections = apriltag_detector_detect(detector, &view);
        found = std::size_t(zarray_size(detections));
        apriltag_detections_destroy(detections);
        allocations = allocation_counting::stop();
    }
    state.counters["tags"] = double(found);
    state.counters["allocations"] = static_cast<double>(allocations);
    apriltag_detector_destroy(detector);
}
BENCHMARK(BM_LibraryDetectAlone)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_april_tags
