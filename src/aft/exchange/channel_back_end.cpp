// The VIO side's handle on SLAM: the slice of the window SLAM has not seen,
// the messages made from it and the responses taken back.

#include "aft/exchange/channel_back_end.h"

#include "aft/exchange/back_end_settings.h"
#include "aft/exchange/channel.h"
#include "aft/exchange/response_application.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/map/map_transforms.h"
#include "util/base/error.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

namespace aft {
namespace {

constexpr std::int32_t NO_PRIOR_DATA_KIND = 4;

class BackEndImpl final : public SlamBackEnd {
public:
    BackEndImpl(const odometry::Parameters &parameters, std::unique_ptr<SyncSlam> step)
        : settings(BackEndSettings::fromParameters(parameters)), channel(Channel::build(std::move(step), parameters)) {}

    bool fetchResponses(slam::Map &vioMap, bool wait, bool &failed) override {
        failed = false;
        releaseDroppedKeyFrames(vioMap, shared);
        if (noMessageSentYet) return false;
        if (!settings.pipelined && !wait) return false;
        bool applied = false;
        channel->poll(
            [&](const SlamToVioResponse &response) {
                if (response.failed) {
                    failed = true;
                    return;
                }
                if (response.hasMapTransform) transformSentEstimates(response.mapTransform);
                applyResponse(response, settings, newestSentId, sentEstimatesOf(response.answeredMessage), vioMap,
                              shared);
                appliedAnswer = response.answeredMessage;
                applied = true;
            },
            !settings.pipelined);
        return applied;
    }

    bool sendUpdates(slam::Map &vioMap, std::shared_ptr<tracker::FrameSet> &frameSet,
                     AbsolutePoseSamples &pendingSamples) override {
        const SliceState state = prepareSlice(vioMap);
        if (state == SliceState::DUE) {
            channel->push([&](VioToSlamMessage &message) { fillMessage(vioMap, frameSet, pendingSamples, message); });
            noMessageSentYet = false;
            // The samples went out with the message or are of key frames it
            // does not hold; a message the stopped worker dropped takes them
            // along too, so that they do not pile up.
            pendingSamples.clear();
        }
        // Updates the warm-up holds back count as handled: the window's own
        // tracking does not wait for SLAM, or a warm-up longer than the
        // odometry's initialisation timeout would have the window rebuilt
        // over and over, never tracking.
        return !noMessageSentYet || state == SliceState::WARMING_UP;
    }

    const VariableIdSet &sharedVariables() const override { return shared.variables; }
    const std::vector<slam::VariableId> &updatedKeyFrames() const override { return shared.updated; }

    ~BackEndImpl() override = default;

private:
    enum class SliceState { EMPTY, WARMING_UP, DUE };

    // Selects the cameras, the newest key frame sent before and everything
    // newer, with the map points the newer ones see. A message is due once
    // the warm-up is over.
    SliceState prepareSlice(const slam::Map &vioMap) {
        slice.clear();
        slice.inertialGauge = false;
        for (const slam::Camera &camera : vioMap.cameras())
            slice.entries.push_back({slam::VariableId::CAMERA, camera.id});
        mapPointsAdded.clear();
        std::int32_t newestFound = newestSentId;
        for (const slam::KeyFrame &keyFrame : vioMap.keyFramesReversed()) {
            if (keyFrame.id < newestSentId) break;
            slice.entries.push_back({slam::VariableId::KEY_FRAME, keyFrame.id});
            if (keyFrame.id == newestSentId) continue;
            for (int mapPointId : vioMap.observedMapPointIds(keyFrame.id)) {
                if (mapPointsAdded.insert(mapPointId).second) {
                    slice.entries.push_back({slam::VariableId::MAP_POINT, mapPointId});
                }
            }
            if (keyFrame.id > newestFound) newestFound = keyFrame.id;
        }
        if (newestFound < 0) return SliceState::EMPTY;
        newestSentId = newestFound;
        if (warmUpCount < settings.warmUpLength) {
            // Only the first exchanges are skipped; their older key frames
            // never reach SLAM.
            ++warmUpCount;
            return SliceState::WARMING_UP;
        }
        return SliceState::DUE;
    }

