#ifndef ORVANTA_RECONSTRUCTION_FUSION_FUSION_SETTINGS_H
#define ORVANTA_RECONSTRUCTION_FUSION_FUSION_SETTINGS_H

// What the synchronous reconstruction reads of the SLAM parameters, copied
// once when it is built.

#include <cstdint>

namespace odometry {
struct ParametersSlam;
}

namespace reconstruction {

struct FusionSettings {
    // Surface positions and normals from cell averages; else from a
    // neighbourhood fit over the nearest samples.
    bool planeMode = true;
    // Cells are not split below this half edge (metres).
    float minHalfCell = 0.05f;
    // Points outside [minSampleDistance, maxSampleDistance] from their
    // camera are not fused (metres).
    float minSampleDistance = 0.5f;
    float maxSampleDistance = 4.0f;
    std::uint32_t freeSpaceSamples = 5;
    std::uint32_t behindSurfaceSamples = 2;
    // Extra points at random fractions instead of even ones.
    bool randomSpacing = false;
    // A cell has a surface point and normal when it holds more samples.
    std::uint32_t minSupport = 10;
    // A cell splits when it holds at least this many samples.
    std::uint32_t splitCount = 50;
    std::uint32_t neighbourhoodSize = 50;
    // Signed distances are truncated at this many cell edges.
    float truncationFactor = 1.3f;
    // The free-space points reach this fraction of the way to the camera.
    float freeSpaceFraction = 0.5f;
    // Triangles scoring at most this are dropped.
    float minTriangleScore = -1.0f;
    bool dropUncoloured = false;
    bool texturing = false;
    bool blending = true;
    bool colourFallback = false;
    float coarseLimitFactor = 8.0f;
    // Of the cached key-frame images, this fraction of the key-frame count
    // is kept.
    float keptKeyFrameFraction = 0.5f;
    std::uint32_t maxAtlasSize = 8192;

    static FusionSettings fromParameters(const odometry::ParametersSlam &slam);
};

} // namespace reconstruction

#endif
