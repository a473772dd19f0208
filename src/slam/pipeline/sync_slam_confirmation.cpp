// A relocalisation stands only once the next key frame, tracked against the
// map, agrees with it: a single key frame placed in the wrong part of a
// map, or a little off, would otherwise move the session there at once, and
// its merge would tie the session's points to the map's for good.

#include "slam/pipeline/sync_slam_impl.h"

#include "util/base/map_events.h"

#include <cmath>
#include <cstdio>

namespace slam {

bool SyncSlamImpl::relocalisationConfirmed(const KeyFrame &pending, const util::SE3d &predicted, bool tracked) const {
    if (!tracked) {
        if (settings.printLoopClosures) {
            std::fprintf(stderr, "Orvanta DEBUG: relocalisation of key frame %d withdrawn: key frame %d lost the map\n",
                         unconfirmed->keyFrameId, pending.id);
        }
        return false;
    }
    const double metres = (pending.pose.translation() - predicted.translation()).norm();
    const double degrees = pending.pose.rotation().angularDistance(predicted.rotation()) * 180.0 / M_PI;
    const bool agrees = metres <= settings.relocalisationConfirmMetres &&
                        degrees <= settings.relocalisationConfirmDegrees;
    if (!agrees && settings.printLoopClosures) {
        std::fprintf(stderr,
                     "Orvanta DEBUG: relocalisation of key frame %d withdrawn: key frame %d, tracked in the map, "
                     "lands %.3f m and %.1f degrees from where it put it\n",
                     unconfirmed->keyFrameId, pending.id, metres, degrees);
    }
    return agrees;
}

void SyncSlamImpl::acceptRelocalisation(const KeyFrame &pending) {
    mergeUndo->forget();
    if (settings.printLoopClosures) {
        std::fprintf(stderr, "Orvanta DEBUG: relocalisation of key frame %d confirmed by key frame %d\n",
                     unconfirmed->keyFrameId, pending.id);
    }
    unconfirmed.reset();
    markLocalised();
    util::countMapEvent(util::MapEvent::RELOCALISED);
}

void SyncSlamImpl::withdrawRelocalisation(KeyFrame &pending, KeyFrame *&previous) {
    mergeUndo->restore(*map);
    if (previous && previous->id == unconfirmed->keyFrameId) {
        removeKeyFrameMergingLinks(pending.id, *previous);
        previous = nullptr;
    } else if (map->findKeyFrame(unconfirmed->keyFrameId, false)) {
        map->removeKeyFrame(unconfirmed->keyFrameId, false);
    }
    // The pending key frame goes back to where the odometry's correction
    // from before put it, and so does the correction: the outputs stay
    // where they were.
    const util::SE3d vioPose = keyFrameCreator->vioToMapCorrection().inverse() * pending.odometryPose;
    pending.pose = unconfirmed->correctionBefore * vioPose;
    pending.odometryPose = pending.pose;
    keyFrameCreator->updateVioToMapCorrection(pending.pose, true);
    tracking = false;
    unconfirmed.reset();
}

} // namespace slam
