// One frame of the pose-trail track store with 200 tracks over a trail of 20
// frames: recording the frame's observations with their image motion,
// pruning, drawing each track's observations for the visual update, marking
// them used and closing the frame. The reference does the same bookkeeping
// with a plain deque of std::unordered_map entries rebuilt every frame.
// Counters report heap allocations per frame after warm-up.

#include "odometry/records/pose_trail_tracks.h"
#include "parameters/parameters.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <algorithm>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

// Replaces malloc; after every standard header.
#include "support/allocation_counting.h"

namespace bench_pose_trail_tracks {

namespace {

constexpr int TRACKS = 200;
constexpr int TRAIL = 20;
// Tracks that end (and start) every frame.
constexpr int TURNOVER = 10;

using odometry::PoseTrailTracks;

// Track ids of frame f: a sliding window, so that TURNOVER tracks end and
// start each frame.
int trackId(int frame, int k) { return frame * TURNOVER + k; }

struct StoreRun {
    odometry::Parameters parameters;
    PoseTrailTracks store{parameters};
    std::mt19937 generator{1};
    std::vector<PoseTrailTracks::EntryCameraPair> pairs;
    std::vector<PoseTrailTracks::MotionRecord> *debug = nullptr;
    int frame = 0;
    std::size_t selected = 0;

    StoreRun() {
        parameters.core.cameraTrailLength = TRAIL;
        store = PoseTrailTracks(parameters);
        store.addFrame(0, 0.0, 0.0);
    }

    void step(bool select) {
        PoseTrailTracks::Entry &newest = store.newestEntry();
        newest.frameNumber = frame;
        newest.time = newest.frameSetTime = 0.05 * frame;
        for (int k = 0; k < TRACKS; ++k) {
            PoseTrailTracks::TrackObservation &o = newest.tracks[trackId(frame, k)];
            o = PoseTrailTracks::TrackObservation();
            o.cameraIndex = {0, -1};
            o.views[0].observed = o.views[0].corrected = Eigen::Vector2d(0.001 * k + 0.01 * frame, 0.002 * k);
            o.views[0].readoutFraction = 0.5;
            store.updateTrackMotion(trackId(frame, k), 0.01, debug);
        }
        store.pruneTracks(true);
        if (select) {
            for (int k = 0; k < TRACKS; ++k) {
                std::size_t count = 0;
                store.selectTracks(trackId(frame, k), pairs, 2, generator, false, count);
                store.setTrackUsed(trackId(frame, k), pairs, 2);
                selected += pairs.size();
            }
        }
        ++frame;
        store.addFrame(frame, 0.05 * frame, 0.05 * frame);
    }
};

void trackStoreFrame(benchmark::State &state) {
    const bool select = state.range(0) != 0;
    StoreRun run;
    for (int i = 0; i < 3 * TRAIL; ++i) run.step(select);
    long allocations = 0;
    run.selected = 0;
    for (auto _ : state) {
        allocation_counting::start();
        run.step(select);
        allocations += allocation_counting::stop();
    }
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["heapAllocs"] = double(allocations) / iterations;
    state.counters["selected"] = double(run.selected) / iterations;
}

// The same frame with a deque of freshly built hash maps and a linear
// collection of each track's unused observations.
void plainReference(benchmark::State &state) {
    struct Observation {
        Eigen::Vector2d observed = Eigen::Vector2d::Zero();
        Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
        bool used = false;
    };
    using Entry = std::unordered_map<int, Observation>;
    std::deque<Entry> trail;
    std::mt19937 generator(1);
    std::vector<int> candidates;
    int frame = 0;
    long allocations = 0;
    std::size_t selected = 0;
    auto step = [&](bool count) {
        Entry entry;
        for (int k = 0; k < TRACKS; ++k) {
            const int id = trackId(frame, k);
            Observation o;
            o.observed = Eigen::Vector2d(0.001 * k + 0.01 * frame, 0.002 * k);
            if (!trail.empty()) {
                auto it = trail.front().find(id);
                if (it != trail.front().end()) o.velocity = (o.observed - it->second.observed) / 0.05;
            }
            entry.emplace(id, o);
        }
        for (Entry &older : trail) {
            for (auto it = older.begin(); it != older.end();)
                it = entry.count(it->first) ? std::next(it) : older.erase(it);
        }
        trail.push_front(std::move(entry));
        if (trail.size() > TRAIL + 1) trail.pop_back();
        for (int k = 0; k < TRACKS; ++k) {
            candidates.clear();
            for (std::size_t i = 0; i < trail.size(); ++i) {
                auto it = trail[i].find(trackId(frame, k));
                if (it != trail[i].end() && !it->second.used) candidates.push_back(int(i));
            }
            const std::size_t n = std::min(candidates.size(), std::size_t(0.75 * candidates.size() + 0.5));
            std::shuffle(candidates.begin(), candidates.end(), generator);
            for (std::size_t d = 0; d < n; ++d) trail[std::size_t(candidates[d])].at(trackId(frame, k)).used = true;
            if (count) selected += n;
        }
        ++frame;
    };
    for (int i = 0; i < 3 * TRAIL; ++i) step(false);
    for (auto _ : state) {
        allocation_counting::start();
        step(true);
        allocations += allocation_counting::stop();
    }
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["heapAllocs"] = double(allocations) / iterations;
    state.counters["selected"] = double(selected) / iterations;
}

} // namespace

BENCHMARK(trackStoreFrame)->Arg(0)->ArgName("select")->Unit(benchmark::kMicrosecond);
BENCHMARK(trackStoreFrame)->Arg(1)->ArgName("select")->Unit(benchmark::kMicrosecond);
BENCHMARK(plainReference)->Unit(benchmark::kMicrosecond);

} // namespace bench_pose_trail_tracks
