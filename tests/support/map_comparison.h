/*
 * Compares two SLAM maps and copies one through the map's own interface. mapDifference checks the
 * counts and the descriptor size first, then walks both maps in step and hands each pair with
 * equal ids to the key frame or map point helper. The helpers rely on those earlier checks and
 * return an empty string for a match, and the first text that is not empty ends the comparison.
 * mapCopy rebuilds a map in passes, ordered so that whatever an entry refers to by id has been
 * added before it.
 */
#ifndef ORVANTA_TESTS_SUPPORT_MAP_COMPARISON_H
#define ORVANTA_TESTS_SUPPORT_MAP_COMPARISON_H

// Whether two SLAM maps hold the same key frames and map points, bit for
// bit: every key frame's fields and its observation list in order, every map
// point's position, observers and stored descriptors. The first difference
// is reported. And a copy of those parts of a map, to compare with later.

#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace test {

namespace map_comparison {

// Prefix of a difference message: "key frame" and 7 give "key frame 7: ".
inline std::string at(const char *what, int id) { return std::string(what) + " " + std::to_string(id) + ": "; }

// Exact equality without a tolerance, so poses that differ only by rounding count as different.
inline bool sameBits(const util::SE3d &a, const util::SE3d &b) { return a.matrix() == b.matrix(); }

inline bool sameObservation(const slam::Observation &a, const slam::Observation &b) {
    // Comparing the bytes of the depth lets a NaN match a NaN with the same bits, which == would
    // reject.
    if (a.mapPointId != b.mapPointId || std::memcmp(&a.depth, &b.depth, sizeof a.depth) != 0 ||
        a.useDepth != b.useDepth || a.measurements.size() != b.measurements.size()) {
        return false;
    }
    // Measurements are paired by position, so the same ones in another order count as different.
    // The size check above keeps the index valid for both lists.
    for (std::size_t i = 0; i < a.measurements.size(); ++i) {
        const auto &m = a.measurements[i];
        const auto &n = b.measurements[i];
        if (m.cameraId != n.cameraId || std::memcmp(&m.x, &n.x, sizeof m.x) != 0 ||
            std::memcmp(&m.y, &n.y, sizeof m.y) != 0) {
            return false;
        }
    }
    return true;
}

// Expects k from map a and l from map b with equal ids, which the caller has checked.
inline std::string keyFrameDifference(const slam::Map &a, const slam::Map &b, const slam::KeyFrame &k,
                                      const slam::KeyFrame &l) {
    if (k.frameNumber != l.frameNumber || k.time != l.time || !sameBits(k.pose, l.pose) ||
        !sameBits(k.odometryPose, l.odometryPose)) {
        return at("key frame", k.id) + "fields differ";
    }
    // Each map links to its own key frame objects, so the ids are compared instead of the
    // pointers, with -1 standing for no previous key frame.
    if ((k.previous ? k.previous->id : -1) != (l.previous ? l.previous->id : -1))
        return at("key frame", k.id) + "previous differs";
    if (a.observedMapPointIds(k.id) != b.observedMapPointIds(l.id))
        return at("key frame", k.id) + "observation list differs";
    // The lists are equal by now, so every id taken from a's list is also in b's.
    for (int pointId : a.observedMapPointIds(k.id)) {
        if (!sameObservation(a.observation(k.id, pointId), b.observation(l.id, pointId)))
            return at("key frame", k.id) + "observation of point " + std::to_string(pointId) + " differs";
    }
    return "";
}

inline std::string mapPointDifference(const slam::Map &a, const slam::Map &b, const slam::MapPoint &p,
                                      const slam::MapPoint &q) {
    if (p.position != q.position) return at("map point", p.id) + "position differs";
    if (a.sortedObservingKeyFrames(p.id) != std::vector<int>(b.sortedObservingKeyFrames(q.id)))
        return at("map point", p.id) + "observers differ";
    const slam::DescriptorObservationRange da = a.descriptorObservations(p.id);
    const slam::DescriptorObservationRange db = b.descriptorObservations(q.id);
    // The loop below is bounded by da alone; equal counts keep j from being read past the end of
    // db.
    if (da.size() != db.size()) return at("map point", p.id) + "descriptor count differs";
    auto j = db.begin();
    for (const slam::DescriptorObservationView &view : da) {
        const slam::DescriptorObservationView other = *j;
        ++j;
        // One size serves both descriptors because mapDifference has already found the maps'
        // descriptor sizes equal.
        if (std::memcmp(view.values.data(), other.values.data(), sizeof view.values) != 0 ||
            std::memcmp(view.descriptor(), other.descriptor(), a.descriptorSize()) != 0) {
            return at("map point", p.id) + "descriptors differ";
        }
    }
    return "";
}

} // namespace map_comparison

