/*
 * Tracks features of one camera, or of a stereo pair, through whole-image objects. track() moves
 * the first-camera points from the previous image to the current one, then finds the second views
 * either from the first camera or from the second camera's own past, and merges both status lists
 * into the features. detect() finds new corners in the first image and matches them into the
 * second. Both methods work in currentPoints, status0 and status1, where index i stands for the
 * same feature throughout, and both end in writeStatus().
 */
#include "tracker/tracking/optical_flow_tracker.h"

#include "parameters/parameters.h"
#include "tracker/flow/affine_anchor.h"
#include "tracker/flow/epipolar_curves.h"
#include "tracker/flow/prediction_fallback.h"
#include "tracker/flow/stereo_geometry_check.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/tracking/sub_tracker_common.h"
#include "util/base/checked_access.h"

namespace tracker {
namespace {

using Points = std::vector<Feature::Point>;
using DebugEpipolarView = odometry::ParametersTracker::DebugEpipolarView;

// One optical-flow step between two images.
struct ImagePairStep {
    // The references point at the caller's buffers, so a step is meant to be used up within the
    // call it is built for.
    Image &source;
    Image &target;
    const Points &sourcePoints;
    Points &targetPoints;
    const std::vector<int> &trackIds;
    std::vector<int> &statuses;
    // May be null, and the function it points to may be empty; runStep() tests both.
    const OpticalFlowPredictor *predictor;
    const Frame &sourceFrame;
    const Frame &targetFrame;
    int aIsPrevious;
    int bIsPrevious;
    // 1 for the step in the first camera and 2 for the step into the second, compared with
    // debugPredictionView when predictions are recorded.
    int mode;
};

class TrackerLegacyImpl final : public TrackerLegacy {
public:
    TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters &parameters)
        : parameters(parameters), cameraCount(cameraCount), currentPoints(cameraCount), previousPoints(cameraCount),
          stereoGeometry(StereoGeometryCheck::build(parameters)) {
        if (parameters.tracker.opticalFlowAnchorWindow > 0)
            anchors = std::make_unique<AffineAnchors>(parameters.tracker.opticalFlowAnchorWindow);
    }

    // `features` must already hold one entry per previous feature in the same order, because
    // results are written back by index; a shorter list throws. The previous frame set must not be
    // null.
    void track(const Tracker::Input &input, const std::shared_ptr<FrameSet> &previousFrameSet,
               const std::vector<Feature> &previousFeatures, std::vector<Feature> &features,
               odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &t = parameters.tracker;
        const FrameSet &current = *input.frameSet;
        const FrameSet &previous = *previousFrameSet;
        trackIds.clear();
        for (Points &points : previousPoints) points.clear();
        for (const Feature &feature : previousFeatures) {
            trackIds.push_back(feature.id);
            // Points are copied for both valid and invalid views. Skipping the invalid ones would
            // shift the indices against trackIds and the statuses.
            for (std::size_t c = 0; c < cameraCount; ++c)
                util::at(previousPoints, c).push_back(util::at(feature.point, c));
        }
        const Frame &frame0 = *util::at(current.frames, 0);
        Image &primary = imageOf(current, 0);
        // The same frame stands for source and target, since the camera is the same; the flags 1
        // and 0 tell the predictor that the source points are from the previous frame set and the
        // targets from the current one.
        runStep({imageOf(previous, 0), primary, util::at(previousPoints, 0), util::at(currentPoints, 0), trackIds,
                 status0, input.predictor, frame0, frame0, 1, 0, 1},
                visualization);
        // Must run before the second-camera step, which may start from these current points, and
        // before trackIds is refilled below.
        if (anchors) anchorPrimaryPoints(imageOf(previous, 0), primary);

        // A missing second image is a normal case: the features then go on with their first view.
        const bool stereo = current.images[1] != nullptr;
        if (stereo) {
            const Frame &frame1 = *util::at(current.frames, 1);
            const bool independent = t.trackSecondCameraTemporally;
            // Without a previous second image the second views are tracked
            // from the first camera, as if the option were off.
            const bool fromOwnPast = independent && previous.images[1] != nullptr;
            Image &source = fromOwnPast ? *previous.images[1] : primary;
            const Points &sourcePoints = fromOwnPast ? util::at(previousPoints, 1) : util::at(currentPoints, 0);
            const Frame &sourceFrame = fromOwnPast ? frame1 : frame0;
            trackIds.clear();
            for (const Feature &feature : features) trackIds.push_back(feature.id);
            // From the second camera's own past, the flags are 1 and 0 and both frames are frame1.
            // From the first camera, both flags are 0, as the two images belong to the current
            // set.
            runStep({source, *current.images[1], sourcePoints, util::at(currentPoints, 1), trackIds, status1,
                     input.predictor, sourceFrame, frame1, fromOwnPast ? 1 : 0, 0, 2},
                    visualization);
            // Compares with the previous features, so it has to see the fresh statuses of both
            // views, before later checks change them.
            if (t.keepSingleViewFeatures) promoteRefoundSecondViews(t, previousFeatures, status0, status1);
            if (t.epipolarMaxDistance > 0.0f && source.supportsEpipolarCheck(t.epipolarMaxDistance) && !independent) {
                const std::size_t tested = checkEpipolarConsistency(currentPoints[0], currentPoints[1], frame0, frame1,
                                                                    status0, status1, scratchCurve, parameters,
                                                                    t.keepSingleViewFeatures, visualization);
                // Judges the pair on the statuses the epipolar check has just left, along with the
                // number of points it tested.
                stereoGeometry->observe(currentPoints[0], currentPoints[1], status1, tested, frame0, frame1);
            }
            if (visualization && t.debugEpipolarView == DebugEpipolarView::EPIPOLAR_TRACKED)
                collectEpipolarCurves(sourcePoints, currentPoints[1], frame0, frame1, status0, *visualization,
                                      float(parameters.core.minTriangulationDistance));
            // Last, because second views rejected by the steps above must count as missing here as
            // well.
            if (!t.keepSingleViewFeatures) killWithSecondView(status0, status1);
        }
        writeBack(features, stereo);
    }

