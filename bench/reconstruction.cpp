// Dense reconstruction's geometric core: iso-surface extraction of a sphere's
// signed distance over trees refined near the surface (uniform depths 6 to 9
// and an uneven tree), with triangles per second and allocations per
// extraction; and the Morton point index (build, k-nearest queries) beside
// nanoflann's k-d tree on the same samples and queries.

#include "reconstruction/iso/octree.h"
#include "reconstruction/iso/point_index.h"

#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <cmath>
#include <random>

namespace bench_reconstruction {

namespace {

using Octree = isoOctree::Octree<float>;

// Unit sphere in a cube of edge 3; cells near the surface are split down to
// the depth limit of their side (x < 0 or not).
class SphereField : public Octree::Traverser {
public:
    SphereField(int maxDepth, int coarseDepth) : coarseDepth(coarseDepth) { domain = {{0, 0, 0}, 3.0f, maxDepth}; }

    const Octree::Domain &getDomain() override { return domain; }
    bool shouldSubdivide(const Octree::CellInfo &cell, const std::array<float, 8> &) override {
        if (cell.depth >= (cell.origin[0] < 0.0f ? domain.maxDepth : coarseDepth)) return false;
        const float half = 0.5f * cell.width;
        const Octree::Vec3 centre{cell.origin[0] + half, cell.origin[1] + half, cell.origin[2] + half};
        return std::abs(sampleValue(centre)) <= 0.87f * cell.width;
    }
    float sampleValue(const Octree::Vec3 &p) override {
        return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) - 1.0f;
    }

private:
    Octree::Domain domain;
    int coarseDepth;
};

void runExtraction(benchmark::State &state, int maxDepth, int coarseDepth) {
    SphereField field(maxDepth, coarseDepth);
    Octree::Surface surface;
    field.extractSurface(surface); // builds the case tables once
    long allocations = 0;
    std::int64_t extractions = 0;
    for (auto _ : state) {
        allocation_counting::start();
        field.extractSurface(surface);
        allocations += allocation_counting::stop();
        ++extractions;
        benchmark::DoNotOptimize(surface.triangles.data());
    }
    state.counters["triangles"] = double(surface.triangles.size());
    state.counters["trianglesPerSecond"] =
        benchmark::Counter(double(surface.triangles.size()) * double(extractions), benchmark::Counter::kIsRate);
    state.counters["allocationsPerExtraction"] = double(allocations) / double(std::max<std::int64_t>(extractions, 1));
}

// Argument: the maximum depth, reached all round the sphere.
void BM_ExtractSphereUniform(benchmark::State &state) {
    runExtraction(state, int(state.range(0)), int(state.range(0)));
}
BENCHMARK(BM_ExtractSphereUniform)->DenseRange(6, 9)->Unit(benchmark::kMicrosecond);

// Depth 8 on one half, 5 on the other: the crack-closing path on every
// coarse leaf along the boundary.
void BM_ExtractSphereUneven(benchmark::State &state) { runExtraction(state, 8, 5); }
BENCHMARK(BM_ExtractSphereUneven)->Unit(benchmark::kMicrosecond);

constexpr std::size_t SAMPLE_COUNT = 100000;
constexpr std::size_t QUERY_COUNT = 1000;
constexpr std::size_t NEIGHBOURS = 20;

// Samples on a noisy sphere (as fused depth would be), queries near them.
const std::vector<reconstruction::Sample> &benchSamples() {
    static const std::vector<reconstruction::Sample> samples = [] {
        std::mt19937 random(1);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<reconstruction::Sample> s(SAMPLE_COUNT);
        for (auto &sample : s) {
            Eigen::Vector3f d(normal(random), normal(random), normal(random));
            sample.position = d.normalized() * (1.0f + 0.01f * normal(random));
        }
        return s;
    }();
    return samples;
}

const std::vector<Eigen::Vector3f> &benchQueries() {
    static const std::vector<Eigen::Vector3f> queries = [] {
        std::mt19937 random(2);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<Eigen::Vector3f> q(QUERY_COUNT);
        for (auto &p : q) p = Eigen::Vector3f(normal(random), normal(random), normal(random)).normalized();
        return q;
    }();
    return queries;
}

struct SampleCloud {
    const std::vector<reconstruction::Sample> &samples;
    std::size_t kdtree_get_point_count() const { return samples.size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const { return samples[i].position[int(dim)]; }
    template <class Box>
    bool kdtree_get_bbox(Box &) const {
        return false;
    }
};
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, SampleCloud>, SampleCloud, 3>;

void BM_PointIndexBuild(benchmark::State &state) {
    reconstruction::PointIndex index;
    for (auto _ : state) {
        index.build(benchSamples());
        benchmark::DoNotOptimize(index.codes().data());
    }
}
BENCHMARK(BM_PointIndexBuild)->Unit(benchmark::kMillisecond);

void BM_NanoflannBuild(benchmark::State &state) {
    SampleCloud cloud{benchSamples()};
    for (auto _ : state) {
        KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        tree.buildIndex();
        benchmark::DoNotOptimize(&tree);
    }
}
BENCHMARK(BM_NanoflannBuild)->Unit(benchmark::kMillisecond);

// Start radius: about the spacing of the samples.
void BM_PointIndexNearest(benchmark::State &state) {
    reconstruction::PointIndex index;
    index.build(benchSamples());
    std::size_t found = 0;
    for (auto _ : state) {
        for (const Eigen::Vector3f &q : benchQueries()) {
            index.findNearest(benchSamples(), q, NEIGHBOURS, 0.01f, 1.0f);
            found += index.nearest().size();
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * std::int64_t(QUERY_COUNT));
}
BENCHMARK(BM_PointIndexNearest)->Unit(benchmark::kMicrosecond);

void BM_NanoflannNearest(benchmark::State &state) {
    SampleCloud cloud{benchSamples()};
    KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    std::vector<unsigned> indices(NEIGHBOURS); // the tree's default index type
    std::vector<float> squared(NEIGHBOURS);
    std::size_t found = 0;
    for (auto _ : state) {
        for (const Eigen::Vector3f &q : benchQueries()) {
            found += tree.knnSearch(q.data(), NEIGHBOURS, indices.data(), squared.data());
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * std::int64_t(QUERY_COUNT));
}
BENCHMARK(BM_NanoflannNearest)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_reconstruction
