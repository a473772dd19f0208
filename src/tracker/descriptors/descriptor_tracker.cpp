/*
 * Follows described key points over time and across cameras by comparing their binary descriptors
 * near a predicted position. Each call to track loads the key points of the new frames, continues
 * old tracks, starts new ones for what is left, adds second views from overlapping cameras, then
 * rejects outliers, culls the surplus and fills the output. The steps share the track map and the
 * key-point lists of the last two frame sets, so their order matters. A track continues only as
 * long as its key point stays in the newest list, which is why removal works by erasing key
 * points.
 */
#include "tracker/descriptors/descriptor_tracker.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/descriptors/descriptor_track_culling.h"
#include "tracker/descriptors/hamming_distance.h"
#include "tracker/detect/tracker_masks.h"
#include "tracker/flow/epipolar_curves.h"
#include "tracker/frame/frame.h"
#include "tracker/ransac/track_ransac.h"
#include "tracker/records/feature_publisher.h"
#include "tracker/records/frame_visualization.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/image/image_grid.h"
#include "util/math/unique_matcher.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>

namespace tracker {
namespace {

// The two key-point kinds give the tracker template its descriptor length, input list and scale. A
// scale of -1 means unknown: it switches off the scale term of the matching cost and is recorded
// as 1.
struct OrbKeyPoints {
    using Input = OrbDescriptorFeature;
    static constexpr std::size_t BYTES = 32;
    static const std::vector<Input> &of(const Frame &frame) { return frame.orbFeatures; }
    static float scale(const Input &) { return -1.0f; }
};

struct FreakKeyPoints {
    using Input = odometry::FreakDescriptorFeature;
    static constexpr std::size_t BYTES = 64;
    static const std::vector<Input> &of(const Frame &frame) { return frame.freakFeatures; }
    static float scale(const Input &k) { return k.scale; }
};

// These values are compared with the debugPredictionView setting, so they must stay in step with
// it; 0 there shows no predictions.
constexpr int TEMPORAL = 1;
constexpr int STEREO = 2;

// Keeps tracks, key-point history and the random engine between calls, so frame sets must be
// passed in order to one object. The engine serves both the pair order and the culling: an extra
// draw in one place changes the choices made later everywhere.
template <class KeyPointKind>
class DescriptorTrackerImpl : public DescriptorTracker {
public:
    struct KeyPoint {
        std::array<std::uint8_t, KeyPointKind::BYTES> descriptor;
        float x, y;
        // -1 until the key point continues a track or starts one; track ids begin at 1.
        std::int32_t trackId;
        float scale;
        // Position in the frame's own key-point list, which SLAM indexes;
        // key points that cannot be tracked are left out of this list.
        std::int32_t frameListIndex;
    };
    using KeyPoints = std::vector<KeyPoint>;

    struct Match {
        // Positions in the request's source and target lists, not track ids.
        std::uint64_t source, target;
        float cost;
    };

    // Holds references into the history lists and grids, so it must not outlive the matching step
    // it was built for.
    struct MatchRequest {
        const KeyPoints &source;
        KeyPoints &target;
        const util::ImageGrid &targetGrid;
        const Frame &frameA;
        const Frame &frameB;
        // 1 for the previous frame set and 0 for the current one; the predictor is told the time
        // through these, not through the frames.
        int aIsPrevious, bIsPrevious;
        int visualizationId;
    };

    DescriptorTrackerImpl(bool forOdometry, const std::vector<OverlapRect> &overlapRects,
                          const odometry::Parameters &parameters, RansacFactory ransacFactory)
        : parameters(parameters), matcher(util::UniqueMatcher::create()), cameraPairs(overlapRects),
          forOdometry(forOdometry), wanted(forOdometry ? parameters.tracker.descriptorTrackerFeatures
                                                       : parameters.tracker.slamDescriptorTrackerFeatures),
          engine(static_cast<std::uint32_t>(parameters.core.randomNumberSeed)),
          ransacFactory(std::move(ransacFactory)) {
        // Starts as the identity and is reshuffled in place on each call, so the order of one
        // frame set depends on those before it.
        pairOrder.resize(cameraPairs.size());
        std::iota(pairOrder.begin(), pairOrder.end(), 0);
        for (const OverlapRect &pair : cameraPairs) ransacPairs.push_back({pair.frameA, pair.frameB});
    }

