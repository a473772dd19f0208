/*
 * Textures mesh triangles from key frame images held in a renderer's atlas. Key frames go straight
 * to the renderer, while the mapper picks which ones to remove. For each scene, prepare must run
 * first: it fills the source list that textureTriangle looks triangles up in. textureTriangle then
 * adds texture coordinates to the mesh and, with blending on, draws into the atlas, and finish
 * hands the resulting texture to the mesh.
 */
#include "reconstruction/fusion/atlas_texturer.h"

#include "reconstruction/fusion/texture_source_search.h"
#include "reconstruction/mesh/mesh.h"
#include "reconstruction/texture/texture_renderer.h"
#include "reconstruction/texture/uv_mapper.h"
#include "util/image/bitmap.h"

#include <algorithm>
#include <climits>

namespace reconstruction {
namespace {

class AtlasTexturerImpl final : public Texturer {
public:
    explicit AtlasTexturerImpl(const FusionSettings &settings)
        : settings(settings), renderer(TextureRenderer::create(rendererSettings(settings))), mapper(UVMapper::create()),
          search(settings) {}

    void addKeyFrame(std::int32_t id, const util::Bitmap &colourImage) override {
        renderer->addKeyFrame(id, colourImage);
    }

    void removeKeyFrame(std::int32_t id) override { renderer->removeKeyFrame(id); }

    std::vector<std::int32_t> selectKeyFramesToRemove(std::size_t limit) override {
        std::vector<std::int32_t> removed;
        // The mapper takes a signed 32-bit limit, so a larger one is clamped rather than wrapped:
        // 3000000000 becomes 2147483647.
        mapper->selectKeyFramesToRemove(std::int32_t(std::min<std::size_t>(limit, INT32_MAX)), removed);
        return removed;
    }

    void prepare(const TexturingScene &scene) override {
        search.selectSources(scene, *mapper, sources);
        // Counts sources, not triangles. textureTriangle takes a colour triangle only where such a
        // source comes first for a kept triangle, so one pass over the triangles asks for no more
        // than this count.
        const auto colourOnly = std::count_if(sources.begin(), sources.end(),
                                              [](const TriangleSource &s) { return s.candidate.colorOnly; });
        renderer->reserveColorBlocks(std::int32_t(colourOnly));
        renderer->resetTexture();
    }

    // Returns true exactly when it has added the face's entries to the mesh. The caller must keep
    // or drop the face accordingly, or the per-face lists stop lining up with the faces.
    bool textureTriangle(std::size_t triangle, bool keep, Mesh &mesh) override {
        const auto before = [](const TriangleSource &s, std::size_t t) { return s.triangle < t; };
        // The binary search needs sources in ascending triangle order. With sources for triangles
        // 0, 2, 2, 5, triangle 2 yields the middle two entries and triangle 3 an empty run.
        const auto begin = std::lower_bound(sources.begin(), sources.end(), triangle, before);
        auto end = begin;
        while (end != sources.end() && end->triangle == triangle) ++end;
        // A triangle that no image (nor its colours) textures is dropped.
        if (begin == end || !keep) return false;
        // The first source of the run alone decides the texture coordinates; the others matter
        // only for blending.
        const TextureCandidate &primary = begin->candidate;
        std::array<TextureRenderer::Point, 3> uvs;
        if (primary.colorOnly) {
            uvs = renderer->addColorTriangle(primary);
        } else {
            for (std::size_t k = 0; k < 3; ++k) {
                uvs[k] = renderer->toAtlasUv(std::int32_t(primary.keyFrameId), primary.imagePoints[k]);
            }
        }
        // Corners are not shared between faces: with 6 coordinates already stored, this face gets
        // 6, 7 and 8.
        const auto first = std::uint32_t(mesh.texCoords.size());
        for (const auto &uv : uvs) mesh.texCoords.emplace_back(uv[0], uv[1]);
        mesh.faceTexCoords.push_back({first, first + 1, first + 2});
        mesh.faceTextured.push_back(true);
        // A primary source with key frame id 0 is never blended. Otherwise the whole run is passed
        // on, the primary included.
        if (settings.blending && primary.keyFrameId != 0) {
            triangleSources.clear();
            for (auto it = begin; it != end; ++it) triangleSources.push_back(it->candidate);
            renderer->renderTriangle(std::int32_t(primary.keyFrameId), primary.imagePoints, triangleSources);
        }
        return true;
    }

    // Cloned so that the mesh does not hold the renderer's own bitmap, which the next prepare
    // resets.
    void finish(Mesh &mesh) override { mesh.texture = renderer->getTexture().clone(); }

private:
    static TextureRendererSettings rendererSettings(const FusionSettings &settings) {
        TextureRendererSettings renderer;
        // Clamped because the renderer's size is signed; a larger unsigned value would turn
        // negative.
        renderer.maxAtlasSize = std::int32_t(std::min<std::uint32_t>(settings.maxAtlasSize, INT32_MAX));
        return renderer;
    }

    const FusionSettings settings;
    std::unique_ptr<TextureRenderer> renderer;
    std::unique_ptr<UVMapper> mapper;
    TextureSourceSearch search;
    // Rebuilt by prepare and valid for that scene's triangle indices only.
    std::vector<TriangleSource> sources;
    // Scratch list for one triangle, kept as a member to reuse its memory between calls.
    std::vector<TextureCandidate> triangleSources;
};

} // namespace

std::unique_ptr<Texturer> createAtlasTexturer(const FusionSettings &settings) {
    return std::make_unique<AtlasTexturerImpl>(settings);
}

} // namespace reconstruction
