/*
 * Resets a slice to its defaults, and fills one either by copying another slice or by listing a
 * map's cameras, key frames and map points in that order.
 */
#include "slam/map/map_slice.h"

#include "slam/map/map.h"

namespace slam {

void MapSlice::clear() {
    entries.clear();
    fixed.clear();
    gaugeKeyFrameId = -1;
    inertialGauge = true;
    fixedPosesOnly = false;
    maxObserversPerMapPoint = 0;
}

void MapSlice::fillFromMap(const Map &map, const MapSlice *other) {
    clear();
    if (other && !other->entries.empty()) {
        *this = *other;
        return;
    }
    for (const Camera &camera : map.cameras()) entries.push_back({VariableId::CAMERA, camera.id});
    for (const KeyFrame &keyFrame : map.keyFrames()) entries.push_back({VariableId::KEY_FRAME, keyFrame.id});
    for (const MapPoint &point : map.mapPoints()) entries.push_back({VariableId::MAP_POINT, point.id});
    // An `other` without entries hands over its fixed set alone; the remaining settings keep the
    // defaults from clear().
    if (other) fixed = other->fixed;
}

} // namespace slam
