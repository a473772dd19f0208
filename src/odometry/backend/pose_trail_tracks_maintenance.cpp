// Keeping the track store in step with the frames: image motion and
// rolling-shutter correction, pruning, forgotten cameras, slots and the frames
// held for SLAM.

#include "odometry/backend/pose_trail_tracks.h"

#include "util/checked_access.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <stdexcept>

namespace odometry {

bool PoseTrailTracks::computeVelocity(int a, int b, int view, int trackId, double readoutTime,
                                      Eigen::Vector2d &velocity) const {
    const Entry &ea = entry(a);
    const Entry &eb = entry(b);
    const View &va = ea.tracks.at(trackId).views[view];
    const View &vb = eb.tracks.at(trackId).views[view];
    double dt = ea.time - eb.time;
    if (settings.rollingShutterCompensation && readoutTime > 0.0) {
        dt += (va.readoutFraction - vb.readoutFraction) * readoutTime;
    }
    // A zero interval would give an infinite velocity.
    if (!(dt > 0.0)) return false;
    velocity = (va.observed - vb.observed) / dt;
    return true;
}

// Entry 0 is the newest. Its velocity comes from entries 0 and 1, while entry 1 is revised with
// the difference across entries 0 and 2 once a third observation exists. An early return in the
// loop can leave velocities already written but skips the correction and the debug record.
void PoseTrailTracks::updateTrackMotion(int trackId, double readoutTime, std::vector<MotionRecord> *debug) {
    if (entryList.size() < 2) return;
    if (!(entryList[1].time < entryList[0].time)) return;
    if (!entryList[0].tracks.contains(trackId) || !entryList[1].tracks.contains(trackId)) return;
    TrackObservation &o0 = entryList[0].tracks.at(trackId);
    TrackObservation &o1 = entryList[1].tracks.at(trackId);
    const bool hasThird = entryList.size() >= 3 && entryList[2].tracks.contains(trackId);

    for (int view = 0; view < 2; ++view) {
        Eigen::Vector2d v01;
        if (!computeVelocity(0, 1, view, trackId, readoutTime, v01)) return;
        o0.views[view].velocity = v01;
        if (hasThird) {
            if (!(entryList[2].time < entryList[0].time)) return;
            Eigen::Vector2d v02;
            if (!computeVelocity(0, 2, view, trackId, readoutTime, v02)) return;
            o1.views[view].velocity = v02;
        } else {
            o1.views[view].velocity = v01;
        }
    }

    if (settings.rollingShutterCompensation && readoutTime > 0.0) {
        for (TrackObservation *o : {&o0, &o1}) {
            // Moves the point to where it would be at mid-readout. At fraction 1.0, a readout of
            // 0.02 s and 100 pixels per second, it shifts by 1 pixel.
            for (View &v : o->views) v.corrected = v.observed - (v.readoutFraction - 0.5) * readoutTime * v.velocity;
        }
    }

    if (debug) {
        const View &v = o0.views[0];
        debug->push_back(
            {v.observed.x(), v.observed.y(), v.corrected.x(), v.corrected.y(), v.velocity.x(), v.velocity.y()});
    }
}

void PoseTrailTracks::pruneTracks(bool keepCurrent) {
    if (entryList.empty()) throw std::out_of_range("invalid vector subscript");
    const auto &current = entryList[0].tracks;
    for (std::int32_t &slot : slotTable) {
        if (!keepCurrent || !current.contains(slot)) slot = -1;
    }
    if (settings.allowPartialFrameSets) return;
    for (std::size_t i = 1; i < entryList.size(); ++i) {
        // Starting at entry 1 leaves the newest tracks, which current refers to, unmodified while
        // they serve as the filter.
        auto &tracks = entryList[i].tracks;
        if (keepCurrent) {
            absl::erase_if(tracks, [&current](const auto &item) { return !current.contains(item.first); });
        } else {
            recycle(entryList[i]);
        }
        if (tracks.empty()) {
            // Once an entry has no tracks left, the entries behind it are recycled too and the
            // pass ends.
            for (std::size_t j = i + 1; j < entryList.size(); ++j) recycle(entryList[j]);
            return;
        }
    }
}

void PoseTrailTracks::forgetCamera(int cameraIndex) {
    for (Entry &e : entryList) {
        // The predicate also edits: losing the second camera only unpairs the track and voids its
        // triangulation, while losing the first erases the track.
        absl::erase_if(e.tracks, [cameraIndex](auto &item) {
            TrackObservation &o = item.second;
            if (o.cameraIndex[1] == cameraIndex) {
                o.cameraIndex[1] = -1;
                o.triangulated = false;
            }
            return o.cameraIndex[0] == cameraIndex;
        });
    }
}

void PoseTrailTracks::clearSlots() { std::fill(slotTable.begin(), slotTable.end(), -1); }

// Returns the lowest free index, or -1 when the table is full: with {7, -1, 9, -1} the result is
// 1.
int PoseTrailTracks::assignSlot(int trackId) {
    for (std::size_t i = 0; i < slotTable.size(); ++i) {
        if (slotTable[i] == -1) {
            slotTable[i] = trackId;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void PoseTrailTracks::holdFrame(int frameNumber) { heldFrameList.push_back(frameNumber); }

// Drops only the leading numbers below frameNumber, so the list must be ascending: releasing 6
// from {3, 5, 8} leaves {8}.
void PoseTrailTracks::releaseHeldFrames(int frameNumber) {
    auto end = heldFrameList.begin();
    while (end != heldFrameList.end() && *end < frameNumber) ++end;
    heldFrameList.erase(heldFrameList.begin(), end);
}

void PoseTrailTracks::setSlamReferencedFrames(const std::vector<int> &frameNumbers) {
    slamReferencedFrames = frameNumbers;
}

} // namespace odometry
