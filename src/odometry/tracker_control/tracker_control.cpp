/*
 * Each apply() call picks a tracker for the frame set, hands it a motion predictor, then compares
 * the viewing rays of the resulting tracks with a stored reference to decide whether the camera
 * moved. Both trackers are built on the first frame set that needs them and are then kept. The
 * verdict feeds back: stillness found in one call can choose the source of the flow prediction in
 * the next. Calls therefore have to come in time order, and the member buffers shared by the
 * private steps hold one frame set's data at a time.
 */
#include "odometry/tracker_control/tracker_control.h"

#include "odometry/records/debug_api.h"
#include "odometry/tracker_control/flow_prediction.h"
#include "odometry/tracker_control/visual_stationarity.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/descriptors/descriptor_tracker.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/tracking/tracker.h"
#include "util/base/checked_access.h"
#include "util/base/data_warnings.h"
#include "util/base/error.h"

#include <limits>

namespace odometry {

TrackerControl::~TrackerControl() = default;

namespace {

class TrackerControlImpl : public TrackerControl {
public:
    explicit TrackerControlImpl(const Parameters &parameters) : parameters(parameters) {}

    void apply(const OpticalFlowPredictorCallbacks &callbacks, std::shared_ptr<tracker::FrameSet> frameSet,
               const Input &input, Output &output) override {
        // The caller may pass the same Output again, so its lists are emptied first. On the
        // optical-flow path the two descriptor lists then stay empty.
        output.tracks.clear();
        output.descriptorSlots.clear();
        output.descriptors.clear();
        const tracker::FrameSet &set = *frameSet;
        set.getVioFrames(vioFrames);

        // The overlap is worked out from the first frame set and reused for all later ones, so the
        // camera layout must stay the same. Even an empty list leaves a non-null pointer, which
        // prevents a rebuild and lets trackDescriptors dereference it.
        if (!overlapRects) buildOverlapRects(set);
        FrameVisualization *visualization = set.visualization.get();
        if (visualization) visualization->overlapRects = overlapRects;

        flowSettings.depth = parameters.tracker.rayPlacementDepth;
        flowSettings.allowTriangulation = !parameters.tracker.useStereo;
        flowSettings.minTrackPointDistance = parameters.core.minTriangulationDistance;
        // calledStill is still the previous call's verdict here, because this call's needs the
        // finished tracks. With opticalFlowGyroscopeWhileStill set, the gyroscope is used until
        // the first MOTION verdict, and again in a call that follows a stationary one.
        flowSettings.fromGyroscope =
            parameters.tracker.opticalFlowPredictionSource ==
                ParametersTracker::OpticalFlowPredictionSource::GYROSCOPE ||
            (parameters.tracker.opticalFlowGyroscopeWhileStill && (!seenMotion || calledStill));
        // The context holds addresses of this call's arguments, so it is refilled on each call
        // before a predictor is made from it.
        flowContext = {&input, &flowSettings, &callbacks};
        const tracker::OpticalFlowPredictor predictor = makeFlowPredictor(flowContext);

        const int kind = set.allFramesMode();
        if (kind != 0) {
            trackDescriptors(kind, set, predictor, output);
        } else {
            trackOpticalFlow(frameSet, predictor, callbacks, output);
        }
        if (visualization) {
            visualization->outputTracks.insert(visualization->outputTracks.end(), output.tracks.begin(),
                                               output.tracks.end());
        }

        collectBearings(output.tracks);
        output.visualMotion = visualStationarity(referenceBearings, trackBearings, stationaritySettings());
        // A verdict other than NO_MOTION restarts the clock. While NO_MOTION lasts the reference
        // stays put, so a slow drift adds up against it instead of vanishing between neighbouring
        // frames. With a minimum duration of 1 s and a reference taken at 10.0, a NO_MOTION set at
        // 10.9 gives false and one at 11.0 gives true.
        if (output.visualMotion != NO_MOTION) takeReference(set.time);
        output.stationary = set.time - referenceTime >=
                            static_cast<double>(parameters.core.visualStationarityMinDuration);
        if (output.visualMotion == MOTION) seenMotion = true;
        calledStill = output.stationary;
        // This interval is measured in inputTime, while the stationarity clock above runs on time;
        // keep the two apart.
        output.timeSincePreviousFrame = firstFrame ? 0.0 : set.inputTime - previousInputTime;
        previousInputTime = set.inputTime;
        firstFrame = false;
    }

