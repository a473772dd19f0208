// One mapping output of the mapper with 200 published key frames (stereo,
// 100 map points seen by both cameras of each, one marker): µs and heap
// allocations per output. Every output copies each key frame's frames with
// their feature and marker lists and shares images, point clouds and
// cameras. Baselines in the same run: copying the same frames alone (the new
// frame records with their lists) and the map-point table alone (one node per
// point in the public type), the floor of what an output must do.

#include "api/mapping/mapper_scene.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace bench_mapper_outputs {

namespace {

constexpr int KEY_FRAMES = 200;
constexpr int POINTS_PER_KEY_FRAME = 100;

struct PublishedMap {
    std::unique_ptr<test::KeyFrameSource> source = test::KeyFrameSource::stereo();
    test::MapperScene scene{source->set(), test::Delivery::NONE};
    std::shared_ptr<const orvanta::mapping::MapperOutput> latest;

    PublishedMap() {
        for (int id = 1; id <= KEY_FRAMES; ++id) {
            scene.keyFrame(id, {0.1 * id, 0, 0});
            for (int i = 0; i < POINTS_PER_KEY_FRAME; ++i) {
                // Neighbouring key frames share half their points.
                const int point = id * POINTS_PER_KEY_FRAME / 2 + i;
                scene.observe(id, point, {0.1 * id, 0.01 * i, 3.0},
                              {{0, float(i % 30), float(i % 20)}, {1, float(i % 30), float(i % 20)}});
            }
            slam::LandmarkObservation &marker = scene.map->addLandmarkObservation(id, 1, 0);
            marker.center = {5, 5};
            marker.corners = {{1, 1}, {9, 1}, {9, 9}, {1, 9}};
            scene.publish(id, source->set());
        }
        // The images of the new key frames are released with this output.
        latest = scene.step();
    }
};

void mapperOutput(benchmark::State &state) {
    PublishedMap published;
    published.scene.mapper->updateKeyFrames(*published.scene.map, *published.scene.record);
    long allocations = 0;
    std::shared_ptr<const orvanta::mapping::MapperOutput> output;
    for (auto _ : state) {
        allocation_counting::start();
        output = published.scene.mapper->publishOutput(false);
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(output);
    }
    state.counters["allocations_per_output"] = static_cast<double>(allocations);
    state.counters["key_frames"] = static_cast<double>(output->map->keyFrames.size());
}

void copyFramesAlone(benchmark::State &state) {
    PublishedMap published;
    const std::shared_ptr<const orvanta::mapping::MapperOutput> output = published.latest;
    std::vector<std::shared_ptr<orvanta::mapping::Frame>> copies;
    copies.reserve(4 * KEY_FRAMES);
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        copies.clear();
        for (const auto &entry : output->map->keyFrames) {
            const orvanta::mapping::FrameSet &frames = *entry.second->frameSet;
            for (const auto &frame : {frames.primaryFrame, frames.secondaryFrame, frames.rgbFrame, frames.depthFrame}) {
                if (frame) copies.push_back(std::make_shared<orvanta::mapping::Frame>(*frame));
            }
        }
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(copies.data());
    }
    state.counters["allocations_per_output"] = static_cast<double>(allocations);
}

void copyMapPointsAlone(benchmark::State &state) {
    PublishedMap published;
    const std::shared_ptr<const orvanta::mapping::MapperOutput> output = published.latest;
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        std::map<std::int64_t, orvanta::Vector3d> copy = output->map->mapPoints;
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(copy.size());
    }
    state.counters["allocations_per_output"] = static_cast<double>(allocations);
    state.counters["map_points"] = static_cast<double>(output->map->mapPoints.size());
}

BENCHMARK(mapperOutput)->Unit(benchmark::kMicrosecond);
BENCHMARK(copyFramesAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(copyMapPointsAlone)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_mapper_outputs
