// One SLAM-side step of the sliding-window back end and its shutdown.

#include "aft/slamside/slam_side_step.h"

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "aft/slamside/received_key_frame_poses.h"
#include "aft/slamside/slam_map_culling.h"
#include "aft/slamside/slam_map_merge.h"
#include "aft/slamside/slam_response_computer.h"
#include "aft/slamside/slamside_settings.h"
#include "aft/window/window_slam_base.h"
#include "slam/map/map_export.h"
#include "slam/map/map_file.h"
#include "slam/map/map_transforms.h"
#include "slam/mapping/deduplicator.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/shutdown_step.h"
#include "slam/relocalization/re_recognition.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/base/map_events.h"
#include "util/timing/time_statistics.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <string>

namespace aft {
namespace {

// Carries one long-lived map through repeated exchanges, then settles and writes it on
// destruction. A step folds in the message, culls, may close a loop, aligns, optimises and only
// then computes the answer, so the answer reflects what every earlier stage did to the map.
// `shared` holds the message's key frames while culling runs and the answer's once one is
// computed. The re-recognition result links the loop attempt to the optimisation and the debug
// view, and the recorded poses tell which key frames count as moved.
class SyncSlamStepImpl final : public SyncSlam, public SyncSlamBase {
public:
    // Members initialise in declaration order: the settings come first, so a refused interval
    // throws before any part below is built, and the deduplicator precedes the loop-closure
    // optimizer that receives a reference to it.
    SyncSlamStepImpl(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                     const SlamSideParts &parts)
        : SyncSlamBase(parameters, debugPublisher, parts.slam, parts.slidingWindow, false),
          settings(SyncSlamStepSettings::fromParameters(parameters)),
          deduplicator(slam::Deduplicator::build(this->parameters.slam)),
          loopClosureOptimizer(slam::buildRequiredPart(parts.slam.buildLoopClosureOptimizer, "loop-closure optimizer",
                                                       *deduplicator, this->parameters, debugPublisher)),
          reRecognition(slam::ReRecognition::build(this->parameters, debugPublisher)),
          mapCulling(SlamMapCulling::build(this->parameters, &shared, parts.removalMethods)),
          responseComputer(SlamResponseComputer::build(this->parameters)),
          reportSaveFailure(parts.slam.reportSaveFailure) {}

    // Reports failures as error lines: a throw here would end the process. A
    // failed map save also goes to the session, which fails the run with it.
    ~SyncSlamStepImpl() override {
        // A failed adjustment skips the calibration result and both map files. With the adjustment
        // switched off this returns true, and the writes still take place.
        if (!runFinalBundleAdjustment()) return;
        if (calibrationValidator && settings.validateCalibration) {
            slam::runShutdownStep([&] { calibrationValidator->validate(); });
        }
        if (!settings.mapSavePath.empty()) {
            slam::runShutdownStep([&] { slam::saveMap(*map, settings.mapSavePath); }, reportSaveFailure);
        }
        // No failure callback is passed here, so unlike the map save a failed export does not
        // reach the session through reportSaveFailure.
        if (!settings.mapJsonPath.empty()) {
            slam::runShutdownStep([&] {
                // Eigen reads the 16 values column by column, so indices 12 to 14 land in the last
                // column as the translation.
                const Eigen::Matrix4d output = Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());
                slam::writeMapJson(*map, output, Eigen::Matrix4d::Identity(), settings.mapJsonPath);
            });
        }
    }

