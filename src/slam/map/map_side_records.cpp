// The map's links between key frames, priors and the dense prior.

#include "slam/map/map_impl.h"

#include <algorithm>

namespace slam {

// The key is an ordered pair: a link stored as (2, 5) is not found as (5, 2).
OdometryLink *MapImpl::findOdometryLink(int fromId, int toId) {
    auto it = odometryLinkTable.find({fromId, toId});
    return it == odometryLinkTable.end() ? nullptr : &it->second;
}

// Inserts a default link when the pair has none, so use hasLoopClosure to test for one.
LoopClosureLink &MapImpl::loopClosure(int fromId, int toId) { return loopClosureTable[fromId][toId]; }

// For an existing pair only the two ids are written again; the link's other fields stay.
LoopClosureLink &MapImpl::addLoopClosure(int fromId, int toId) {
    LoopClosureLink &link = loopClosure(fromId, toId);
    link.fromKeyFrameId = fromId;
    link.toKeyFrameId = toId;
    return link;
}

bool MapImpl::hasLoopClosure(int fromId, int toId) const {
    // Uses find, as operator[] would add an empty group for a key frame without closures.
    auto it = loopClosureTable.find(fromId);
    return it != loopClosureTable.end() && it->second.count(toId) > 0;
}

Records<LoopClosureLink> MapImpl::loopClosures(int fromId) {
    auto it = loopClosureTable.find(fromId);
    // A key frame without closures gets the shared empty container, so that callers can iterate
    // without a test and the table doesn't grow.
    auto &links = it == loopClosureTable.end() ? noLoopClosures : it->second;
    return Records<LoopClosureLink>(links.begin(), links.end(), links.size());
}

ConstRecords<LoopClosureLink> MapImpl::loopClosures(int fromId) const {
    auto it = loopClosureTable.find(fromId);
    const auto &links = it == loopClosureTable.end() ? noLoopClosures : it->second;
    return ConstRecords<LoopClosureLink>(links.begin(), links.end(), links.size());
}

const std::vector<KeyFramePrior> &MapImpl::keyFramePriors(int keyFrameId) const {
    auto it = priorTable.find(keyFrameId);
    return it == priorTable.end() ? noPriors : it->second;
}

// Appends without looking at what is there. The reference holds until the key frame's list next
// grows or shrinks.
KeyFramePrior &MapImpl::addKeyFramePrior(int keyFrameId) {
    std::vector<KeyFramePrior> &list = priorTable[keyFrameId];
    list.emplace_back();
    return list.back();
}

// Returns the first match in the order of adding, or null when the key frame has no prior of that
// kind.
KeyFramePrior *MapImpl::keyFramePrior(int keyFrameId, int kind) {
    auto it = priorTable.find(keyFrameId);
    if (it == priorTable.end()) return nullptr;
    for (KeyFramePrior &prior : it->second)
        if (prior.kind == kind) return &prior;
    return nullptr;
}

// Removes all priors of the kind, not just the one keyFramePrior would return. An emptied list
// stays in the table.
void MapImpl::removeKeyFramePrior(int keyFrameId, int kind) {
    auto it = priorTable.find(keyFrameId);
    if (it == priorTable.end()) return;
    auto &list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const KeyFramePrior &p) { return p.kind == kind; }),
               list.end());
}

// Both parts are replaced together; nothing of the earlier dense prior is merged in.
void MapImpl::setDensePrior(const solver::MarginalPrior &prior, const std::vector<VariableId> &variables) {
    densePriorRecord = prior;
    densePriorVariableList = variables;
}

Camera &MapImpl::addCamera(int id) {
    Camera &camera = cameraTable[id];
    camera.id = id;
    return camera;
}

} // namespace slam