    // Does nothing before the first optical-flow frame set, and does not reach the descriptor
    // tracker.
    void removeTrack(int trackId) override {
        if (opticalFlowTracker) opticalFlowTracker->removeTrack(trackId);
    }

    // Only the bearings go. The old referenceTime stays until the next call, whose undecided
    // verdict makes takeReference overwrite it before the duration is tested.
    void resetStationarityReference() override { referenceBearings.clear(); }

    void staleCamera() override { resetStationarityReference(); }

    // The pointer is kept because a tracker may be built later and is then connected from it. The
    // descriptor tracker takes the publisher by reference, so it is called only with a non-null
    // one.
    void connectDebugAPI(DebugAPI *api) override {
        debugApi = api;
        tracker::FeaturePublisher *publisher = api ? api->publisher : nullptr;
        if (opticalFlowTracker) opticalFlowTracker->connectDebugAPI(publisher);
        if (descriptorTracker && publisher) descriptorTracker->connectDebugAPI(*publisher);
    }

private:
    VisualStationaritySettings stationaritySettings() const {
        VisualStationaritySettings s;
        s.angleDegrees = parameters.tracker.visualStationarityAngle;
        s.minTrackFraction = parameters.tracker.visualStationarityMinFeatures;
        s.unchangedFraction = parameters.tracker.visualStationarityRatio;
        s.maxTrackedFeatures = parameters.tracker.maxFeatures;
        return s;
    }

    void buildOverlapRects(const tracker::FrameSet &set) {
        std::vector<tracker::FramePairOverlap> pairs;
        set.getOverlappingFramePairs(vioFrames, pairs);
        auto rects = std::make_shared<std::vector<tracker::OverlapRect>>();
        for (const tracker::FramePairOverlap &pair : pairs) {
            rects->push_back({pair.indexA, pair.indexB, pair.left, pair.top, pair.right, pair.bottom});
        }
        // From here on the list is shared as const with the visualizations, which may hold it
        // beyond the call, so it must not be edited afterwards.
        overlapRects = std::move(rects);
        // The warning can come at most once per control, since this method runs for the first
        // frame set only.
        if (parameters.tracker.useStereo && vioFrames.size() == 2 && pairs.empty() && vioFrames[0] && vioFrames[1])
            warnCamerasApart(*vioFrames[0], *vioFrames[1]);
    }

    // Two cameras given as a stereo pair that see nothing in common by their
    // calibration make no stereo matches at all: the pose then rests on the
    // wrong transforms without a word.
    static void warnCamerasApart(const tracker::Frame &a, const tracker::Frame &b) {
        util::countDataWarning();
        util::warn("Cameras %d and %d see nothing in common by their calibration, so no stereo matches are made. If "
                   "they face the same way, the imuToCamera of camera %d may be inverted (camera-to-IMU given where "
                   "IMU-to-camera belongs).",
                   a.cameraIndex(), b.cameraIndex(), b.cameraIndex());
    }

    void trackDescriptors(int kind, const tracker::FrameSet &set, const tracker::OpticalFlowPredictor &predictor,
                          Output &output) {
        // The kind of the first descriptor frame set goes into the build; later sets use the same
        // tracker.
        if (!descriptorTracker) {
            descriptorTracker = tracker::DescriptorTracker::build(kind, true, *overlapRects, parameters);
            if (debugApi && debugApi->publisher) descriptorTracker->connectDebugAPI(*debugApi->publisher);
        }
        buffer.features.clear();
        buffer.descriptorSlots.clear();
        buffer.descriptors.clear();
        descriptorTracker->track(vioFrames, predictor, set.sequenceIndex, buffer, set.visualization.get());
        output.tracks = buffer.features;
        output.descriptorSlots = buffer.descriptorSlots;
        output.descriptors = buffer.descriptors;
    }

