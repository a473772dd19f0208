// Choosing a track's observations for the visual update and handing their
// measurements and stereo states over.

#include "odometry/records/pose_trail_tracks.h"

#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace odometry {

namespace {

// A negative camera index marks a view that did not see the track.
bool hasBothViews(const PoseTrailTracks::TrackObservation &o) { return o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0; }

// The number of draws of the random selection mode; never more than there
// are candidates, whatever the configured fraction.
std::size_t drawCount(double fraction, std::size_t candidates) {
    // Halves round away from zero: a fraction of 0.5 over 5 candidates draws 3, and 0.1 over 4
    // draws none.
    const double n = std::round(fraction * static_cast<double>(candidates));
    // Catches negative and NaN products before the cast to an unsigned type, where they would have
    // no defined value.
    if (!(n > 0.0)) return 0;
    return std::min(candidates, static_cast<std::size_t>(n));
}

} // namespace

// Finds the one observation that mode 0 may use again although it is already marked used; -1 means
// no anchor. selectTracks and trackPixelMotion both ask here, so they agree on the choice.
int PoseTrailTracks::anchorIndex(int trackId, int mode) const {
    // Each observation used once: no anchor observation shared between
    // updates, unless asked for.
    if (mode != 0 || (settings.trackOnce && !settings.trackOnceAnchor)) return -1;
    const int oldest = oldestObservationIndex(trackId);
    if (!settings.trackOnceAnchor || settings.anchorMaxAge <= 0 || entryList.empty()) return oldest;
    // A long track's pixels creep: an old anchor would pair its place with
    // new pixels that crept since, and the update would read the creep as
    // motion. The oldest observation within the age limit anchors instead.
    const std::int64_t newestFrame = entryList[0].frameNumber;
    // Walks from the oldest entry towards the newest, so the first hit is the oldest observation
    // within the limit. With a limit of 20 and newest frame 100, frame 80 still qualifies and 79
    // does not. If none qualifies, the plain oldest index is returned.
    for (int i = std::min(oldest, static_cast<int>(entryList.size()) - 1); i >= 0; --i) {
        if (newestFrame - entryList[std::size_t(i)].frameNumber > settings.anchorMaxAge) continue;
        if (find(i, trackId)) return i;
    }
    return oldest;
}

