// Applying a SLAM response to the VIO window.

#include "aft/exchange/response_application.h"

#include "aft/exchange/slam_to_vio_response.h"
#include "slam/map/map.h"
#include "slam/map/map_transforms.h"
#include "util/base/error.h"

#include <algorithm>

namespace aft {
namespace {

bool windowHoldsAll(const slam::Map &vioMap, const std::vector<slam::VariableId> &variables) {
    for (const slam::VariableId &variable : variables) {
        if (!vioMap.findKeyFrame(variable.id, false)) return false;
    }
    return true;
}

// `share` of the way from `from` to `to`, about the key frame's own centre
// (turning about the map's origin would swing far key frames).
util::SE3d partWay(const util::SE3d &from, const util::SE3d &to, double share) {
    const Eigen::Quaterniond rotation = from.rotation().slerp(share, to.rotation()).normalized();
    return util::SE3d::fromTranslationQuaternion(from.translation() + share * (to.translation() - from.translation()),
                                                 rotation);
}

// The key frame's estimate in the window takes SLAM's: SLAM's estimate
// itself, or, when the window sent the key frame (`sent` not null), SLAM's
// correction of what it was sent applied to the window's newer estimate:
// the pose moved as SLAM moved the sent pose, the velocity turned with it
// and changed as SLAM changed the sent one, the biases changed likewise.
// A correction share below 1 takes that part of the correction only.
void takeSlamEstimate(const slam::Map &responseMap, const slam::KeyFrame &answer, const WindowKeyFrameEstimate *sent,
                      double share, slam::Map &vioMap, slam::KeyFrame &keyFrame) {
    const int id = answer.id;
    const bool speedAndBias = responseMap.hasSpeedAndBias(id) && vioMap.hasSpeedAndBias(id);
    if (!sent) {
        keyFrame.pose = answer.pose;
        if (speedAndBias) vioMap.speedAndBias(id) = responseMap.speedAndBias(id);
        return;
    }
    const util::SE3d correction = answer.pose * sent->pose.inverse();
    const util::SE3d corrected = correction * keyFrame.pose;
    keyFrame.pose = share == 1.0 ? corrected : partWay(keyFrame.pose, corrected, share);
    if (!speedAndBias || !sent->hasSpeedAndBias) return;
    const Eigen::Matrix3d turn = correction.rotationMatrix();
    const slam::SpeedAndBias &slam = responseMap.speedAndBias(id);
    const slam::SpeedAndBias &before = sent->speedAndBias;
    slam::SpeedAndBias &window = vioMap.speedAndBias(id);
    const Eigen::Vector3d velocity = turn * window.velocity + (slam.velocity - turn * before.velocity);
    window.velocity = share == 1.0 ? velocity : Eigen::Vector3d(window.velocity + share * (velocity - window.velocity));
    window.gyroscopeBias += share * (slam.gyroscopeBias - before.gyroscopeBias);
    window.accelerometerBias += share * (slam.accelerometerBias - before.accelerometerBias);
}

const WindowKeyFrameEstimate *sentEstimate(const SentEstimates *sent, int id) {
    if (!sent) return nullptr;
    const auto found = sent->find(id);
    return found == sent->end() ? nullptr : &found->second;
}

// A key frame both maps hold takes SLAM's pose, speed and bias and priors.
void updateAnchor(const slam::Map &responseMap, const slam::KeyFrame &answer, const WindowKeyFrameEstimate *sent,
                  double share, slam::Map &vioMap, slam::KeyFrame &keyFrame) {
    const int id = answer.id;
    takeSlamEstimate(responseMap, answer, sent, share, vioMap, keyFrame);
    vioMap.removeKeyFramePriors(id);
    for (const slam::KeyFramePrior &prior : responseMap.keyFramePriors(id)) vioMap.addKeyFramePrior(id) = prior;
}

// An anchor the window lacks joins it unlinked, with its observations of the
// window's map points only; it carries no priors and no speed and bias, so
// it holds the window in place without inertial terms.
void insertAnchor(const slam::Map &responseMap, const slam::KeyFrame &answer, slam::Map &vioMap) {
    const int id = answer.id;
    slam::KeyFrame &keyFrame = vioMap.addKeyFrame(id);
    keyFrame = answer;
    keyFrame.previous = nullptr;
    for (const slam::Observation &observation : responseMap.keyFrameObservations(id)) {
        if (vioMap.hasMapPoint(observation.mapPointId)) {
            vioMap.addObservation(id, observation.mapPointId) = observation;
        }
    }
}

void applyKeyFrames(const slam::Map &responseMap, bool fixedKeyFrames, const SentEstimates *sentEstimates, double share,
                    slam::Map &vioMap, SharedKeyFrames &shared) {
    for (const slam::KeyFrame &answer : responseMap.keyFrames()) {
        const slam::VariableId variable{slam::VariableId::KEY_FRAME, answer.id};
        const WindowKeyFrameEstimate *sent = sentEstimate(sentEstimates, answer.id);
        shared.updated.push_back(variable);
        if (fixedKeyFrames) {
            shared.variables.insert(variable);
            if (slam::KeyFrame *keyFrame = vioMap.findKeyFrame(answer.id, false)) {
                updateAnchor(responseMap, answer, sent, share, vioMap, *keyFrame);
                if (sent) shared.corrected.push_back(variable);
            } else {
                insertAnchor(responseMap, answer, vioMap);
            }
            continue;
        }
        // Only shared key frames come back here, and all of them are in the
        // window (checked before).
        takeSlamEstimate(responseMap, answer, sent, share, vioMap, vioMap.keyFrame(answer.id, false));
        if (sent) shared.corrected.push_back(variable);
    }
}

// Ascending by id, each once.
void sortUnique(std::vector<slam::VariableId> &variables) {
    std::sort(variables.begin(), variables.end(),
              [](const slam::VariableId &a, const slam::VariableId &b) { return a.id < b.id; });
    variables.erase(std::unique(variables.begin(), variables.end()), variables.end());
}

} // namespace

void releaseDroppedKeyFrames(const slam::Map &vioMap, SharedKeyFrames &shared) {
    const auto dropped = [&](const slam::VariableId &variable) { return !vioMap.findKeyFrame(variable.id, false); };
    const auto droppedCorrection = [&](const slam::VariableId &variable) {
        return dropped(variable) &&
               std::find(shared.corrected.begin(), shared.corrected.end(), variable) != shared.corrected.end();
    };
    shared.updated.erase(std::remove_if(shared.updated.begin(), shared.updated.end(), droppedCorrection),
                         shared.updated.end());
    shared.corrected.erase(std::remove_if(shared.corrected.begin(), shared.corrected.end(), dropped),
                           shared.corrected.end());
}

void applyResponse(const SlamToVioResponse &response, const BackEndSettings &settings, int newestSentId,
                   const SentEstimates *sent, slam::Map &vioMap, SharedKeyFrames &shared) {
    // SLAM moved its whole map; the window follows before taking anything
    // expressed in the new frame.
    if (response.hasMapTransform) {
        vioMap.setAbsoluteAligned(true);
        slam::transformMap(vioMap, response.mapTransform);
    }
    if (response.sharedVariables.empty()) return;
    if (!windowHoldsAll(vioMap, response.sharedVariables)) {
        // Pipelined responses may name key frames the window dropped while
        // SLAM worked; otherwise the window and SLAM disagree.
        if (!settings.pipelined) util::warn("unexpected missing variable");
        return;
    }

    shared.variables.clear();
    shared.updated.clear();
    shared.variables.insert(response.sharedVariables.begin(), response.sharedVariables.end());
    shared.variables.insert({slam::VariableId::KEY_FRAME, newestSentId});

    if (response.hasMarginalPrior) {
        if (vioMap.hasDensePrior()) vioMap.clearDensePrior();
        vioMap.setDensePrior(response.marginalPrior, response.sharedVariables);
    } else if (!response.map) {
        util::throwError("unexpected");
    }
    // The dense prior is SLAM's own linearisation around the key frame it
    // holds fixed: that key frame keeps SLAM's estimate.
    if (response.map) {
        applyKeyFrames(*response.map, settings.fixedKeyFrames, response.hasMarginalPrior ? nullptr : sent,
                       settings.correctionShare, vioMap, shared);
    }
    sortUnique(shared.corrected);
    shared.updated.insert(shared.updated.end(), shared.corrected.begin(), shared.corrected.end());
    sortUnique(shared.updated);
}

} // namespace aft
