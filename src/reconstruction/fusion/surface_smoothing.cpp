/*
 * Moves the vertices of a triangle surface towards the means of their neighbours, then corrects
 * them with the surface that the sample tree reports nearby. The neighbour table is built once per
 * call, because smoothing changes positions and leaves the triangles alone. Each pass reads one
 * set of positions and writes another, so the result does not depend on the order of the vertices.
 */
#include "reconstruction/fusion/surface_smoothing.h"

#include "reconstruction/fusion/sample_tree.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <utility>

namespace reconstruction {
namespace {

using Vec3 = isoOctree::Octree<float>::Vec3;

Eigen::Vector3f toEigen(const Vec3 &v) { return Eigen::Vector3f(v[0], v[1], v[2]); }
Vec3 fromEigen(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

constexpr int SMOOTHING_ITERATIONS = 5;

} // namespace

void VertexAdjacency::build(const isoOctree::Octree<float>::Surface &surface) {
    const std::size_t vertexCount = surface.vertices.size();
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    edges.reserve(surface.triangles.size() * 6);
    for (const auto &triangle : surface.triangles) {
        for (int j = 0; j < 3; ++j) {
            const std::int64_t a = triangle[std::size_t(j)], b = triangle[std::size_t((j + 1) % 3)];
            edges.emplace_back(a, b);
            edges.emplace_back(b, a);
        }
    }
    // Sorting groups the edges by their first vertex, as the ranges below require. An edge shared
    // by two triangles is listed twice per direction, and without the removal that neighbour would
    // count double in the mean.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    neighbours.clear();
    begin.assign(vertexCount + 1, 0);
    // Counts go one slot late so that the running sum turns them into start positions: a single
    // triangle gives 0, 2, 2, 2 and then 0, 2, 4, 6.
    for (const auto &edge : edges) ++begin[std::size_t(edge.first) + 1];
    for (std::size_t i = 0; i < vertexCount; ++i) begin[i + 1] += begin[i];
    neighbours.reserve(edges.size());
    for (const auto &edge : edges) neighbours.push_back(edge.second);
}

void smoothSurface(isoOctree::Octree<float>::Surface &surface, SampleTree &tree, VertexAdjacency &adjacency) {
    adjacency.build(surface);
    const std::vector<Vec3> start = surface.vertices;
    std::vector<Vec3> next(surface.vertices.size());
    for (int k = 0; k < SMOOTHING_ITERATIONS; ++k) {
        // The steps shrink as 0.5, 0.25, 0.167, 0.125 and 0.1.
        const float step = float(0.5 / double(k + 1));
        for (std::size_t i = 0; i < surface.vertices.size(); ++i) {
            const std::size_t first = adjacency.begin[i], last = adjacency.begin[i + 1];
            const Eigen::Vector3f p = toEigen(surface.vertices[i]);
            // A vertex in no triangle has no neighbours; it stays put, which avoids dividing by
            // zero.
            if (first == last) {
                next[i] = surface.vertices[i];
                continue;
            }
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (std::size_t at = first; at < last; ++at) {
                mean += toEigen(surface.vertices[std::size_t(adjacency.neighbours[at])]);
            }
            mean /= float(last - first);
            Eigen::Vector3f moved = p + (mean - p) * step;
            // The last pass is plain smoothing, with no pull towards the start or the tree.
            if (k < SMOOTHING_ITERATIONS - 1) {
                moved = 0.05f * toEigen(start[i]) + 0.95f * moved;
                SampleTree::SurfacePoint nearest;
                if (tree.surfaceAt(p, nearest)) {
                    const float d = (moved - nearest.position).dot(nearest.normal);
                    Eigen::Vector3f correction = 0.5f * d * nearest.normal;
                    // The correction, half the distance to the tree's plane, is capped at twice
                    // the vertex's move, and three quarters of it is applied. For a distance of
                    // 0.04 and a move of 0.005, 0.02 is cut to 0.01 and 0.0075 is used.
                    const float limitSquared = 4.0f * (moved - p).squaredNorm();
                    if (correction.squaredNorm() > limitSquared) {
                        const float length = correction.norm();
                        if (length > 0.0f) correction *= std::sqrt(limitSquared) / length;
                    }
                    moved -= 0.75f * correction;
                }
            }
            next[i] = fromEigen(moved);
        }
        surface.vertices.swap(next);
    }
}

} // namespace reconstruction