    void step(VioToSlamMessage &message, SlamToVioResponse &response) override {
        if (util::TimeStatistics *statistics = util::timeStatistics(util::TimingSlot::SLAM)) {
            statistics->nextIteration();
        }
        response.failed = false;
        response.answeredMessage = message.number;
        if (message.map) {
            // Recording comes before the merge, while the SLAM map still lacks the message's new
            // key frames. Afterwards both maps hold them and new ones could no longer be told from
            // old.
            receivedPoses.recordNew(*message.map, *map);
            mergeIntoSlamMap(*message.map, *map);
        }
        // Estimates filled before the window took SLAM's last answer that
        // moved key frames lack SLAM's change (a loop closure, say): taking
        // them would undo it. The next message brings them with it.
        if (settings.optimizeOnSchedule && message.appliedAnswer >= lastAnswerMovingKeyFrames) {
            // If the answer to message 7 moved key frames, a message with appliedAnswer 6 is
            // passed over and one with 7 is taken. The bound is 0 until a first such answer.
            receivedPoses.takeWindowEstimates(message, *map);
        }

        // Stays false without a frame set, so such a step never attempts a loop.
        bool mayCloseLoop = false;
        if (message.frameSet) mayCloseLoop = keyFrameCreator->createSlamMapPoints(*map, *message.frameSet);

        // Must be set before cull(), because the culling holds a pointer to this member. With
        // nothing shared cull() is not called at all, though cullMapPoints() below still runs.
        shared = message.sharedVariables;
        if (!shared.empty() && !mapCulling->cull(*map)) {
            response.failed = true;
            response.sharedVariables.clear();
            return;
        }

        // Tested before the increment: with an interval of 3, counts 0, 3 and 6 are on schedule,
        // so the first step is too. A step that returned early on a failed cull is not counted.
        const bool onSchedule = stepCount % settings.loopClosureInterval == 0;
        ++stepCount;
        const bool loopAttempted = mayCloseLoop && onSchedule;
        if (loopAttempted) attemptLoopClosure(message.frameSet.get());
        // The matches count only after an attempt in this step, since without a debug publisher
        // those of an earlier closed loop stay in the member.
        const bool loopFound = loopAttempted && !reRecognitionResult.matches.empty();

        mapCulling->cullMapPoints(*map, loopFound);

        response.hasMapTransform = false;
        // The recorded poses take the same transform as the map. Left behind, they would be in the
        // old coordinates when adjustedBySlam() sets them against the map.
        if (alignToAbsolutePoses(&response.mapTransform)) {
            response.hasMapTransform = true;
            receivedPoses.moveAll(response.mapTransform);
        }

        if (loopFound || (onSchedule && settings.optimizeOnSchedule)) optimize(loopFound, response);

        // A failed optimisation also ends here, so no answer is computed from its map and no key
        // frames from an earlier answer linger in the response.
        if (message.sharedVariables.empty() || response.failed) {
            response.sharedVariables.clear();
        } else {
            // The window takes an answer as SLAM's correction of what it sent
            // and holds it until it drops the key frame (see the settings).
            responseComputer->compute(*map, message.sharedVariables, response, [this](int keyFrameId) {
                return !settings.answerOnlyMovedKeyFrames || receivedPoses.adjustedBySlam(*map, keyFrameId);
            });
            if (!response.failed) {
                shared.clear();
                shared.insert(response.sharedVariables.begin(), response.sharedVariables.end());
                // An answer without moved key frames leaves the bound alone, so window estimates
                // filled before it are still accepted.
                if (answersMovedKeyFrame(response)) lastAnswerMovingKeyFrames = message.number;
            }
        }
        // Comes last because it shows the final `shared` set and afterwards clears the loop result
        // that optimize() needed.
        publishDebugMap(message, loopAttempted);
    }

    // For inspection.
    const slam::Map &slamMap() const { return *map; }
    // Counts every optimisation whose map was large enough, including those past the limit where
    // realignMap() was no longer called.
    std::uint64_t realignments() const { return realignCount; }

private:
    // Looks through the answer's map rather than its shared list, because anchors travel in the
    // map without being shared.
    bool answersMovedKeyFrame(const SlamToVioResponse &response) {
        if (!response.map) return false;
        for (const slam::KeyFrame &keyFrame : response.map->keyFrames()) {
            if (receivedPoses.adjustedBySlam(*map, keyFrame.id)) return true;
        }
        return false;
    }

