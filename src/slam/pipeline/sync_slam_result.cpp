// What a SLAM step reports: the localisation status, the key frame's map
// points and the newest key-frame poses with their normalised observations.

#include "slam/pipeline/sync_slam_impl.h"

#include "slam/map/map_camera.h"

#include <vector>

namespace slam {
namespace {

// Fills a step's result from the map, in a fixed order: map points before poses, because
// reportPoses ties the two lists together by index. A key frame that is not committed only
// refreshes the provisional pose already in the result and gets no observations. Otherwise the
// pose list is rebuilt from the newest key frame backwards, up to the limit set here.
constexpr std::size_t REPORTED_POSES = 5;

} // namespace

void SyncSlamImpl::fillResult(const KeyFrame &keyFrame, Slam::Result &result, bool committed, bool numericalError) {
    result.numericalError = numericalError;
    result.status = localisationStatus(keyFrame);
    if (settings.reportAllMapPoints) reportAllMapPoints(result);
    if (!committed) {
        Slam::Result::Pose &pose = result.poses.front();
        pose.time = keyFrame.time;
        pose.frameNumber = keyFrame.frameNumber;
        pose.worldToCamera = keyFrame.pose.inverse().matrix();
        return;
    }
    if (!settings.reportAllMapPoints) reportKeyFrameMapPoints(keyFrame, result);
    reportPoses(keyFrame, result);
}

bool SyncSlamImpl::localisationStatus(const KeyFrame &keyFrame) {
    if (settings.useLandmarks) return landmarkLocalizer->isAligned();
    if (settings.useAbsolutePosePrior) {
        const KeyFramePrior *prior = map->keyFramePrior(keyFrame.id, KeyFramePrior::ABSOLUTE_POSE);
        // The state becomes 1 at the first prior and 2 once a later prior lies far enough from
        // that first one, not from the one before. With a limit of 5, priors at 0, 3 and 6 along a
        // line give false, false and true; after that it stays true, even for key frames without a
        // prior.
        if (prior && priorStatusState == 0) {
            firstPriorPosition = prior->position;
            priorStatusState = 1;
        } else if (prior && priorStatusState == 1 &&
                   (prior->position - firstPriorPosition).norm() > settings.absolutePriorStatusDistance) {
            priorStatusState = 2;
        }
        return priorStatusState == 2;
    }
    // In the map now: a session over a fixed map that lost it, or whose
    // relocalisation waits for confirmation, must not be taken as in it.
    return everLocalised && tracking && !unconfirmed;
}

void SyncSlamImpl::reportAllMapPoints(Slam::Result &result) const {
    for (const MapPoint &point : map->mapPoints()) {
        Slam::Result::MapPoint &reported = result.mapPoints.emplace_back();
        reported.id = point.id;
        reported.trackId = keyFrameCreator->trackOfMapPoint(point.id);
        reported.position = point.position;
    }
}

void SyncSlamImpl::reportKeyFrameMapPoints(const KeyFrame &keyFrame, Slam::Result &result) const {
    for (const Observation &observation : map->keyFrameObservations(keyFrame.id)) {
        const int id = observation.mapPointId;
        const int trackId = keyFrameCreator->trackOfMapPoint(id);
        // A point with a single observation needs a track as well: with track id -1 it is left
        // out, with 12 it is reported. Without descriptor observations it is left out in both
        // cases.
        if ((map->mapPointObservationCount(id) > 1 || trackId >= 0) && map->hasDescriptorObservations(id)) {
            Slam::Result::MapPoint &reported = result.mapPoints.emplace_back();
            reported.id = id;
            reported.trackId = trackId;
            reported.position = map->mapPoint(id).position;
        }
    }
}

void SyncSlamImpl::reportPoses(const KeyFrame &keyFrame, Slam::Result &result) const {
    result.poses.clear();
    for (const KeyFrame *k = &keyFrame; k && result.poses.size() < REPORTED_POSES; k = k->previous) {
        // Read before the new pose is added, so it is that pose's own index: 2 when two are
        // already there.
        const std::uint64_t poseIndex = result.poses.size();
        Slam::Result::Pose &pose = result.poses.emplace_back();
        pose.time = k->time;
        pose.frameNumber = k->frameNumber;
        pose.worldToCamera = k->pose.inverse().matrix();
        for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
            Slam::Result::MapPoint &point = result.mapPoints[i];
            const Observation *observation = map->findObservation(k->id, point.id);
            if (!observation || observation->measurements.empty()) continue;
            const Observation::Measurement &view = observation->measurements.front();
            if (!map->hasCamera(view.cameraId) || !map->camera(view.cameraId).model) continue;
            Eigen::Vector2d normalized;
            if (!map->camera(view.cameraId).model->undistortedToNormalized({view.x, view.y}, normalized)) continue;
            // The two entries point at each other and must be pushed in this order: the second
            // stores the place of the first, which is 0 for a pose's first observation. The skips
            // above come before both, so neither is written without the other.
            pose.observations.push_back({i, static_cast<float>(normalized.x()), static_cast<float>(normalized.y())});
            point.observations.push_back({poseIndex, static_cast<std::int32_t>(pose.observations.size() - 1)});
        }
    }
}

} // namespace slam
