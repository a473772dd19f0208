// The map optimiser solving the same generated maps through the own
// sliding-window solver (adapter type 2) and through Ceres (type 1), in the
// same benchmark iterations, each from the same perturbed starting values:
//   vio_window: 20 key frames, stereo, about 400 map points, speed-and-bias
//               blocks and inertial odometry links (single-reading IMU
//               factors of the true motion), inertial gauge;
//   local_ba:   20 key frames, 600 map points, visual only, first key
//               frame fixed;
//   global_ba:  200 key frames, 10,000 map points (one run; no iteration
//               search).
// Each map point is seen by 7 consecutive key frames in both cameras with
// 0.5 px of noise. Both adapters get the same iteration limit; Ceres may stop
// earlier on its own tolerances. Counters: milliseconds per `optimize` (own,
// Ceres, and own over Ceres: goal <= 1.0 on vio_window and local_ba), the
// iterations each needed to reach its final cost, the final costs (both
// evaluated by one own double-precision problem) and their relative
// difference (goal within 1e-6), the time to state the slice and evaluate it
// once, the time to classify the reprojections, and heap allocations per
// `optimize` after a warm-up. Last, the outlier pass after an adjustment
// against the full classification it replaces.

#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/optimization_fixtures.h"
#include "solver/records/noise_parameters.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace bench_slam_optimization {