    void optimize(bool loopFound, SlamToVioResponse &response) {
        // Strictly more: with a minimum of 2, the map needs at least 3 key frames. Realignment
        // precedes the optimisation, which then starts from the turned map.
        if (map->keyFrameCount() > settings.realignMinKeyFrames) {
            ++realignCount;
            // At most limit - 1 realignments in a session.
            if (realignCount < settings.realignLimit) slam::realignMap(*map, false, settings.realignMinDegrees);
        }
        MapOptimizationArgs args;
        // A loop found through the pose prior was not applied: no loop window.
        const slam::KeyFrame *loopKeyFrame =
            loopFound && !reRecognitionResult.foundWithPosePrior ? reRecognitionResult.matchedKeyFrame : nullptr;
        if (loopKeyFrame) {
            args.mode = MapOptimizationArgs::LOOP_CLOSURE;
            args.loopClosureArgument = loopKeyFrame->id;
        } else {
            args.mode = MapOptimizationArgs::LOCAL;
        }
        // The flag makes step() withhold the shared key frames instead of computing an answer.
        if (optimizeMap(args) == slam::BundleAdjuster::FAILED) response.failed = true;
    }

    // Leaves the result's matches empty unless a loop was closed.
    void attemptLoopClosure(const tracker::FrameSet *frameSet) {
        // Cleared ahead of the early return, so an empty map reads as no loop and no key-frame
        // pointer from an earlier attempt survives.
        reRecognitionResult.matches.clear();
        reRecognitionResult.matchedKeyFrame = nullptr;
        // Both begin() dereferences below need a non-empty range.
        if (map->keyFrameCount() == 0 || map->cameraCount() == 0) return;
        slam::KeyFrame &newest = *map->keyFramesReversed().begin();
        const slam::Camera &firstCamera = *map->cameras().begin();
        if (debugPublisher) debugPublisher->setLoopClosureStage(slam::DebugPublisher::STARTED);
        reRecognition->matchMapPointsOutsideLocalMap(*map, newest, firstCamera, true, settings.loopDescriptorSearch,
                                                     reRecognitionResult);
        if (reRecognitionResult.matches.empty()) return;
        slam::publishStageImage(debugPublisher, slam::DebugPublisher::RE_RECOGNITION_MATCHES,
                                frameSet ? slam::firstVioImage(*frameSet) : nullptr,
                                [&](const cv::Mat &image) { return reRecognition->debugImage(image); });
        // Looked up again by id, and the result keeps what the lookup gave. A null candidate skips
        // closeLoop() and ends as no loop.
        const slam::KeyFrame *candidate = reRecognitionResult.matchedKeyFrame
                                              ? map->findKeyFrame(reRecognitionResult.matchedKeyFrame->id, false)
                                              : nullptr;
        reRecognitionResult.matchedKeyFrame = candidate;
        if (candidate) {
            const bool closed = loopClosureOptimizer->closeLoop(
                *map, newest, *candidate, nullptr, reRecognitionResult.matches, !reRecognitionResult.foundWithPosePrior,
                settings.loopClosureMaxIdGap, loopClosureStats);
            util::countMapEvent(closed ? util::MapEvent::LOOP_CLOSED : util::MapEvent::LOOP_REFUSED);
            if (debugPublisher) {
                debugPublisher->setLoopClosureStage(closed ? slam::DebugPublisher::CLOSED
                                                           : slam::DebugPublisher::REJECTED);
            }
            // Returning with the matches in place is how step() learns of the closure. A refused
            // loop or a null candidate falls through to the clear below.
            if (closed) return;
        }
        reRecognitionResult.matches.clear();
    }

