#ifndef ORVANTA_RECONSTRUCTION_FUSION_TEXTURE_SOURCE_SEARCH_H
#define ORVANTA_RECONSTRUCTION_FUSION_TEXTURE_SOURCE_SEARCH_H

// Which key-frame images may texture each surface triangle: the key frames
// whose samples lie in the cells around the triangle's centroid, searched
// from the finest depth that has the centroid's corner upwards, tested for
// visibility and weighted; then reweighted over the mesh by the UV mapper and
// turned into each triangle's source list.

#include "reconstruction/fusion/fusion_settings.h"
#include "reconstruction/fusion/sample_tree.h"
#include "reconstruction/fusion/texturer.h"
#include "reconstruction/texture/texture_candidate.h"
#include "reconstruction/texture/texture_sources.h"
#include "reconstruction/texture/uv_mapper.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <vector>

namespace reconstruction {

class TextureSourceSearch {
public:
    explicit TextureSourceSearch(const FusionSettings &settings);

    // Fills `sources` (grouped by triangle, ascending) for the scene's
    // surface; the mapper is cleared first and keeps the candidates' weights
    // for choosing the key frames to drop.
    void selectSources(const TexturingScene &scene, UVMapper &mapper, std::vector<TriangleSource> &sources);

private:
    void prepareKeyFrames(const TexturingScene &scene);
    // Sorted non-zero key-frame ids of the cell's samples (remembered per
    // cell for this scene).
    const std::vector<std::int32_t> &keyFramesOfCell(const SampleTree &tree, const CellKey &key);
    void searchCandidates(const TexturingScene &scene, const TextureTriangle &triangle);

    const FusionSettings settings;
    TextureSourceSettings sourceSettings;
    absl::flat_hash_map<std::int32_t, TextureKeyFrame> keyFrames;
    absl::flat_hash_map<CellKey, std::vector<std::int32_t>, CellKeyHash> cellKeyFrames;
    std::vector<CellKey> around;
    std::vector<std::int32_t> ids;
    std::vector<const TextureKeyFrame *> tried;
    std::vector<TextureCandidate> candidates;
};

} // namespace reconstruction

#endif
