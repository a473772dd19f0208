// Depth samples from the key frames' point clouds, and their fusion into the
// tree with the free-space and behind-surface points of each.

#include "reconstruction/fusion/sync_reconstruction_impl.h"

#include "reconstruction/fusion/cloud_samples.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace reconstruction {

void SyncReconstructionImpl::collectSamples(const KeyFrameInput &input) {
    const KeyFrameRecord &keyFrame = *input.record;
    const auto id = std::int32_t(keyFrame.id);
    // The image size follows the latest image seen, while the camera and the texturer's entry are
    // added just once per id, because both outlive a single reconstruction.
    if (texturer && input.colourImage) {
        colourWidth = input.colourImage->getWidth();
        colourHeight = input.colourImage->getHeight();
        if (!keyFrameCameras.count(id)) {
            texturer->addKeyFrame(id, *input.colourImage);
            keyFrameCameras[id] = keyFrame.camera;
        }
    }
    // The camera may come from an earlier reconstruction, so a key frame that brings no image this
    // time can still have a colour view.
    const auto cameraEntry = keyFrameCameras.find(id);
    const ColourView colour{id, cameraEntry == keyFrameCameras.end() ? nullptr : cameraEntry->second.get(), colourWidth,
                            colourHeight};
    if (!keyFrame.hasPrimaryFrame) util::throwError("Key frame %lld has no primary frame.", (long long)keyFrame.id);
    const Eigen::Matrix4f m = keyFrame.pose.matrix().cast<float>();
    // The cache holds world-to-camera, the inverse of m, and is overwritten on each run so that a
    // changed pose takes effect.
    keyFramePoses[id] = m.inverse();
    if (!keyFrame.pointCloud) util::throwInternalError(83);
    appendCloudSamples(*keyFrame.pointCloud, m, settings, colour, samples);
}

float SyncReconstructionImpl::spacing(std::uint32_t i, std::uint32_t count) {
    // Random spacing ignores both arguments; even spacing gives 0.2 for point 1 of 5.
    if (settings.randomSpacing) return float(uniform(random));
    return float(i) / float(count);
}

void SyncReconstructionImpl::fuseSamples() {
    const auto spacingOf = [this](std::uint32_t i, std::uint32_t count) { return spacing(i, count); };
    for (const Sample &s : samples) {
        // With no cell around the sample n is -1, and the edge is passed as 0 instead of shifting
        // by a negative depth.
        const std::int32_t n = tree.deepestCellDepth(s.position);
        fusionPoints(s, n, n >= 0 ? tree.cellEdge(n) : 0.0f, settings, spacingOf, scratchPoints);
        for (const FusionPoint &point : scratchPoints) tree.fuseSample(point.position, point.offset, point.weight);
    }
}

} // namespace reconstruction
