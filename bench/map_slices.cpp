// A 10-key-frame local slice of a large map (1,000 key frames in a linked
// chain, 100,000 map points with one 32-byte descriptor each, every key frame
// seeing 300 points): building the slice, copying it into a scratch map and
// writing optimised values back, with the allocations of one call after
// warm-up. Baseline in the same run: copying the same key-frame, map-point
// and observation records between plain std::maps, the least a copy into a
// scratch map has to do.

#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <map>
#include <utility>

namespace bench_map_slices {

namespace {

constexpr int KEY_FRAMES = 1000;
constexpr int MAP_POINTS = 100000;
constexpr int POINTS_PER_KEY_FRAME = 300;
constexpr int SLICE_KEY_FRAMES = 10;

int pointSeen(int keyFrame, int i) { return 1 + (keyFrame * 100 + i) % MAP_POINTS; }

std::unique_ptr<slam::Map> largeMap() {
    auto map = slam::Map::build();
    const double pinhole[4] = {400, 400, 320, 240};
    map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
    const std::uint8_t descriptor[32] = {1, 2, 3};
    for (int id = 1; id <= MAP_POINTS; ++id) {
        map->addMapPoint(id).position = Eigen::Vector3d(id % 97, id % 89, 5 + id % 7);
        map->addDescriptorObservation(id, slam::DescriptorObservationBase{}, descriptor, 32);
    }
    for (int k = 1; k <= KEY_FRAMES; ++k) {
        map->addKeyFrame(k).pose =
            util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.1 * k, 0, 0), Eigen::Quaterniond::Identity());
        if (k > 1) {
            map->setPreviousKeyFrame(k, k - 1);
            map->addOdometryLink(k - 1, k).kind = slam::OdometryLink::RELATIVE_POSE;
        }
        for (int i = 0; i < POINTS_PER_KEY_FRAME; ++i) {
            slam::Observation &observation = map->addObservation(k, pointSeen(k, i));
            observation.depth = 5.0f;
            observation.measurements.push_back({0, 300.0f + float(i % 40), 200.0f + float(i / 40)});
        }
    }
    return map;
}

slam::Map &sharedMap() {
    static const std::unique_ptr<slam::Map> map = largeMap();
    return *map;
}

// The newest key frames, the oldest of them fixed, with their points.
void buildLocalSlice(slam::MapSlice::Builder &builder, slam::Map &map, slam::MapSlice &slice) {
    builder.reset(map).addFixedCameras();
    for (int k = KEY_FRAMES - SLICE_KEY_FRAMES + 1; k <= KEY_FRAMES; ++k) {
        builder.addKeyFrame(k).addMapPointsOfKeyFrame(k);
        if (k == KEY_FRAMES - SLICE_KEY_FRAMES + 1) builder.setKeyFrameFixed(k, true);
    }
    builder.pruneMapPoints(2).build(slice);
}

void BM_SliceBuilder(benchmark::State &state) {
    slam::Map &map = sharedMap();
    auto builder = slam::MapSlice::builder();
    slam::MapSlice slice;
    for (int i = 0; i < 3; ++i) buildLocalSlice(*builder, map, slice);
    allocation_counting::start();
    buildLocalSlice(*builder, map, slice);
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    for (auto _ : state) buildLocalSlice(*builder, map, slice);
    state.counters["entries"] = double(slice.entries.size());
}
BENCHMARK(BM_SliceBuilder)->Unit(benchmark::kMicrosecond);

void BM_SliceCopyInto(benchmark::State &state) {
    slam::Map &map = sharedMap();
    auto builder = slam::MapSlice::builder();
    slam::MapSlice slice;
    buildLocalSlice(*builder, map, slice);
    auto scratch = slam::Map::build();
    for (int i = 0; i < 3; ++i) slice.copyInto(map, *scratch);
    allocation_counting::start();
    slice.copyInto(map, *scratch);
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    for (auto _ : state) slice.copyInto(map, *scratch);
    state.counters["observations"] = 0;
    for (const slam::KeyFrame &keyFrame : std::as_const(*scratch).keyFrames())
        state.counters["observations"] += double(scratch->observedMapPointIds(keyFrame.id).size());
}
BENCHMARK(BM_SliceCopyInto)->Unit(benchmark::kMicrosecond);

// Baseline: the same key frames, points and observations copied between
// std::maps whose nodes are freed and allocated again, as clearing and
// refilling a scratch map does.
void BM_PlainMapCopyOfTheSameRecords(benchmark::State &state) {
    slam::Map &map = sharedMap();
    auto builder = slam::MapSlice::builder();
    slam::MapSlice slice;
    buildLocalSlice(*builder, map, slice);
    std::map<int, slam::KeyFrame> keyFrames;
    std::map<int, slam::MapPoint> points;
    std::map<std::pair<int, int>, slam::Observation> observations;
    for (auto _ : state) {
        keyFrames.clear();
        points.clear();
        observations.clear();
        for (const slam::VariableId &entry : slice.entries) {
            if (entry.kind == slam::VariableId::KEY_FRAME) keyFrames[entry.id] = map.keyFrame(entry.id, false);
            if (entry.kind == slam::VariableId::MAP_POINT) points[entry.id] = map.mapPoint(entry.id);
        }
        for (const auto &keyFrame : keyFrames)
            for (int id : map.observedMapPointIds(keyFrame.first))
                if (points.count(id)) observations[{keyFrame.first, id}] = map.observation(keyFrame.first, id);
        benchmark::DoNotOptimize(observations.size());
    }
}
BENCHMARK(BM_PlainMapCopyOfTheSameRecords)->Unit(benchmark::kMicrosecond);

void BM_SliceCopyOptimizedValues(benchmark::State &state) {
    slam::Map &map = sharedMap();
    auto builder = slam::MapSlice::builder();
    slam::MapSlice slice;
    buildLocalSlice(*builder, map, slice);
    auto scratch = slam::Map::build();
    slice.copyInto(map, *scratch);
    // Every slice key frame moved by 2 cm.
    for (const slam::VariableId &entry : slice.entries)
        if (entry.kind == slam::VariableId::KEY_FRAME) {
            slam::KeyFrame &keyFrame = scratch->keyFrame(entry.id, false);
            keyFrame.pose = keyFrame.pose * util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0, 0.02, 0),
                                                                                  Eigen::Quaterniond::Identity());
        }
    slam::MapSlice::CopyOptimizedValuesArgs args;
    args.source = scratch.get();
    args.target = &map;
    // Argument 0: zero thresholds, every point a slice key frame sees
    // outside the slice is recomputed from its depth (bundle adjustment's
    // write-back); 1: the pose optimiser's 1 cm and 1 degree, after the first
    // call nothing has moved any more.
    if (state.range(0) == 1) {
        args.translationThreshold = 0.01f;
        args.rotationThresholdDegrees = 1.0f;
    }
    for (int i = 0; i < 3; ++i) slice.copyOptimizedValues(args);
    allocation_counting::start();
    slice.copyOptimizedValues(args);
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    for (auto _ : state) slice.copyOptimizedValues(args);
    state.counters["moved_points"] = args.movedMapPointCount;
}
BENCHMARK(BM_SliceCopyOptimizedValues)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_map_slices
