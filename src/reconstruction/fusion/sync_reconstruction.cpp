// One synchronous reconstruction: the order of its stages and the key-frame
// cache that outlives it.

#include "reconstruction/fusion/sync_reconstruction_impl.h"

#include "reconstruction/mesh/mesh.h"
#include "util/base/error.h"
#include "util/timing/time_statistics.h"

#include <cmath>

namespace reconstruction {

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(const FusionSettings &settings,
                                                               const TexturerBuilder &buildTexturer) {
    std::unique_ptr<Texturer> texturer;
    // With texturing off the texturer stays null, and the later stages test for that.
    if (settings.texturing) {
        if (!buildTexturer) util::throwError("The texture renderer is not available in this build.");
        texturer = buildTexturer(settings);
    }
    return std::make_unique<SyncReconstructionImpl>(settings, std::move(texturer));
}

SyncReconstructionImpl::SyncReconstructionImpl(const FusionSettings &settings, std::unique_ptr<Texturer> texturer)
    : settings(settings), texturer(std::move(texturer)), tree(settings) {}

// The tree keeps pointers to the samples and the index, so neither may change between its build
// and the end of texturing.
void SyncReconstructionImpl::reconstruct(const std::vector<KeyFrameInput> &keyFrames, Mesh &mesh) {
    if (util::TimeStatistics *statistics = util::timeStatistics(util::TimingSlot::RECONSTRUCTION)) {
        statistics->nextIteration();
    }
    // Cleared before the early returns, so that they leave an empty mesh and not the previous one.
    mesh.clear();
    if (keyFrames.empty()) return;
    samples.clear();
    for (const KeyFrameInput &keyFrame : keyFrames) collectSamples(keyFrame);
    // Cameras cached by earlier runs count too, so this stops just when no colour image is held at
    // all.
    if (texturer && keyFrameCameras.empty()) {
        util::warn("no color data for texturization");
        return;
    }
    pointIndex.build(samples);
    tree.build(pointIndex, samples);
    fuseSamples();
    tree.extractSurface(surface);
    smoothSurface(surface, tree, adjacency);

    mesh.clear();
    attributes.clear();
    attributes.reserve(surface.vertices.size());
    // Vertices, attributes and colours are appended in the surface's order, so one triangle index
    // serves all three.
    for (const auto &vertex : surface.vertices) {
        const Eigen::Vector3f position(vertex[0], vertex[1], vertex[2]);
        mesh.vertices.push_back(position);
        attributes.push_back(vertexAttributes(position, tree, settings.minHalfCell));
        const auto &colour = attributes.back().colour;
        mesh.colors.addRgb(colour[0], colour[1], colour[2]);
    }
    // Preparation must come before the faces, since assembling them hands each triangle to the
    // texturer, and finishing must come after the last one.
    if (texturer) {
        texturer->prepare(TexturingScene{tree, samples, surface, attributes, keyFrameCameras, keyFramePoses,
                                         colourWidth, colourHeight});
    }
    assembleFaces(mesh);
    if (texturer) texturer->finish(mesh);
    // Comes last because the texturer works with the cached cameras and poses until it has
    // finished.
    updateKeyFrameCache(keyFrames);
}

void SyncReconstructionImpl::updateKeyFrameCache(const std::vector<KeyFrameInput> &keyFrames) {
    currentKeyFrames.clear();
    removedKeyFrames.clear();
    for (const KeyFrameInput &keyFrame : keyFrames) currentKeyFrames.insert(std::int32_t(keyFrame.record->id));
    if (texturer) {
        // Rounds down: 7 key frames at a fraction of 0.5 give a limit of 3.
        const auto limit = std::size_t(std::floor(float(keyFrames.size()) * settings.keptKeyFrameFraction));
        for (std::int32_t id : texturer->selectKeyFramesToRemove(limit)) removedKeyFrames.insert(id);
    }
    for (auto it = keyFrameCameras.begin(); it != keyFrameCameras.end();) {
        // A camera stays while its key frame is in the input and the texturer has not picked it
        // for removal. The texturer's entry goes together with the camera, so a later image for
        // that id is added afresh.
        if (currentKeyFrames.contains(it->first) && !removedKeyFrames.contains(it->first)) {
            ++it;
            continue;
        }
        if (texturer) texturer->removeKeyFrame(it->first);
        it = keyFrameCameras.erase(it);
    }
    for (auto it = keyFramePoses.begin(); it != keyFramePoses.end();) {
        // Poses depend on the input alone, so a key frame whose image was dropped keeps its pose.
        // Both branches yield the next iterator, as erasing invalidates the current one.
        it = currentKeyFrames.contains(it->first) ? std::next(it) : keyFramePoses.erase(it);
    }
}

} // namespace reconstruction
