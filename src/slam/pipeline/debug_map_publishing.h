#ifndef ORVANTA_SLAM_PIPELINE_DEBUG_MAP_PUBLISHING_H
#define ORVANTA_SLAM_PIPELINE_DEBUG_MAP_PUBLISHING_H

// Debug views of the SLAM map for a connected `slam::DebugPublisher`: the
// map view of one step (key frames, map points, edges, priors, landmarks,
// loop-closure and registration outcomes) and the images of the step's
// stages. Nothing here changes the map or the estimate, and with no
// publisher connected nothing is computed (no map search, no image).
//
// Two flavours share one view builder: the SLAM pipeline's, which reads its
// components through `PipelineDebugSources`, and the sliding-window back
// end's, which shows poses in camera 0's frame and publishes nothing for a
// map without camera 0.

#include "slam/map/map.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/records/debug_publisher.h"
#include "slam/registration/icp.h"
#include "slam/relocalization/loop_closure_result.h"
#include "slam/relocalization/re_recognition.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace slam {

class BundleAdjuster;
class KeyFrameCreator;
class MapSearch;
class PoseOptimizer;

// Key-frame flag bits of a map view.
enum DebugKeyFrameFlag : std::uint32_t {
    IN_LAST_BUNDLE_ADJUSTMENT = 1u << 0,
    FIXED_IN_LAST_BUNDLE_ADJUSTMENT = 1u << 1,
    PENDING_KEY_FRAME = 1u << 2,
    ODOMETRY_ABSOLUTE_PRIOR_GHOST = 1u << 4,
    NEGATIVE_FRAME_NUMBER = 1u << 5,
    SHARED_WITH_BACK_END = 1u << 6,
    ALIGNED_ABSOLUTE_POSE = 1u << 7,
    HAS_VELOCITY_PRIOR = 1u << 9,
    LAST_BUNDLE_ADJUSTMENT_REFERENCE = 1u << 10,
    // Every bit: the ghost of a relocalisation or loop-closure candidate pose.
    CANDIDATE_GHOST = (1u << 11) - 1,
};

// Map-point flag bits of a map view.
enum DebugMapPointFlag : std::uint32_t {
    SEEN_BY_FEWER_THAN_TWO_KEY_FRAMES = 1u << 0,
    POINT_IN_LAST_BUNDLE_ADJUSTMENT = 1u << 1,
    POINT_FIXED_IN_LAST_BUNDLE_ADJUSTMENT = 1u << 2,
    HAS_DESCRIPTORS = 1u << 3,
    SEEN_BY_CURRENT_KEY_FRAME = 1u << 4,
    IN_CURRENT_LOCAL_MAP = 1u << 5,
    KEY_FRAME_CREATOR_QUERY = 1u << 6,
    RE_RECOGNITION_QUERY = 1u << 7,
    POSE_OPTIMIZER_MARKED = 1u << 8,
    POSE_OPTIMIZER_OUTLIER = 1u << 9,
};

// The image of the frame set's first VIO frame, or null when there is none
// to draw on (a set without layout has no VIO frames).
const cv::Mat *firstVioImage(const tracker::FrameSet &frameSet);

// Publishes `draw(frameImage)` on the channel when a publisher is connected,
// there is an image and the publisher enables the channel; `draw` runs only
// then, and an empty drawing is not published.
void publishStageImage(DebugPublisher *publisher, int channel, const cv::Mat *frameImage,
                       const std::function<cv::Mat(const cv::Mat &frameImage)> &draw);
// The same on the image of the frame set's first VIO frame.
void publishDebugImage(DebugPublisher *publisher, int channel, const tracker::FrameSet *frameSet,
                       const std::function<cv::Mat(const cv::Mat &frameImage)> &draw);

// What the SLAM pipeline's map view reads besides the current key frame.
// The pipeline owns every part. The map and the map search are required;
// a component left null sets none of its flag bits.
struct PipelineDebugSources {
    const Map *map = nullptr;
    MapSearch *mapSearch = nullptr;
    const BundleAdjuster *bundleAdjuster = nullptr;
    const PoseOptimizer *poseOptimizer = nullptr;
    const KeyFrameCreator *keyFrameCreator = nullptr;
    const ReRecognition *reRecognition = nullptr;
    // Read for the candidate edge and ghost, then emptied (its matches and
    // matched key frame) so that the next step starts without them.
    ReRecognition::Result *reRecognitionResult = nullptr;
    // Published, then reset.
    DebugPublisher::CurrentLoopClosureStats *loopClosureStats = nullptr;
};

// The pipeline's map view of one step; `icp` is the odometry-link
// registration of the step when it ran. Without a publisher it returns at
// once.
void publishDebugMap(DebugPublisher *publisher, const PipelineDebugSources &sources, const KeyFrame &current,
                     const ICP::Result *icp, const LoopClosureResult &loopClosure, const tracker::FrameSet &frameSet);
// One key frame of the pipeline's map view with its edges, point cloud,
// loop closures, absolute priors and landmark observations.
void publishDebugKeyFrame(DebugPublisher *publisher, const PipelineDebugSources &sources, const KeyFrame &keyFrame,
                          std::uint32_t flags);

// What the sliding-window back end's map view reads; every field is
// optional.
struct SlidingWindowDebugSources {
    // The map optimiser's records of its last problem.
    const std::vector<MapOptimizer::DebugObservation> *debugObservations = nullptr;
    // The map culling's own statistics view.
    std::function<void(DebugPublisher &)> publishMapCulling;
    // The back end key-frame creator's map-point query.
    std::function<bool(int mapPointId)> keyFrameCreatorQuery;
    const BundleAdjuster *bundleAdjuster = nullptr;
    // The key frames whose variables the back end shares between its sides.
    const IdSet *sharedKeyFrameIds = nullptr;
    const ReRecognition *reRecognition = nullptr;
    const DebugPublisher::CurrentLoopClosureStats *loopClosureStats = nullptr;
    // Of the step's loop-closure attempt: its candidate edge and ghost.
    const ReRecognition::Result *reRecognitionResult = nullptr;
    const tracker::FrameSet *frameSet = nullptr;
    // A search of the caller's; without one a search of its own is built.
    MapSearch *mapSearch = nullptr;
};

// The sliding-window back end's map view: poses in camera 0's frame;
// nothing for a map without camera 0.
void publishDebugMap(DebugPublisher *publisher, const Map &map, const KeyFrame &current,
                     const SlidingWindowDebugSources &sources);
void publishDebugKeyFrame(DebugPublisher *publisher, const Map &map, MapSearch &mapSearch, const KeyFrame &keyFrame,
                          std::uint32_t flags);

} // namespace slam

#endif
