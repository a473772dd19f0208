// One registration of two 10,000-point room clouds (5 degrees, 6 cm apart)
// by the own registration layer's point-to-plane ICP, against OpenCV's
// point-to-plane ICP (surface_matching) on the same clouds. And one
// registration of two 20,000-point room clouds with octree filtering (0.1 m)
// against what its nearest-neighbour search alone costs: the same k-d tree
// build and the same number of nearest-neighbour passes done directly with
// nanoflann on the same filtered clouds.

#include "slam/pointmatch/data_points_filter.h"
#include "slam/pointmatch/icp_chain.h"
#include "slam/pointmatch/kd_tree.h"
#include "slam/pointmatch/synthetic_clouds.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/surface_matching/icp.hpp>

#include <nanoflann.hpp>

#include <vector>

namespace bench_point_registration {

namespace {

// Each pair is one cloud and a copy of it moved by a known rigid motion, so the benchmarks
// register clouds with a defined answer. The layer's runs take the pair as data points, the OpenCV
// run takes it as a matrix with normals, and the bare search takes the octree-filtered
// coordinates.
struct RoomPair {
    test_clouds::Surfaces reference;
    test_clouds::Surfaces reading;
};

// Built on the first call and kept until the program ends, so both ICP benchmarks work on
// identical clouds and callers may hold the reference. They call it before their timed loops,
// which keeps generation out of the figures.
const RoomPair &roomPair() {
    static const RoomPair pair = [] {
        RoomPair p;
        // About 10,000 points.
        p.reference = test_clouds::room(0.0645f);
        p.reading =
            test_clouds::moved(p.reference, test_clouds::transform(test_clouds::rotation({0.2f, -0.3f, 1.0f}, 5.0f),
                                                                   {0.06f, -0.04f, 0.03f}));
        return p;
    }();
    return pair;
}

// Packs one point per row as x, y, z, nx, ny, nz, the layout surface_matching takes. Needs a
// normal for every point, since both arrays share the index. The matrix starts uninitialised, and
// the loops write all six columns.
cv::Mat openCvCloud(const test_clouds::Surfaces &s) {
    cv::Mat cloud(static_cast<int>(s.points.size()), 6, CV_32F);
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        float *row = cloud.ptr<float>(static_cast<int>(i));
        for (int k = 0; k < 3; ++k) {
            row[k] = s.points[i][k];
            row[3 + k] = s.normals[i][k];
        }
    }
    return cloud;
}

// The counter is the only checker added, so the run length is set by 20 and not by convergence.
// OpenCV's iteration count and the pass count in BM_NanoflannAlone20k repeat that 20, so change
// all three together.
slam::pointmatch::IcpChain layerChain() {
    namespace pm = slam::pointmatch;
    pm::IcpChain chain;
    // The limit has to exceed the initial misalignment: 5 degrees moves a point 3 m from the axis
    // by about 0.26 m, and the shift adds at most 0.08 m.
    chain.setMatcher(pm::makeMatcher("KDTreeMatcher", {{"maxDist", "0.5"}}));
    chain.outlierFilters().push_back(pm::makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.85"}}));
    chain.setErrorMinimizer(pm::makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}}));
    chain.transformationCheckers().push_back(
        pm::makeTransformationChecker("CounterTransformationChecker", {{"maxIterationCount", "20"}}));
    return chain;
}

void BM_LayerIcp(benchmark::State &state) {
    const auto reference = test_clouds::dataPoints(roomPair().reference);
    const auto reading = test_clouds::dataPoints(roomPair().reading);
    // One chain serves all iterations, so buffers grown in the first run can be reused.
    auto chain = layerChain();
    for (auto _ : state) benchmark::DoNotOptimize(chain(reading, reference));
}
BENCHMARK(BM_LayerIcp)->Unit(benchmark::kMillisecond);

void BM_OpenCvIcp(benchmark::State &state) {
    const cv::Mat reference = openCvCloud(roomPair().reference);
    const cv::Mat reading = openCvCloud(roomPair().reading);
    // 20 iterations at one level, like the layer's run.
    cv::ppf_match_3d::ICP icp(20, 0.005f, 2.5f, 1);
    for (auto _ : state) {
        double residual = 0.0;
        cv::Matx44d pose;
        // The reading is the model and the reference the scene, so the pose maps in the same
        // direction as the layer's chain.
        icp.registerModelToScene(reading, reference, residual, pose);
        benchmark::DoNotOptimize(pose);
    }
}
BENCHMARK(BM_OpenCvIcp)->Unit(benchmark::kMillisecond);

// Same motion as the smaller pair. The point count grows with the inverse square of the spacing:
// (0.0645 / 0.0456)² is about 2, hence twice the points.
const RoomPair &largeRoomPair() {
    static const RoomPair pair = [] {
        RoomPair p;
        // About 20,000 points.
        p.reference = test_clouds::room(0.0456f);
        p.reading =
            test_clouds::moved(p.reference, test_clouds::transform(test_clouds::rotation({0.2f, -0.3f, 1.0f}, 5.0f),
                                                                   {0.06f, -0.04f, 0.03f}));
        return p;
    }();
    return pair;
}

std::unique_ptr<slam::pointmatch::DataPointsFilter> octree() {
    return slam::pointmatch::makeDataPointsFilter("OctreeGridDataPointsFilter", {{"maxSizeByNode", "0.1"}});
}

void BM_LayerIcpWithOctree20k(benchmark::State &state) {
    const auto reference = test_clouds::dataPoints(largeRoomPair().reference);
    const auto reading = test_clouds::dataPoints(largeRoomPair().reading);
    const auto filter = octree();
    auto chain = layerChain();
    // Warm-up: the first run sizes every buffer.
    chain(filter->filter(reading), filter->filter(reference));
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        // Filtering both clouds is part of the timed and counted work here.
        benchmark::DoNotOptimize(chain(filter->filter(reading), filter->filter(reference)));
        // Assigned, not summed: the counter reports the last iteration alone.
        allocations = allocation_counting::stop();
    }
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_LayerIcpWithOctree20k)->Unit(benchmark::kMillisecond);

void BM_NanoflannAlone20k(benchmark::State &state) {
    const auto filter = octree();
    // Filtered once before the loop, so the time covers only tree build and queries.
    const auto reference = filter->filter(test_clouds::dataPoints(largeRoomPair().reference));
    const auto reading = filter->filter(test_clouds::dataPoints(largeRoomPair().reading));
    const slam::pointmatch::KdTree::Points referencePoints = reference.features.topRows(3);
    const slam::pointmatch::KdTree::Points readingPoints = reading.features.topRows(3);
    std::vector<unsigned> ids(static_cast<std::size_t>(readingPoints.cols()));
    std::vector<float> distances(ids.size());
    for (auto _ : state) {
        // One tree and one pass per iteration of the layer's run (20).
        const slam::pointmatch::KdTree tree(referencePoints);
        for (int pass = 0; pass < 20; ++pass) {
            // The reading stays at its start pose in every pass, and each pass overwrites the same
            // result slots.
            for (Eigen::Index i = 0; i < readingPoints.cols(); ++i) {
                tree.nearest(readingPoints.col(i).data(), 1, &ids[static_cast<std::size_t>(i)],
                             &distances[static_cast<std::size_t>(i)]);
            }
        }
        benchmark::DoNotOptimize(distances.data());
    }
}
BENCHMARK(BM_NanoflannAlone20k)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_point_registration
