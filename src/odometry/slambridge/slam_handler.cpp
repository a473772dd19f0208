/*
 * Turns frame sets into SLAM key frames and feeds SLAM's answers back into the odometry. process()
 * runs once per frame set, and a key frame moves through three queues: `candidates` while its
 * window is open, `selected` while it waits out its delay, and `pending` while SLAM works on it.
 * Tracks and images are captured when the candidate is taken, but the pose trail, lidar cloud and
 * external pose only at submission. Results come back through futures, are matched to the trail by
 * frame number, and may correct the filter before they move the coordinate transformer and replace
 * the map points.
 */
#include "odometry/slambridge/slam_handler.h"

#include "odometry/filter/ekf.h"
#include "odometry/pointcloud/lidar_sweep_keeping.h"
#include "odometry/records/debug_api.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/records/vio_adapter.h"
#include "odometry/sensors/external_pose_state.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "odometry/slambridge/slam_handler_settings.h"
#include "odometry/slambridge/slam_key_frame_inputs.h"
#include "odometry/slambridge/slam_result_conversion.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "util/base/error.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <utility>

namespace odometry {
namespace {

// The pools of inputs and of asynchronous results hold this many records;
// a SLAM that falls behind must not make the odometry run them dry.
constexpr std::size_t IN_FLIGHT_LIMIT = 100;

// Pooled inputs keep their cloud's storage.
void emptyCloud(util::PointCloud &cloud) {
    cloud.positions.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    cloud.center.setZero();
}

class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(SessionContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointClouds)
        : context(context), parameters(*context.parameters), settings(SlamHandlerSettings::fromParameters(parameters)),
          transformer(transformer), pointClouds(pointClouds) {
        if (settings.partialFrameSets) util::throwInternalError(204);
        if (!context.buildSlam) util::throwError("This filter back end was built without SLAM.");
        slam = context.buildSlam(parameters);
        // A result fetched after the fixed wait is delayFrames + waitForResultsFrames frames old,
        // and its key frame must still be in the trail to be matched. With 2 and 3, the trail
        // length has to be at least 7.
        if (static_cast<std::uint32_t>(settings.delayFrames) +
                static_cast<std::uint32_t>(settings.waitForResultsFrames) + 1u >=
            settings.cameraTrailLength) {
            util::throwError("Invalid SLAM config: odometry.cameraTrailLength (%u) <= slam.delayFrames (%d) + "
                             "slam.waitForResultsFrames (%d) + 1",
                             settings.cameraTrailLength, settings.delayFrames, settings.waitForResultsFrames);
        }
        everyFrameMode = settings.candidateInterval == 0;
    }

    ~SlamHandlerImpl() override {
        // Results still on their way are waited for and dropped; a failure
        // of SLAM has nowhere to go now.
        for (Pending &entry : pending) {
            // get() rethrows SLAM's exception, and one that left the destructor would end the
            // program. A future that was already read is no longer valid and must not be read
            // again.
            try {
                if (entry.handle->future.valid()) entry.handle->future.get();
            } catch (...) {
            }
        }
        pending.clear();
        slam.reset();
    }

