// Applying a SLAM response to the VIO window.

#include "aft/exchange/response_application.h"

#include "aft/exchange/slam_to_vio_response.h"
#include "slam/map/map.h"
#include "slam/map/map_transforms.h"
#include "util/base/error.h"

namespace aft {
namespace {

bool windowHoldsAll(const slam::Map &vioMap, const std::vector<slam::VariableId> &variables) {
    for (const slam::VariableId &variable : variables) {
        if (!vioMap.findKeyFrame(variable.id, false)) return false;
    }
    return true;
}

// A key frame both maps hold takes SLAM's pose, speed and bias and priors.
void updateAnchor(const slam::Map &responseMap, const slam::KeyFrame &answer, slam::Map &vioMap,
                  slam::KeyFrame &keyFrame) {
    const int id = answer.id;
    keyFrame.pose = answer.pose;
    if (responseMap.hasSpeedAndBias(id) && vioMap.hasSpeedAndBias(id)) {
        vioMap.speedAndBias(id) = responseMap.speedAndBias(id);
    }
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

void applyKeyFrames(const slam::Map &responseMap, bool fixedKeyFrames, slam::Map &vioMap, SharedKeyFrames &shared) {
    for (const slam::KeyFrame &answer : responseMap.keyFrames()) {
        const slam::VariableId variable{slam::VariableId::KEY_FRAME, answer.id};
        if (fixedKeyFrames) {
            if (slam::KeyFrame *keyFrame = vioMap.findKeyFrame(answer.id, false)) {
                updateAnchor(responseMap, answer, vioMap, *keyFrame);
            } else {
                insertAnchor(responseMap, answer, vioMap);
            }
            shared.variables.insert(variable);
            shared.updated.push_back(variable);
            continue;
        }
        // Only shared key frames come back here, and all of them are in the
        // window (checked before).
        vioMap.keyFrame(answer.id, false).pose = answer.pose;
        shared.updated.push_back(variable);
        if (responseMap.hasSpeedAndBias(answer.id)) {
            vioMap.speedAndBias(answer.id) = responseMap.speedAndBias(answer.id);
        }
    }
}

} // namespace

void applyResponse(const SlamToVioResponse &response, const BackEndSettings &settings, int newestSentId,
                   slam::Map &vioMap, SharedKeyFrames &shared) {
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
    if (response.map) applyKeyFrames(*response.map, settings.fixedKeyFrames, vioMap, shared);
}

} // namespace aft