// Mode 0 takes the unused observations plus the anchor, mode 1 takes all of them, and mode 2 draws
// at random from the unused ones. The result tells how pairs is laid out: 0 for pairs by view
// number, 1 for both cameras, 2 for one camera. Within each camera or view the pairs run from the
// newest entry to the oldest. The selection and candidate lists are members overwritten by each
// call.
int PoseTrailTracks::selectTracks(int trackId, std::vector<EntryCameraPair> &pairs, int mode, std::mt19937 &generator,
                                  bool stereo, std::size_t &count) {
    pairs.clear();
    selection.clear();
    candidates.clear();
    count = 0;
    if (mode < 0 || mode > 2) util::throwInternalError(167);
    const int anchor = anchorIndex(trackId, mode);

    const int entries = static_cast<int>(entryList.size());
    for (int i = 0; i < entries; ++i) {
        const TrackObservation *o = find(i, trackId);
        if (!o) continue;
        if (mode == 0) {
            if (!o->used || i == anchor) selection.push_back(i);
        } else if (mode == 1) {
            selection.push_back(i);
        } else if (!o->used) {
            candidates.push_back(i);
        }
    }

    if (mode == 2) {
        const std::size_t draws = drawCount(settings.sampleFraction, candidates.size());
        for (std::size_t k = 0; k < draws; ++k) {
            // Draws without replacement: the last candidate fills the gap and the list shrinks.
            // From 1, 3, 4, 6 a draw at position 1 takes 3 and leaves 1, 6, 4. drawCount's cap
            // keeps the list from being empty here, so the modulo never divides by zero.
            const std::size_t t = generator() % candidates.size();
            selection.push_back(candidates[t]);
            candidates[t] = candidates.back();
            candidates.pop_back();
        }
        // A non-empty draw must include the newest entry. It replaces the first draw rather than
        // being added, so the size stays the same: 4, 2 becomes 0, 2. The sort below restores the
        // newest-first order.
        if (!selection.empty() && std::find(selection.begin(), selection.end(), 0) == selection.end()) {
            selection.front() = 0;
        }
        std::sort(selection.begin(), selection.end());
    }

    // Here a pair carries the view number, and single-view observations stay in the list. If
    // entries 0, 1, 2 hold the track and entry 1 lacks the second view, the pairs are (0,0),
    // (1,0), (2,0), (0,1), (2,1) and count is 2, the number of full stereo observations.
    if (stereo && settings.perViewStereo) {
        for (int view = 0; view < 2; ++view) {
            for (int index : selection) {
                const TrackObservation *o = find(index, trackId);
                // Index 0 may stand in for a draw without holding the track.
                if (!o) continue;
                if (o->cameraIndex[view] >= 0) pairs.push_back({index, static_cast<std::uint64_t>(view)});
                if (view == 0 && hasBothViews(*o)) ++count;
            }
        }
        return 0;
    }

    count = selection.size();
    // With trackOnce a retired track has nothing left; the caller sees a
    // track too short.
    if (selection.empty() && settings.trackOnce) return 2;
    if (selection.empty()) throw std::out_of_range("invalid vector subscript");
    int result = 2;
    if (stereo) {
        result = 1;
        // One observation without both views turns the whole track into a single-camera one,
        // because the second half of the pairs must match the first entry for entry.
        for (int index : selection) {
            const TrackObservation *o = find(index, trackId);
            if (!o || !hasBothViews(*o)) {
                result = 2;
                break;
            }
        }
    }
    const TrackObservation *first = find(selection.front(), trackId);
    if (!first) {
        // The forced entry 0 lacks the track: there is no camera to pair it with.
        throw std::out_of_range("invalid vector subscript");
    }
    // The newest selected observation supplies the camera indices for all pairs. A missing
    // camera's -1 becomes a huge unsigned value; c1 is used only after both views were found in
    // every selected entry.
    const auto c0 = static_cast<std::uint64_t>(first->cameraIndex[0]);
    const auto c1 = static_cast<std::uint64_t>(first->cameraIndex[1]);
    for (int index : selection) pairs.push_back({index, c0});
    if (result == 1) {
        for (int index : selection) pairs.push_back({index, c1});
    }
    return result;
}

// All outputs follow the order of pairs: pair k fills rows 2k and 2k + 1 of the measurement vector
// and element k of both lists. Each paired entry must hold the track, since the lookup throws
// otherwise.
void PoseTrailTracks::gatherMeasurements(int trackId, const std::vector<EntryCameraPair> &pairs,
                                         std::vector<Eigen::Vector2d> &corrected,
                                         std::vector<Eigen::Vector2d> &velocities,
                                         util::ScratchMatrix &measured) const {
    corrected.clear();
    velocities.clear();
    util::ScratchMatrix::VectorView z = measured.vector(static_cast<Eigen::Index>(2 * pairs.size()));
    z.setZero();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const TrackObservation &o = entry(pairs[k].poseNumber).tracks.at(trackId);
        // The signed widening comes first so that a camera index of -1 converts to the same
        // unsigned value that selectTracks stored. Any other camera than the first view's reads
        // view 1.
        const bool first = pairs[k].cameraIndex ==
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(o.cameraIndex[0]));
        const View &view = o.views[first ? 0 : 1];
        z(static_cast<Eigen::Index>(2 * k)) = view.corrected.x();
        z(static_cast<Eigen::Index>(2 * k + 1)) = view.corrected.y();
        corrected.push_back(view.corrected);
        velocities.push_back(view.velocity);
    }
}