    void trackOpticalFlow(const std::shared_ptr<tracker::FrameSet> &frameSet,
                          const tracker::OpticalFlowPredictor &predictor,
                          const OpticalFlowPredictorCallbacks &callbacks, Output &output) {
        tracker::Tracker::Input trackerInput;
        trackerInput.frameSet = frameSet;
        trackerInput.overlapRects = overlapRects.get();
        trackerInput.predictor = &predictor;
        if (parameters.tracker.stereoUprightRansac) {
            // Both poses are for the first camera of the set: element 0 at the last frame, element
            // 1 as predicted. A null first frame falls back to the identity transform.
            const tracker::Frame *first = util::at(vioFrames, 0);
            const Eigen::Matrix4d imuToCamera = first ? first->imuToCamera() : Eigen::Matrix4d::Identity();
            cameraPoses = {callbacks.lastFrameCameraPose(imuToCamera), callbacks.predictedCameraPose(imuToCamera)};
            trackerInput.cameraPoses = &cameraPoses;
        }
        if (!opticalFlowTracker) {
            opticalFlowTracker = tracker::Tracker::build(parameters);
            if (debugApi) opticalFlowTracker->connectDebugAPI(debugApi->publisher);
        }
        opticalFlowTracker->track(trackerInput, output.tracks);
    }

    // Fills one map per camera frame, from track id to viewing ray, using the track's first view.
    // Tracks without a valid first view, frames without a camera and pixels that give no ray are
    // left out, so a map can be empty although tracks exist.
    void collectBearings(const std::vector<tracker::Feature> &tracks) {
        trackBearings.resize(vioFrames.size());
        for (BearingMap &map : trackBearings) clearBearings(map);
        for (const tracker::Feature &track : tracks) {
            if (!track.isValidView(0)) continue;
            const auto index = static_cast<std::size_t>(track.frameIndex[0]);
            const tracker::Frame *frame = util::at(vioFrames, index);
            if (!frame || !frame->camera) continue;
            Eigen::Vector3d ray;
            const Eigen::Vector2d pixel(track.point[0].x, track.point[0].y);
            if (!frame->camera->pixelToRay(pixel, ray)) continue;
            trackBearings[index][track.id] = ray.cast<float>();
        }
    }

    void takeReference(double time) {
        referenceTime = time;
        // The sizes differ on the first call and after a reset, when the reference list is empty.
        // The copy gives each frame a map, which keeps the indexing below in range.
        if (referenceBearings.size() != trackBearings.size()) referenceBearings = trackBearings;
        for (std::size_t i = 0; i < trackBearings.size(); ++i) {
            // A frame without bearings this time keeps its older reference.
            // The current maps are emptied before they are filled again, so
            // they may take the old reference's storage instead of a copy.
            if (!trackBearings[i].empty()) referenceBearings[i].swap(trackBearings[i]);
        }
    }

    const Parameters &parameters;
    DebugAPI *debugApi = nullptr;
    std::unique_ptr<tracker::Tracker> opticalFlowTracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlapRects;
    std::vector<BearingMap> referenceBearings;
    bool firstFrame = true;
    // The stationarity test has seen the camera move; it called the last
    // frame still. A standing camera's pose only wanders, so its flow starts
    // from the gyroscope when so set.
    bool seenMotion = false;
    bool calledStill = false;
    double previousInputTime = 0.0;
    // Until a first reference is taken, subtracting infinity gives minus infinity, so the duration
    // test cannot pass.
    double referenceTime = std::numeric_limits<double>::infinity();
    tracker::DescriptorTracker::Output buffer;
    tracker::FrameSet::FrameList vioFrames;
    std::vector<BearingMap> trackBearings;
    FlowPredictionSettings flowSettings;
    FlowPredictionContext flowContext;
    std::array<Eigen::Matrix4d, 2> cameraPoses;
};

} // namespace

std::unique_ptr<TrackerControl> TrackerControl::build(const Parameters &parameters) {
    return std::make_unique<TrackerControlImpl>(parameters);
}

} // namespace odometry
