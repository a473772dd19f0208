/*
 * Gives a key frame map points from descriptor tracks. A call takes at most two VIO frames, runs
 * the tracker if there is a previous key frame, with predictions reprojected from the map, hands
 * the tracks to the VIO map point creator and, if asked, folds together points that were made
 * twice. The order matters: the frame list must be filled before the tracker is built or a camera
 * is placed, and the associations must be written before duplicates are sought. Frames, tracks and
 * associations are members shared by these steps, so one instance can serve only one call at a
 * time.
 */
#include "slam/mapping/descriptor_tracker_map_point_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/deduplicator.h"
#include "slam/mapping/vio_map_point_creator.h"
#include "tracker/camera/camera.h"
#include "tracker/descriptors/descriptor_tracker.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace slam {
namespace {

// The map point id takes no part in the order, so two entries for the same key point compare as
// equal even when their map points differ, which is the case mergeDuplicates looks for.
bool associationBefore(const TrackAssociation &a, const TrackAssociation &b) {
    return std::tie(a.frameIndex, a.keyPointIndex) < std::tie(b.frameIndex, b.keyPointIndex);
}

class DescriptorTrackerMapPointCreatorImpl : public DescriptorTrackerMapPointCreator {
public:
    DescriptorTrackerMapPointCreatorImpl(unsigned &nextMapPointId, const odometry::Parameters &parameters,
                                         const Settings &settings, TrackerFactory trackerFactory)
        : parameters(parameters), settings(settings), deduplicator(Deduplicator::build(parameters.slam)),
          trackerFactory(std::move(trackerFactory)) {
        // The reportAssociations flag has to reach the VIO creator too, because mergeDuplicates
        // can pair only what createVioMapPoints puts into associations.
        VioMapPointCreator::Settings vioSettings = VioMapPointCreator::Settings::from(parameters);
        vioSettings.reportAssociations = settings.reportAssociations;
        vioMapPointCreator = VioMapPointCreator::build(nextMapPointId, vioSettings);
    }

    int processSlamDescriptorTracker(Map &map, KeyFrame &keyFrame, bool hasPreviousKeyFrame,
                                     const util::SE3d &previousToCurrent,
                                     absl::flat_hash_map<int, int> &trackToMapPoint,
                                     absl::flat_hash_map<int, int> &mapPointToTrack,
                                     const tracker::FrameSet &frameSet) override {
        frameSet.getVioFrames(frames);
        if (frames.size() > 2) frames.resize(2);
        // Built on the first call because the overlaps come from real frames. Later calls keep
        // that tracker and, with it, the overlaps of the first frame set.
        if (!descriptorTracker) buildTracker(frameSet);

        // The swaps below leave an older track list in here. Clearing it matters most without a
        // previous key frame: track() is then skipped, and an empty list has to go on to the VIO
        // creator.
        trackerOutput.features.clear();
        trackerOutput.descriptorSlots.clear();
        trackerOutput.descriptors.clear();
        if (hasPreviousKeyFrame) {
            // Goes from the previous key frame's coordinates to the current ones and then to the
            // world, so the previous frames are placed relative to this key frame's pose and not
            // by a pose read from the map.
            const util::SE3d previousPlacement = keyFrame.pose * previousToCurrent;
            const tracker::OpticalFlowPredictor predictor =
                [&](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
                    const tracker::Frame *frameA, const tracker::Frame *frameB, int aIsPrevious, int bIsPrevious,
                    std::vector<tracker::Feature::Point> &predicted) {
                    predict(map, trackToMapPoint, points, trackIds, *frameA,
                            aIsPrevious ? previousPlacement : keyFrame.pose, *frameB,
                            bIsPrevious ? previousPlacement : keyFrame.pose, predicted);
                };
            descriptorTracker->track(frames, predictor, frameSet.number, trackerOutput, nullptr);
        }

        tracks.tracks.swap(trackerOutput.features);
        tracks.descriptorSlots.swap(trackerOutput.descriptorSlots);
        std::swap(tracks.descriptors, trackerOutput.descriptors);
        tracks.frameNumber = frameSet.number;
        associations.clear();
        vioMapPointCreator->createVioMapPoints(map, keyFrame, trackToMapPoint, mapPointToTrack, associations, frames,
                                               tracks);

        if (settings.reportAssociations && hasPreviousKeyFrame) {
            mergeDuplicates(map, keyFrame, trackToMapPoint, mapPointToTrack);
        }
        return 1;
    }

private:
    void buildTracker(const tracker::FrameSet &frameSet) {
        std::vector<tracker::FramePairOverlap> pairs;
        frameSet.getOverlappingFramePairs(frames, pairs);
        std::vector<tracker::OverlapRect> overlaps;
        for (const tracker::FramePairOverlap &pair : pairs) {
            overlaps.push_back({pair.indexA, pair.indexB, pair.left, pair.top, pair.right, pair.bottom});
        }
        descriptorTracker = trackerFactory(frameSet.allFramesMode(), overlaps, parameters);
    }

