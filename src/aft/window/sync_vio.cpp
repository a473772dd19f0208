// The VIO side's sample and frame steps.

#include "aft/window/sync_vio.h"

#include "aft/window/standing_level.h"
#include "aft/window/sync_vio_settings.h"
#include "aft/window/window_slam_base.h"
#include "parameters/parameters.h"
#include "slam/pipeline/debug_map_publishing.h"
#include "util/base/error.h"
#include "util/timing/time_statistics.h"

#include <cstdint>
#include <exception>
#include <vector>

namespace aft {
namespace {

// Runs the VIO window one sample and one frame at a time. addSample corrects the sample and may
// begin a key frame; processFrame completes it and runs step, which levels the window, takes in
// SLAM's answer or the absolute poses, culls, and adjusts when due, in that order. The pending
// flag links the two calls, so a begun key frame is completed at most once. With a SLAM back end,
// absolute poses are queued for it and updates go out on exchange steps; without one, the poses
// become priors in this window.
class SyncVioImpl final : public slam::SlamAft, public SyncSlamBase {
public:
    SyncVioImpl(const odometry::Parameters &callerParameters, const SyncVio::DebugPublishers &debugPublishers,
                const slam::SlamParts &slamParts, const SlidingWindowParts &parts)
        : SyncSlamBase(vioSideParameters(callerParameters), debugPublishers.vioSide, slamParts, parts, true),
          settings(SyncVioSettings::fromParameters(callerParameters)), parts(parts) {
        if (settings.slamEnabled) {
            // Gets the caller's parameters, not the VIO-side version handed to the base class.
            backEnd = slam::buildRequiredPart(parts.buildSlamBackEnd, partName::SLAM_BACK_END, callerParameters,
                                              debugPublishers.slamSide);
        }
        // Built after the back end because it is given the address of that object's shared set;
        // null tells it that there is no SLAM.
        vioMapCulling = slam::buildRequiredPart(parts.buildVioMapCulling, partName::VIO_MAP_CULLING, parameters,
                                                backEnd ? &backEnd->sharedVariables() : nullptr);
        // Checked here because addAbsolutePoseSample later calls the function without testing it.
        if (settings.absolutePosePriors && !parts.addAbsolutePoseSample) {
            slam::throwMissingPart(partName::ABSOLUTE_POSE_SAMPLES);
        }
        if (settings.levelWhileStanding) standingLevel = StandingLevel::build();
    }

    ~SyncVioImpl() override {
        // Without SLAM the online calibration's result is this side's to write.
        const odometry::ParametersSlam &slam = parameters.slam;
        // Writing a result takes a validator, a result path, a given calibration, and translation
        // or rotation being optimised; either of the two is enough.
        if (backEnd || !calibrationValidator || slam.calibrationResultPath.empty() ||
            parameters.calibrationJson.empty() || !(slam.optimizeCameraTranslation || slam.optimizeCameraRotation)) {
            return;
        }
        try {
            calibrationValidator->validate();
        } catch (const std::exception &error) {
            // A throw from a destructor would end the process.
            util::printError(error.what());
        }
    }

    const slam::KeyFrame *addSample(const Sample &input) override {
        pending = input.hasFrame;
        sample = input;
        // The offsets come off the copy before the levelling and the creator read it, so both work
        // on the same corrected values.
        sample.gyroscope -= settings.gyroscopeOffset;
        sample.accelerometer -= settings.accelerometerOffset;
        if (standingLevel) standingLevel->addSample(sample.accelerometer);
        // Without a new key frame, the frame that came with this sample has nothing to complete,
        // and processFrame will return false.
        if (!keyFrameCreator->addSample(*map, sample)) {
            pending = false;
            return nullptr;
        }
        const slam::KeyFrame *begun = map->newKeyFrame();
        if (!begun) util::throwError("The sliding-window key-frame creator reported a key frame it did not begin.");
        return begun;
    }

    bool processFrame(const slam::FrameInput &frame, FrameResult &result) override {
        result = FrameResult();
        if (!pending) return false;
        // The pending key frame is completed once.
        pending = false;
        const bool succeeded = step(frame);
        // The next line dereferences the newest key frame, which an empty map does not have.
        if (map->keyFrameCount() == 0) util::throwError("The VIO map culling removed every key frame.");
        // Looked up after the step, since culling may have changed the window. The result's map
        // pointer refers to this object's own map, not to a copy.
        const slam::KeyFrame &newest = *map->keyFramesReversed().begin();
        result.map = map.get();
        result.newest = &newest;
        result.sample = sample;
        result.tracking = vioOptimized;
        // A failed step still returns true and hands out the map; the caller learns of the failure
        // only through this flag.
        result.failed = !succeeded;
        publishDebugMap(newest, frame);
        return true;
    }

    int trackIdOfMapPoint(int mapPointId) const override { return keyFrameCreator->trackIdOfMapPoint(mapPointId); }

private:
    bool step(const slam::FrameInput &frame) {
        ++stepCount;
        {
            util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "key frame");
            keyFrameCreator->completeKeyFrame(*map, frame);
            map->commitNewKeyFrame();
            // Levelling comes after the commit and before SLAM's answer, culling and adjustment,
            // so that these all work on the turned window.
            if (standingLevel) standingLevel->level(*map, frame.stationary);
        }