// Record k belongs to pair k, so records must be at least as long as pairs. False means that some
// observation had no stereo point; its record is left untouched, while the others are still
// filled.
bool PoseTrailTracks::copyTrackStates(int trackId, const std::vector<EntryCameraPair> &pairs,
                                      std::vector<TrailCameraPose> &records) const {
    if (records.size() < pairs.size()) throw std::out_of_range("invalid vector subscript");
    bool all = true;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const TrackObservation &o = entry(pairs[k].poseNumber).tracks.at(trackId);
        if (!o.triangulated) {
            all = false;
            continue;
        }
        TrailCameraPose &record = records[k];
        record.hasStereoPoint = true;
        record.stereoPoint = o.inverseDepthPoint;
        record.stereoPointJacobian = o.pointJacobians;
        record.stereoPointCovariance = o.pointMatrix;
    }
    return all;
}

// The update counter rises in every mode, but the used mark depends on it: mode 0 marks the track
// in all entries, chosen or not, mode 2 only in the chosen ones, and mode 1 nowhere, leaving the
// observations available.
void PoseTrailTracks::setTrackUsed(int trackId, const std::vector<EntryCameraPair> &pairs, int mode) {
    // Counted once per entry, though a stereo track lists each entry twice.
    for (auto pair = pairs.begin(); pair != pairs.end(); ++pair) {
        const int index = pair->poseNumber;
        if (std::any_of(pairs.begin(), pair, [index](const EntryCameraPair &p) { return p.poseNumber == index; }))
            continue;
        auto &tracks = entryAt(index).tracks;
        auto it = tracks.find(trackId);
        // The counter stops at 65535 instead of wrapping to 0, which would make a much-used
        // observation look new.
        if (it != tracks.end() && it->second.updates < std::numeric_limits<std::uint16_t>::max()) ++it->second.updates;
    }
    if (mode == 0) {
        for (Entry &e : entryList) {
            auto it = e.tracks.find(trackId);
            if (it != e.tracks.end()) it->second.used = true;
        }
    } else if (mode == 2) {
        for (const EntryCameraPair &pair : pairs) {
            auto &tracks = entryAt(pair.poseNumber).tracks;
            auto it = tracks.find(trackId);
            if (it != tracks.end()) it->second.used = true;
        }
    }
}

// Gives one number per pair in the same order, so an entry listed for two cameras appears twice.
void PoseTrailTracks::observationUpdates(int trackId, const std::vector<EntryCameraPair> &pairs,
                                         std::vector<int> &out) const {
    out.clear();
    for (const EntryCameraPair &pair : pairs) out.push_back(entry(pair.poseNumber).tracks.at(trackId).updates);
}

int PoseTrailTracks::oldestUnusedIndex(int trackId) const {
    for (std::size_t i = entryList.size(); i-- > 0;) {
        const TrackObservation *o = find(static_cast<int>(i), trackId);
        if (o && !o->used) return static_cast<int>(i);
    }
    return -1;
}

std::size_t PoseTrailTracks::newestViewCount() const {
    std::size_t count = 0;
    if (entryList.empty()) return count;
    // Each comparison adds 0 or 1, so a stereo observation counts twice: three stereo and two
    // single-view tracks give 8.
    for (const auto &[id, o] : entryList[0].tracks) count += (o.cameraIndex[0] >= 0) + (o.cameraIndex[1] >= 0);
    return count;
}

// Under trackOnce a track waits to collect observations until it has ended or an unused one has
// reached the strided or exponential part of the trail.
bool PoseTrailTracks::isTrackDue(int trackId) const {
    if (!settings.trackOnce) return true;
    if (!entryList.empty() && !entryList[0].tracks.contains(trackId)) return true;
    const int recent = settings.trailLength - settings.stridedCount - settings.exponentialCount;
    // With a trail length of 20, 4 strided and 3 exponential entries, only indices 13 and older
    // are checked. The lower bound of 1 keeps entry 0 out and prevents a negative value from being
    // cast to unsigned.
    for (std::size_t i = entryList.size(); i-- > static_cast<std::size_t>(std::max(recent, 1));) {
        const TrackObservation *o = find(static_cast<int>(i), trackId);
        if (o && !o->used) return true;
    }
    return false;
}

