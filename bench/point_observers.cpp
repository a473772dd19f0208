// Walking every observation of a window's map points, ascending by key frame,
// as stating the window's problem and cleaning up after it do: 20 key frames,
// 3,000 points seen by 6 key frames each, in a map that also holds 200 older
// key frames' observations. The map's kept observer records against the
// walk they replace (the reference): the observer set copied and sorted, and
// each observation found by its hashed key. Both in the same iterations; the
// sums of what they read must agree. Counters: microseconds of each, their
// ratio, and heap allocations per walk after a warm-up.

#include "slam/map/map.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench_point_observers {

namespace {

constexpr int OLD_KEY_FRAMES = 200;
constexpr int WINDOW_KEY_FRAMES = 20;
constexpr int POINTS = 3000;
constexpr int OBSERVERS_PER_POINT = 6;
constexpr int OLD_POINTS_PER_KEY_FRAME = 150;

std::unique_ptr<slam::Map> windowMap() {
    auto map = slam::Map::build();
    const int oldPointBase = 100000;
    for (int k = 1; k <= OLD_KEY_FRAMES; ++k) {
        map->addKeyFrame(k);
        for (int i = 0; i < OLD_POINTS_PER_KEY_FRAME; ++i) {
            const int id = oldPointBase + k * OLD_POINTS_PER_KEY_FRAME + i;
            map->addMapPoint(id);
            map->addObservation(k, id).measurements.push_back({0, float(i), float(k)});
        }
    }
    for (int p = 1; p <= POINTS; ++p) map->addMapPoint(p);
    for (int w = 0; w < WINDOW_KEY_FRAMES; ++w) {
        const int k = OLD_KEY_FRAMES + 1 + w;
        map->addKeyFrame(k);
        for (int p = 1; p <= POINTS; ++p) {
            // Each point is seen by a run of consecutive key frames.
            const int first = p % (WINDOW_KEY_FRAMES - OBSERVERS_PER_POINT + 1);
            if (w < first || w >= first + OBSERVERS_PER_POINT) continue;
            slam::Observation &observation = map->addObservation(k, p);
            observation.depth = float(1 + (p + w) % 9);
            observation.measurements.push_back({0, float(p % 640), float(w * 10)});
            observation.measurements.push_back({1, float(p % 640) - 12.0f, float(w * 10)});
        }
    }
    return map;
}

// What both walks read: the observers in ascending order (weighted by their
// place) and each observation's depth and measurements.
struct Sums {
    double ordered = 0, depth = 0;
    long measurements = 0;
};

void readObservation(Sums &sums, int place, int keyFrameId, const slam::Observation &observation) {
    sums.ordered += double(place) * double(keyFrameId);
    sums.depth += double(observation.depth);
    sums.measurements += long(observation.measurements.size());
}

void keptRecords(slam::Map &map, Sums &sums) {
    for (int p = 1; p <= POINTS; ++p) {
        int place = 0;
        for (const slam::PointObserver &record : map.sortedObservers(p)) {
            readObservation(sums, place++, record.keyFrameId, *record.observation);
        }
    }
}

void sortedLookups(slam::Map &map, std::vector<int> &sorted, Sums &sums) {
    for (int p = 1; p <= POINTS; ++p) {
        const slam::IdSet &observers = map.observingKeyFrames(p);
        sorted.assign(observers.begin(), observers.end());
        std::sort(sorted.begin(), sorted.end());
        int place = 0;
        for (int keyFrameId : sorted) readObservation(sums, place++, keyFrameId, map.observation(keyFrameId, p));
    }
}

template <class Walk>
double seconds(const Walk &walk) {
    const auto start = std::chrono::steady_clock::now();
    walk();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Walk>
long allocations(const Walk &walk) {
    allocation_counting::start();
    walk();
    return allocation_counting::stop();
}

void BM_PointObserversAgainstSortedLookups(benchmark::State &state) {
    const std::unique_ptr<slam::Map> map = windowMap();
    std::vector<int> sorted;
    Sums kept, looked;
    const auto walkKept = [&] { keptRecords(*map, kept); };
    const auto walkLooked = [&] { sortedLookups(*map, sorted, looked); };
    // Warm-up: the scratch list reaches its size.
    walkKept();
    walkLooked();
    double keptSeconds = 0, lookedSeconds = 0;
    for (auto _ : state) {
        keptSeconds += seconds(walkKept);
        lookedSeconds += seconds(walkLooked);
    }
    const double n = double(state.iterations());
    state.counters["records_us"] = 1e6 * keptSeconds / n;
    state.counters["lookups_us"] = 1e6 * lookedSeconds / n;
    state.counters["records_over_lookups"] = keptSeconds / lookedSeconds;
    // 1: the walks read the same observations in the same order.
    state.counters["same_sums"] =
        kept.ordered == looked.ordered && kept.depth == looked.depth && kept.measurements == looked.measurements ? 1
                                                                                                                 : 0;
    state.counters["records_allocations"] = double(allocations(walkKept));
    state.counters["lookups_allocations"] = double(allocations(walkLooked));
}

BENCHMARK(BM_PointObserversAgainstSortedLookups)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_point_observers
