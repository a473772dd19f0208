/*
 * Detects key points in a key frame's first image and turns them into observations of new or
 * existing map points. When the layout uses all frames, createMapPoints hands the whole job to the
 * descriptor-tracker creator. Otherwise it detects, then triangulates, links VIO tracks and
 * searches the local map, in an order that depends on the stereo layout. The steps pass work on
 * through the key-point list that the map stores for the key frame and camera, so their order
 * matters. They also share scratch members that persist between calls, so one instance can serve
 * only one call at a time.
 */
#include "slam/mapping/map_point_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/descriptor_tracker_map_point_creator.h"
#include "slam/mapping/map_search.h"
#include "slam/mapping/reprojection_search.h"
#include "slam/mapping/triangulator.h"
#include "slam/mapping/vio_map_point_matcher.h"
#include "slam/records/debug_publisher.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"

#include <stdexcept>

namespace slam {
namespace {

// Key points detected in the key frame's image of the camera; a store may
// also hold only the track links the sliding window's key frames carry.
bool hasDetectedKeyPoints(const Map &map, int keyFrameId, int cameraId) {
    // The first test guards the second: key points are looked up only for a key frame that has a
    // store.
    return map.hasFrameKeyPoints(keyFrameId) && map.frameKeyPoints(keyFrameId).perCamera.contains(cameraId);
}

// The constructor sets up one of three states: a descriptor-tracker creator, a detector with a
// triangulator, or neither when no key points are asked for. createMapPoints tests for these in
// the same order before it uses the pointers.
class MapPointCreatorImpl : public MapPointCreator {
public:
    MapPointCreatorImpl(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                        const odometry::Parameters &parameters, const Settings &settings,
                        DebugPublisher *debugPublisher)
        : settings(settings), debugPublisher(debugPublisher), descriptors(Descriptors::build(parameters)),
          reprojectionSearch(ReprojectionSearch::build(ReprojectionSearchSettings::fromParameters(parameters.slam))),
          mapSearch(MapSearch::build()) {
        const std::size_t frameCount = layout.vioFrameCount(frames);
        // With front-end images the count comes from them and the list stays
        // as it was: list the frames themselves.
        layout.getVioFrames(frames);
        // The first frame must exist because its width and height size the detector below.
        if (frameCount == 0 || frames.empty() || !frames[0]) {
            throw std::invalid_argument("Orvanta error: the map point creator needs a frame set with a VIO frame");
        }
        stereoLayout = frameCount == 2;
        vioMapPointMatcher = VioMapPointMatcher::build(stereoLayout, parameters.slam);
        // This choice comes before the key-point count, so a layout that uses all frames gets the
        // descriptor tracker even when the count is 0.
        if (layout.usesAllFrames()) {
            descriptorTrackerCreator = DescriptorTrackerMapPointCreator::build(nextMapPointId, parameters);
        } else if (settings.keyPointCount > 0) {
            TriangulatorSettings triangulatorSettings = TriangulatorSettings::fromParameters(parameters);
            // The triangulator gets the same two switches that createMapPoints reads after the
            // stereo step, so both sides agree on which later steps will want the leftovers.
            triangulatorSettings.leftoverForLocalMapSearch = settings.searchLocalMapForNonStereo;
            triangulatorSettings.leftoverForMonoTriangulation = settings.triangulateNonStereo;
            triangulator = Triangulator::build(layout, nextMapPointId, triangulatorSettings, parameters);
            detector = descriptors->buildDetector(frames[0]->width(), frames[0]->height(), settings.keyPointCount, 0.0f,
                                                  parameters);
        }
    }

