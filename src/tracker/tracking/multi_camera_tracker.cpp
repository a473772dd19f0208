/*
 * Follows features from frame to frame within each camera, then matches them between cameras whose
 * images overlap. track() first runs the temporal step per camera, appending to one flat feature
 * list, and detect() fills such a list with new corners; both then hand the list to
 * matchAcrossCameras(), which fills in view 1. The steps pass their data through member vectors
 * that are refilled for each camera or pair and run in parallel by index. Random pair order comes
 * from a seeded engine whose state advances with each matching pass, so results depend on the
 * sequence of calls.
 */
#include "tracker/tracking/multi_camera_tracker.h"

#include "parameters/parameters.h"
#include "tracker/flow/affine_anchor.h"
#include "tracker/flow/epipolar_curves.h"
#include "tracker/flow/optical_flow_task.h"
#include "tracker/flow/stereo_geometry_check.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/feature_detector.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/optical_flow.h"
#include "tracker/records/sub_pixel_adjuster.h"
#include "tracker/tracking/sub_tracker_common.h"
#include "util/base/checked_access.h"
#include "util/image/bitmap.h"

#include <opencv2/core.hpp>

#include <map>
#include <numeric>
#include <random>
#include <utility>

namespace tracker {
namespace {

using Points = std::vector<Feature::Point>;
using FrameList = std::vector<const Frame *>;

// The rectangle is half-open: a point on the left or top edge is inside, one on the right or
// bottom edge is outside.
bool outside(const OverlapRect &rect, Feature::Point p) {
    return p.x < rect.left || p.x >= rect.right || p.y < rect.top || p.y >= rect.bottom;
}

class TrackerMultiImpl final : public TrackerMulti {
public:
    TrackerMultiImpl(const FrameSet &frameSet, const std::vector<OverlapRect> *overlapRects,
                     const odometry::Parameters &parameters)
        : parameters(parameters), engine(static_cast<std::uint32_t>(parameters.core.randomNumberSeed)),
          overlapRects(overlapRects), opticalFlow(OpticalFlow::build(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          subPixelAdjuster(parameters.tracker.subPixelIterations > 0 ? SubPixelAdjuster::build(parameters.tracker)
                                                                     : nullptr) {
        // Without rectangles the order stays empty, which keeps the loop in matchAcrossCameras()
        // from dereferencing the null pointer.
        if (overlapRects) {
            pairOrder.resize(overlapRects->size());
            std::iota(pairOrder.begin(), pairOrder.end(), std::uint64_t(0));
        }
        frameSet.getVioFrames(currentFrames);
        detectors.resize(currentFrames.size());
    }

    void track(const Tracker::Input &input, const std::vector<std::shared_ptr<FrameSet>> &previousFrameSets,
               const std::vector<std::vector<Feature>> &previousFeatures, std::vector<Feature> &features,
               std::vector<std::vector<std::size_t>> &indexMaps, odometry::FrameVisualization *visualization) override {
        features.clear();
        input.frameSet->getVioFrames(currentFrames);
        const std::size_t n = currentFrames.size();
        if (visualization) {
            visualization->predictedPoints.resize(n);
            visualization->detectionMasks.resize(n);
        }
        for (std::size_t c = 0; c < n; ++c) {
            const std::shared_ptr<FrameSet> &previousSet = util::at(previousFrameSets, c);
            // Such a camera adds no features and leaves its index map empty, so promote() has
            // nothing to visit for it.
            if (!previousSet) continue;
            previousSet->getVioFrames(previousFrames);
            // The previous set may hold fewer frames than the current one.
            const Frame *before = c < previousFrames.size() ? previousFrames[c] : nullptr;
            const Frame *now = currentFrames[c];
            if (!before || !now) continue;
            ensurePyramid(*before, *pyramidFactory);
            ensurePyramid(*now, *pyramidFactory);
            trackIds.clear();
            sourcePoints.clear();
            targetPoints.clear();
            sourceStatus.clear();
            // Cameras share one output list, so this offset marks where the camera's block begins.
            // If camera 0 left 40 features, camera 1 starts at 40 and its k = 3 is features[43].
            const std::size_t start = features.size();
            std::vector<std::size_t> &map = util::at(indexMaps, c);
            // Features are copied whatever their status, which keeps trackIds, sourcePoints, the
            // index map and the output block aligned by k. The copy also carries frameIndex over,
            // and with it the second camera a feature was paired with earlier.
            for (const Feature &feature : util::at(previousFeatures, c)) {
                map.push_back(features.size());
                trackIds.push_back(feature.id);
                sourcePoints.push_back(feature.point[0]);
                features.push_back(feature);
            }
            OpticalFlowTask{sourcePoints,
                            targetPoints,
                            trackIds,
                            sourceStatus,
                            before,
                            now,
                            1,
                            0,
                            *opticalFlow,
                            input.predictor,
                            parameters.tracker,
                            OpticalFlowTask::TEMPORAL,
                            visualization}
                .run();
            // Has to sit between the flow step, whose points and statuses it takes as input, and
            // the loop that stores targetPoints. Later, the stored points would miss the fit.
            if (parameters.tracker.opticalFlowAnchorWindow > 0) anchorPoints(c, *before, *now);
            for (std::size_t k = 0; k < sourcePoints.size(); ++k) {
                Feature &feature = features[start + k];
                // Drops the second view of the last frame. matchAcrossCameras() has to find it
                // again in the current images.
                feature.status = {{sourceStatus[k], Feature::NO_VIEW}};
                feature.point[0] = targetPoints[k];
                feature.point[1] = Feature::Point{};
            }
        }
        matchAcrossCameras(currentFrames, &previousFeatures, features, indexMaps, input.predictor, visualization);
    }

    void detect(const Tracker::Input &input, const std::vector<std::vector<Feature>> &existingFeatures,
                std::vector<Feature> &newFeatures, int minDistance,
                odometry::FrameVisualization *visualization) override {
        input.frameSet->getVioFrames(currentFrames);
        newFeatures.clear();
        for (std::size_t c = 0; c < currentFrames.size(); ++c) {
            const Frame *frame = currentFrames[c];
            if (!frame) continue;
            existingPoints.clear();
            // The list may hold features of other home cameras, whose view-0 points lie in another
            // image and would block the wrong places here.
            for (const Feature &feature : util::at(existingFeatures, c))
                if (feature.frameIndex[0] == int(c) && feature.isValidView(0))
                    existingPoints.push_back(feature.point[0]);
            FeatureDetector &detector = ensureDetector(c, *frame);
            detected.clear();
            detector.detect(*frame->bitmap, detected, existingPoints, minDistance, visualization);
            // Refined before the features are built, so that both the stored point and the later
            // cross-camera match start from the refined position.
            if (subPixelAdjuster) subPixelAdjuster->adjust(frame->bitmap->getMat(), detected);
            for (const Feature::Point &p : detected) {
                Feature feature;
                feature.point[0] = p;
                feature.status = {{Feature::TRACKED, Feature::NO_VIEW}};
                // The -1 says that no second camera is chosen yet, which leaves the feature open
                // to any overlap pair of its home camera.
                feature.frameIndex = {{int(c), -1}};
                newFeatures.push_back(feature);
            }
        }
        // Only a placeholder for the parameter: with null previous features, promote() is not
        // called and the maps are not read.
        noIndexMaps.clear();
        matchAcrossCameras(currentFrames, nullptr, newFeatures, noIndexMaps, input.predictor, nullptr);
    }

private:
    // Each track's anchor is its patch in the first image it is tracked from,
    // where it was found; its matches in other cameras then follow the fitted
    // point.
    void anchorPoints(std::size_t camera, const Frame &before, const Frame &now) {
        // Expects the member vectors to still hold this camera's temporal step, as track() leaves
        // them before it moves on to the next camera.
        if (!before.bitmap || !now.bitmap) return;
        if (anchors.size() <= camera) anchors.resize(camera + 1);
        std::unique_ptr<AffineAnchors> &own = anchors[camera];
        if (!own) own = std::make_unique<AffineAnchors>(parameters.tracker.opticalFlowAnchorWindow);
        own->follow(trackIds, before.bitmap->getMat(), sourcePoints, sourceStatus, now.bitmap->getMat(), targetPoints);
    }

    // Matches one-view features of each overlap's camera B into its camera A
    // (A >= B). `previousFeatures` is null for new detections, which are
    // neither promoted nor recorded.
    void matchAcrossCameras(const FrameList &frames, const std::vector<std::vector<Feature>> *previousFeatures,
                            std::vector<Feature> &features, std::vector<std::vector<std::size_t>> &indexMaps,
                            const OpticalFlowPredictor *predictor, odometry::FrameVisualization *visualization) {
        const odometry::ParametersTracker &t = parameters.tracker;
        // The order decides which camera a feature gets, since the first pair to try it also
        // claims it. Shuffling keeps the same pair from winning on each frame. The list is
        // shuffled in place, so each pass starts from the order the last one left.
        util::shuffleIndices(pairOrder.data(), pairOrder.data() + pairOrder.size(), engine);
        for (std::uint64_t index : pairOrder) {
            const OverlapRect &rect = util::at(*overlapRects, index);
            // Each pair of different cameras is matched in one direction, from the lower index
            // into the higher: B = 0 with A = 1 runs, B = 1 with A = 0 is skipped.
            if (rect.frameA < rect.frameB) continue;
            trackIds.clear();
            featureIndices.clear();
            sourcePoints.clear();
            targetPoints.clear();
            sourceStatus.clear();
            targetStatus.clear();
            for (std::size_t j = 0; j < features.size(); ++j) {
                const Feature &f = features[j];
                // Takes features at home in camera B that have a valid first view and no second
                // one yet, so a match found by an earlier pair of this pass is kept.
                if (f.frameIndex[0] != int(rect.frameB) || !f.isValidView(0) || f.isValidView(1)) continue;
                // A feature stays with the second camera it was first tried in, even if that match
                // failed. Say camera 0 overlaps cameras 1 and 2: once pair (1, 0) has run,
                // frameIndex[1] is 1 and pair (2, 0) passes the feature by.
                if (f.frameIndex[1] != -1 && f.frameIndex[1] != int(rect.frameA)) continue;
                trackIds.push_back(f.id);
                featureIndices.push_back(j);
                sourcePoints.push_back(f.point[0]);
            }
            const Frame *frameB = util::at(frames, rect.frameB), *frameA = util::at(frames, rect.frameA);
            // Leaving here, before frameIndex[1] is written, keeps the collected features free for
            // another pair.
            if (!frameB || !frameA) continue;
            ensurePyramid(*frameB, *pyramidFactory);
            ensurePyramid(*frameA, *pyramidFactory);
            // An empty list of previous features counts as detecting, just like a null one.
            const int mode = previousFeatures && !previousFeatures->empty() ? OpticalFlowTask::CROSS_CAMERA_TRACKING
                                                                            : OpticalFlowTask::CROSS_CAMERA_DETECTING;
            OpticalFlowTask{sourcePoints, targetPoints, trackIds, targetStatus, frameB,       frameA, 0, 0,
                            *opticalFlow, predictor,    t,        mode,         visualization}
                .run();
            // Done after the flow step, which fills targetStatus, and before the epipolar check,
            // so that the check and the geometry judgement see these points as rejected.
            for (std::size_t k = 0; k < sourcePoints.size(); ++k)
                if (outside(rect, sourcePoints[k])) targetStatus[k] = Feature::REJECTED;
            // The candidates were picked for their valid first view, so they all start as tracked;
            // the epipolar check receives the list and may change it.
            sourceStatus.assign(sourcePoints.size(), Feature::TRACKED);
            if (t.epipolarMaxDistance > 0.0f) {
                const std::size_t tested = checkEpipolarConsistency(sourcePoints, targetPoints, *frameB, *frameA,
                                                                    sourceStatus, targetStatus, scratchCurve,
                                                                    parameters, true, visualization);
                // Observes after the check, because it takes the resulting targetStatus and the
                // number of tested points.
                geometryCheck(rect.frameB, rect.frameA)
                    .observe(sourcePoints, targetPoints, targetStatus, tested, *frameB, *frameA);
            }
            // `k` runs over the candidates of this pair, and featureIndices leads back to their
            // places in the full list.
            for (std::size_t k = 0; k < featureIndices.size(); ++k) {
                Feature &f = features[featureIndices[k]];
                f.status = {{sourceStatus[k], targetStatus[k]}};
                f.point[1] = targetPoints[k];
                // Set for failed matches too; this is what ties the feature to camera A from now
                // on.
                f.frameIndex[1] = int(rect.frameA);
            }
        }
        // Must come before the single-view step below: a second view that promote() sets to LOST
        // then takes the first view with it when single views are not kept.
        if (previousFeatures && !previousFeatures->empty())
            promote(frames.size(), *previousFeatures, features, indexMaps);
        // Without single views, a feature lacking a valid second view takes over that view's
        // status in view 0. This also hits features that no pair tried, whose second status is
        // still NO_VIEW.
        if (!t.keepSingleViewFeatures)
            for (Feature &f : features)
                if (!f.isValidView(1)) f.status[0] = f.status[1];
    }

    // One judgement per camera pair.
    StereoGeometryCheck &geometryCheck(std::size_t source, std::size_t target) {
        // The key is ordered, so (0, 1) and (1, 0) would be separate judgements. A new key yields
        // a null pointer, which the next line fills; the object then lives as long as the tracker
        // and gathers observations over frames.
        std::unique_ptr<StereoGeometryCheck> &check = geometryChecks[{source, target}];
        if (!check) check = StereoGeometryCheck::build(parameters);
        return *check;
    }

    // Finds features that had one view in the last frame and gained a second in this one. map[k]
    // links previous feature k of a camera to its continuation, so both lists must keep the order
    // track() built. The new second view is marked TRACKED_PROMOTED if stereo views are
    // independent and rematching is allowed; otherwise it is set to LOST, and the feature goes on
    // without it.
    void promote(std::size_t cameraCount, const std::vector<std::vector<Feature>> &previousFeatures,
                 std::vector<Feature> &features, const std::vector<std::vector<std::size_t>> &indexMaps) const {
        const odometry::ParametersTracker &t = parameters.tracker;
        const int promoted = t.independentStereoViews && t.allowStereoRematch ? Feature::TRACKED_PROMOTED
                                                                              : Feature::LOST;
        for (std::size_t c = 0; c < cameraCount; ++c) {
            const std::vector<std::size_t> &map = util::at(indexMaps, c);
            for (std::size_t k = 0; k < map.size(); ++k) {
                const Feature &before = util::at(util::at(previousFeatures, c), k);
                if (!before.isValidView(0) || before.isValidView(1)) continue;
                Feature &now = util::at(features, map[k]);
                if (now.status[1] == Feature::TRACKED) now.status[1] = promoted;
            }
        }
    }

    // Builds the detector on first use, when the frame size is known. The mask is made at that
    // moment, so later changes to the rectangles do not reach an existing detector.
    FeatureDetector &ensureDetector(std::size_t c, const Frame &frame) {
        std::unique_ptr<FeatureDetector> &slot = util::at(detectors, c);
        if (slot) return *slot;
        cv::Mat mask(frame.height(), frame.width(), CV_8UC1, cv::Scalar(1));
        if (overlapRects) {
            for (const OverlapRect &rect : *overlapRects) {
                // Clears the mask where camera c overlaps a camera with an index no higher than
                // its own. With cameras 0 and 1, the shared area is cleared in camera 1 and stays
                // set in camera 0, which fits the matching direction from lower to higher index.
                if (rect.frameB != c || rect.frameB < rect.frameA) continue;
                const int x = int(rect.left), y = int(rect.top);
                const int w = int(rect.right - rect.left), h = int(rect.bottom - rect.top);
                if (w <= 0 || h <= 0) continue;
                // The intersection with the image is needed because OpenCV throws for a region
                // that reaches outside the matrix.
                mask(cv::Rect(x, y, w, h) & cv::Rect(0, 0, mask.cols, mask.rows)).setTo(0);
            }
        }
        slot = FeatureDetector::build(frame.width(), frame.height(), parameters.tracker, &mask, c);
        return *slot;
    }

    const odometry::Parameters parameters;
    // Advances with each shuffle, so the same seed repeats a run only if track() and detect() are
    // called in the same sequence.
    std::mt19937 engine;
    const std::vector<OverlapRect> *overlapRects;
    std::vector<std::uint64_t> pairOrder;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<StereoGeometryCheck>> geometryChecks;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    FrameList previousFrames;
    FrameList currentFrames;
    // Working buffers, kept as members to reuse their memory. Source and target mean previous and
    // current image in track(), but camera B and camera A in matchAcrossCameras(). Two calls on
    // one object must not overlap in time.
    std::vector<int> trackIds;
    std::vector<std::size_t> featureIndices;
    Points sourcePoints;
    Points targetPoints;
    std::vector<int> sourceStatus;
    std::vector<int> targetStatus;
    Points scratchCurve;
    Points existingPoints;
    Points detected;
    std::vector<std::vector<std::size_t>> noIndexMaps;
    // Per camera; none while opticalFlowAnchorWindow is 0.
    std::vector<std::unique_ptr<AffineAnchors>> anchors;
};

} // namespace

TrackerMulti::~TrackerMulti() = default;

std::unique_ptr<TrackerMulti> TrackerMulti::build(const FrameSet &frameSet,
                                                  const std::vector<OverlapRect> *overlapRects,
                                                  const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMultiImpl>(frameSet, overlapRects, parameters);
}

} // namespace tracker