    void connectDebugAPI(FeaturePublisher &publisher) override { debugPublisher = &publisher; }

    // The snapshot has to be taken before matching, because matching overwrites the track
    // positions that outlier rejection needs as the previous state. New tracks start after
    // matching over time, so that only unclaimed key points get one, and before matching across
    // cameras, whose sources need track ids.
    void track(const std::vector<const Frame *> &frames, const OpticalFlowPredictor &predictor, int frameNumber,
               Output &output, odometry::FrameVisualization *visualization) override {
        for (const Frame *frame : frames) ORVANTA_ASSERT(frame != nullptr, 118);
        this->visualization = visualization;
        this->frameNumber = frameNumber;
        if (visualization) {
            visualization->predictedPoints.resize(frames.size());
            for (auto &points : visualization->predictedPoints) points.clear();
        }
        // Descriptor entries describe a single frame set, so the three containers are emptied
        // together; a slot left over would index into a store that has been refilled.
        entryOfTrack.clear();
        entryStore.clear();
        entrySlots.clear();
        snapshot = tracks;

        ingest(frames);
        const std::size_t trackedCameras = trackedCameraCount(frames.size());
        // On the first call there is no previous list, and every key point of a tracked camera
        // starts a track.
        if (historyCount == 2) matchOverTime(frames, predictor, trackedCameras);
        startTracks(trackedCameras);
        matchAcrossCameras(frames, predictor, trackedCameras);
        rejectAndCull(frames);
        fillOutput(output);
        previousFrameNumber = frameNumber;
    }

private:
    // A limit of 2 with four frames tracks the first two cameras; zero, a negative value or more
    // than four tracks all four. Cameras past the limit can still supply second views.
    std::size_t trackedCameraCount(std::size_t frameCount) const {
        const int n = parameters.tracker.descriptorTrackerFrames;
        return (n <= 0 || std::size_t(n) > frameCount) ? frameCount : std::size_t(n);
    }

    KeyPoints &currentKeyPoints(std::size_t camera) { return history[1][camera]; }

    void ingest(const std::vector<const Frame *> &frames) {
        // history[0] is the previous frame set, history[1] the current one.
        if (historyCount > 0) std::swap(history[0], history[1]);
        // Counts up to 2 and stays there, since only two frame sets are kept.
        historyCount = std::min(historyCount + 1, 2);
        history[1].resize(frames.size());
        grids.resize(frames.size());
        for (std::size_t c = 0; c < frames.size(); ++c) {
            const Frame &frame = *frames[c];
            KeyPoints &list = history[1][c];
            list.clear();
            util::ImageGrid &grid = grids[c];
            // The grid is rebuilt for each frame set, as the values stored in it are positions in
            // this camera's list.
            grid.reset(frame.width(), frame.height(), parameters.tracker.descriptorGridCell);
            const auto &inputs = KeyPointKind::of(frame);
            for (std::size_t index = 0; index < inputs.size(); ++index) {
                const typename KeyPointKind::Input &input = inputs[index];
                // Key points outside the image or without a viewing ray cannot be tracked.
                if (!(input.x >= 0.0f && input.y >= 0.0f && input.x < float(frame.width()) &&
                      input.y < float(frame.height())))
                    continue;
                Eigen::Vector3d ray;
                if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(input.x, input.y), ray)) continue;
                // list.size() is the position the key point is about to take, so the grid must be
                // filled before the push. If input 0 is skipped, input 1 is stored as position 0
                // while its frameListIndex stays 1.
                grid.add(input.x, input.y, list.size());
                KeyPoint k;
                std::copy(input.descriptor.begin(), input.descriptor.end(), k.descriptor.begin());
                k.x = input.x;
                k.y = input.y;
                k.trackId = -1;
                k.scale = KeyPointKind::scale(input);
                k.frameListIndex = static_cast<std::int32_t>(index);
                list.push_back(k);
            }
            grid.build();
        }
    }