    StepResult process(Step &step) override {
        StepResult out;
        const int n = step.frameSet->sequenceIndex;
        step.vioAdapter->updateCameraPoses(*step.vioFrames);
        keepLidarSamples(step);

        const bool usable = isUsable(*step.frameSet);
        if (!usable) everyFrameMode = true;
        if (everyFrameMode && step.frameSet->usesAllFrames()) util::warn("Switching SLAM mode.");

        const int windowSize = everyFrameMode ? 1 : settings.candidateCount;
        bool windowOpen = true;
        if (!everyFrameMode) {
            // Opens the window early enough to centre it on the wanted interval. With an interval
            // of 6 and 3 candidates, the lead is 6 - 1 = 5: after key frame 10 the window opens at
            // 15, and frames 15, 16 and 17 lie around 16.
            const int lead = std::max(0, settings.candidateInterval - windowSize / 2);
            const int start = lastSelectedFrame == -1 ? 1 : lastSelectedFrame + lead;
            windowOpen = n >= start && static_cast<int>(candidates.size()) < windowSize;
        }
        // Zero means no limit. The comparison includes the limit itself: with 2, candidates are
        // still taken while 2 results are outstanding, but not at 3.
        const bool pendingOpen = settings.maxPendingResults == 0 ||
                                 static_cast<int>(pending.size()) <= settings.maxPendingResults;
        if (step.frameAdded && windowOpen && step.trackingStatus == 2 && usable && pendingOpen) {
            // A key frame moves from queue to queue, so the three are counted together: 3
            // candidates, 2 selected and 95 pending reach the limit. Only the new candidate is
            // skipped; submitting and collecting below go on, so the backlog can shrink.
            if (candidates.size() + selected.size() + pending.size() >= IN_FLIGHT_LIMIT) {
                if (behindWarning.due())
                    util::warn("SLAM is falling behind: %zu key frames are in flight; frame set %d is not a key-frame "
                               "candidate.",
                               candidates.size() + selected.size() + pending.size(), n);
            } else {
                takeCandidate(step, n, windowSize);
                out.candidateTaken = true;
            }
        }
        if (out.candidateTaken && settings.candidateDepth) {
            pointClouds.computeDepth(*step.frameSet);
            // With colouring on, the key frame's cloud carries the colours
            // of its image; textured dense reconstruction finds the images
            // that see a point through them.
            pointClouds.colorDepthPointCloud(*step.frameSet, *step.vioFrames);
        }

        // The order of these three steps lets a key frame pass all queues within one call: with a
        // window of one and no delay, this frame set is selected and submitted at once.
        if (static_cast<int>(candidates.size()) == windowSize) selectCandidate();
        submitSelected(step, n);
        out.applied = collectResults(step, n, out.numericalError);
        return out;
    }

    const std::vector<SlamTrackPoint> &mapPoints() const override { return mapPointList; }
    const SlamTrackIndex &mapPointIndex() const override { return mapPointIndexMap; }
    std::shared_ptr<const reconstruction::Mesh> mapOutput() const override { return mesh; }
    bool absoluteReferenceEnabled() const override { return settings.absoluteReference; }
    bool lastResultAnchored() const override { return anchored; }

