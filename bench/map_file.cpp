// Saving and loading a large map through the binary map file, against one
// std::ofstream::write / std::ifstream::read of the same byte count in the
// same run (the ratio of the MB/s figures is the format's own cost), and the
// allocations of one load beside those of filling the same map in memory.
//
// The map: 1,000 key frames with clouds of 2,000 coloured points each,
// 100,000 map points with one 32-byte descriptor each, 300 observations per
// key frame.

#include "slam/map/map_file.h"
#include "slam/map/map.h"
#include "util/sensors/point_cloud.h"

#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_map_file {

namespace {

// Measures saving and loading a map file next to raw stream transfers of equal size, and next to
// filling the map without a file. The saved map is built once and shared read-only, while the load
// and fill benchmarks work on a map of their own that must be empty before each round. The size of
// the saved file, also determined once, sets the buffers of the raw transfers, which makes the
// throughput figures comparable. Each benchmark that uses a file writes under its own scratch name
// and removes it after its loop.
constexpr int KEY_FRAMES = 1000;
constexpr int MAP_POINTS = 100000;
constexpr int CLOUD_POINTS = 2000;
constexpr int OBSERVATIONS_PER_KEY_FRAME = 300;

// Expects an empty map, since ids start again from 1 on each call. The fixed seed makes repeated
// calls within one run produce the same content, so the loaded, saved and in-memory maps can be
// compared.
void fillMap(slam::Map &map) {
    std::mt19937 random(1000);
    std::uniform_real_distribution<float> uniform(-10, 10);
    const double pinhole[4] = {400, 400, 320, 240};
    map.addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
    std::uint8_t descriptor[32] = {};
    for (int id = 1; id <= MAP_POINTS; ++id) {
        map.addMapPoint(id).position = Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
        slam::DescriptorObservationBase keyPoint;
        keyPoint.values = {0, 0, 1, 0, 1.5f};
        // Only the low byte of the id is kept, so descriptors repeat every 256 points: ids 1 and
        // 257 get the same one.
        descriptor[0] = static_cast<std::uint8_t>(id);
        map.addDescriptorObservation(id, keyPoint, descriptor, sizeof descriptor);
    }
    const float weights[18] = {};
    for (int id = 1; id <= KEY_FRAMES; ++id) {
        // This reference is used again at the end of the loop body, so it has to stay valid while
        // links and observations are added for the key frame.
        slam::KeyFrame &keyFrame = map.addKeyFrame(id);
        keyFrame.time = 0.1 * id;
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(
            Eigen::Vector3d(id, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * id, Eigen::Vector3d::UnitZ())));
        keyFrame.odometryPose = keyFrame.pose;
        // The first key frame has no predecessor, so the chain holds 999 links.
        if (id > 1) {
            map.setPreviousKeyFrame(id, id - 1);
            map.addOdometryLink(id - 1, id) = slam::OdometryLink::fromRelativePose(util::SE3d(), weights);
        }
        for (int k = 0; k < OBSERVATIONS_PER_KEY_FRAME; ++k) {
            // Each key frame sees a run of 300 consecutive ids, wrapping at the end: key frame 1
            // sees 301 to 600, and key frame 333 goes from 100000 to 1 at k = 100. Over 1,000 key
            // frames each point is observed exactly three times.
            const int point = 1 + (id * OBSERVATIONS_PER_KEY_FRAME + k) % MAP_POINTS;
            slam::Observation &observation = map.addObservation(id, point);
            observation.depth = 2.0f;
            observation.measurements.push_back({0, uniform(random), uniform(random)});
        }
        auto cloud = std::make_shared<util::PointCloud>();
        // Reserving avoids regrowth of the positions, which would otherwise add to the allocations
        // counted when LoadMap fills its map in memory.
        cloud->positions.reserve(CLOUD_POINTS);
        for (int i = 0; i < CLOUD_POINTS; ++i) {
            cloud->positions.emplace_back(uniform(random), uniform(random), uniform(random));
            cloud->colors.addRgb(static_cast<std::uint8_t>(i), 100, 200);
        }
        keyFrame.pointCloud = cloud;
    }
}

// Built on the first call and kept until exit. Callers reach it before their timed loop, so the
// construction is not part of a measurement.
const slam::Map &largeMap() {
    static const auto map = [] {
        auto m = slam::Map::build();
        fillMap(*m);
        return m;
    }();
    return *map;
}

// The process id keeps simultaneous runs from overwriting each other's files.
std::string scratchPath(const char *name) {
    return (std::filesystem::temp_directory_path() / ("orvanta-bench-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// Saves the map once just to learn its size. The raw transfers call this while preparing their
// buffers, outside the timed loop.
std::uintmax_t savedSize() {
    static const std::uintmax_t size = [] {
        const std::string path = scratchPath("size.bin");
        slam::saveMap(largeMap(), path);
        const auto bytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
        return bytes;
    }();
    return size;
}

void SaveMap(benchmark::State &state) {
    const slam::Map &map = largeMap();
    const std::string path = scratchPath("save.bin");
    for (auto _ : state) slam::saveMap(map, path);
    // The size is read after the loop, from the file the last save left, so removal has to come
    // afterwards.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
    std::filesystem::remove(path);
}

void PlainWrite(benchmark::State &state) {
    const std::vector<char> bytes(savedSize(), 1);
    const std::string path = scratchPath("write.bin");
    for (auto _ : state) {
        // The stream is created inside the loop, so opening, flushing and closing count towards
        // each write.
        std::ofstream file(path, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    std::filesystem::remove(path);
}

void LoadMap(benchmark::State &state) {
    const std::string path = scratchPath("load.bin");
    slam::saveMap(largeMap(), path);
    auto map = slam::Map::build();
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        slam::loadMap(*map, path, false);
        // Overwritten in each round: the counter reports the last load, not a sum. Counting ends
        // before the clear, which therefore adds nothing to it.
        allocations = allocation_counting::stop();
        state.PauseTiming();
        map->clear(); // not part of the load
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
    state.counters["allocations_per_load"] = static_cast<double>(allocations);
    // The same map filled in memory: what its own storage costs.
    allocation_counting::start();
    // The map was cleared at the end of the last round, so this fill starts from empty. It runs
    // after the timed loop and affects only the counter.
    fillMap(*map);
    state.counters["allocations_filling_in_memory"] = static_cast<double>(allocation_counting::stop());
    std::filesystem::remove(path);
}

// Filling the same map from memory: the part of a load that is the map's
// own insertion work rather than the file's.
void FillInMemory(benchmark::State &state) {
    auto map = slam::Map::build();
    for (auto _ : state) {
        fillMap(*map);
        // Clearing is left out of the time but cannot be dropped, because the next fill adds the
        // same ids again.
        state.PauseTiming();
        map->clear();
        state.ResumeTiming();
    }
}

void PlainRead(benchmark::State &state) {
    const std::string path = scratchPath("read.bin");
    {
        const std::vector<char> bytes(savedSize(), 1);
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the first read. The enclosing block then frees the write buffer.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Allocated once and reused, so the loop times opening and reading rather than allocating.
    std::vector<char> bytes(savedSize());
    for (auto _ : state) {
        std::ifstream file(path, std::ios::binary);
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    std::filesystem::remove(path);
}

// Each file benchmark is registered beside its raw counterpart, and each runs for at least two
// seconds to steady the ratio between them.
BENCHMARK(SaveMap)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PlainWrite)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LoadMap)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(FillInMemory)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

} // namespace bench_map_file