    int createMapPoints(Map &map, KeyFrame &keyFrame, const KeyFrame *previousKeyFrame,
                        const tracker::FrameSet &frameSet, const std::vector<tracker::Feature> *vioTracks,
                        const Camera &camera, float focalLength, unsigned secondCameraId,
                        absl::flat_hash_map<int, int> &trackToMapPoint, absl::flat_hash_map<int, int> &mapPointToTrack,
                        const util::SE3d &previousToCurrent, bool mergeDuplicates,
                        bool deduplicateAllCameras) override {
        // On this road the VIO tracks, the camera arguments and the two deduplication flags are
        // not used, and of the previous key frame only its presence is passed on.
        if (descriptorTrackerCreator) {
            return descriptorTrackerCreator->processSlamDescriptorTracker(map, keyFrame, previousKeyFrame != nullptr,
                                                                          previousToCurrent, trackToMapPoint,
                                                                          mapPointToTrack, frameSet);
        }
        // With a count of 0 the constructor built neither detector nor triangulator, so this
        // return keeps the code below from using null pointers. VIO tracks are not matched either.
        if (settings.keyPointCount == 0) return 0;

        const std::size_t frameCount = frameSet.vioFrameCount(frames);
        const cv::Mat *image0 = frameCount > 0 ? frameSet.vioFrameMat(0, frames) : nullptr;
        // This reference points into the map's own store. The helpers below fetch the list again
        // by key-frame id and camera id, so what is assigned here is what they see.
        KeyPointsWithDescriptors &keyPoints = map.addFrameKeyPoints(keyFrame.id).forCamera(camera.id);
        if (image0 && !image0->empty()) {
            detector->detect(*image0, keyPoints, nullptr);
        } else {
            // Without an image the list is emptied, and the later steps run with no key points
            // instead of whatever the store held.
            keyPoints.clear();
        }
        // Published before the later steps cut the list down, so the view shows the full
        // detection. The image is cloned because a plain cv::Mat copy shares its pixels with the
        // original.
        if (image0 && wants(DebugPublisher::DETECTED_KEY_POINTS)) {
            debugPublisher->publishImage(DebugPublisher::DETECTED_KEY_POINTS,
                                         descriptors->utils().visualize(image0->clone(), keyPoints, camera.id));
        }
        if (wants(DebugPublisher::DETECTOR_VIEW)) {
            debugPublisher->publishImage(DebugPublisher::DETECTOR_VIEW, detector->visualize());
        }

        int result = 0;
        // Both the layout and this frame set must offer two frames. A stereo layout that receives
        // a single frame takes the other branch for this key frame.
        if (stereoLayout && frameCount > 1) {
            leftover.clear();
            result = triangulator->triangulateStereo(map, frameSet, camera, map.camera(int(secondCameraId)),
                                                     focalLength, keyPoints, leftover, newMapPointIds, keyFrame);
            if (image0 && wants(DebugPublisher::TRIANGULATION_VIEW)) {
                const cv::Mat *image1 = frameSet.vioFrameMat(1, frames);
                debugPublisher->publishImage(DebugPublisher::TRIANGULATION_VIEW,
                                             triangulator->debugImage(*image0, image1 ? *image1 : cv::Mat()));
            }
            if (vioTracks) {
                // Must come before the list is replaced by the leftovers below, or the tracks
                // could no longer be matched to key points that stereo has already placed.
                vioMapPointMatcher->matchVioMapPoints(map, frameSet, *vioTracks, keyPoints, newMapPointIds, keyFrame,
                                                      trackToMapPoint);
            }
            // From here on the stored list holds only the key points that the stereo step handed
            // back; both the local-map search and the mono triangulation read it from the map.
            keyPoints.assign(leftover);
            if (previousKeyFrame && hasDetectedKeyPoints(map, previousKeyFrame->id, camera.id) &&
                settings.searchLocalMapForNonStereo) {
                result += searchLocalMapByReprojection(map, keyFrame, camera);
            }
            // Runs after the search, which takes its matched key points off the list; in the other
            // order a key point could get a new point although the map already has one for it.
            if (settings.triangulateNonStereo) {
                result +=
                    triangulateMono(map, keyFrame, previousKeyFrame, camera, focalLength, previousToCurrent, image0);
            }
            // One pass per camera, because each pass takes only observations whose first
            // measurement belongs to its camera. Without deduplicateAllCameras only the pass for
            // the main camera runs. The track map is handed over, but the false after the camera
            // keeps it from excluding points.
            for (const Camera &other : map.cameras()) {
                if (other.id != camera.id && !deduplicateAllCameras) continue;
                result += deduplicateLocalMapByReprojection(map, keyFrame, nullptr, frameSet, mapPointToTrack, other,
                                                            false, mergeDuplicates);
            }
        } else {
            // No stereo step runs in this branch, so ids left from an earlier call must not reach
            // the matcher.
            newMapPointIds.clear();
            if (vioTracks) {
                vioMapPointMatcher->matchVioMapPoints(map, frameSet, *vioTracks, keyPoints, newMapPointIds, keyFrame,
                                                      trackToMapPoint);
            }
            // Here the search and the triangulation run whatever the two non-stereo switches say.
            // The search goes first so that only key points without a map point are left to
            // triangulate.
            result = searchLocalMapByReprojection(map, keyFrame, camera);
            if (image0 && wants(DebugPublisher::REPROJECTION_SEARCH_VIEW)) {
                debugPublisher->publishImage(DebugPublisher::REPROJECTION_SEARCH_VIEW,
                                             reprojectionSearch->debugImage(*image0));
            }
            result += triangulateMono(map, keyFrame, previousKeyFrame, camera, focalLength, previousToCurrent, image0);
        }
        return result;
    }