    // Reads the context's pointer at the time of the call, so the debug API has to be set there
    // first; without a publisher nothing happens.
    void connectDebugAPI() override {
        DebugAPI *api = context.debugAPI;
        if (api && api->publisher) slam->setDebugPublisher(api->publisher->slamPublisher(1));
    }

private:
    struct Candidate {
        int frameNumber;
        float score;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct Selected {
        int frameNumber;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct Pending {
        int frameNumber;
        std::shared_ptr<slam::Slam::AsyncResult> handle;
    };

    static bool isUsable(const tracker::FrameSet &frameSet) {
        return frameSet.hasMultiCameraFrames() || frameSet.images[0] != nullptr || frameSet.usesAllFrames();
    }

    // A missing sample list counts as an empty one, so the kept sweeps are still processed on each
    // frame set.
    void keepLidarSamples(const Step &step) {
        static const std::vector<std::shared_ptr<util::LidarSample>> noSweeps;
        keepLidarSweeps(lidarSamples, step.lidarSamples ? *step.lidarSamples : noSweeps, {settings.lidarKind, true},
                        *step.vioAdapter);
    }

    void takeCandidate(Step &step, int n, int windowSize) {
        const TrackerControl::Output &tracked = *step.trackerOutput;
        // A pooled record can still carry an earlier key frame's data, so its fields are
        // overwritten or emptied here. The trail stays empty until submitSelected() fills it.
        std::shared_ptr<slam::Slam::Input> input = context.slamInputPool.acquire();
        input->poseTrail.clear();
        input->tracks = tracked.tracks;
        input->descriptors = tracked.descriptors;
        input->descriptorSlots = tracked.descriptorSlots;
        input->frameSet = step.frameSet;
        input->hasExternalReference = step.externalPoseState && step.externalPoseState->isAligned();
        input->frameNumber = n;
        input->stationary = tracked.stationary;
        input->externalPose.reset();
        input->externalPoseSample.reset();
        emptyCloud(input->pointCloud);
        const tracker::FrameSet::FrameList &frames = *step.vioFrames;
        const tracker::Frame *first = frames.empty() ? nullptr : frames[0];
        // Checked before holdFrame() below, so that this exception leaves no frame held in the
        // track store.
        if (!first || !first->camera) throw std::out_of_range("invalid vector subscript");
        input->cameraMotion = cameraMotionAt(*step.filter, step.gyroscope, first->imuToCamera());

        for (tracker::Feature &feature : input->tracks) {
            Eigen::Vector3d world;
            const int frameIndex = feature.frameIndex[0];
            const tracker::Frame *frame =
                frameIndex >= 0 && frameIndex < static_cast<int>(frames.size()) ? frames[frameIndex] : nullptr;
            if (frame && step.vioAdapter->trackPositionFromParameters(feature.id, parameters, false, world)) {
                const Eigen::Vector3d centre =
                    step.vioAdapter->predictedCameraPose(frame->imuToCamera()).topRightCorner<3, 1>();
                // The depth is the distance from the camera centre, not the coordinate along the
                // viewing axis: a point at (3, 0, 4) from the centre gets 5. Tracks without a
                // position get -1.
                feature.depth = static_cast<float>((world - centre).norm());
            } else {
                feature.depth = -1.0f;
            }
        }
        // The counterpart is releaseHeldFrames() in submitSelected(), called with the number of
        // the selected frame.
        step.trackStore->holdFrame(n);
        // A window of one has no rivals, so the scoring is saved.
        const float score = windowSize > 1 ? keyFrameCandidateScore(input->tracks, *first->camera, input->cameraMotion)
                                           : 0.0f;
        candidates.push_back({n, score, std::move(input)});
    }

    // Needs at least one candidate. On equal scores the earliest wins: 0.4, 0.7, 0.7 picks the
    // second. The next window is timed from the chosen frame, not from the last one looked at.
    void selectCandidate() {
        std::size_t best = 0;
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            if (candidates[i].score > candidates[best].score) best = i;
        }
        selected.push_back({candidates[best].frameNumber, std::move(candidates[best].input)});
        lastSelectedFrame = candidates[best].frameNumber;
        candidates.clear();
    }

    // Pose -1 is the filter's current pose, 0 and up the trail. The camera matrix must have been
    // set in the transformer before the first call.
    Eigen::Matrix4d worldToCameraOfPose(const EKF &filter, int pose) const {
        if (!transformer.hasCameraMatrix()) util::throwInternalError(43);
        return worldToCameraAt(filter.posePosition(pose), filter.poseOrientation(pose), transformer.cameraMatrix());
    }

