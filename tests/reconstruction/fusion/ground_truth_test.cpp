// Meshes of known shapes against the shapes themselves, with the default
// minimum half cell h = 0.05 m: a sphere seen from ten poses (exact and noisy
// depth), a box away from its edges and part of a room seen from within.

#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/mesh/mesh.h"
#include "support/reconstruction_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <unordered_map>
#include <vector>

namespace reconstruction {
namespace {

constexpr double H = 0.05;

struct Figures {
    double rms = 0.0;
    double p95 = 0.0;
    std::size_t count = 0;
};

// Distances of the mesh's used vertices to the surface, of those that `keep`.
template <class Keep>
Figures vertexFigures(const Mesh &mesh, const test::TestSurface &surface, const Keep &keep) {
    std::vector<bool> used(mesh.vertices.size(), false);
    for (const Mesh::Face &face : mesh.faceVertices) {
        for (std::uint32_t v : face) used[v] = true;
    }
    std::vector<double> distances;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const Eigen::Vector3d p = mesh.vertices[i].cast<double>();
        if (used[i] && keep(p)) distances.push_back(surface.distance(p));
    }
    Figures figures;
    figures.count = distances.size();
    if (distances.empty()) return figures;
    double sum = 0.0;
    for (double d : distances) sum += d * d;
    figures.rms = std::sqrt(sum / double(distances.size()));
    std::sort(distances.begin(), distances.end());
    figures.p95 = distances[std::size_t(0.95 * double(distances.size() - 1))];
    return figures;
}

Eigen::Vector3d closestOnTriangle(const Eigen::Vector3d &p, const Eigen::Vector3d &a, const Eigen::Vector3d &b,
                                  const Eigen::Vector3d &c) {
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + d1 / (d1 - d3) * ab;
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + d2 / (d2 - d6) * ac;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
    const double denominator = 1.0 / (va + vb + vc);
    return a + ab * (vb * denominator) + ac * (vc * denominator);
}

// Distance from points to the mesh, through a grid of face buckets.
class MeshDistance {
public:
    explicit MeshDistance(const Mesh &mesh) : mesh(mesh) {
        for (std::size_t f = 0; f < mesh.faceVertices.size(); ++f) {
            Eigen::Vector3d low = Eigen::Vector3d::Constant(1e9), high = -low;
            for (std::uint32_t v : mesh.faceVertices[f]) {
                low = low.cwiseMin(mesh.vertices[v].cast<double>());
                high = high.cwiseMax(mesh.vertices[v].cast<double>());
            }
            const Eigen::Vector3i first = bucketOf(low), last = bucketOf(high);
            for (int x = first.x(); x <= last.x(); ++x)
                for (int y = first.y(); y <= last.y(); ++y)
                    for (int z = first.z(); z <= last.z(); ++z) buckets[key({x, y, z})].push_back(f);
        }
    }
    // Within `reach` of the point; beyond it, `reach` or more.
    double distance(const Eigen::Vector3d &p, double reach) const {
        double best = reach;
        const Eigen::Vector3i first = bucketOf(p - Eigen::Vector3d::Constant(reach));
        const Eigen::Vector3i last = bucketOf(p + Eigen::Vector3d::Constant(reach));
        for (int x = first.x(); x <= last.x(); ++x)
            for (int y = first.y(); y <= last.y(); ++y)
                for (int z = first.z(); z <= last.z(); ++z) {
                    const auto found = buckets.find(key({x, y, z}));
                    if (found == buckets.end()) continue;
                    for (std::size_t f : found->second) {
                        const Mesh::Face &face = mesh.faceVertices[f];
                        const Eigen::Vector3d q = closestOnTriangle(p, mesh.vertices[face[0]].cast<double>(),
                                                                    mesh.vertices[face[1]].cast<double>(),
                                                                    mesh.vertices[face[2]].cast<double>());
                        best = std::min(best, (q - p).norm());
                    }
                }
        return best;
    }

private:
    static constexpr double BUCKET = 0.05;
    static Eigen::Vector3i bucketOf(const Eigen::Vector3d &p) { return (p / BUCKET).array().floor().cast<int>(); }
    static std::int64_t key(const Eigen::Vector3i &b) {
        return (std::int64_t(b.x() + 100000) * 200000 + (b.y() + 100000)) * 200000 + (b.z() + 100000);
    }
    const Mesh &mesh;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> buckets;
};

struct Scene {
    std::vector<KeyFrameInput> keyFrames;
    // The surface points the cameras saw, in world coordinates.
    std::vector<Eigen::Vector3d> seen;
};

Scene scene(const test::TestSurface &surface, const Eigen::Vector3d &target, const test::KeyFrameOptions &options) {
    Scene result;
    const auto poses = test::ringPoses(target, 10, 1.5, 3.0, 0.8);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        test::KeyFrameOptions frame = options;
        frame.seed = std::uint32_t(i + 1);
        const auto keyFrame = test::makeKeyFrame(std::int64_t(i + 1), surface, poses[i], frame);
        result.keyFrames.push_back(keyFrame);
        test::KeyFrameOptions exact = frame;
        exact.depthNoise = 0.0;
        const auto cloud = test::castCloud(surface, poses[i], exact);
        for (const Eigen::Vector3f &p : cloud->positions) {
            result.seen.push_back(poses[i] * p.cast<double>());
        }
    }
    return result;
}

test::KeyFrameOptions sharpOptions() {
    test::KeyFrameOptions options;
    options.width = 160;
    options.height = 120;
    options.focal = 120.0;
    return options;
}

