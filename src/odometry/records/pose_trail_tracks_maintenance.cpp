// Keeping the track store in step with the frames: image motion and
// rolling-shutter correction, pruning, forgotten cameras, slots and the frames
// held for SLAM.

#include "odometry/records/pose_trail_tracks.h"

#include "util/base/checked_access.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <stdexcept>

namespace odometry {

namespace {

// Image velocity of one view between an entry a and an older entry b.
bool viewVelocity(double timeA, double timeB, const PoseTrailTracks::View &a, const PoseTrailTracks::View &b,
                  double readoutTime, bool rollingShutter, Eigen::Vector2d &velocity) {
    double dt = timeA - timeB;
    // The readout term shifts the interval to the moments when the two image rows were exposed.
    // With frames 0.05 s apart, a readout time of 0.02 s and fractions 0.75 and 0.25, dt becomes
    // 0.05 + 0.5 * 0.02 = 0.06 s.
    if (rollingShutter && readoutTime > 0.0) dt += (a.readoutFraction - b.readoutFraction) * readoutTime;
    // An interval of (next to) nothing, such as a readout offset that cancels
    // the frame interval up to rounding, would give a meaningless velocity.
    constexpr double MIN_INTERVAL = 1e-9;
    // Written as a negated comparison so that a NaN interval is rejected as well; the caller's
    // velocity is then left untouched.
    if (!(dt >= MIN_INTERVAL)) return false;
    velocity = (a.observed - b.observed) / dt;
    return true;
}

} // namespace

// Works on the two newest entries, and both must hold the track. Any rejected interval returns
// before the correction step, so corrected positions change only when both views have fresh
// velocities.
void PoseTrailTracks::updateTrackMotion(int trackId, double readoutTime, std::vector<MotionRecord> *debug) {
    if (entryList.size() < 2) return;
    const double t0 = entryList[0].time, t1 = entryList[1].time;
    if (!(t1 < t0)) return;
    auto it0 = entryList[0].tracks.find(trackId);
    auto it1 = entryList[1].tracks.find(trackId);
    if (it0 == entryList[0].tracks.end() || it1 == entryList[1].tracks.end()) return;
    TrackObservation &o0 = it0->second;
    TrackObservation &o1 = it1->second;
    const TrackObservation *o2 = entryList.size() >= 3 ? find(2, trackId) : nullptr;
    const bool rollingShutter = settings.rollingShutterCompensation;

    for (int view = 0; view < 2; ++view) {
        Eigen::Vector2d v01;
        if (!viewVelocity(t0, t1, o0.views[view], o1.views[view], readoutTime, rollingShutter, v01)) return;
        o0.views[view].velocity = v01;
        if (o2) {
            const double t2 = entryList[2].time;
            if (!(t2 < t0)) return;
            Eigen::Vector2d v02;
            if (!viewVelocity(t0, t2, o0.views[view], o2->views[view], readoutTime, rollingShutter, v02)) return;
            // Entry 1 lies between entries 0 and 2, so the slope across both neighbours replaces
            // its one-sided estimate. For positions 10, 12, 16 at times 0, 0.1, 0.2, entry 0 gets
            // 40 per second and entry 1 gets (16 - 10) / 0.2 = 30.
            o1.views[view].velocity = v02;
        } else {
            o1.views[view].velocity = v01;
        }
    }

    if (rollingShutter && readoutTime > 0.0) {
        for (TrackObservation *o : {&o0, &o1}) {
            // Moves the point to where it was at the middle of the readout. A fraction of 0.75, a
            // readout of 0.02 s and a velocity of 100 shift it back by 0.5. Starting from the
            // observed position keeps repeated calls from adding up.
            for (View &v : o->views) v.corrected = v.observed - (v.readoutFraction - 0.5) * readoutTime * v.velocity;
        }
    }

    if (debug) {
        const View &v = o0.views[0];
        debug->push_back(
            {v.observed.x(), v.observed.y(), v.corrected.x(), v.corrected.y(), v.velocity.x(), v.velocity.y()});
    }
}

// Entry 0 decides which tracks live on and is itself never pruned, so the newest frame's tracks
// must be in place before this runs.
void PoseTrailTracks::pruneTracks(bool keepCurrent) {
    if (entryList.empty()) throw std::out_of_range("invalid vector subscript");
    const auto &current = entryList[0].tracks;
    for (std::int32_t &slot : slotTable) {
        if (!keepCurrent || !current.contains(slot)) slot = -1;
    }
    // With partial frame sets only the slots are pruned; a track missing from the newest entry
    // keeps its older observations.
    if (settings.allowPartialFrameSets) return;
    for (std::size_t i = 1; i < entryList.size(); ++i) {
        auto &tracks = entryList[i].tracks;
        if (keepCurrent) {
            // A track that has ended but has unused observations waits for
            // its one update; it is dropped once retired.
            absl::erase_if(tracks, [&](const auto &item) {
                return !current.contains(item.first) && !(settings.trackOnce && !item.second.used);
            });
        } else {
            recycle(entryList[i]);
        }
        if (tracks.empty()) {
            // An entry without tracks ends the trail: everything older is recycled too, even
            // tracks that entry 0 still has.
            for (std::size_t j = i + 1; j < entryList.size(); ++j) recycle(entryList[j]);
            return;
        }
    }
}

// Losing the first view's camera removes the whole observation, while losing the second only
// reduces it to a single view. The stereo point goes with the second view because it was
// triangulated from both.
void PoseTrailTracks::forgetCamera(int cameraIndex) {
    for (Entry &e : entryList) {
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

// Takes the lowest free slot. The value -1 marks a free slot in the table and, as a result, a full
// table.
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

void PoseTrailTracks::releaseHeldFrames(int frameNumber) {
    // Stops at the first frame that is not older, which relies on frames being held in ascending
    // order. With 3, 5 and 8 held, releasing at 5 drops only 3.
    auto end = heldFrameList.begin();
    while (end != heldFrameList.end() && *end < frameNumber) ++end;
    heldFrameList.erase(heldFrameList.begin(), end);
}

void PoseTrailTracks::setSlamReferencedFrames(const std::vector<int> &frameNumbers) {
    slamReferencedFrames = frameNumbers;
}

} // namespace odometry
