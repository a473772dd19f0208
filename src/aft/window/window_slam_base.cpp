// The sliding-window flavour's own parts and its one-time alignment.

#include "aft/window/window_slam_base.h"

#include "slam/map/map_transforms.h"

namespace aft {

// The base is constructed first, so its members can be handed to the key-frame creator.
// `this->parameters` names the base's member, not the constructor argument of the same name.
SyncSlamBase::SyncSlamBase(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                           const slam::SlamParts &slamParts, const SlidingWindowParts &parts, bool isVioSide)
    : slam::SyncSlamBase(parameters, debugPublisher, slamParts, isVioSide),
      keyFrameCreator(slam::buildRequiredPart(parts.buildKeyFrameCreator, partName::KEY_FRAME_CREATOR, nextMapPointId,
                                              this->parameters, isVioSide, debugPublisher)) {
    if (this->parameters.slam.useAbsolutePosePrior) {
        absolutePoseAligner =
            slam::buildRequiredPart(parts.buildAbsolutePoseAligner, partName::ABSOLUTE_POSE_ALIGNER, this->parameters);
    }
}

SyncSlamBase::~SyncSlamBase() = default;

bool SyncSlamBase::alignToAbsolutePoses(util::SE3d *transform) {
    // The aligner's update() runs on each call until it reports ALIGNED; a null aligner ends the
    // call before the map is touched.
    if (!absolutePoseAligner || absolutePoseAligner->update(*map) != AbsolutePoseAligner::ALIGNED) return false;
    const util::SE3d move = absolutePoseAligner->transform();
    if (transform) *transform = move;
    slam::transformMap(*map, move);
    map->setAbsoluteAligned(true);
    // Dropping the aligner makes later calls return false at the first test, so the map cannot be
    // moved twice.
    absolutePoseAligner.reset();
    return true;
}

} // namespace aft
