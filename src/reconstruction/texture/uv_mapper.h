#ifndef ORVANTA_RECONSTRUCTION_TEXTURE_UV_MAPPER_H
#define ORVANTA_RECONSTRUCTION_TEXTURE_UV_MAPPER_H

// Holds the image candidates of every surface triangle of one textured
// reconstruction, reweights them over the mesh (feathering at the border of
// each key frame's coverage, falloff outside the triangles where it is the
// best source) and ranks key frames by how often they are a triangle's best
// source, to choose which to drop from the texture cache. It lays out no
// atlas: texture coordinates come from the renderer's tiles.
//
// Calls within one reconstruction: clear, addCandidate for each candidate,
// computeWeights, getCandidates per triangle; then selectKeyFramesToRemove,
// which works on what computeWeights left.

#include "reconstruction/texture/texture_candidate.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace reconstruction {

class UVMapper {
public:
    static std::unique_ptr<UVMapper> create();
    virtual ~UVMapper() = default;

    virtual void clear() = 0;
    virtual void addCandidate(std::int32_t triangle, const TextureCandidate &candidate) = 0;
    // Empties `out`, then copies the triangle's candidates into it.
    virtual void getCandidates(std::int32_t triangle, std::vector<TextureCandidate> &out) const = 0;
    // `triangles` are the surface's triangles; candidates were added by their
    // index in it. Afterwards each triangle's candidates are sorted by weight,
    // greatest first, and only those of positive weight remain.
    virtual void computeWeights(const std::vector<SurfaceTriangle> &triangles) = 0;
    // Key frames to drop so that at most `limit` remain, fewest best-source
    // triangles first; the oldest and the newest are never dropped (the
    // choice stops when either would be next). Their candidates are removed.
    virtual void selectKeyFramesToRemove(std::int32_t limit, std::vector<std::int32_t> &out) = 0;
};

} // namespace reconstruction

#endif