    // Camera-to-world of a frame placed with its key frame's pose: the first
    // VIO frame's camera defines key-frame coordinates.
    util::SE3d cameraToWorld(const tracker::Frame &frame, const util::SE3d &placement) const {
        // For the first frame the two matrices cancel and the result is the placement itself. For
        // another frame the product leads from the first camera to that one, so its inverse is
        // needed before the placement applies.
        const Eigen::Matrix4d keyFrameToCamera = frame.imuToCamera() * frames[0]->imuToCamera().inverse();
        return placement * util::SE3d::fromMatrix(keyFrameToCamera).inverse();
    }

    void predict(const Map &map, const absl::flat_hash_map<int, int> &trackToMapPoint,
                 const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
                 const tracker::Frame &frameA, const util::SE3d &placementA, const tracker::Frame &frameB,
                 const util::SE3d &placementB, std::vector<tracker::Feature::Point> &predicted) const {
        predicted.clear();
        const util::SE3d aToWorld = cameraToWorld(frameA, placementA);
        const util::SE3d worldToB = cameraToWorld(frameB, placementB).inverse();
        for (std::size_t i = 0; i < points.size(); ++i) {
            const tracker::Feature::Point &point = points[i];
            // Starts as the point's own position, so predicted stays aligned with points by index
            // when a camera is missing or a projection fails and the loop moves on.
            predicted.push_back(point);
            Eigen::Vector3d world;
            // Points beyond the end of trackIds count as unknown, and so does a track whose map
            // point has left the map.
            const auto known = i < trackIds.size() ? trackToMapPoint.find(trackIds[i]) : trackToMapPoint.end();
            if (known != trackToMapPoint.end() && map.hasMapPoint(known->second)) {
                world = map.mapPoint(known->second).position;
            } else {
                Eigen::Vector3d ray;
                if (!frameA.camera || !frameA.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) continue;
                // With a depth of 3, the ray (0.1, 0, 1) gives the point (0.3, 0, 3). A camera B
                // standing 0.3 to the right with the same orientation sees it at (0, 0, 3),
                // straight ahead.
                world = aToWorld * (settings.priorStereoDepth * ray);
            }
            Eigen::Vector2d pixel;
            if (!frameB.camera || !frameB.camera->rayToPixel(worldToB * world, pixel)) continue;
            predicted.back() = {float(pixel.x()), float(pixel.y())};
        }
    }