namespace {

using namespace optimizationtest;
using slam::VariableId;

constexpr int OBSERVING_KEY_FRAMES = 7;
constexpr double PIXEL = 1.0 / 500.0; // normalised units of one pixel at a 500 px focal length

struct MapProblem {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::MapSlice slice;
    odometry::Parameters parameters;
};

// Key frames 1..n along x, 0.1 m apart; every point seen by 7 consecutive
// key frames in both cameras; key frames 2..n and every point perturbed.
MapProblem makeMap(int keyFrames, int points, bool inertial, int iterations) {
    MapProblem p;
    slam::Map &map = *p.map;
    std::mt19937 random(31);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    addStereoCameras(map, 0.1);
    for (int i = 1; i <= keyFrames; ++i) {
        // The inertial path moves at a constant 1 m/s, as its factors say.
        const double sideways = inertial ? 0.0 : 0.02 * uniform(random);
        addKeyFrame(map, i,
                    poseAt(Eigen::Vector3d(0.1 * (i - 1), sideways, 0.0),
                           Eigen::Vector3d(0.02 * uniform(random), 0.02 * uniform(random), 0.0)));
        if (i > 1) map.setPreviousKeyFrame(i, i - 1);
    }
    std::uniform_int_distribution<int> firstObserver(1, keyFrames - OBSERVING_KEY_FRAMES + 1);
    for (int i = 1; i <= points; ++i) {
        const int first = firstObserver(random);
        const double x = 0.1 * (first - 1 + OBSERVING_KEY_FRAMES / 2);
        map.addMapPoint(i).position =
            Eigen::Vector3d(x + uniform(random), uniform(random), 4.5 + 1.5 * uniform(random));
        for (int k = first; k < first + OBSERVING_KEY_FRAMES; ++k) {
            slam::Observation &o = observe(map, k, i, {0, 1}, false);
            for (auto &m : o.measurements) {
                m.x += float(0.5 * PIXEL * gaussian(random));
                m.y += float(0.5 * PIXEL * gaussian(random));
            }
        }
    }
    p.parameters.slam.mapOptimizerIterations = iterations;
    p.parameters.slam.slamWithoutImu = !inertial;
    if (inertial) {
        // Factors of the true motion: constant velocity, so the specific
        // force is gravity's reaction in the newer key frame.
        const double gravity = solver::NoiseParameters(p.parameters).gravityMagnitude;
        for (int i = 1; i <= keyFrames; ++i) map.addSpeedAndBias(i).velocity = Eigen::Vector3d(1.0, 0.0, 0.0);
        for (int i = 2; i <= keyFrames; ++i) {
            const slam::KeyFrame &previous = map.keyFrame(i - 1, false), &current = map.keyFrame(i, false);
            const double dt = current.time - previous.time;
            const Eigen::AngleAxisd turn(previous.pose.rotation().conjugate() * current.pose.rotation());
            const Eigen::Vector3d rate = turn.angle() * turn.axis() / dt;
            const Eigen::Vector3d force = current.pose.rotation().conjugate() * Eigen::Vector3d(0, 0, gravity);
            slam::OdometryLink &link = map.addOdometryLink(i - 1, i);
            link.kind = slam::OdometryLink::IMU_FACTOR;
            link.imuFactor = {float(rate.x()),  float(rate.y()),  float(rate.z()),
                              float(force.x()), float(force.y()), float(force.z())};
        }
        for (int i = 2; i <= keyFrames; ++i)
            map.speedAndBias(i).velocity += 0.1 * Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
    }
    for (int i = 2; i <= keyFrames; ++i) {
        slam::KeyFrame &k = map.keyFrame(i, false);
        k.pose = poseAt(0.03 * Eigen::Vector3d(uniform(random), uniform(random), uniform(random)),
                        0.01 * Eigen::Vector3d(uniform(random), uniform(random), uniform(random))) *
                 k.pose;
        k.odometryPose = k.pose;
    }
    for (slam::MapPoint &point : map.mapPoints())
        point.position += 0.05 * Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
    p.slice = wholeMap(map, inertial ? std::vector<int>{} : std::vector<int>{1});
    p.slice.gaugeKeyFrameId = 1;
    p.slice.inertialGauge = inertial;
    return p;
}

// The values optimisation changes, to restart each solve from the same point.
struct Values {
    std::vector<util::SE3d> poses;
    std::vector<Eigen::Vector3d> points;
    std::vector<slam::SpeedAndBias> speedBiases;
};

Values valuesOf(const slam::Map &map) {
    Values v;
    for (const slam::KeyFrame &k : map.keyFrames()) {
        v.poses.push_back(k.pose);
        if (map.hasSpeedAndBias(k.id)) v.speedBiases.push_back(map.speedAndBias(k.id));
    }
    for (const slam::MapPoint &p : map.mapPoints()) v.points.push_back(p.position);
    return v;
}

void restore(slam::Map &map, const Values &v) {
    std::size_t pose = 0, speedBias = 0, point = 0;
    for (slam::KeyFrame &k : map.keyFrames()) {
        k.pose = v.poses[pose++];
        if (map.hasSpeedAndBias(k.id)) map.speedAndBias(k.id) = v.speedBiases[speedBias++];
    }
    for (slam::MapPoint &p : map.mapPoints()) p.position = v.points[point++];
}

double seconds(const std::function<void()> &work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The problem's cost at the map's current values, by the own double-precision
// evaluation, so that both adapters' results are judged alike.
double ownCost(MapProblem &p) {
    auto optimizer = slam::MapOptimizer::build(p.parameters, 2);
    return optimizer->evaluateJacobian(*p.map, p.slice, nullptr, nullptr, nullptr, nullptr);
}

// The smallest iteration limit that ends at the cost the full limit reaches:
// the iterations the adapter used (the optimiser does not report them).
int iterationsUsed(MapProblem &p, int adapterType, const Values &start) {
    const int limit = int(p.parameters.slam.mapOptimizerIterations);
    const auto costAfter = [&](int iterations) {
        odometry::Parameters parameters = p.parameters;
        parameters.slam.mapOptimizerIterations = iterations;
        restore(*p.map, start);
        slam::MapOptimizer::build(parameters, adapterType)->optimize(*p.map, p.slice);
        return ownCost(p);
    };
    const double final = costAfter(limit);
    int low = 1, high = limit;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (std::abs(costAfter(middle) - final) <= 1e-12 * final) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    restore(*p.map, start);
    return low;
}

struct Run {
    double optimizeSeconds = 0;
    double stateSeconds = 0;
    double classifySeconds = 0;
    long allocations = -1;
    int status = -1;
    double cost = 0;
};

Run optimizeOnce(slam::MapOptimizer &optimizer, MapProblem &p, const Values &start) {
    Run run;
    restore(*p.map, start);
    run.stateSeconds =
        seconds([&] { optimizer.evaluateJacobian(*p.map, p.slice, nullptr, nullptr, nullptr, nullptr); });
    allocation_counting::start();
    run.optimizeSeconds = seconds([&] { run.status = optimizer.optimize(*p.map, p.slice); });
    run.allocations = allocation_counting::stop();
    int outliers = 0;
    run.classifySeconds = seconds(
        [&] { optimizer.classifyReprojections(*p.map, [&](int, int, int, bool outlier) { outliers += outlier; }); });
    benchmark::DoNotOptimize(outliers);
    return run;
}

void BM_MapOptimizerOwnAgainstCeres(benchmark::State &state, int keyFrames, int points, bool inertial, int iterations,
                                    bool searchIterations) {
    MapProblem p = makeMap(keyFrames, points, inertial, iterations);
    const Values start = valuesOf(*p.map);
    auto own = slam::MapOptimizer::build(p.parameters, 2);
    auto ceres = slam::MapOptimizer::build(p.parameters, 1);
    // Warm-up: buffers reach their sizes.
    optimizeOnce(*own, p, start);
    optimizeOnce(*ceres, p, start);

    Run o, c;
    for (auto _ : state) {
        o = optimizeOnce(*own, p, start);
        state.PauseTiming();
        o.cost = ownCost(p);
        state.ResumeTiming();
        c = optimizeOnce(*ceres, p, start);
        state.PauseTiming();
        c.cost = ownCost(p);
        state.ResumeTiming();
    }
    state.counters["own_ms"] = 1e3 * o.optimizeSeconds;
    state.counters["ceres_ms"] = 1e3 * c.optimizeSeconds;
    state.counters["time_own_over_ceres"] = o.optimizeSeconds / c.optimizeSeconds;
    state.counters["own_status"] = o.status;
    state.counters["ceres_status"] = c.status;
    if (searchIterations) {
        state.counters["own_iterations"] = iterationsUsed(p, 2, start);
        state.counters["ceres_iterations"] = iterationsUsed(p, 1, start);
    }
    state.counters["start_cost"] = [&] {
        restore(*p.map, start);
        return ownCost(p);
    }();
    state.counters["own_final_cost"] = o.cost;
    state.counters["ceres_final_cost"] = c.cost;
    state.counters["cost_own_rel_diff"] = o.cost / c.cost - 1;
    state.counters["own_state_ms"] = 1e3 * o.stateSeconds;
    state.counters["ceres_state_ms"] = 1e3 * c.stateSeconds;
    state.counters["own_classify_ms"] = 1e3 * o.classifySeconds;
    state.counters["ceres_classify_ms"] = 1e3 * c.classifySeconds;
    state.counters["own_allocations_per_optimize"] = double(o.allocations);
    state.counters["ceres_allocations_per_optimize"] = double(c.allocations);
}

// Arguments: key frames, map points, inertial, iteration limit, whether to
// search the iterations used.
BENCHMARK_CAPTURE(BM_MapOptimizerOwnAgainstCeres, vio_window, 20, 400, true, 30, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapOptimizerOwnAgainstCeres, local_ba, 20, 600, false, 20, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapOptimizerOwnAgainstCeres, global_ba, 200, 10000, false, 10, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The outlier pass after each window adjustment, on the vio_window map with
// one observation in 50 moved 20 px in its first camera: the full
// classification, which looks every reprojection up in the map before
// judging it (`full_us`, the reference), against the outliers alone, judged
// first (`outliers_us`), in the same iterations. Both report the same
// outliers (`full_outliers`, `outliers`); allocations per pass.
void BM_ReprojectionOutlierPass(benchmark::State &state) {
    MapProblem p = makeMap(20, 400, true, 30);
    int moved = 0;
    for (const slam::KeyFrame &k : p.map->keyFrames()) {
        for (slam::Observation &o : p.map->keyFrameObservations(k.id)) {
            if (++moved % 50 == 0) o.measurements[0].x += float(20 * PIXEL);
        }
    }
    auto optimizer = slam::MapOptimizer::build(p.parameters, 2);
    optimizer->optimize(*p.map, p.slice);
    const slam::Map &map = *p.map;
    int fullOutliers = 0, outliers = 0;
    const auto full = [&] {
        fullOutliers = 0;
        optimizer->classifyReprojections(map, [&](int k, int point, int, bool outlier) {
            if (outlier && map.hasObservation(k, point)) ++fullOutliers;
        });
    };
    const auto outliersOnly = [&] {
        outliers = 0;
        optimizer->forEachReprojectionOutlier(map, [&](int, int, int) { ++outliers; });
    };
    full();
    outliersOnly();
    double fullSeconds = 0, outliersSeconds = 0;
    for (auto _ : state) {
        fullSeconds += seconds(full);
        outliersSeconds += seconds(outliersOnly);
    }
    allocation_counting::start();
    full();
    const long fullAllocations = allocation_counting::stop();
    allocation_counting::start();
    outliersOnly();
    const long outlierAllocations = allocation_counting::stop();
    const double n = double(state.iterations());
    state.counters["full_us"] = 1e6 * fullSeconds / n;
    state.counters["outliers_us"] = 1e6 * outliersSeconds / n;
    state.counters["outliers_over_full"] = outliersSeconds / fullSeconds;
    state.counters["full_outliers"] = fullOutliers;
    state.counters["outliers"] = outliers;
    state.counters["full_allocations"] = double(fullAllocations);
    state.counters["outliers_allocations"] = double(outlierAllocations);
}

BENCHMARK(BM_ReprojectionOutlierPass)->Unit(benchmark::kMicrosecond);

// A revisited place: 40 key frames that all see every one of 600 points
// (a loop walked again and again), with the sliding-window set's local window
// (8 free key frames, 20 fixed neighbours). The same local adjustment with
// every observer of a point stated (`all_ms`) and with the newest 8 only
// (`capped_ms`), each from the same perturbed values, in the same iterations;
// `capped_over_all` is the goal (below 1), and the residual counts show what
// the cap removes.
void BM_LocalAdjustmentObserverCap(benchmark::State &state) {
    StereoScene scene(40, 600, 0.5 * PIXEL, 11);
    for (int id = 2; id <= 40; ++id) scene.map->setPreviousKeyFrame(id, id - 1);
    const Values start = valuesOf(*scene.map);
    odometry::Parameters parameters = visualOnlyParameters();
    parameters.slam.useLocalBa = true;
    parameters.slam.localBaKeyFrames = 8;
    parameters.slam.localBaFixedKeyFrames = 20;
    parameters.slam.baMaxMapPoints = 0;
    auto all = slam::BundleAdjuster::build(parameters);
    parameters.slam.localBaMaxObservers = 8;
    auto capped = slam::BundleAdjuster::build(parameters);
    const auto adjust = [&](slam::BundleAdjuster &ba) {
        restore(*scene.map, start);
        return seconds([&] { benchmark::DoNotOptimize(ba.localBundleAdjustment(*scene.map, 0, {})); });
    };
    const auto residuals = [&](slam::BundleAdjuster &ba) {
        int count = 0;
        ba.mapOptimizer().classifyReprojections(*scene.map, [&](int, int, int, bool) { ++count; });
        return count;
    };
    adjust(*all);
    adjust(*capped);
    double allSeconds = 0, cappedSeconds = 0;
    for (auto _ : state) {
        allSeconds = adjust(*all);
        cappedSeconds = adjust(*capped);
    }
    state.counters["all_ms"] = 1e3 * allSeconds;
    state.counters["capped_ms"] = 1e3 * cappedSeconds;
    state.counters["capped_over_all"] = cappedSeconds / allSeconds;
    state.counters["all_residuals"] = residuals(*all);
    state.counters["capped_residuals"] = residuals(*capped);
}

BENCHMARK(BM_LocalAdjustmentObserverCap)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_slam_optimization
