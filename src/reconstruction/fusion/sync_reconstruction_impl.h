/*
 * Keeps the working state of a reconstruction in one object: samples, tree, surface and vertex
 * attributes are members, so the private steps hand results to each other through them and not
 * through arguments. That makes the steps depend on their call order, and an instance can serve
 * only one build at a time.
 */
#ifndef ORVANTA_RECONSTRUCTION_FUSION_SYNC_RECONSTRUCTION_IMPL_H
#define ORVANTA_RECONSTRUCTION_FUSION_SYNC_RECONSTRUCTION_IMPL_H

// The synchronous reconstruction's one implementation; only its own sources
// include this header.

#include "reconstruction/fusion/cloud_samples.h"
#include "reconstruction/fusion/sample_tree.h"
#include "reconstruction/fusion/surface_smoothing.h"
#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/fusion/vertex_attributes.h"
#include "reconstruction/iso/point_index.h"

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace reconstruction {

class SyncReconstructionImpl final : public SyncReconstruction {
public:
    SyncReconstructionImpl(const FusionSettings &settings, std::unique_ptr<Texturer> texturer);
    void reconstruct(const std::vector<KeyFrameInput> &keyFrames, Mesh &mesh) override;

private:
    void collectSamples(const KeyFrameInput &keyFrame);
    void fuseSamples();
    // Uniform in [0, 1) with random spacing, else i / count.
    float spacing(std::uint32_t i, std::uint32_t count);
    void assembleFaces(Mesh &mesh);
    void updateKeyFrameCache(const std::vector<KeyFrameInput> &keyFrames);

    const FusionSettings settings;
    // The constant seed makes a new instance draw the same sequence on each run; later calls
    // continue it, so repeating a call on one instance can give other spacings.
    std::mt19937 random{0};
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
    std::vector<Sample> samples;
    std::unique_ptr<Texturer> texturer;
    std::int32_t colourWidth = 0;
    std::int32_t colourHeight = 0;
    // Shared ownership keeps a camera alive while its entry stays; the texture source search holds
    // only plain pointers to it.
    std::map<std::int32_t, std::shared_ptr<const tracker::Camera>> keyFrameCameras;
    std::map<std::int32_t, Eigen::Matrix4f> keyFramePoses;
    PointIndex pointIndex;
    SampleTree tree;
    isoOctree::Octree<float>::Surface surface;
    std::vector<VertexAttributes> attributes;
    VertexAdjacency adjacency;
    std::vector<FusionPoint> scratchPoints;
    absl::flat_hash_set<std::int32_t> removedKeyFrames;
    absl::flat_hash_set<std::int32_t> currentKeyFrames;
};

} // namespace reconstruction

#endif