    // A detected key point that both the stored associations (of the VIO
    // tracks) and this call's tracks made a map point of keeps the stored one.
    void mergeDuplicates(Map &map, const KeyFrame &keyFrame, absl::flat_hash_map<int, int> &trackToMapPoint,
                         absl::flat_hash_map<int, int> &mapPointToTrack) {
        stored.clear();
        if (map.hasFrameKeyPoints(keyFrame.id)) stored = map.frameKeyPoints(keyFrame.id).links();
        // The walk below needs both lists in the same order. With key points (0,4) and (0,7)
        // against stored (0,5) and (0,7), it passes 4, then 5, and pairs the two entries for 7.
        std::sort(associations.begin(), associations.end(), associationBefore);
        std::sort(stored.begin(), stored.end(), associationBefore);

        paired.clear();
        pairs.clear();
        std::size_t i = 0, j = 0;
        while (i < associations.size() && j < stored.size()) {
            if (associationBefore(associations[i], stored[j])) {
                ++i;
            } else if (associationBefore(stored[j], associations[i])) {
                ++j;
            } else {
                const int keep = stored[j].mapPointId, merged = associations[i].mapPointId;
                // A point takes part in at most one pair per call. After keeping 3 and merging 8,
                // a later pair of 3 and 9 is passed over and 9 stays in the map. This also stops
                // at() below from looking up a point that was already erased.
                if (keep != merged && map.hasMapPoint(keep) && !paired.contains(keep) && !paired.contains(merged)) {
                    // The kept point must be first, as queryIdx; the other way round the older
                    // point would be removed. The last two values are no measured match but the
                    // ones a default cv::DMatch has.
                    pairs.emplace_back(keep, merged, -1, std::numeric_limits<float>::max());
                    // Read before the erase because the track is the key into the other table.
                    // Both directions go, so neither table names a point about to leave the map;
                    // the track is not moved to the kept point.
                    const int track = mapPointToTrack.at(merged);
                    mapPointToTrack.erase(merged);
                    trackToMapPoint.erase(track);
                    paired.insert(keep);
                    paired.insert(merged);
                }
                ++i;
                ++j;
            }
        }
        if (!pairs.empty()) deduplicator->mergeMapPoints(map, pairs);
    }

    const odometry::Parameters parameters;
    const Settings settings;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<VioMapPointCreator> vioMapPointCreator;
    TrackerFactory trackerFactory;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;

    // Kept between calls to reuse their memory. cameraToWorld also reads frames, so the list must
    // hold the current call's frames while predictions are made.
    tracker::FrameSet::FrameList frames;
    tracker::DescriptorTracker::Output trackerOutput;
    VioTracks tracks;
    std::vector<TrackAssociation> associations, stored;
    absl::flat_hash_set<int> paired;
    std::vector<cv::DMatch> pairs;
};

} // namespace

DescriptorTrackerMapPointCreator::Settings DescriptorTrackerMapPointCreator::Settings::from(
    const odometry::Parameters &parameters) {
    Settings settings;
    // The reportAssociations flag keeps its default of false here, so a creator built from the
    // parameters alone does not merge duplicates.
    settings.priorStereoDepth = parameters.tracker.rayPlacementDepth;
    return settings;
}

DescriptorTrackerMapPointCreator::~DescriptorTrackerMapPointCreator() = default;

std::unique_ptr<DescriptorTrackerMapPointCreator> DescriptorTrackerMapPointCreator::build(
    unsigned &nextMapPointId, const odometry::Parameters &parameters) {
    return build(nextMapPointId, parameters, Settings::from(parameters),
                 [](int kind, const std::vector<tracker::OverlapRect> &overlaps, const odometry::Parameters &p) {
                     return tracker::DescriptorTracker::build(kind, false, overlaps, p);
                 });
}

std::unique_ptr<DescriptorTrackerMapPointCreator> DescriptorTrackerMapPointCreator::build(
    unsigned &nextMapPointId, const odometry::Parameters &parameters, const Settings &settings,
    TrackerFactory trackerFactory) {
    return std::make_unique<DescriptorTrackerMapPointCreatorImpl>(nextMapPointId, parameters, settings,
                                                                  std::move(trackerFactory));
}

} // namespace slam