// Empty when the maps are the same, else the first difference found.
inline std::string mapDifference(const slam::Map &a, const slam::Map &b) {
    using namespace map_comparison;
    // The loops below read b once per element of a, so the counts have to match before either
    // starts.
    if (a.keyFrameCount() != b.keyFrameCount()) return "key frame counts differ";
    if (a.mapPointCount() != b.mapPointCount()) return "map point counts differ";
    if (a.descriptorSize() != b.descriptorSize()) return "descriptor sizes differ";
    auto l = b.keyFrames().begin();
    for (const slam::KeyFrame &k : a.keyFrames()) {
        const slam::KeyFrame &other = *l;
        ++l;
        // Entries are paired by iteration order. With ids 1, 3 in a and 1, 2 in b, the second step
        // compares 3 with 2 and reports "key frame 3: missing".
        if (k.id != other.id) return at("key frame", k.id) + "missing";
        const std::string difference = keyFrameDifference(a, b, k, other);
        if (!difference.empty()) return difference;
    }
    auto q = b.mapPoints().begin();
    for (const slam::MapPoint &p : a.mapPoints()) {
        const slam::MapPoint &other = *q;
        ++q;
        if (p.id != other.id) return at("map point", p.id) + "missing";
        const std::string difference = mapPointDifference(a, b, p, other);
        if (!difference.empty()) return difference;
    }
    return "";
}

// The stored key frames, map points, descriptors and observations, in the
// same order; not the pending key frame (copy between steps).
inline std::unique_ptr<slam::Map> mapCopy(const slam::Map &source) {
    auto copy = slam::Map::build();
    for (const slam::KeyFrame &keyFrame : source.keyFrames()) {
        slam::KeyFrame &copied = copy->addKeyFrame(keyFrame.id);
        copied = keyFrame;
        // The assignment above also copied the link to the source's key frame, which must not stay
        // in the copy.
        copied.previous = nullptr;
    }
    // Links are set in a second pass, when every key frame is in the copy, so a previous key frame
    // is found wherever it stood in the source's order.
    for (const slam::KeyFrame &keyFrame : source.keyFrames()) {
        if (keyFrame.previous) copy->setPreviousKeyFrame(keyFrame.id, keyFrame.previous->id);
    }
    for (const slam::MapPoint &point : source.mapPoints()) {
        copy->addMapPoint(point.id) = point;
        for (const slam::DescriptorObservationView &view : source.descriptorObservations(point.id))
            copy->addDescriptorObservation(point.id, view, view.descriptor(), source.descriptorSize());
    }
    // Observations come last because each names a key frame and a map point. They are added in the
    // order of the source's list, which keyFrameDifference compares too.
    for (const slam::KeyFrame &keyFrame : source.keyFrames()) {
        for (int pointId : source.observedMapPointIds(keyFrame.id))
            copy->addObservation(keyFrame.id, pointId) = source.observation(keyFrame.id, pointId);
    }
    return copy;
}

} // namespace test

#endif
