// Depth samples from the key frames' point clouds, and their fusion into the
// tree with the free-space and behind-surface points of each.

#include "reconstruction/fusion/sync_reconstruction_impl.h"

#include "orvanta/mapping.h"
#include "reconstruction/fusion/cloud_samples.h"
#include "util/base/error.h"

namespace reconstruction {

void SyncReconstructionImpl::collectSamples(const KeyFrameInput &keyFrame) {
    const auto id = std::int32_t(keyFrame.id);
    if (texturer && keyFrame.colourFrame && keyFrame.colourFrame->image) {
        colourWidth = keyFrame.colourFrame->image->getWidth();
        colourHeight = keyFrame.colourFrame->image->getHeight();
        if (!keyFrameCameras.count(id)) {
            texturer->addKeyFrame(id, *keyFrame.colourFrame);
            keyFrameCameras[id] = keyFrame.colourFrame->cameraPose.camera;
        }
    }
    const auto cameraEntry = keyFrameCameras.find(id);
    const ColourView colour{id, cameraEntry == keyFrameCameras.end() ? nullptr : cameraEntry->second.get(), colourWidth,
                            colourHeight};
    if (!keyFrame.primaryFrame) util::throwError("Key frame %lld has no primary frame.", (long long)keyFrame.id);
    const Eigen::Matrix4f m = cameraToWorld(keyFrame.primaryFrame->cameraPose).cast<float>();
    keyFramePoses[id] = m.inverse();
    if (!keyFrame.pointCloud) util::throwInternalError(83);
    appendCloudSamples(*keyFrame.pointCloud, m, settings, colour, samples);
}

float SyncReconstructionImpl::spacing(std::uint32_t i, std::uint32_t count) {
    if (settings.randomSpacing) return float(uniform(random));
    return float(i) / float(count);
}

void SyncReconstructionImpl::fuseSamples() {
    const auto spacingOf = [this](std::uint32_t i, std::uint32_t count) { return spacing(i, count); };
    for (const Sample &s : samples) {
        const std::int32_t n = tree.deepestCellDepth(s.position);
        fusionPoints(s, n, n >= 0 ? tree.cellEdge(n) : 0.0f, settings, spacingOf, scratchPoints);
        for (const FusionPoint &point : scratchPoints) tree.fuseSample(point.position, point.offset, point.weight);
    }
}

} // namespace reconstruction
