#ifndef ORVANTA_TESTS_AFT_EXCHANGE_BACK_END_DOUBLES_H
#define ORVANTA_TESTS_AFT_EXCHANGE_BACK_END_DOUBLES_H

// A SLAM step that notes what each message carried and answers as the test
// says, and a small VIO window to send from.

#include "aft/exchange/channel_back_end.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace backEndTest {

// What one message held, as the SLAM side saw it.
struct SentMessage {
    std::vector<int> cameras, keyFrames, mapPoints;
    // Per key frame: the kinds of its priors, and the map points it observes.
    std::map<int, std::vector<int>> priorKinds;
    std::map<int, std::vector<int>> observations;
    // Positions of the absolute-pose priors (kind 1).
    std::map<int, Eigen::Vector3d> absolutePositions;
    std::vector<int> shared; // ascending
    const tracker::FrameSet *frameSet = nullptr;
    // Key frame positions in the message's map.
    std::map<int, Eigen::Vector3d> positions;
    // The window's estimates of key frames sent before.
    std::map<int, aft::WindowKeyFrameEstimate> older;
    // The message's number and that of the last answer the window applied.
    std::uint64_t number = 0, appliedAnswer = 0;

    std::vector<int> olderIds() const {
        std::vector<int> ids;
        for (const auto &entry : older) ids.push_back(entry.first);
        return ids;
    }
};

inline SentMessage noteMessage(const aft::VioToSlamMessage &message) {
    SentMessage sent;
    const slam::Map &map = *message.map;
    for (const slam::Camera &camera : map.cameras()) sent.cameras.push_back(camera.id);
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
        sent.keyFrames.push_back(keyFrame.id);
        sent.positions[keyFrame.id] = keyFrame.pose.translation();
        for (const slam::KeyFramePrior &prior : map.keyFramePriors(keyFrame.id)) {
            sent.priorKinds[keyFrame.id].push_back(prior.kind);
            if (prior.kind == 1) sent.absolutePositions[keyFrame.id] = prior.position;
        }
        for (const slam::Observation &observation : map.keyFrameObservations(keyFrame.id)) {
            sent.observations[keyFrame.id].push_back(observation.mapPointId);
        }
    }
    for (const slam::MapPoint &point : map.mapPoints()) sent.mapPoints.push_back(point.id);
    for (const slam::VariableId &variable : message.sharedVariables) sent.shared.push_back(variable.id);
    std::sort(sent.shared.begin(), sent.shared.end());
    sent.frameSet = message.frameSet.get();
    for (const aft::WindowKeyFrameEstimate &estimate : message.olderEstimates) sent.older[estimate.id] = estimate;
    sent.number = message.number;
    sent.appliedAnswer = message.appliedAnswer;
    return sent;
}

using Answer = std::function<void(const aft::VioToSlamMessage &, aft::SlamToVioResponse &)>;

// Shared between the test and the step (which the channel owns); the
// asynchronous channel's worker writes it, so it has a lock.
struct StepScript {
    std::mutex mutex;
    std::vector<SentMessage> messages;
    // Writes each response; by default an answer that shares nothing.
    Answer answer;
    bool destroyed = false;

    std::vector<SentMessage> sent() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

class ScriptedStep : public aft::SyncSlam {
public:
    explicit ScriptedStep(StepScript &script) : script(script) {}
    ~ScriptedStep() override {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.destroyed = true;
    }

    void step(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.messages.push_back(noteMessage(message));
        response.failed = false;
        response.answeredMessage = message.number;
        response.hasMapTransform = false;
        response.hasMarginalPrior = false;
        response.sharedVariables.clear();
        if (response.map) response.map->clear();
        if (script.answer) script.answer(message, response);
    }

private:
    StepScript &script;
};

// The synchronous channel unless asked otherwise; no warm-up.
inline odometry::Parameters handleParameters(bool pipelined = true, int warmUp = 0) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.asyncSlam = false;
    parameters.slam.slamResultsWhenReady = pipelined;
    parameters.slam.maxPendingSlamResults = 2;
    parameters.slam.slamStartKeyFrames = std::uint32_t(warmUp);
    return parameters;
}

inline std::unique_ptr<aft::SlamBackEnd> handleOver(StepScript &script, const odometry::Parameters &parameters) {
    return aft::buildBackEnd(parameters, nullptr, [&script](const odometry::Parameters &, slam::DebugPublisher *) {
        return std::make_unique<ScriptedStep>(script);
    });
}

inline util::SE3d translation(double x, double y, double z) {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x, y, z), Eigen::Quaterniond::Identity());
}

// A VIO window with two cameras; key frame k sits at x = k, each linked to
// the one before it and carrying a speed-and-bias record of velocity (k, 0, 0).
struct Window {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::shared_ptr<tracker::FrameSet> frameSet;
    aft::AbsolutePoseSamples samples;

    Window() {
        map->addCamera(0);
        map->addCamera(1);
    }

    void add(int id, const std::vector<int> &mapPoints) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = id;
        keyFrame.pose = translation(id, 0, 0);
        keyFrame.odometryPose = keyFrame.pose;
        if (map->findKeyFrame(id - 1, false)) map->setPreviousKeyFrame(id, id - 1);
        map->addSpeedAndBias(id).velocity = Eigen::Vector3d(id, 0, 0);
        for (int point : mapPoints) {
            if (!map->hasMapPoint(point)) map->addMapPoint(point).position = Eigen::Vector3d(point, 1, 2);
            map->addObservation(id, point).measurements = {{0, 0.1f, 0.2f}};
        }
    }

    bool send(aft::SlamBackEnd &backEnd) { return backEnd.sendUpdates(*map, frameSet, samples); }
};

// Points first..last.
inline std::vector<int> range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

inline std::vector<int> idsOf(const std::vector<slam::VariableId> &variables) {
    std::vector<int> ids;
    for (const slam::VariableId &variable : variables) ids.push_back(variable.id);
    return ids;
}

inline std::vector<int> sortedIdsOf(const aft::VariableIdSet &variables) {
    std::vector<int> ids;
    for (const slam::VariableId &variable : variables) ids.push_back(variable.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace backEndTest

#endif