    bool falseQuery(int, int, int) const override { return false; }

private:
    bool wants(int channel) const { return debugPublisher && debugPublisher->isEnabled(channel); }

    int triangulateMono(Map &map, const KeyFrame &keyFrame, const KeyFrame *previousKeyFrame, const Camera &camera,
                        float focalLength, const util::SE3d &previousToCurrent, const cv::Mat *image0) {
        // Triangulation needs key points of the same camera in both key frames. If the previous
        // key frame went through createMapPoints, its list holds what that call left over rather
        // than its full detection.
        if (!previousKeyFrame || !hasDetectedKeyPoints(map, previousKeyFrame->id, camera.id)) return 0;
        const KeyPointsWithDescriptors &previousKeyPoints = map.frameKeyPoints(previousKeyFrame->id).camera(camera.id);
        const KeyPointsWithDescriptors &keyPoints = map.frameKeyPoints(keyFrame.id).camera(camera.id);
        const int created = triangulator->triangulateMono(map, camera, focalLength, previousKeyFrame->id,
                                                          unsigned(keyFrame.id), previousKeyPoints, keyPoints,
                                                          previousToCurrent);
        if (created > 0 && image0 && wants(DebugPublisher::TRIANGULATION_VIEW)) {
            debugPublisher->publishImage(DebugPublisher::TRIANGULATION_VIEW, triangulator->debugImage(*image0, {}));
        }
        return created;
    }

    void collectCandidates(const Map &map, const KeyFrame &keyFrame, const KeyFrame &around) {
        candidates.clear();
        // The flag compares addresses, so callers must pass the very same object, not a copy, when
        // the search is to centre on the key frame itself.
        mapSearch->findSecondNeighborMapPoints(
            map, around, [this](int id) { candidates.push_back(id); }, &around != &keyFrame, 1);
    }

    // Key points of the key frame matched to map points of the neighbourhood
    // become observations of those points and leave the work list.
    int searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const Camera &camera) {
        // The two lists run in parallel, with one entry per descriptor rather than per key point.
        // If key point 0 has two descriptors and key point 1 has one, queryKeyPoint is {0, 0, 1},
        // and a match on query 1 marks key point 0.
        queries.clear();
        queryKeyPoint.clear();
        KeyPointsWithDescriptors &keyPoints = map.frameKeyPoints(keyFrame.id).forCamera(camera.id);
        // All queries share these values, because a bare key point supplies only its pixel
        // position and descriptor bytes; the last value marks the scale as unknown.
        DescriptorObservationBase unknown;
        unknown.values = {0.0f, 0.0f, 0.0f, 0.0f, UNKNOWN_LOG_SCALE};
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const DescriptorRange range = keyPoints.descriptorRange(i);
            for (DescriptorRange::Position p = range.begin; p != range.end; ++p) {
                const DescriptorRange::View view = DescriptorRange::resolve(p);
                queries.emplace_back(keyPoints.keyPoints[i].x, keyPoints.keyPoints[i].y, std::int32_t(i), unknown,
                                     view.bytes);
                queryKeyPoint.push_back(i);
            }
        }
        matched.assign(keyPoints.size(), false);