    void publishDebugMap(const VioToSlamMessage &message, bool loopAttempted) {
        // The key-frame check also guards the dereference of the newest key frame further down.
        if (!debugPublisher || map->keyFrameCount() == 0) return;
        slam::SlidingWindowDebugSources sources;
        sources.debugObservations = &debugObservations();
        sources.publishMapCulling = [this](slam::DebugPublisher &view) { mapCulling->publishDebug(view); };
        sources.keyFrameCreatorQuery = [this](int mapPointId) { return keyFrameCreator->isDebugMapPoint(mapPointId); };
        sources.bundleAdjuster = bundleAdjuster.get();
        sharedKeyFrameIds.clear();
        for (const slam::VariableId &variable : shared) {
            if (variable.kind == slam::VariableId::KEY_FRAME) sharedKeyFrameIds.insert(variable.id);
        }
        sources.sharedKeyFrameIds = &sharedKeyFrameIds;
        sources.reRecognition = reRecognition.get();
        sources.loopClosureStats = &loopClosureStats;
        // Set only after an attempt in this step, as the member would otherwise describe none or
        // an earlier one.
        if (loopAttempted) sources.reRecognitionResult = &reRecognitionResult;
        sources.frameSet = message.frameSet.get();
        slam::publishDebugMap(debugPublisher, *map, *map->keyFramesReversed().begin(), sources);
        if (loopAttempted) {
            reRecognitionResult.matches.clear();
            reRecognitionResult.matchedKeyFrame = nullptr;
        }
    }

    // False when a pass failed numerically: nothing is written then.
    bool runFinalBundleAdjustment() {
        if (!settings.finalBundleAdjustment) return true;
        bool succeeded = true;
        slam::runShutdownStep([&] {
            MapOptimizationArgs args;
            args.mode = MapOptimizationArgs::GLOBAL;
            // Stops at the first failed round. A round count of 0 or less runs nothing and counts
            // as success.
            for (std::int32_t round = 0; round < settings.finalBundleAdjustmentRounds && succeeded; ++round) {
                succeeded = optimizeMap(args) != slam::BundleAdjuster::FAILED;
            }
        });
        if (succeeded) return true;
        // Nothing is written then, and a map the session was asked to save
        // fails it like any other save that did not happen.
        if (settings.mapSavePath.empty()) {
            util::printError("the final bundle adjustment failed: no map is written");
        } else {
            const std::string message = "Orvanta error: failed to write map to " + settings.mapSavePath +
                                        ": the final bundle adjustment failed";
            util::printError(util::withoutErrorPrefix(message));
            // Calling an empty std::function throws, and this call sits outside runShutdownStep()
            // on the destructor's path.
            if (reportSaveFailure) reportSaveFailure(message);
        }
        return false;
    }

    const SyncSlamStepSettings settings;
    // Declared before mapCulling, which keeps its address, and therefore destroyed after it.
    VariableIdSet shared;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<SlamMapCulling> mapCulling;
    std::unique_ptr<SlamResponseComputer> responseComputer;
    const std::function<void(const std::string &message)> reportSaveFailure;
    ReceivedKeyFramePoses receivedPoses;
    std::uint64_t stepCount = 0;
    std::uint64_t realignCount = 0;
    // The number of the latest message whose answer carried a key frame SLAM moved.
    std::uint64_t lastAnswerMovingKeyFrames = 0;
    slam::ReRecognition::Result reRecognitionResult;
    slam::DebugPublisher::CurrentLoopClosureStats loopClosureStats;
    slam::IdSet sharedKeyFrameIds;
};

} // namespace

std::unique_ptr<SyncSlam> buildSyncSlam(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                        const SlamSideParts &parts) {
    return std::make_unique<SyncSlamStepImpl>(parameters, debugPublisher, parts);
}

SyncSlam::Builder syncSlamBuilder(const SlamSideParts &parts) {
    // Capturing by value lets the returned builder outlive the caller's `parts`.
    return [parts](const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher) {
        return buildSyncSlam(parameters, debugPublisher, parts);
    };
}

} // namespace aft
