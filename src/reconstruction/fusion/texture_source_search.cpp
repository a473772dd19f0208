/*
 * Chooses the key-frame images that each surface triangle may be textured from. A first pass over
 * the triangles gathers weighted candidates and hands them to the UV mapper; only when all are in
 * does the mapper compute its weights, and a second pass reads the candidates back and appends the
 * triangle's sources. The key frames and the per-cell id lists last for one scene, while the other
 * containers are scratch space refilled during the search, so one instance can't serve two calls
 * at once.
 */
#include "reconstruction/fusion/texture_source_search.h"

#include "reconstruction/fusion/vertex_attributes.h"
#include "reconstruction/iso/morton_grid.h"
#include "tracker/camera/camera.h"

#include <algorithm>

namespace reconstruction {
namespace {

// The projection keeps the plain camera pointer, so the result is usable only while the scene's
// camera map holds that camera. With a null camera each projection fails, and on failure `pixel`
// keeps its old value.
TextureKeyFrame textureKeyFrame(std::int32_t id, const tracker::Camera *camera, const Eigen::Matrix4f &worldToCamera) {
    TextureKeyFrame keyFrame;
    keyFrame.id = std::uint32_t(id);
    keyFrame.worldToCamera = worldToCamera.cast<double>();
    keyFrame.project = [camera](const Eigen::Vector3d &point, Eigen::Vector2d &pixel) {
        Eigen::Vector2d projected(0.0, 0.0);
        if (!camera || !camera->rayToPixel(point, projected)) return false;
        // Pixels are kept at single precision.
        pixel = Eigen::Vector2d(float(projected.x()), float(projected.y()));
        return true;
    };
    return keyFrame;
}

} // namespace

TextureSourceSearch::TextureSourceSearch(const FusionSettings &settings) : settings(settings) {
    sourceSettings.colorFallback = settings.colourFallback;
    sourceSettings.blending = settings.blending;
}

void TextureSourceSearch::selectSources(const TexturingScene &scene, UVMapper &mapper,
                                        std::vector<TriangleSource> &sources) {
    mapper.clear();
    // The same cell key may hold other samples in another scene, so remembered lists must not
    // outlive the call's scene.
    cellKeyFrames.clear();
    prepareKeyFrames(scene);
    const auto &surface = scene.surface;
    const auto corner = [&](std::int64_t vertex) {
        const auto &p = surface.vertices[std::size_t(vertex)];
        return Eigen::Vector3f(p[0], p[1], p[2]);
    };
    for (std::size_t i = 0; i < surface.triangles.size(); ++i) {
        const auto &vertices = surface.triangles[i];
        TextureTriangle triangle;
        for (std::size_t k = 0; k < 3; ++k) triangle.corners[k] = corner(vertices[k]);
        triangle.firstNormal = scene.attributes[std::size_t(vertices[0])].normal;
        searchCandidates(scene, triangle);
        for (const TextureCandidate &candidate : candidates) mapper.addCandidate(std::int32_t(i), candidate);
    }
    mapper.computeWeights(surface.triangles);
    sources.clear();
    for (std::size_t i = 0; i < surface.triangles.size(); ++i) {
        mapper.getCandidates(std::int32_t(i), candidates);
        const auto &vertices = surface.triangles[i];
        const std::array<std::array<std::uint8_t, 3>, 3> colours{scene.attributes[std::size_t(vertices[0])].colour,
                                                                 scene.attributes[std::size_t(vertices[1])].colour,
                                                                 scene.attributes[std::size_t(vertices[2])].colour};
        appendTriangleSources(i, candidates, colours, sourceSettings, sources);
    }
}

void TextureSourceSearch::prepareKeyFrames(const TexturingScene &scene) {
    keyFrames.clear();
    for (const auto &[id, camera] : scene.cameras) {
        const auto pose = scene.worldToCamera.find(id);
        // A key frame without a pose is left out, and searchCandidates then passes over its id.
        if (pose == scene.worldToCamera.end()) continue;
        keyFrames.emplace(id, textureKeyFrame(id, camera.get(), pose->second));
    }
}

// The list is built on the first request and remembered, also when it is empty or the cell is
// missing. The next call may insert and move the map's entries, so the caller must copy the ids
// before asking for another cell.
const std::vector<std::int32_t> &TextureSourceSearch::keyFramesOfCell(const SampleTree &tree, const CellKey &key) {
    const auto [entry, added] = cellKeyFrames.try_emplace(key);
    std::vector<std::int32_t> &of = entry->second;
    if (!added) return of;
    const CellData *cell = tree.findCell(key);
    if (!cell) return of;
    for (std::size_t at = cell->samples.begin; at < cell->samples.end; ++at) {
        const std::int32_t id = tree.indexedSample(at).keyFrameId;
        if (id != 0) of.push_back(id);
    }
    std::sort(of.begin(), of.end());
    of.erase(std::unique(of.begin(), of.end()), of.end());
    return of;
}

// Leaves `candidates` empty when the triangle fails the facing test, when the colour fallback cuts
// the search short, or when no depth yields a candidate. The first depth that yields one ends the
// search, so key frames known only from coarser cells aren't mixed in.
void TextureSourceSearch::searchCandidates(const TexturingScene &scene, const TextureTriangle &triangle) {
    candidates.clear();
    if (!facesItsFirstNormal(triangle)) return;
    const Eigen::Vector3f centroid = (triangle.corners[0] + triangle.corners[1] + triangle.corners[2]) / 3.0f;
    const SampleTree &tree = scene.tree;
    // From the finest cells that hold the centroid's corner upwards: the key
    // frames whose samples lie nearest are tried first.
    for (std::int32_t depth = tree.maxDepth(); depth >= 0; --depth) {
        const GridCoordinates cornerAt = tree.grid().cornerCoordinates(centroid, depth);
        if (tree.cornerDepth(mortonEncode(cornerAt)) < depth) continue;
        ids.clear();
        cellsAroundCorner(cornerAt, depth, around);
        for (const CellKey &key : around) {
            const std::vector<std::int32_t> &of = keyFramesOfCell(tree, key);
            ids.insert(ids.end(), of.begin(), of.end());
        }
        // Coarse cells say little about which images see the triangle;
        // with the colour fallback such triangles take their vertex colours.
        if (settings.colourFallback && tree.cellEdge(depth) > settings.coarseLimitFactor * settings.minHalfCell) return;
        // Neighbouring cells can share key frames; without this step an image would be tried once
        // per cell.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        tried.clear();
        for (const std::int32_t id : ids) {
            const auto keyFrame = keyFrames.find(id);
            if (keyFrame != keyFrames.end()) tried.push_back(&keyFrame->second);
        }
        appendImageCandidates(triangle, tried, scene.colourWidth, scene.colourHeight, candidates);
        if (!candidates.empty()) return;
    }
}

} // namespace reconstruction