        // The first key frame has no previous one, so its search starts from the key frame itself.
        const KeyFrame &around = keyFrame.previous ? *keyFrame.previous : keyFrame;
        collectCandidates(map, keyFrame, around);
        const int keyFrameId = keyFrame.id;
        // The filter drops points this key frame already observes, such as those linked earlier in
        // the same call, so a match cannot add a second observation of them.
        reprojectionSearch->searchByReprojection(
            map, keyFrame, camera, candidates, queries,
            [&map, keyFrameId](const MapPoint &point) { return !map.hasObservation(keyFrameId, point.id); }, true,
            matches);

        // trainIdx carries the map point's id, not a position in the candidate list, which is why
        // it goes straight into addObservation.
        for (const cv::DMatch &match : matches) {
            const KeyPointWithDescriptorObservation &query = queries[std::size_t(match.queryIdx)];
            Eigen::Vector2f undistorted;
            // If the camera has no model or the pixel cannot be undistorted, no observation is
            // added and the key point stays on the work list.
            if (!camera.model || !camera.model->undistort({query.x, query.y}, undistorted)) continue;
            Observation &observation = map.addObservation(keyFrame.id, match.trainIdx);
            observation.mapPointId = match.trainIdx;
            // A reprojection match gives a direction but no distance, so depth is switched off and
            // set to -1. The measurement is stored undistorted; deduplication distorts it again to
            // get back to pixels.
            observation.useDepth = false;
            observation.depth = -1.0f;
            observation.measurements = {{camera.id, undistorted.x(), undistorted.y()}};
            matched[queryKeyPoint[std::size_t(match.queryIdx)]] = true;
        }