    void matchOverTime(const std::vector<const Frame *> &frames, const OpticalFlowPredictor &predictor,
                       std::size_t trackedCameras) {
        // The previous frame set may have had fewer cameras than this one.
        for (std::size_t c = 0; c < trackedCameras && c < history[0].size(); ++c) {
            // Source points come from the previous list but both frame arguments are the current
            // frame; the flags 1 and 0 tell the predictor that the step is one in time.
            MatchRequest request{history[0][c], currentKeyPoints(c), grids[c], *frames[c], *frames[c], 1, 0, TEMPORAL};
            matchKeyPoints(request, predictor);
            applyMatches(request.source, request.target, int(c), true);
        }
    }

    // Gives every key point of a tracked camera that matching over time left without an id a track
    // of length 1. The second view stays empty until matchAcrossCameras finds one.
    void startTracks(std::size_t trackedCameras) {
        for (std::size_t c = 0; c < trackedCameras; ++c) {
            KeyPoints &list = currentKeyPoints(c);
            for (std::size_t k = 0; k < list.size(); ++k) {
                KeyPoint &keyPoint = list[k];
                if (keyPoint.trackId != -1) continue;
                keyPoint.trackId = nextTrackId++;
                Feature feature;
                feature.id = keyPoint.trackId;
                feature.sourceId = -1;
                feature.frameIndex = {{int(c), -1}};
                feature.status = {{Feature::TRACKED, Feature::NO_VIEW}};
                feature.point = {{{keyPoint.x, keyPoint.y}, {-1.0f, -1.0f}}};
                feature.depth = -1.0f;
                feature.trackLength = 1;
                feature.frameNumber = frameNumber;
                feature.keyPointIndex = {{keyPoint.frameListIndex, -1}};
                // The reference stays valid while more tracks are added, because std::map does not
                // move its elements.
                Feature &stored = tracks[feature.id] = feature;
                recordDescriptorEntry(stored, keyPoint);
            }
        }
    }

    void matchAcrossCameras(const std::vector<const Frame *> &frames, const OpticalFlowPredictor &predictor,
                            std::size_t trackedCameras) {
        // A track takes its second view from the first pair that matches it, so a fixed order
        // would favour the same pairs each time.
        util::shuffleIndices(pairOrder.data(), pairOrder.data() + pairOrder.size(), engine);
        for (std::uint64_t p : pairOrder) {
            const OverlapRect &pair = cameraPairs[p];
            const std::size_t a = pair.frameA, b = pair.frameB;
            // Only pairs whose first camera has the higher number are used, with the lower one as
            // source: (1, 0) matches camera 0 into camera 1, while (0, 1) is skipped. The source
            // camera must be a tracked one, since only its key points carry ids.
            if (a <= b || b >= trackedCameras || a >= frames.size()) continue;
            MatchRequest request{
                currentKeyPoints(b), currentKeyPoints(a), grids[a], *frames[b], *frames[a], 0, 0, STEREO};
            matchKeyPoints(request, predictor);
            applyMatches(request.source, request.target, int(a), false);
            if (visualization && a == 1 && b == 0 &&
                parameters.tracker.debugEpipolarView ==
                    odometry::ParametersTracker::DebugEpipolarView::EPIPOLAR_TRACKED)
                drawMatchedCurves(request);
        }
    }

    // Must run before the next matchKeyPoints call, which overwrites the matches. The point
    // buffers are free for reuse here, as matching has finished with them.
    void drawMatchedCurves(const MatchRequest &request) {
        sourcePoints.clear();
        targetPoints.clear();
        for (const Match &m : matches) {
            sourcePoints.push_back({request.source[m.source].x, request.source[m.source].y});
            targetPoints.push_back({request.target[m.target].x, request.target[m.target].y});
        }
        collectEpipolarCurves(sourcePoints, targetPoints, request.frameA, request.frameB, {}, *visualization,
                              float(parameters.core.minTriangulationDistance));
    }