    void submitSelected(Step &step, int n) {
        PoseTrailTracks &store = *step.trackStore;
        const EKF &filter = *step.filter;
        // With a delay of 2, key frame 10 is submitted once n reaches 12. The queue is in frame
        // order, so the first entry that is too young ends the loop.
        while (!selected.empty() && n - selected.front().frameNumber >= settings.delayFrames) {
            const int frameNumber = selected.front().frameNumber;
            std::shared_ptr<slam::Slam::Input> input = std::move(selected.front().input);
            selected.pop_front();
            // Released before the status test, so that a key frame dropped there doesn't leave its
            // hold behind.
            store.releaseHeldFrames(frameNumber);
            if (step.trackingStatus != 2) continue;

            step.frameSet->getVioFrames(*step.vioFrames);
            const tracker::Frame *first = step.vioFrames->empty() ? nullptr : (*step.vioFrames)[0];
            const Eigen::Matrix3d imuRotationToCamera =
                first ? Eigen::Matrix3d(first->imuToCamera().topLeftCorner<3, 3>()) : Eigen::Matrix3d::Identity();
            const int entries = static_cast<int>(store.entryCount());
            input->poseTrail.clear();
            // Store index i + 1 belongs to filter pose i, and entries newer than the key frame are
            // skipped. With 5 entries whose indices 1 to 4 hold frames 12, 11, 10 and 9, key frame
            // 10 gets a trail of frames 10 and 9, from poses 2 and 3.
            for (int i = 0; i + 2 <= entries; ++i) {
                const int entryFrame = store.frameNumberAt(i + 1);
                if (entryFrame > input->frameNumber) continue;
                slam::Slam::Input::PoseTrailEntry &entry = input->poseTrail.emplace_back();
                // The first entry is taken from the current pose instead of trail pose 0, and so
                // carries the current frame number n.
                const int pose = i == 0 ? -1 : i;
                entry.cameraPose = worldToCameraOfPose(filter, pose);
                entry.time = filter.poseTime(pose);
                entry.frameNumber = i == 0 ? n : entryFrame;
                // A link joins an entry to the next older one, so the oldest entry has none.
                if (i + 1 < entries - 1)
                    entry.linkUncertainty = trailLinkUncertainty(filter, i, i + 1, imuRotationToCamera);
            }
            // front() below needs an entry. This key frame is given up, while those behind it stay
            // queued for the next call.
            if (input->poseTrail.empty()) break;

            const slam::Slam::Input::PoseTrailEntry &newest = input->poseTrail.front();
            emptyCloud(input->pointCloud);
            if (!lidarSamples.empty()) {
                step.vioAdapter->updateCameraPoses(*step.vioFrames);
                pointClouds.processLidar(*step.vioAdapter, lidarSamples, input->pointCloud, newest.frameNumber,
                                         newest.time, newest.cameraPose);
            }
            if (step.externalPoseState) {
                // Asks with the key frame's own time rather than the present one, because
                // submission may come delayFrames later.
                if (const std::optional<slam::PoseSample> sample = step.externalPoseState->popUpTo(newest.time)) {
                    input->externalPose =
                        computeExternalPoseStateResult(*sample, *step.vioAdapter, false, *step.vioFrames, parameters);
                }
            }
            // Braced initialisers are evaluated from left to right, so the frame number is read
            // before `input` is moved away.
            pending.push_back({input->frameNumber, slam->process(std::move(input))});
        }
    }