        unmatched.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            if (!matched[i]) unmatched.appendFrom(keyPoints, i);
        }
        // Replaced only once the matches have been handled, since the queries view the descriptors
        // held by this list.
        keyPoints.assign(unmatched);
        return int(matches.size());
    }

    // The key frame's points seen by it alone that match an older point of
    // the neighbourhood are resolved into that point.
    int deduplicateLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *around,
                                          const tracker::FrameSet &frameSet,
                                          const absl::flat_hash_map<int, int> &excluded, const Camera &camera,
                                          bool useExcluded, bool merge) {
        queries.clear();
        for (const Observation &observation : map.keyFrameObservations(keyFrame.id)) {
            const int id = observation.mapPointId;
            if (useExcluded && excluded.contains(id)) continue;
            ORVANTA_ASSERT(!observation.measurements.empty(), 40);
            const Observation::Measurement &first = observation.measurements[0];
            // The first measurement alone decides which camera's pass handles the observation, so
            // a point seen by two cameras is not queried in both.
            if (first.cameraId != camera.id || !camera.model) continue;
            Eigen::Vector2f pixel;
            if (!camera.model->distort({first.x, first.y}, pixel)) continue;
            // The id comes from this key frame's own observations, so a count of 1 means that no
            // other key frame sees the point. Points with two or more observers are never the ones
            // resolved.
            if (map.mapPointObservationCount(id) >= 2) continue;
            for (const DescriptorObservationView &view : map.descriptorObservations(id)) {
                // The index slot holds the map point's id here, not a key-point index as in the
                // local-map search; the pairs below read it back as the new point's id.
                queries.emplace_back(pixel.x(), pixel.y(), id, view, view.descriptor());
            }
        }
        if (queries.empty()) return 0;

        const KeyFrame &searchAround = around ? *around : keyFrame.previous ? *keyFrame.previous : keyFrame;
        collectCandidates(map, keyFrame, searchAround);
        const int keyFrameId = keyFrame.id;
        // Points the key frame already observes are filtered out, so a new point cannot match
        // itself or another point of the same key frame.
        reprojectionSearch->searchByReprojection(
            map, keyFrame, camera, candidates, queries,
            [&map, keyFrameId](const MapPoint &point) { return !map.hasObservation(keyFrameId, point.id); }, true,
            matches);

        // The queries view the map's descriptor stores, which the resolution
        // below changes: take the ids first.
        pairs.clear();
        for (const cv::DMatch &match : matches) {
            pairs.emplace_back(queries[std::size_t(match.queryIdx)].keyPointIndex, match.trainIdx);
        }
        int resolved = 0;
        for (const auto &[newId, oldId] : pairs) {
            // A point with several descriptors can give the same pair twice, say (7, 3) and (7,
            // 3). After the first, either the key frame no longer observes 7 or, when merging,
            // point 3 is gone, so the repeat is skipped and not counted.
            if (newId == oldId || !map.hasObservation(keyFrame.id, newId) || !map.hasMapPoint(oldId)) continue;
            // When merging, the new id survives but takes the older point's position, and every
            // key frame that saw the older point is moved over to it.
            if (merge) {
                map.mapPoint(newId).position = map.mapPoint(oldId).position;
                // Copied first, because the loop adds observations to the map while it walks these
                // ids.
                observers.assign(map.observingKeyFrames(oldId).begin(), map.observingKeyFrames(oldId).end());
                for (int observer : observers) {
                    // Taken by value: adding an observation changes the map's storage, so a
                    // reference to the source might not stay valid.
                    const Observation copy = map.observation(observer, oldId);
                    Observation &moved = map.addObservation(observer, newId);
                    moved = copy;
                    // The copy still carries the old id and must be relabelled, or the observation
                    // would name a point that is about to be removed.
                    moved.mapPointId = newId;
                }
                // Comes last, since the older point's observations are the source of the copies
                // above.
                map.removeMapPoint(oldId);
            } else {
                // Moving the only observation removes the new point with it.
                const Observation copy = map.observation(keyFrame.id, newId);
                Observation &moved = map.addObservation(keyFrame.id, oldId);
                moved = copy;
                moved.mapPointId = oldId;
                map.removeObservation(keyFrame.id, newId);
            }
            ++resolved;
        }

        if (wants(DebugPublisher::REPROJECTION_SEARCH_VIEW)) {
            const cv::Mat *image0 = frameSet.vioFrameCount(frames) > 0 ? frameSet.vioFrameMat(0, frames) : nullptr;
            if (image0) {
                debugPublisher->publishImage(DebugPublisher::REPROJECTION_SEARCH_VIEW,
                                             reprojectionSearch->debugImage(*image0));
            }
        }
        return resolved;
    }

    const Settings settings;
    DebugPublisher *debugPublisher;
    bool stereoLayout = false;
    // Declared before the detector it builds, so it is destroyed after it.
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    std::unique_ptr<VioMapPointMatcher> vioMapPointMatcher;
    std::unique_ptr<DescriptorTrackerMapPointCreator> descriptorTrackerCreator;

    tracker::FrameSet::FrameList frames;
    std::vector<int> candidates, newMapPointIds, observers;
    KeyPointsWithDescriptors leftover, unmatched;
    // Entries view descriptor bytes stored elsewhere, so they are good only within the search that
    // filled them.
    std::vector<KeyPointWithDescriptorObservation> queries;
    std::vector<std::size_t> queryKeyPoint;
    std::vector<bool> matched;
    std::vector<cv::DMatch> matches;
    // New point's id first, older point's id second.
    std::vector<std::pair<int, int>> pairs;
};

} // namespace

// createMapPoints reads the two pass switches only in its stereo branch; the key-point count
// matters for both layouts.
MapPointCreator::Settings MapPointCreator::Settings::from(const odometry::Parameters &parameters) {
    Settings settings;
    settings.keyPointCount = parameters.slam.descriptorFeatureCount;
    settings.searchLocalMapForNonStereo = parameters.slam.mapPointCreatorExtraPass;
    settings.triangulateNonStereo = parameters.slam.mapPointCreatorSecondPass;
    return settings;
}

MapPointCreator::~MapPointCreator() = default;

std::unique_ptr<MapPointCreator> MapPointCreator::build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                        const odometry::Parameters &parameters,
                                                        DebugPublisher *debugPublisher) {
    return build(nextMapPointId, layout, parameters, Settings::from(parameters), debugPublisher);
}

// Lets a caller choose settings that differ from the parameters. The parameters are still needed,
// because the descriptors, matchers and triangulator are configured from them.
std::unique_ptr<MapPointCreator> MapPointCreator::build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                        const odometry::Parameters &parameters,
                                                        const Settings &settings, DebugPublisher *debugPublisher) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, layout, parameters, settings, debugPublisher);
}

} // namespace slam