    void fillMessage(const slam::Map &vioMap, const std::shared_ptr<tracker::FrameSet> &frameSet,
                     const AbsolutePoseSamples &pendingSamples, VioToSlamMessage &message) {
        message.number = ++messagesFilled;
        message.appliedAnswer = appliedAnswer;
        slam::Map &map = message.mapForFill();
        slice.copyInto(vioMap, map);
        const bool hasKeyFrames = map.keyFrameCount() > 0;
        // SLAM's map starts at the first message's oldest key frame; the
        // marker prior holds its inertial state there.
        if (noMessageSentYet && hasKeyFrames && !settings.visualOnly) {
            const int oldest = map.keyFrames().begin()->id;
            if (!map.keyFramePrior(oldest, NO_PRIOR_DATA_KIND)) map.addKeyFramePrior(oldest).kind = NO_PRIOR_DATA_KIND;
        }
        const bool newestOfWindow = hasKeyFrames && vioMap.keyFrameCount() > 0 &&
                                    map.keyFramesReversed().begin()->id == vioMap.keyFramesReversed().begin()->id;
        message.frameSet = newestOfWindow ? frameSet : nullptr;
        if (noMessageSentYet && hasKeyFrames) firstSentId = map.keyFrames().begin()->id;
        fillOlderEstimates(vioMap, hasKeyFrames ? map.keyFrames().begin()->id : firstSentId, message);
        rememberSentEstimates(vioMap, message);
        for (const auto &[keyFrameId, sample] : pendingSamples) {
            if (map.findKeyFrame(keyFrameId, false)) {
                map.addKeyFramePrior(keyFrameId) = slam::KeyFramePrior::fromAbsolutePoseSample(sample);
            }
        }
        selectSharedVariables(vioMap, message);
    }

    // The key frames of the window that went to SLAM in earlier messages and
    // are older than this one's.
    void fillOlderEstimates(const slam::Map &vioMap, int oldestInMessage, VioToSlamMessage &message) const {
        message.olderEstimates.clear();
        if (!settings.slamAdjustsOnSchedule || firstSentId < 0) return;
        for (const slam::KeyFrame &keyFrame : vioMap.keyFrames()) {
            if (keyFrame.id >= oldestInMessage) break;
            if (keyFrame.id < firstSentId) continue;
            message.olderEstimates.push_back(estimateOf(vioMap, keyFrame));
        }
    }

    // What SLAM takes from this message as its copies of the window's key
    // frames. With scheduled adjustments: the message's own and the older
    // estimates, by message. Without: SLAM keeps the copy of a key frame it
    // first received, so that is the one its answers correct.
    void rememberSentEstimates(const slam::Map &vioMap, const VioToSlamMessage &message) {
        const slam::Map &map = *message.map;
        if (!settings.slamAdjustsOnSchedule) {
            // Key frames that left the window are never corrected again.
            absl::erase_if(firstSentEstimates,
                           [&](const auto &entry) { return !vioMap.findKeyFrame(entry.first, false); });
            for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
                if (!firstSentEstimates.contains(keyFrame.id))
                    firstSentEstimates[keyFrame.id] = estimateOf(map, keyFrame);
            }
            return;
        }
        SentEstimates &sent = sentEstimates.emplace_back(message.number, SentEstimates()).second;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) sent[keyFrame.id] = estimateOf(map, keyFrame);
        for (const WindowKeyFrameEstimate &estimate : message.olderEstimates) sent[estimate.id] = estimate;
    }

    // A key frame's pose and speed-and-bias as a map holds them.
    static WindowKeyFrameEstimate estimateOf(const slam::Map &map, const slam::KeyFrame &keyFrame) {
        WindowKeyFrameEstimate estimate;
        estimate.id = keyFrame.id;
        estimate.pose = keyFrame.pose;
        estimate.hasSpeedAndBias = map.hasSpeedAndBias(keyFrame.id);
        if (estimate.hasSpeedAndBias) estimate.speedAndBias = map.speedAndBias(keyFrame.id);
        return estimate;
    }