    void detect(const Tracker::Input &input, const std::vector<Feature> &existingFeatures,
                std::vector<Feature> &newFeatures, int minDistance,
                odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &t = parameters.tracker;
        const FrameSet &current = *input.frameSet;
        newFeatures.clear();
        existingPoints.clear();
        for (const Feature &feature : existingFeatures)
            if (feature.isValidView(0)) existingPoints.push_back(feature.point[0]);
        if (visualization) visualization->detectionMasks.resize(cameraCount);
        Image &primary = imageOf(current, 0);
        // Bound to currentPoints[0], as `matched` is to currentPoints[1] below. writeStatus()
        // reads the second views from there, so separate local vectors would leave it with stale
        // points.
        Points &detected = util::at(currentPoints, 0);
        primary.detect(existingPoints, minDistance, detected, visualization);
        // Corners just found count as tracked in the first view; what follows can only be lost
        // through the second camera.
        status0.assign(detected.size(), Feature::TRACKED);
        newFeatures.resize(detected.size());
        for (std::size_t i = 0; i < detected.size(); ++i) newFeatures[i].point[0] = detected[i];

        const bool stereo = current.images[1] != nullptr;
        if (stereo) {
            const Frame &frame0 = *util::at(current.frames, 0);
            const Frame &frame1 = *util::at(current.frames, 1);
            Points &matched = util::at(currentPoints, 1);
            // Calls the image directly instead of runStep(), so new corners are matched without a
            // predicted start position.
            current.images[1]->track(primary, detected, matched, status1, false, -1);
            if (t.epipolarMaxDistance > 0.0f && primary.supportsEpipolarCheck(t.epipolarMaxDistance)) {
                const std::size_t tested = checkEpipolarConsistency(detected, matched, frame0, frame1, status0, status1,
                                                                    scratchCurve, parameters, t.keepSingleViewFeatures,
                                                                    visualization);
                stereoGeometry->observe(detected, matched, status1, tested, frame0, frame1);
            }
            for (std::size_t i = 0; i < newFeatures.size(); ++i) {
                newFeatures[i].point[1] = util::at(matched, i);
                // Unless single views are kept, a corner with no valid match is lost as a whole:
                // if status1[i] is REJECTED, status0[i] becomes LOST and writeStatus() then leaves
                // out the second view too.
                if (!t.keepSingleViewFeatures && !Feature::isValidStatus(status1[i])) status0[i] = Feature::LOST;
            }
            if (visualization && t.debugEpipolarView == DebugEpipolarView::EPIPOLAR_DETECTED)
                collectEpipolarCurves(detected, matched, frame0, frame1, status1, *visualization,
                                      float(parameters.core.minTriangulationDistance));
        }
        writeStatuses(newFeatures, stereo);
    }

private:
    // A null image raises the same exception type as a slot beyond the list, so callers need a
    // single handler.
    static Image &imageOf(const FrameSet &frameSet, std::size_t slot) {
        const std::shared_ptr<Image> &image = util::at(frameSet.images, slot);
        if (!image) throw std::out_of_range("invalid vector subscript");
        return *image;
    }