    // Predicts where each source point should appear in the target image, scores the target key
    // points found near there and leaves a one-to-one choice in matches. Tracks themselves are not
    // changed; that is the work of applyMatches.
    void matchKeyPoints(const MatchRequest &request, const OpticalFlowPredictor &predictor) {
        matches.clear();
        matcher->clear();
        const int width = request.frameA.width(), height = request.frameA.height();
        const float shorterSide = float(std::min(width, height));
        // Pixel distances are expressed for an image whose shorter side is 720. At 1440 the norm
        // is 2, so 10 pixels count as 5, and an epipolar limit of 10 becomes a tolerance of 20
        // pixels.
        const float norm = shorterSide / 720.0f;
        const float tolerance = shorterSide * parameters.tracker.epipolarMaxDistance / 720.0f;
        // The epipolar test needs two different cameras at the same moment; a point may have moved
        // between two moments.
        const bool crossCamera = request.frameA.cameraIndex() != request.frameB.cameraIndex() &&
                                 request.aIsPrevious == request.bIsPrevious;
        const bool epipolarCheck = crossCamera && parameters.tracker.epipolarMaxDistance > 0.0f;
        // Eigen leaves the default matrix uninitialised, so aToB may be read only where
        // epipolarCheck holds.
        const Eigen::Matrix4d aToB = epipolarCheck ? cameraAToB(request.frameA, request.frameB) : Eigen::Matrix4d();

        sourcePoints.clear();
        sourceIds.clear();
        for (const KeyPoint &k : request.source) {
            sourcePoints.push_back({k.x, k.y});
            sourceIds.push_back(k.trackId);
        }
        predicted.clear();
        predictor(sourcePoints, sourceIds, &request.frameA, &request.frameB, request.aIsPrevious, request.bIsPrevious,
                  predicted);
        // Predictions are matched to source points by position, so the predictor must return
        // exactly one for each, in order.
        ORVANTA_ASSERT(predicted.size() == sourcePoints.size(), 231);
        if (visualization && parameters.tracker.debugPredictionView == request.visualizationId) {
            const int camera = request.visualizationId == TEMPORAL ? request.frameA.cameraIndex()
                                                                   : request.frameB.cameraIndex();
            auto &stored = util::at(visualization->predictedPoints, std::size_t(camera));
            for (std::size_t j = 0; j < predicted.size(); ++j) stored[sourceIds[j]] = predicted[j];
        }

        const float maxDistance = parameters.slam.descriptorMatchThreshold;
        const float pixelWeight = parameters.tracker.descriptorSpareRatio;
        const float scaleWeight = parameters.tracker.descriptorSpareRatioB;
        const bool drawRejected = visualization && parameters.tracker.debugEpipolarView ==
                                                       odometry::ParametersTracker::DebugEpipolarView::EPIPOLAR_FAILED;
        // Turns a bit count into a fraction of the descriptor, so one threshold serves both kinds:
        // 64 differing bits are 0.25 of a 32-byte descriptor and 0.125 of a 64-byte one.
        constexpr float normaliser = 1.0f / float(KeyPointKind::BYTES * 8);
        for (std::size_t j = 0; j < request.source.size(); ++j) {
            const KeyPoint &source = request.source[j];
            const auto found = tracks.find(source.trackId);
            if (found == tracks.end()) continue;
            const Feature &track = found->second;
            // A track that already has a second camera is only matched into that camera again. The
            // camera number outlives the frame set, because a match over time clears the second
            // view's status but not its frameIndex.
            if (crossCamera && track.frameIndex[1] != -1 && track.frameIndex[1] != request.frameB.cameraIndex())
                continue;
            const Feature::Point p = predicted[j];
            // Written as a negated range test so that a NaN prediction is skipped as well.
            if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < float(width) && p.y < float(height))) continue;
            if (epipolarCheck) {
                // Computed once per source point and reused for all its candidates. An empty curve
                // leaves nothing to test against, so the point gets no match.
                computeEpipolarCurve({source.x, source.y}, *request.frameA.camera, *request.frameB.camera, aToB, curve,
                                     float(parameters.core.minTriangulationDistance));
                if (curve.empty()) continue;
            }
            request.targetGrid.getNeighbours(p.x, p.y, candidates);
            for (std::uint64_t t : candidates) {
                const KeyPoint &target = request.target[t];
                const float d = float(tracker::hammingDistance(source.descriptor.data(), target.descriptor.data(),
                                                               KeyPointKind::BYTES / 8)) *
                                normaliser;
                // The limit applies to the descriptor distance alone, not to the full cost below.
                // Coming before the epipolar test, it also keeps poor descriptor matches out of
                // the rejected-curve drawing.
                if (d > maxDistance) continue;
                if (epipolarCheck && !isNearPolyline({target.x, target.y}, curve, tolerance)) {
                    if (drawRejected) {
                        visualization->epipolarSourcePoints.push_back({source.x, source.y});
                        visualization->epipolarTargetPoints.push_back({target.x, target.y});
                        visualization->epipolarCurves.push_back(curve);
                    }
                    continue;
                }
                // The cost ranks candidates that have passed the tests. A distance of 0.1, 5
                // normalised pixels at weight 0.01 and scales 2 and 4 at weight 0.1 give 0.1 +
                // 0.05 + (2 - 1) * 0.1 = 0.25.
                float cost = d;
                if (pixelWeight > 0.0f) {
                    const float dx = (p.x - target.x) / norm, dy = (p.y - target.y) / norm;
                    cost += pixelWeight * std::sqrt(dx * dx + dy * dy);
                }
                if (scaleWeight > 0.0f && source.scale > 0.0f && target.scale > 0.0f) {
                    // Larger over smaller, so the ratio is at least 1 and growing or shrinking by
                    // the same factor costs the same.
                    const double ratio =
                        double(std::max(source.scale, target.scale)) / double(std::min(source.scale, target.scale));
                    cost = float((ratio - 1.0) * double(scaleWeight) + double(cost));
                }
                matcher->add(cv::DMatch(int(j), int(t), -1, cost));
            }
        }
        // applyMatches relies on the choice being one-to-one: a track matched twice would have its
        // length raised twice, and a target claimed twice would keep only the last track id.
        for (const cv::DMatch &m : matcher->selectOneToOne())
            matches.push_back({std::uint64_t(m.queryIdx), std::uint64_t(m.trainIdx), m.distance});
    }

    // A match over time hands the track id to the new key point and moves the track there. A match
    // across cameras only fills the second view, and the target key point keeps the id it had.
    void applyMatches(const KeyPoints &source, KeyPoints &target, int targetCamera, bool temporal) {
        for (const Match &m : matches) {
            Feature &track = util::at(tracks, source[m.source].trackId);
            KeyPoint &k = target[m.target];
            if (temporal) {
                k.trackId = track.id;
                ++track.trackLength;
                // The second view is dropped here and has to be found again by matchAcrossCameras
                // in every frame set.
                track.status = {{Feature::TRACKED, Feature::NO_VIEW}};
                track.point = {{{k.x, k.y}, {-1.0f, -1.0f}}};
                track.frameNumber = frameNumber;
                track.keyPointIndex[0] = k.frameListIndex;
            } else {
                track.frameIndex[1] = targetCamera;
                track.status[1] = Feature::TRACKED;
                track.point[1] = {k.x, k.y};
                track.keyPointIndex[1] = k.frameListIndex;
            }
            recordDescriptorEntry(track, k);
        }
    }

    // This frame set's descriptor of a track, one copy per usable view.
    void recordDescriptorEntry(const Feature &track, const KeyPoint &k) {
        slam::DescriptorObservationBase record;
        // The direction is left at zero and an unknown scale is stored as 1, in the order x, y, z,
        // scale, log-scale.
        record.values = {{0.0f, 0.0f, 0.0f, k.scale > 0.0f ? k.scale : 1.0f, -1.0f}};
        std::array<std::int64_t, 2> slots{{-1, -1}};
        for (int v = 0; v < 2; ++v)
            if (track.isValidView(v))
                slots[std::size_t(v)] =
                    std::int64_t(entryStore.reserveForAppend(record, k.descriptor.data(), KeyPointKind::BYTES));
        entrySlots.push_back(slots);
        // A later call for the same track, as after a match across cameras, points it to the newer
        // entry. The older bytes stay in the store unreferenced until the next frame set.
        entryOfTrack[track.id] = entrySlots.size() - 1;
    }

    // Checks tracks seen in both this and the preceding frame set against masks and motion, culls
    // the surplus and then erases the key points of all that were removed. New tracks have no
    // previous state and so skip the first check, but they can still be culled.
    void rejectAndCull(const std::vector<const Frame *> &frames) {
        previousStates.clear();
        currentStates.clear();
        for (const auto &[id, track] : tracks) {
            if (track.frameNumber < frameNumber) continue;
            const auto before = snapshot.find(id);
            // An older snapshot state would not fit the step in time being tested, so the track
            // must have been seen in the call just before.
            if (before == snapshot.end() || before->second.frameNumber != previousFrameNumber) continue;
            // Both lists grow together: equal positions hold the same track.
            currentStates.push_back(track);
            previousStates.push_back(before->second);
        }
        applyTrackerMasks(frames, currentStates, masks, parameters);
        indexList.resize(currentStates.size());
        std::iota(indexList.begin(), indexList.end(), 0);
        ransacFrames.clear();
        for (const Frame *frame : frames) ransacFrames.push_back({frame->camera.get(), frame->imuToCamera()});
        // Built on first use and kept for later frame sets.
        if (!ransac) ransac = ransacFactory(parameters);
        // The same frame list serves as previous and current, since it carries only camera models
        // and mounting transforms.
        ransac->rejectOutliers(previousStates, currentStates, indexList, ransacFrames, ransacFrames, ransacPairs,
                               nullptr);

        removal.clear();
        for (const Feature &state : currentStates) {
            for (std::size_t v = 0; v < 2; ++v) {
                const int status = state.status[v];
                // Only these two statuses are copied back; any other change made to the working
                // copies is dropped.
                if (status != Feature::OUTLIER && status != Feature::MASKED) continue;
                util::at(tracks, state.id).status[v] = status;
                // One bad view is enough to end the track. If its first view is still usable it is
                // output this time, but no key point is left to carry it on.
                removal.insert(state.id);
            }
        }
        if (visualization && parameters.tracker.debugPredictionView != 0) {
            visualization->lastFrameFeatures = previousStates;
            visualization->currentFrameFeatures = currentStates;
        }
        // A negative limit switches culling off, whereas 0 makes every eligible track surplus.
        if (wanted >= 0) cull(frames);
        if (!removal.empty()) {
            // Erasing shifts list positions, so the grids no longer fit the lists afterwards. No
            // matching may follow until ingest has rebuilt them.
            for (KeyPoints &list : history[1])
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const KeyPoint &k) { return removal.contains(k.trackId); }),
                           list.end());
        }
    }

    void cull(const std::vector<const Frame *> &frames) {
        int monoCount = 0, stereoCount = 0;
        for (const auto &[id, track] : tracks) {
            if (!eligible(track)) continue;
            (track.isValidView(1) ? stereoCount : monoCount)++;
        }
        // Without overlapping cameras no track is expected to have a second view, so single-view
        // tracks may fill the whole quota.
        const float fraction = parameters.tracker.cameraOverlapMode ==
                                       odometry::ParametersTracker::CameraOverlapMode::NONE
                                   ? 1.0f
                                   : parameters.tracker.descriptorCullFraction;
        const CullExcess excess = cullExcess(wanted, fraction, monoCount, stereoCount);
        culled.clear();
        if (forOdometry) {
            cullSpread(frames, false, excess.mono, monoCount);
            cullSpread(frames, true, excess.stereo, stereoCount);
        } else {
            cullPlain(false, excess.mono);
            cullPlain(true, excess.stereo);
        }
        // Applied after both classes have been picked, so the second pass still sees the tracks as
        // they were counted.
        for (int id : culled) {
            Feature &track = util::at(tracks, id);
            track.status = {{Feature::PRUNED, Feature::PRUNED}};
            removal.insert(id);
        }
    }

    // Counting and picking must use this same test, or the excess would not fit the tracks on
    // offer.
    bool eligible(const Feature &track) const { return track.frameNumber >= frameNumber && track.isValidView(0); }

    void cullPlain(bool stereo, int excess) {
        if (excess <= 0) return;
        entries.clear();
        // The map yields tracks by ascending id, which gives the shuffle in cullShortest a
        // repeatable starting order.
        for (const auto &[id, track] : tracks)
            if (eligible(track) && track.isValidView(1) == stereo) entries.emplace_back(track.trackLength, id);
        cullShortest(entries, excess, engine, culled);
    }

    // Sorts the tracks of one class into buckets by camera and image cell, then thins the fullest
    // ones. This keeps the remaining tracks spread over the image, which cullPlain does not
    // attempt.
    void cullSpread(const std::vector<const Frame *> &frames, bool stereo, int excess, int classCount) {
        const Frame &first = *frames.front();
        cullGrid.reset(first.width(), first.height(), parameters.tracker.descriptorCullGridCell);
        const std::size_t cells = std::size_t(cullGrid.columns()) * std::size_t(cullGrid.rows());
        // The list never shrinks, so buckets from an earlier, larger layout remain and must be
        // cleared along with the rest.
        buckets.resize(std::max(buckets.size(), frames.size() * cells));
        for (auto &bucket : buckets) bucket.clear();
        for (const auto &[id, track] : tracks) {
            if (!eligible(track) || track.isValidView(1) != stereo || id < 0 || track.frameIndex[0] < 0) continue;
            // Points of other cameras may lie beyond the first camera's image.
            const float x = std::clamp(track.point[0].x, 0.0f, float(first.width() - 1));
            const float y = std::clamp(track.point[0].y, 0.0f, float(first.height() - 1));
            const std::size_t cell = cullGrid.add(x, y, std::uint64_t(id));
            // Each camera owns a run of cells buckets: with 12 cells, cell 5 of camera 1 is bucket
            // 1 * 12 + 5 = 17. A negative camera number would give a wrong index, hence the check
            // above.
            util::at(buckets, std::size_t(track.frameIndex[0]) * cells + cell).emplace_back(track.trackLength, id);
        }
        if (excess <= 0) return;
        // The whole class goes, so there is nothing to choose and the engine is not used.
        if (excess == classCount) {
            for (const auto &bucket : buckets)
                for (const CullEntry &entry : bucket) culled.push_back(entry.second);
            return;
        }
        cullFromBuckets(buckets, excess, engine, order, culled);
    }

    // Writes the tracks of this frame set by ascending id, then forgets those not seen for too
    // long. Features and descriptorSlots run in parallel.
    void fillOutput(Output &output) {
        output.features.clear();
        output.descriptorSlots.clear();
        output.descriptors.clear();
        // A connected visualiser sees every track of this frame set, the
        // ones without a usable first view too.
        const bool publishing = debugPublisher && parameters.tracker.debugPublishTracks;
        published.clear();
        for (const auto &[id, track] : tracks) {
            if (track.frameNumber < frameNumber) continue;
            if (publishing) published.push_back(track);
            if (!track.isValidView(0)) continue;
            const auto entry = entryOfTrack.find(id);
            if (entry == entryOfTrack.end()) continue;
            output.features.push_back(track);
            std::array<std::int64_t, 2> slots{{-1, -1}};
            for (std::size_t v = 0; v < 2; ++v) {
                const std::int64_t slot = entrySlots[entry->second][v];
                if (slot < 0) continue;
                // Only descriptors of output tracks are copied, so slots are renumbered. If entry
                // 0 belongs to a track left out, a track with slots 1 and 2 gets 0 and 1 in the
                // output; -1 still means no descriptor.
                slots[v] = std::int64_t(output.descriptors.reserveForAppend(entryStore.keyPoints[std::size_t(slot)],
                                                                            entryStore.descriptor(std::size_t(slot)),
                                                                            KeyPointKind::BYTES));
            }
            output.descriptorSlots.push_back(slots);
        }
        if (publishing) debugPublisher->onFeatures(published);
        // At frame 100 with a trail length of 20, a track last seen at 79 is erased and one last
        // seen at 80 stays.
        const int oldest = frameNumber - parameters.core.cameraTrailLength;
        for (auto it = tracks.begin(); it != tracks.end();)
            it = it->second.frameNumber < oldest ? tracks.erase(it) : std::next(it);
    }

    const odometry::Parameters parameters;
    FeaturePublisher *debugPublisher = nullptr;
    std::vector<Feature> published;
    std::unique_ptr<util::UniqueMatcher> matcher;
    const std::vector<OverlapRect> cameraPairs;
    std::vector<std::uint64_t> pairOrder;
    std::vector<RansacCameraPair> ransacPairs;
    const bool forOdometry;
    // Upper limit on tracks kept per frame set; negative for no limit.
    const int wanted;
    std::mt19937 engine;
    RansacFactory ransacFactory;

    std::array<std::vector<KeyPoints>, 2> history;
    int historyCount = 0;
    std::vector<util::ImageGrid> grids;
    // An ordered map on purpose of repeatability: its iteration order feeds the shuffles and the
    // output.
    std::map<int, Feature> tracks;
    std::map<int, Feature> snapshot;
    // Ids only count up, so the id of an erased track is not given out again.
    int nextTrackId = 1;
    slam::DescriptorStore entryStore;
    std::vector<std::array<std::int64_t, 2>> entrySlots;
    // Leads from a track id to a position in entrySlots, whose values in turn index entryStore.
    std::map<int, std::size_t> entryOfTrack;

    std::unique_ptr<RansacPipeline> ransac;
    TrackerMasks masks;
    // Only asked for membership and never iterated, as the order of a hash set would not be
    // repeatable.
    absl::flat_hash_set<int> removal;
    util::ImageGrid cullGrid;
    std::vector<std::vector<CullEntry>> buckets;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
    int previousFrameNumber = -1;

    // Per call.
    int frameNumber = 0;
    // Borrowed from the caller for one call and null when nothing is to be drawn.
    odometry::FrameVisualization *visualization = nullptr;
    std::vector<Match> matches;
    std::vector<Feature::Point> sourcePoints, targetPoints, predicted, curve;
    std::vector<int> sourceIds;
    std::vector<std::uint64_t> candidates;
    std::vector<Feature> previousStates, currentStates;
    std::vector<std::uint64_t> indexList;
    std::vector<RansacFrame> ransacFrames;
    std::vector<CullEntry> entries;
    std::vector<int> culled;
};

} // namespace

DescriptorTracker::~DescriptorTracker() = default;

std::unique_ptr<DescriptorTracker> DescriptorTracker::build(int kind, bool forOdometry,
                                                            const std::vector<OverlapRect> &overlapRects,
                                                            const odometry::Parameters &parameters) {
    // Uses the standard outlier rejection; the other overload lets the caller supply its own
    // factory, which is called when the first frame set reaches that step.
    return build(kind, forOdometry, overlapRects, parameters, &RansacPipeline::build);
}

std::unique_ptr<DescriptorTracker> DescriptorTracker::build(int kind, bool forOdometry,
                                                            const std::vector<OverlapRect> &overlapRects,
                                                            const odometry::Parameters &parameters,
                                                            RansacFactory ransac) {
    if (kind == ORB)
        return std::make_unique<DescriptorTrackerImpl<OrbKeyPoints>>(forOdometry, overlapRects, parameters,
                                                                     std::move(ransac));
    if (kind == FREAK)
        return std::make_unique<DescriptorTrackerImpl<FreakKeyPoints>>(forOdometry, overlapRects, parameters,
                                                                       std::move(ransac));
    util::throwError("Unknown FrameDescriptorKind.");
}

} // namespace tracker