// The returned pointers refer into the entries' track maps, so they must be used before those maps
// are pruned or otherwise changed.
void PoseTrailTracks::endedTracks(std::vector<std::pair<int, const TrackObservation *>> &out) const {
    out.clear();
    if (!settings.trackOnce || entryList.empty()) return;
    const auto &current = entryList[0].tracks;
    for (std::size_t i = 1; i < entryList.size(); ++i) {
        for (const auto &[id, o] : entryList[i].tracks) {
            if (!current.contains(id) && !o.used) out.push_back({id, &o});
        }
    }
    // Collected newest entry first: the stable sort keeps each track's newest
    // observation in front of its older ones, and only that one stays.
    const auto byId = [](const auto &a, const auto &b) { return a.first < b.first; };
    std::stable_sort(out.begin(), out.end(), byId);
    out.erase(std::unique(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first == b.first; }),
              out.end());
}

// Once all observations are marked used, endedTracks no longer lists the track and pruneTracks may
// drop it if it has ended.
void PoseTrailTracks::retireTrack(int trackId) {
    for (Entry &e : entryList) {
        auto it = e.tracks.find(trackId);
        if (it != e.tracks.end()) it->second.used = true;
    }
}

void PoseTrailTracks::listAllEntries(std::vector<EntryCameraPair> &out, std::uint64_t camera) const {
    out.clear();
    for (std::size_t i = 0; i < entryList.size(); ++i) out.push_back({static_cast<std::int32_t>(i), camera});
}

// Modes 0 and 1 return the summed motion in the first view, |dx| + |dy| per step, so a move of (3,
// -4) adds 7. Mode 2 returns a number of observations instead.
float PoseTrailTracks::trackPixelMotion(int trackId, float weight, int mode) const {
    if (mode < 0 || mode > 2) util::throwInternalError(81);
    const int anchor = anchorIndex(trackId, mode);
    float sum = 0.0f;
    int n = 0;
    const TrackObservation *previous = nullptr;
    const int entries = static_cast<int>(entryList.size());
    for (int i = 0; i < entries; ++i) {
        const TrackObservation *o = find(i, trackId);
        if (!o) continue;
        bool counts = false;
        bool anchorCase = false;
        if (mode == 1) {
            counts = true;
        } else if (!o->used) {
            counts = true;
        } else if (mode == 0 && weight == 1.0f && i == anchor && !settings.perViewStereo) {
            counts = anchorCase = true;
        }
        if (counts) {
            ++n;
            const bool singleView = (o->cameraIndex[0] >= 0) != (o->cameraIndex[1] >= 0);
            const float w = (!anchorCase && settings.perViewStereo && singleView) ? weight : 1.0f;
            // Pixels of different cameras cannot be compared, so a step across a camera change
            // adds nothing.
            if (previous && o->cameraIndex[0] >= 0 && o->cameraIndex[0] == previous->cameraIndex[0]) {
                const Eigen::Vector2d d = o->views[0].pixel - previous->views[0].pixel;
                sum = static_cast<float>(sum + static_cast<double>(w) * (std::abs(d.x()) + std::abs(d.y())));
            }
        }
        // Advances over uncounted observations too, so each step is measured against the next
        // newer observation of the track and not across a gap.
        previous = o;
    }
    // Follows drawCount's rounding: a fraction of 0.5 with 7 unused observations gives 4.
    if (mode == 2) return static_cast<float>(std::round(settings.sampleFraction * n));
    return sum;
}

} // namespace odometry