    void runStep(const ImagePairStep &step, odometry::FrameVisualization *visualization) {
        const odometry::ParametersTracker &t = parameters.tracker;
        // The function object is tested as well as the pointer, because calling an empty
        // std::function throws. A target that is already tracked gets no prediction.
        const bool predict = t.predictOpticalFlow && step.predictor && *step.predictor && !step.target.isPreTracked();
        // The predictor writes its guesses into targetPoints, which then serve as the start of the
        // search and are replaced by the result. They must therefore be recorded before the search
        // runs.
        if (predict) {
            (*step.predictor)(step.sourcePoints, step.trackIds, &step.sourceFrame, &step.targetFrame, step.aIsPrevious,
                              step.bIsPrevious, step.targetPoints);
            if (visualization) recordPredictions(step, *visualization);
        }
        // Wraps the image search so that trackFlowStep() can run it on point lists of its own
        // choosing, with or without a start position. It captures `step` by reference and must not
        // outlive this call.
        const FlowSearch search = [&](const std::vector<Feature::Point> &points, std::vector<Feature::Point> &tracked,
                                      std::vector<int> &statuses, bool useInitialFlow) {
            step.target.track(step.source, points, tracked, statuses, useInitialFlow, -1);
        };
        trackFlowStep(search, step.sourcePoints, step.targetPoints, step.statuses, predict,
                      t.opticalFlowPredictionFallback, fallbackWork);
    }

    // Each track's anchor is its patch in the first image it is tracked from,
    // where it was found; the second views then follow the fitted points.
    void anchorPrimaryPoints(Image &previousImage, Image &currentImage) {
        // Anchors need pixels in main memory. For other image types the points stay as the flow
        // step left them.
        const auto *previous = dynamic_cast<const CpuImage *>(&previousImage);
        const auto *current = dynamic_cast<const CpuImage *>(&currentImage);
        if (!previous || !current) return;
        anchors->follow(trackIds, previous->getMat(), util::at(previousPoints, 0), status0, current->getMat(),
                        util::at(currentPoints, 0));
    }

    void recordPredictions(const ImagePairStep &step, odometry::FrameVisualization &visualization) const {
        const int view = static_cast<int>(parameters.tracker.debugPredictionView);
        // Records the one step chosen by debugPredictionView; a value other than 1 or 2 records
        // nothing.
        if (view != step.mode || (view != 1 && view != 2)) return;
        // Step 1 is filed under the camera of its source frame, step 2 under that of its target.
        // predictedPoints must already have an entry for that camera, or the access throws.
        const Frame &keyFrame = view == 1 ? step.sourceFrame : step.targetFrame;
        auto &predicted = util::at(visualization.predictedPoints, static_cast<std::size_t>(keyFrame.cameraIndex()));
        for (std::size_t i = 0; i < step.targetPoints.size(); ++i)
            predicted[util::at(step.trackIds, i)] = step.targetPoints[i];
    }

    // Stores the first-view position for lost tracks too; the status tells whether it counts.
    void writeBack(std::vector<Feature> &features, bool stereo) {
        for (std::size_t i = 0; i < status0.size(); ++i) {
            Feature &feature = util::at(features, i);
            feature.point[0] = currentPoints[0][i];
            writeStatus(feature, i, stereo);
        }
    }

    // For new detections, whose points detect() has already stored.
    void writeStatuses(std::vector<Feature> &features, bool stereo) {
        for (std::size_t i = 0; i < status0.size(); ++i) writeStatus(features[i], i, stereo);
    }

    // A second view counts only together with a valid first one. If status0 is LOST while status1
    // is TRACKED, the feature gets second status 0 and a default point, not the match.
    void writeStatus(Feature &feature, std::size_t i, bool stereo) {
        const bool twoViews = stereo && Feature::isValidStatus(status0[i]);
        writeViews(feature, status0[i], twoViews ? status1[i] : 0, twoViews ? currentPoints[1][i] : Feature::Point{},
                   stereo);
    }

    const odometry::Parameters parameters;
    const std::size_t cameraCount;
    std::vector<int> trackIds;
    std::vector<int> status0;
    // Not refilled on a frame without a second image, so it may hold old values then;
    // writeStatus() reads it only in the stereo case.
    std::vector<int> status1;
    Points scratchCurve;
    // Indexed by camera, then by feature. detect() overwrites the lists that track() filled, which
    // is why track() copies its results into the features before it returns.
    std::vector<Points> currentPoints;
    std::vector<Points> previousPoints;
    Points existingPoints;
    // One judgement for the stereo pair, fed by both track() and detect() over the tracker's life.
    std::unique_ptr<StereoGeometryCheck> stereoGeometry;
    PredictionFallbackWork fallbackWork;
    // Null while opticalFlowAnchorWindow is 0, which switches the anchor step off.
    std::unique_ptr<AffineAnchors> anchors;
};

} // namespace

TrackerLegacy::~TrackerLegacy() = default;

std::unique_ptr<TrackerLegacy> TrackerLegacy::build(std::size_t cameraCount, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

} // namespace tracker
