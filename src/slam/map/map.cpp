/*
 * Builds the concrete map, empties it, scans it for NaN values and shortens a chain of odometry
 * links by one key frame. The first three concern MapImpl and its tables, while the merge works
 * purely through the Map interface.
 */
#include "slam/map/map.h"

#include "slam/map/map_impl.h"

#include <algorithm>
#include <cstddef>

namespace slam {

Map::~Map() = default;

std::unique_ptr<Map> Map::build() { return std::make_unique<MapImpl>(); }

void MapImpl::clear() {
    pending = false;
    pendingKeyFrame = KeyFrame();
    keyFrameTable.clear();
    mapPointTable.clear();
    landmarkTable.clear();
    cameraTable.clear();
    loopClosureTable.clear();
    odometryLinkTable.clear();
    priorTable.clear();
    frameKeyPointTable.clear();
    rollingShutterTable.clear();
    speedAndBiasTable.clear();
    densePriorVariableList.clear();
    absoluteAligned = false;
    mapPointObservers.clear();
    mapPointObserverRecords.clear();
    keyFrameMapPoints.clear();
    observationTable.clear();
    descriptorStores.clear();
    landmarkObservers.clear();
    keyFrameLandmarks.clear();
    landmarkObservationTable.clear();
}

bool MapImpl::hasInvalidValues() const {
    const auto poseHasNaN = [](const util::SE3d &pose) {
        return pose.translation().hasNaN() || pose.rotation().coeffs().hasNaN();
    };
    for (const auto &entry : mapPointTable)
        if (entry.second.position.hasNaN()) return true;
    for (const auto &entry : keyFrameTable)
        if (poseHasNaN(entry.second.pose)) return true;
    // The pending key frame is not in the table, so it needs its own check.
    return pending && poseHasNaN(pendingKeyFrame.pose);
}

OdometryLink &mergeOdometryLinksAndRemoveKeyFrame(int a, int b, int c, Map &map) {
    // Copies, not references, because both records are erased below. A missing link throws here,
    // before the map has changed.
    const OdometryLink first = map.odometryLink(a, b);
    const OdometryLink second = map.odometryLink(b, c);
    // Both links go first: removeKeyFrame() refuses a key frame that still has an incoming and an
    // outgoing one.
    map.removeOdometryLink(a, b);
    map.removeOdometryLink(b, c);
    map.removeKeyFrame(b, false);

    OdometryLink merged;
    merged.kind = OdometryLink::RELATIVE_POSE;
    // The a-to-b pose is applied first, so it stands on the right.
    merged.relativePose = second.relativePose * first.relativePose;
    for (std::size_t i = 0; i < merged.weights.size(); ++i) merged.weights[i] = first.weights[i] + second.weights[i];
    OdometryLink &stored = map.addOdometryLink(a, c);
    stored = std::move(merged);
    return stored;
}

} // namespace slam