    // SLAM moved its whole map, its copies with it: the records of what it
    // was sent follow, as the window's map does.
    void transformSentEstimates(const util::SE3d &transform) {
        const Eigen::Matrix3d rotation = transform.rotationMatrix();
        const auto move = [&](WindowKeyFrameEstimate &estimate) {
            estimate.pose = slam::transformedPose(transform, estimate.pose);
            if (estimate.hasSpeedAndBias) estimate.speedAndBias.velocity = rotation * estimate.speedAndBias.velocity;
        };
        for (auto &entry : firstSentEstimates) move(entry.second);
        for (auto &message : sentEstimates)
            for (auto &entry : message.second) move(entry.second);
    }

    // What the answered message gave SLAM (with scheduled adjustments), or
    // the first copies SLAM received. Answers come in the order of their
    // messages (a pipelined channel may skip some), so older records are
    // dropped.
    const SentEstimates *sentEstimatesOf(std::uint64_t answeredMessage) {
        if (!settings.slamAdjustsOnSchedule) return &firstSentEstimates;
        while (!sentEstimates.empty() && sentEstimates.front().first < answeredMessage) sentEstimates.pop_front();
        if (sentEstimates.empty() || sentEstimates.front().first != answeredMessage) return nullptr;
        return &sentEstimates.front().second;
    }

    // The newest key frame sent is always shared; in dense-prior mode also
    // older shared key frames that see enough of its map points.
    void selectSharedVariables(const slam::Map &vioMap, VioToSlamMessage &message) {
        const slam::VariableId newest{slam::VariableId::KEY_FRAME, newestSentId};
        message.sharedVariables.clear();
        message.sharedVariables.insert(newest);
        shared.variables.insert(newest);
        if (!settings.densePrior) return;

        newestMapPoints.clear();
        if (vioMap.findKeyFrame(newestSentId, false)) {
            const std::vector<int> &observed = vioMap.observedMapPointIds(newestSentId);
            newestMapPoints.insert(observed.begin(), observed.end());
        }
        olderShared.clear();
        for (const slam::VariableId &variable : shared.variables) {
            if (variable.id < newestSentId && vioMap.findKeyFrame(variable.id, false)) olderShared.insert(variable.id);
        }
        for (auto candidate = olderShared.rbegin(); candidate != olderShared.rend(); ++candidate) {
            if (std::int64_t(message.sharedVariables.size()) >= settings.sharedKeyFrameLimit) break;
            std::int32_t covisible = 0;
            for (int mapPointId : vioMap.observedMapPointIds(*candidate))
                covisible += newestMapPoints.contains(mapPointId);
            if (covisible > settings.covisibilityThreshold) {
                message.sharedVariables.insert({slam::VariableId::KEY_FRAME, *candidate});
            }
        }
    }

    const BackEndSettings settings;
    std::unique_ptr<Channel> channel;
    SharedKeyFrames shared;
    // By message number, oldest first: the messages not answered yet.
    std::deque<std::pair<std::uint64_t, SentEstimates>> sentEstimates;
    // Without scheduled adjustments: the first copy SLAM received of each
    // key frame still in the window.
    SentEstimates firstSentEstimates;
    std::uint64_t messagesFilled = 0;
    std::uint64_t appliedAnswer = 0;
    bool noMessageSentYet = true;
    std::int32_t newestSentId = -1;
    // The oldest key frame of the first message: older ones never reached SLAM.
    std::int32_t firstSentId = -1;
    std::int32_t warmUpCount = 0;
    slam::MapSlice slice;
    // Scratch sets, kept between calls for their storage.
    absl::flat_hash_set<int> mapPointsAdded;
    absl::flat_hash_set<int> newestMapPoints;
    absl::btree_set<int> olderShared;
};

} // namespace

std::unique_ptr<SlamBackEnd> buildBackEnd(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                          const SyncSlam::Builder &buildStep) {
    if (!buildStep) util::throwError("The sliding-window SLAM step is not available in this build.");
    return std::make_unique<BackEndImpl>(parameters, buildStep(parameters, debugPublisher));
}

SlamBackEnd::Builder backEndBuilder(SyncSlam::Builder buildStep) {
    return [buildStep = std::move(buildStep)](const odometry::Parameters &parameters,
                                              slam::DebugPublisher *debugPublisher) {
        return buildBackEnd(parameters, debugPublisher, buildStep);
    };
}

} // namespace aft