        // With an interval of 4, steps 4, 8 and 12 exchange and wait for an answer; the steps
        // between take one only if it is ready.
        const bool exchange = backEnd && stepCount % settings.exchangeInterval == 0;
        if (backEnd) {
            bool failed = false;
            const bool applied = backEnd->fetchResponses(*map, exchange, failed);
            // Ends the step before culling and adjustment; vioOptimized keeps its earlier value.
            if (failed) return false;
            // The answer changed the map from outside the culling, which has to bring its own
            // state in line before it culls.
            if (applied) vioMapCulling->resetFromMap(*map);
        } else {
            // Done before the adjustment, so that this frame's absolute pose can already act in it
            // as a prior.
            addAbsolutePoseSample(frame);
            attachAbsolutePosePriors();
            alignToAbsolutePoses();
        }

        {
            util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "window culling");
            if (!vioMapCulling->cull(*map)) return false;
        }

        bool optimized = false;
        // Counted from step 1: an interval of 3 adjusts on steps 1, 4 and 7, and 0 adjusts on
        // every step.
        if (settings.vioBaInterval == 0 || (stepCount - 1) % settings.vioBaInterval == 0) {
            collectFixedKeyFrames();
            MapOptimizationArgs args;
            args.mode = MapOptimizationArgs::VIO;
            args.vioKeyFrames = &vioKeyFrameIds;
            util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "window BA");
            const slam::BundleAdjuster::Status status = optimizeMap(args);
            // Only FAILED ends the step; any other status but OPTIMIZED lets it go on, counted as
            // not optimised.
            if (status == slam::BundleAdjuster::FAILED) return false;
            optimized = status == slam::BundleAdjuster::OPTIMIZED;
        }

        if (backEnd) {
            // Also runs on steps without an exchange, so samples gather until the next sendUpdates
            // empties them.
            addAbsolutePoseSample(frame);
            if (exchange) {
                std::shared_ptr<tracker::FrameSet> frameSet = frame.frameSet;
                const bool sent = backEnd->sendUpdates(*map, frameSet, absolutePoseSamples);
                // Stays true once set. Setting it takes a send and a successful adjustment in the
                // same step, so an adjustment on a step without an exchange does not count.
                vioOptimized = vioOptimized || (sent && optimized);
            }
        } else {
            vioOptimized = vioOptimized || optimized;
        }
        return true;
    }

    void addAbsolutePoseSample(const slam::FrameInput &frame) {
        if (settings.absolutePosePriors) parts.addAbsolutePoseSample(*map, frame, absolutePoseSamples, parameters);
    }

    // Without SLAM the pending samples become priors of the key frames that
    // exist now; the others are dropped.
    void attachAbsolutePosePriors() {
        for (const auto &[keyFrameId, absolutePose] : absolutePoseSamples) {
            if (map->findKeyFrame(keyFrameId, false)) {
                map->addKeyFramePrior(keyFrameId) = slam::KeyFramePrior::fromAbsolutePoseSample(absolutePose);
            }
        }
        // Keeps the next step from adding the same priors again.
        absolutePoseSamples.clear();
    }

    // The key frames SLAM's last answer set stay fixed in the VIO adjustment.
    void collectFixedKeyFrames() {
        vioKeyFrameIds.clear();
        if (!backEnd) return;
        for (const slam::VariableId &variable : backEnd->updatedKeyFrames()) {
            // Culling runs between SLAM's answer and this point, so an updated key frame may
            // already have left the map.
            if (variable.kind == slam::VariableId::KEY_FRAME && map->findKeyFrame(variable.id, false)) {
                vioKeyFrameIds.push_back(variable.id);
            }
        }
    }

    void publishDebugMap(const slam::KeyFrame &newest, const slam::FrameInput &frame) {
        if (!debugPublisher) return;
        slam::SlidingWindowDebugSources sources;
        sources.debugObservations = &debugObservations();
        sources.keyFrameCreatorQuery = [this](int mapPointId) { return keyFrameCreator->isDebugMapPoint(mapPointId); };
        sources.bundleAdjuster = bundleAdjuster.get();
        if (backEnd) {
            // Rebuilt for each publication and kept as a member, because the sources hold only its
            // address.
            sharedKeyFrameIds.clear();
            for (const slam::VariableId &variable : backEnd->sharedVariables()) {
                if (variable.kind == slam::VariableId::KEY_FRAME) sharedKeyFrameIds.insert(variable.id);
            }
            sources.sharedKeyFrameIds = &sharedKeyFrameIds;
        }
        sources.frameSet = frame.frameSet.get();
        slam::publishDebugMap(debugPublisher, *map, newest, sources);
    }

    const SyncVioSettings settings;
    const SlidingWindowParts parts;
    std::uint64_t stepCount = 0;
    // Once a step's adjustment succeeded (and, with SLAM, its updates went out).
    bool vioOptimized = false;
    // The latest sample began a key frame that no frame step has completed.
    bool pending = false;
    // The latest sample, less the fixed offsets.
    Sample sample;
    std::unique_ptr<SlamBackEnd> backEnd;
    // Declared after the back end so that it is destroyed first, while the shared set it was given
    // still exists.
    std::unique_ptr<VioMapCulling> vioMapCulling;
    std::unique_ptr<StandingLevel> standingLevel;
    // The adjustment's arguments point at this list, so it must stay unchanged until optimizeMap
    // returns.
    std::vector<int> vioKeyFrameIds;
    // With SLAM it carries samples over from step to step; without SLAM it is emptied in the step
    // that filled it.
    AbsolutePoseSamples absolutePoseSamples;
    slam::IdSet sharedKeyFrameIds;
};

} // namespace

std::unique_ptr<slam::SlamAft> SyncVio::build(const odometry::Parameters &parameters,
                                              const DebugPublishers &debugPublishers, const slam::SlamParts &slamParts,
                                              const SlidingWindowParts &parts) {
    return std::make_unique<SyncVioImpl>(parameters, debugPublishers, slamParts, parts);
}

} // namespace aft