    // Takes results oldest first, in one of two ways. Polling stops at the first unfinished one
    // and never waits. Otherwise a result is due at a fixed age and get() blocks until it is
    // there, which ties its arrival to frame counts instead of SLAM's speed: with a delay of 2 and
    // a wait of 3, key frame 10 is collected at frame 15.
    bool collectResults(Step &step, int n, bool &numericalError) {
        bool applied = false;
        while (!pending.empty()) {
            std::shared_ptr<slam::Slam::AsyncResult> handle = pending.front().handle;
            if (settings.pollResults) {
                if (handle->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            } else if (n - pending.front().frameNumber < settings.delayFrames + settings.waitForResultsFrames) {
                break;
            }
            // Removed before get(), which may throw: the queue must not keep an entry whose future
            // is spent.
            pending.pop_front();
            // A failure of SLAM's step leaves here, on the odometry's thread.
            const std::shared_ptr<slam::Slam::Result> result = handle->future.get();
            handle.reset();
            // Once one result has been applied, further ones fetched in the same call are dropped.
            // One that matches nothing in the trail returns false and leaves the chance to the
            // next.
            if (!applied && result) applied = apply(*result, step, numericalError);
        }
        return applied;
    }

    // Returns false when none of the result's poses is in the trail any more; then only the
    // numerical error flag has been passed on, and the alignment, mesh and map points stay as they
    // were.
    bool apply(const slam::Slam::Result &result, Step &step, bool &numericalError) {
        numericalError = result.numericalError;
        PoseTrailTracks &store = *step.trackStore;
        links.clear();
        matchedFrames.clear();
        for (std::size_t k = 0; k < result.poses.size(); ++k) {
            const int frameNumber = result.poses[k].frameNumber;
            const int d = store.indexOfFrame(frameNumber);
            if (d < 0) continue;
            // Pairs the store index with the index into result.poses. The order of the result is
            // kept, and the code below relies on it by taking the first link as the newest.
            links.emplace_back(d, static_cast<std::int64_t>(k));
            matchedFrames.push_back(frameNumber);
        }
        if (links.empty()) return false;
        anchored = result.status;
        // The newest key frame the trail still holds, as the map has it.
        const Eigen::Matrix4d &mapPose = result.poses[std::size_t(links.front().second)].worldToCamera;
        if (settings.correctsFilter) {
            // Store index 0 stands for the current pose, so index d is filter pose d - 1: index 3
            // reads trail pose 2.
            const Eigen::Matrix4d before = worldToCameraOfPose(*step.filter, links.front().first - 1);
            slamCorrectionOf(result, keyFrameMapToOdometry(before, mapPose), correction);
            step.visualUpdate->slamUpdate(*step.filter, store, *step.vioFrames, correction, links);
            store.setSlamReferencedFrames(matchedFrames);
        }
        // Read afresh, because slamUpdate() above works on the filter and `before` may no longer
        // hold.
        const Eigen::Matrix4d odometryPose = worldToCameraOfPose(*step.filter, links.front().first - 1);
        // Gradually, over any map: replacing the alignment only once it is
        // some centimetres off steps the outputs by that much at once.
        followKeyFrame(transformer, odometryPose, mapPose, {settings.followShare, settings.followMargin});
        // Map points use the full alignment of this key frame, whereas the transformer only
        // follows it by a share.
        const Eigen::Matrix4d mapToOdometry = keyFrameMapToOdometry(odometryPose, mapPose);
        // A result without a mesh leaves the previous one in place.
        if (result.mesh) {
            mesh = result.mesh;
            if (context.debugAPI && context.debugAPI->publisher) context.debugAPI->publisher->onMapOutput(mesh);
        }
        // The index holds positions in mapPointList, so both are rebuilt together. Points with a
        // negative track id are listed but can't be looked up by track.
        mapPointIndexMap.clear();
        mapPointList.resize(result.mapPoints.size());
        for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
            const slam::Slam::Result::MapPoint &point = result.mapPoints[i];
            if (point.trackId >= 0) mapPointIndexMap[point.trackId] = static_cast<int>(i);
            slamTrackPointOf(point, mapToOdometry, mapPointList[i]);
        }
        return true;
    }

    SessionContext &context;
    // Refers to the context's copy and must stay declared before `settings`, which is initialised
    // from it.
    const Parameters &parameters;
    const SlamHandlerSettings settings;
    CoordinateTransformer &transformer;
    PointCloudHandler &pointClouds;
    std::unique_ptr<slam::Slam> slam;
    // Stays on once set, whether by a zero candidate interval or by the first unusable frame set.
    bool everyFrameMode = false;
    int lastSelectedFrame = -1;
    std::vector<Candidate> candidates;
    std::deque<Selected> selected;
    std::deque<Pending> pending;
    LidarSampleList lidarSamples;
    bool anchored = false;
    std::shared_ptr<const reconstruction::Mesh> mesh;
    std::vector<SlamTrackPoint> mapPointList;
    SlamTrackIndex mapPointIndexMap;
    // Working storage of apply(), refilled for each result and kept only to reuse its memory.
    SlamKeyFrameLinks links;
    std::vector<int> matchedFrames;
    SlamCorrection correction;
    util::WarnEveryN behindWarning{100};
};

} // namespace

SlamHandler::~SlamHandler() = default;

std::unique_ptr<SlamHandler> SlamHandler::build(SessionContext &context, CoordinateTransformer &coordinateTransformer,
                                                PointCloudHandler &pointCloudHandler) {
    return std::make_unique<SlamHandlerImpl>(context, coordinateTransformer, pointCloudHandler);
}

} // namespace odometry
