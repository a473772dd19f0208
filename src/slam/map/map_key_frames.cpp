// The map's key frames: the pending key frame, the stored ones, their
// `previous` chain and the removal of everything a key frame owns.

#include "slam/map/map_impl.h"

#include "util/base/error.h"

#include <algorithm>
#include <iterator>

namespace slam {
namespace {

// Broken preconditions of callers.
constexpr int NOTHING_PENDING_TO_DISCARD = 5401;
constexpr int NOTHING_PENDING_TO_COMMIT = 5402;
constexpr int PREVIOUS_KEY_FRAME_MISSING = 5403;
constexpr int REMOVED_KEY_FRAME_MISSING = 5405;
// A key frame between two odometry links: merge the links first.
constexpr int KEY_FRAME_BETWEEN_LINKS = 311;

} // namespace

// operator[] creates a missing list and clear() empties one left under the same id. Without the
// entries, observedMapPointIds would throw for a key frame that has no observations yet.
void MapImpl::startKeyFrameLists(int keyFrameId) {
    keyFrameMapPoints[keyFrameId].clear();
    keyFrameLandmarks[keyFrameId].clear();
}

// The lists are created already here, under the id, so observations can be added before the
// commit.
KeyFrame &MapImpl::beginNewKeyFrame(int id) {
    pending = true;
    pendingKeyFrame = KeyFrame();
    pendingKeyFrame.id = id;
    startKeyFrameLists(id);
    return pendingKeyFrame;
}

void MapImpl::removePendingKeyFrame() {
    const int id = pendingKeyFrame.id;
    // Comes before removeSideRecords, which erases the key frame's list of points.
    removeKeyFrameObservations(id);
    if (pendingKeyFrame.previous) removeOdometryLink(pendingKeyFrame.previous->id, id);
    removeSideRecords(id);
    pending = false;
}

void MapImpl::discardNewKeyFrame() {
    ORVANTA_ASSERT(pending, NOTHING_PENDING_TO_DISCARD);
    removePendingKeyFrame();
}

KeyFrame &MapImpl::commitNewKeyFrame() {
    ORVANTA_ASSERT(pending, NOTHING_PENDING_TO_COMMIT);
    KeyFrame &stored = keyFrameTable[pendingKeyFrame.id];
    // Copies the record only. Lists, links and observations are keyed by id and need no move.
    // Callers should go on with the returned reference.
    stored = pendingKeyFrame;
    pending = false;
    return stored;
}

KeyFrame *MapImpl::findKeyFrame(int id, bool includePending) {
    // The pending key frame wins over a stored one with the same id.
    if (includePending && pending && pendingKeyFrame.id == id) return &pendingKeyFrame;
    auto it = keyFrameTable.find(id);
    return it == keyFrameTable.end() ? nullptr : &it->second;
}

const KeyFrame *MapImpl::findKeyFrame(int id, bool includePending) const {
    return const_cast<MapImpl *>(this)->findKeyFrame(id, includePending);
}

KeyFrame &MapImpl::keyFrame(int id, bool includePending) {
    KeyFrame *keyFrame = findKeyFrame(id, includePending);
    if (!keyFrame) throw std::out_of_range(ORDERED_KEY_MESSAGE);
    return *keyFrame;
}

const KeyFrame &MapImpl::keyFrame(int id, bool includePending) const {
    return const_cast<MapImpl *>(this)->keyFrame(id, includePending);
}

KeyFrame &MapImpl::addKeyFrame(int id) {
    KeyFrame &keyFrame = keyFrameTable[id];
    // An id already present is reset in place, so its address stays the same.
    keyFrame = KeyFrame();
    keyFrame.id = id;
    startKeyFrameLists(id);
    return keyFrame;
}

// The key frame itself may be pending, but the previous one must be stored. That way previous
// points to a table record and not to pendingKeyFrame, which is reused.
void MapImpl::setPreviousKeyFrame(int id, int previousId) {
    KeyFrame &keyFrame = this->keyFrame(id, true);
    auto previous = keyFrameTable.find(previousId);
    ORVANTA_ASSERT(previous != keyFrameTable.end(), PREVIOUS_KEY_FRAME_MISSING);
    keyFrame.previous = &previous->second;
}

void MapImpl::removeKeyFrame(int id, bool includePending) {
    if (includePending && pending && pendingKeyFrame.id == id) {
        removePendingKeyFrame();
        return;
    }
    auto it = keyFrameTable.find(id);
    ORVANTA_ASSERT(it != keyFrameTable.end(), REMOVED_KEY_FRAME_MISSING);
    KeyFrame &removed = it->second;

    // A pending key frame that follows the removed one must be re-pointed, or its previous would
    // refer to an erased record.
    KeyFrame *successor = nullptr;
    if (pending && pendingKeyFrame.previous == &removed) {
        successor = &pendingKeyFrame;
    } else {
        auto next = std::next(it);
        if (next != keyFrameTable.end() && next->second.previous) successor = &next->second;
    }
    // With 4 removed between 3 and 5, links (3, 4) and (4, 5) together stop the removal; a single
    // one is dropped with the key frame.
    const bool outgoing = successor && hasOdometryLink(id, successor->id);
    const bool incoming = removed.previous && hasOdometryLink(removed.previous->id, id);
    // Checked before anything changes, so that a caller catching the error
    // still holds a consistent map.
    ORVANTA_ASSERT(!(outgoing && incoming), KEY_FRAME_BETWEEN_LINKS);

    if (successor) {
        successor->previous = removed.previous;
        if (outgoing) removeOdometryLink(id, successor->id);
    }
    if (incoming) removeOdometryLink(removed.previous->id, id);
    removeKeyFrameObservations(id);
    removeSideRecords(id);
    // Last, because removed and it both refer to this record.
    keyFrameTable.erase(it);
}

void MapImpl::removeSideRecords(int keyFrameId) {
    removeLandmarksOfKeyFrame(keyFrameId);
    loopClosureTable.erase(keyFrameId);
    // Closures leading to the key frame sit under other ids. Removing 2 from {5: {2}, 7: {2, 3}}
    // drops entry 5 and leaves 7: {3}.
    for (auto it = loopClosureTable.begin(); it != loopClosureTable.end();) {
        it->second.erase(keyFrameId);
        it = it->second.empty() ? loopClosureTable.erase(it) : std::next(it);
    }
    priorTable.erase(keyFrameId);
    frameKeyPointTable.erase(keyFrameId);
    rollingShutterTable.erase(keyFrameId);
    speedAndBiasTable.erase(keyFrameId);
    keyFrameMapPoints.erase(keyFrameId);
    keyFrameLandmarks.erase(keyFrameId);
}

} // namespace slam