Mesh reconstruct(const std::vector<KeyFrameInput> &keyFrames) {
    Mesh mesh;
    FusionSettings settings;
    settings.minTriangleScore = 0.0f;
    SyncReconstruction::create(settings)->reconstruct(keyFrames, mesh);
    return mesh;
}

void report(const char *what, const Figures &figures) {
    std::cout << what << ": " << figures.count << " vertices, RMS " << figures.rms / H << " h, 95th percentile "
              << figures.p95 / H << " h\n";
}

TEST(GroundTruth, ASphereSeenWithExactDepth) {
    const test::SphereSurface sphere(Eigen::Vector3d(0.2, -0.1, 1.0), 1.0);
    const Scene seen = scene(sphere, sphere.centre, sharpOptions());
    const Mesh mesh = reconstruct(seen.keyFrames);
    const Figures figures = vertexFigures(mesh, sphere, [](const Eigen::Vector3d &) { return true; });
    report("sphere", figures);
    ASSERT_GT(figures.count, 1000u);
    EXPECT_LE(figures.rms, 0.2 * H);
    EXPECT_LE(figures.p95, 0.4 * H);
    // The index's cube ends at the outermost samples, where the surface is
    // cut off: seen points within 2 h of its faces are reported, not held.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(1e9), high = -low;
    for (const Eigen::Vector3d &p : seen.seen) low = low.cwiseMin(p), high = high.cwiseMax(p);
    const MeshDistance toMesh(mesh);
    double farthest = 0.0, farthestNearFaces = 0.0;
    for (std::size_t i = 0; i < seen.seen.size(); i += 3) {
        const Eigen::Vector3d &p = seen.seen[i];
        const double distance = toMesh.distance(p, H);
        const bool nearFaces = (p - low).minCoeff() < 2 * H || (high - p).minCoeff() < 2 * H;
        (nearFaces ? farthestNearFaces : farthest) = std::max(nearFaces ? farthestNearFaces : farthest, distance);
    }
    std::cout << "sphere: farthest seen point from the mesh " << farthest / H << " h (within 2 h of the cube's faces "
              << farthestNearFaces / H << " h)\n";
    EXPECT_LE(farthest, 0.6 * H);
}

TEST(GroundTruth, ABoxAwayFromItsEdges) {
    const test::BoxSurface box(Eigen::Vector3d(-0.5, -0.3, 0.8), Eigen::Vector3d(0.5, 0.3, 1.2), false);
    const Scene seen = scene(box, Eigen::Vector3d(0.0, 0.0, 1.0), sharpOptions());
    const Mesh mesh = reconstruct(seen.keyFrames);
    // Unobserved space counts as outside, so a closed object also has an
    // inner shell where the behind-surface points end. No sample is near
    // it, so it scores 0 and no kept face lies inside the box.
    const auto onFaces = [&](const Eigen::Vector3d &p) { return box.edgeDistance(p) > 2 * H && box.distance(p) < H; };
    const Figures figures = vertexFigures(mesh, box, onFaces);
    const Figures inner = vertexFigures(mesh, box, [&](const Eigen::Vector3d &p) { return box.distance(p) >= H; });
    report("box faces", figures);
    std::cout << "box: " << inner.count << " used vertices 1 h or more from the box\n";
    ASSERT_GT(figures.count, 200u);
    EXPECT_LE(figures.rms, 0.1 * H);
    EXPECT_EQ(inner.count, 0u);
}

// Cameras walking past one wall of a room, 2.5 m from it, tilted down to see
// the floor at a slant: the view ends inside the walls and the floor, where
// the field meets space that no sample reached. Nothing is seen there, so no
// kept face may lie there; every kept vertex belongs on the room's planes.
TEST(GroundTruth, ARoomSeenInPartHasNoSurfaceBeyondWhatWasSeen) {
    const test::BoxSurface room(Eigen::Vector3d(-2.0, -1.5, 0.0), Eigen::Vector3d(2.0, 1.5, 2.5), true);
    std::vector<KeyFrameInput> keyFrames;
    for (int i = 0; i < 5; ++i) {
        const double along = -0.4 + 0.2 * i;
        const Eigen::Isometry3d pose =
            test::lookAt(Eigen::Vector3d(along, -1.0, 1.3), Eigen::Vector3d(0.5 * along, 1.5, 0.9));
        test::KeyFrameOptions options;
        options.seed = std::uint32_t(i + 1);
        keyFrames.push_back(test::makeKeyFrame(i + 1, room, pose, options));
    }
    const Figures figures = vertexFigures(reconstruct(keyFrames), room, [](const Eigen::Vector3d &) { return true; });
    report("room", figures);
    ASSERT_GT(figures.count, 500u);
    EXPECT_LE(figures.rms, 0.25 * H);
    EXPECT_LE(figures.p95, 0.6 * H);
}

TEST(GroundTruth, ASphereSeenWithNoisyDepth) {
    const test::SphereSurface sphere(Eigen::Vector3d(0.2, -0.1, 1.0), 1.0);
    test::KeyFrameOptions options = sharpOptions();
    options.depthNoise = 0.005;
    const Scene seen = scene(sphere, sphere.centre, options);
    const Figures figures =
        vertexFigures(reconstruct(seen.keyFrames), sphere, [](const Eigen::Vector3d &) { return true; });
    report("noisy sphere", figures);
    ASSERT_GT(figures.count, 1000u);
    EXPECT_LE(figures.rms, 0.3 * H);
}

} // namespace
} // namespace reconstruction
