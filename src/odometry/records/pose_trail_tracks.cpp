/*
 * Keeps, newest first, the track observations of the frames in the camera-pose trail, and decides
 * which frame to give up when the trail is full. Each new frame goes through addFrame, which drops
 * at most one entry and then inserts at the front, so indices shift and are valid only until the
 * next insertion or erase. Frame numbers are the stable key, and the lists of protected frames use
 * them. The queries scan the entries from the newest or the oldest end, and they differ in how
 * they treat gaps and report a missing track.
 */
#include "odometry/records/pose_trail_tracks.h"

#include "parameters/parameters.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace odometry {

PoseTrailTracks::Settings PoseTrailTracks::Settings::from(const Parameters &parameters) {
    Settings s;
    const auto &core = parameters.core;
    s.trailLength = core.cameraTrailLength;
    s.exponentialCount = core.trailSparseSlots;
    s.stridedCount = core.trailStrideSlots;
    s.stride = core.trailStride;
    s.disableGapRule = core.keepTrailPosesWithoutTracks;
    s.slotCount = core.stateExtraPointCount;
    s.sampleFraction = core.visualUpdateRandomFraction;
    s.perViewStereo = parameters.tracker.independentStereoViews;
    s.rollingShutterCompensation = core.useFrameTimeShift;
    s.allowPartialFrameSets = parameters.tracker.allowMissingCameraFrames;
    // Only the new-observation selection has used observations to leave out.
    s.trackOnce = core.visualUpdateTrackOnce && core.visualUpdateFrameSelection == 0;
    // The anchor options build on each other: without trackOnce there is no anchor, whatever the
    // parameter says.
    s.trackOnceAnchor = s.trackOnce && core.visualUpdateTrackOnceAnchor;
    s.anchorMaxAge = core.visualUpdateTrackOnceAnchorMaxAge;
    using Mode = ParametersSlam::SlamVioUpdateMode;
    const int mode = parameters.slam.slamVioUpdateMode;
    const bool referencingMode = mode == Mode::MAP_POINTS_BATCH || mode == Mode::MAP_POINTS ||
                                 mode == Mode::KEY_FRAME_POSE_UPDATE || mode == Mode::KEY_FRAME_POSE_UPDATE_ICP;
    // Both conditions are needed: SLAM must feed back into the filter or use a fixed map, and the
    // mode must be one of the four above. Otherwise tryEraseEntry ignores the frames SLAM refers
    // to.
    s.slamReferencesFrames = (parameters.slam.fixedMap || parameters.slam.slamVioFeedback) && referencingMode;
    return s;
}

PoseTrailTracks::PoseTrailTracks(const Parameters &parameters) : PoseTrailTracks(Settings::from(parameters)) {}

PoseTrailTracks::PoseTrailTracks(const Settings &settings) : settings(settings) {
    // The recent part of the trail (indices 1 .. R) is where the drop policy
    // falls back to; without it the fallback would erase the newest frame.
    const int recent = settings.trailLength - settings.stridedCount - settings.exponentialCount;
    if (settings.trailLength < 1 || settings.stridedCount < 0 || settings.exponentialCount < 0 || recent < 1) {
        util::throwError("cameraTrailLength (%d) must exceed trailStrideSlots (%d) + trailSparseSlots (%d).",
                         settings.trailLength, settings.stridedCount, settings.exponentialCount);
    }
    slotTable.assign(static_cast<std::size_t>(std::max(0, settings.slotCount)), -1);
    // A full store holds entry 0 plus trailLength older ones. With room for one more, addFrame's
    // insertion never has to reallocate.
    const std::size_t capacity = static_cast<std::size_t>(settings.trailLength) + 2;
    entryList.reserve(capacity);
    spareEntries.reserve(capacity);
    selection.reserve(capacity);
    candidates.reserve(capacity);
}

const PoseTrailTracks::Entry &PoseTrailTracks::entry(int index) const {
    // A negative index becomes a huge unsigned value in the cast, so the one upper-bound check
    // rejects it too.
    return util::at(entryList, static_cast<std::size_t>(index));
}

PoseTrailTracks::Entry &PoseTrailTracks::entryAt(int index) {
    return util::at(entryList, static_cast<std::size_t>(index));
}

PoseTrailTracks::Entry &PoseTrailTracks::newestEntry() { return entryAt(0); }

const PoseTrailTracks::TrackObservation *PoseTrailTracks::find(int index, int trackId) const {
    const auto &tracks = entry(index).tracks;
    auto it = tracks.find(trackId);
    return it == tracks.end() ? nullptr : &it->second;
}

void PoseTrailTracks::recycle(Entry &e) {
    // Erasing one by one keeps the table's storage, which clear() would free
    // for large tables.
    absl::erase_if(e.tracks, [](const auto &) { return true; });
}

int PoseTrailTracks::addFrame(int frameNumber, double time, double frameSetTime) {
    int dropped = settings.trailLength;
    // Full means more than trailLength entries, because entry 0 does not count as a trail pose.
    // With length 20 the first drop comes when 21 entries are present.
    if (entryList.size() > static_cast<std::size_t>(settings.trailLength)) dropped = removeOneEntry();
    Entry fresh;
    if (!spareEntries.empty()) {
        // A recycled entry arrives with an empty track table but its old storage, so only the
        // three frame fields need setting.
        fresh = std::move(spareEntries.back());
        spareEntries.pop_back();
    }
    fresh.frameNumber = frameNumber;
    fresh.time = time;
    fresh.frameSetTime = frameSetTime;
    entryList.insert(entryList.begin(), std::move(fresh));
    return dropped;
}

int PoseTrailTracks::eraseEntry(int index) {
    Entry &erased = entryAt(index);
    // The order matters: the table is emptied before the entry is moved to the spares, and the
    // vector slot is erased last because the reference points into it. Older entries then move
    // down by one index.
    recycle(erased);
    spareEntries.push_back(std::move(erased));
    entryList.erase(entryList.begin() + index);
    return index;
}

// Index 1 is the newest entry that has a filter pose; entry 0 is still being processed. With fewer
// than two entries this throws.
void PoseTrailTracks::removeNewestTrailEntry() { eraseEntry(1); }

bool PoseTrailTracks::tryEraseEntry(int index) {
    const int frameNumber = entry(index).frameNumber;
    auto contains = [frameNumber](const std::vector<int> &list) {
        return std::find(list.begin(), list.end(), frameNumber) != list.end();
    };
    // Held frames are protected under all settings, SLAM's frames only when the setting asks for
    // it. False means that nothing changed and the caller must try another entry.
    if (contains(heldFrameList)) return false;
    if (settings.slamReferencesFrames && contains(slamReferencedFrames)) return false;
    eraseEntry(index);
    return true;
}

// Chooses and erases one entry, returning its index. It probes indices up to L, so it expects more
// than L entries, as addFrame ensures. L splits into R recent, B strided and N sparse slots; with
// L = 20, B = 0 and N = 4, R is 16.
int PoseTrailTracks::removeOneEntry() {
    const int L = settings.trailLength;
    const int N = settings.exponentialCount;
    const int B = settings.stridedCount;
    const int K = B > 0 ? std::max(1, settings.stride) : 1;
    const int R = L - B - N;

    if (!settings.disableGapRule) {
        for (std::size_t i = 1; i < entryList.size(); ++i) {
            // Only the newest frame without tracks is considered. From there to the end of the
            // trail, the oldest unprotected entry goes first; if all are protected, the regular
            // policy below decides.
            if (!entryList[i].tracks.empty()) continue;
            const int gap = static_cast<int>(i);
            if (L >= gap) {
                for (int j = L; j >= gap; --j) {
                    if (tryEraseEntry(j)) return j;
                }
            }
            break;
        }
    }

    for (std::size_t pass = 0; pass < entryList.size(); ++pass) {
        // The counter persists between calls and also advances when a protected frame blocks a
        // pass, so the next pass tries another slot. With sparse slots and stride 3, two turns in
        // three drop from the recent part, which lets one frame in three age into the strided
        // part.
        ++dropCounter;
        if (N != 0 && dropCounter % K == 0) {
            const std::int32_t q = dropCounter / K;
            int candidate = L;
            // The lowest set bit of q picks the slot, so older slots are thinned half as often as
            // the one before. With L = 20 and N = 4, odd q gives 16, q = 2 or 6 gives 17, q = 4
            // gives 18, q = 8 gives 19, and q = 16 has none of the four bits and gives 20.
            for (int bit = 0; bit < N && bit < 31; ++bit) {
                if (q & (std::int32_t(1) << bit)) {
                    candidate = L - N + bit;
                    break;
                }
            }
            if (tryEraseEntry(candidate)) return candidate;
        } else {
            // Stopping at 2 spares entry 1, the newest trail pose, as well as entry 0.
            for (int j = R; j >= 2; --j) {
                if (tryEraseEntry(j)) return j;
            }
        }
    }
    // Last resort when the passes found nothing to erase: the trail must shrink, so this ignores
    // the protection. The constructor guarantees R >= 1, so entry 0 survives.
    return eraseEntry(R);
}

int PoseTrailTracks::indexOfFrame(int frameNumber) const {
    for (std::size_t i = 0; i < entryList.size(); ++i) {
        if (entryList[i].frameNumber == frameNumber) return static_cast<int>(i);
    }
    return -1;
}

int PoseTrailTracks::frameNumberAt(int index) const { return entry(index).frameNumber; }
double PoseTrailTracks::frameTime(int index) const { return entry(index).time; }
double PoseTrailTracks::frameSetTime(int index) const { return entry(index).frameSetTime; }

int PoseTrailTracks::nearestFrameIndex(double t) const {
    int best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < entryList.size(); ++i) {
        const double d = std::abs(entryList[i].time - t);
        // The strict comparison lets the newer entry win a tie. An empty store yields 0, so
        // callers must check for entries first.
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

std::pair<bool, int> PoseTrailTracks::nearestEntryWithin(double t) const {
    if (entryList.empty()) return {false, 0};
    const int index = nearestFrameIndex(t);
    // Only times before the oldest entry are refused. With entry times 3, 2, 1, t = 0.9 is not
    // found, t = 1.2 gives index 2, and t = 5 gives index 0.
    if (static_cast<std::size_t>(index) + 1 == entryList.size() && entryList.back().time > t) return {false, 0};
    return {true, index};
}

double PoseTrailTracks::trailTimeSpan() const {
    if (entryList.size() < 2) return 0.0;
    for (std::size_t i = entryList.size(); i-- > 0;) {
        // Old entries that have lost their tracks do not lengthen the span. It is measured between
        // frame set times, not the sample times that nearestFrameIndex uses.
        if (!entryList[i].tracks.empty()) return entryList[0].frameSetTime - entryList[i].frameSetTime;
    }
    return 0.0;
}

int PoseTrailTracks::oldestFrameWithTrack(int trackId) const {
    for (std::size_t i = entryList.size(); i-- > 0;) {
        if (entryList[i].tracks.contains(trackId)) return static_cast<int>(i);
    }
    // An unknown track also gives 0, the same as one seen only in the newest frame;
    // oldestObservationIndex returns the entry count instead.
    return 0;
}

int PoseTrailTracks::oldestObservationIndex(int trackId) const {
    for (std::size_t i = entryList.size(); i-- > 0;) {
        if (entryList[i].tracks.contains(trackId)) return static_cast<int>(i);
    }
    return static_cast<int>(entryList.size());
}

float PoseTrailTracks::trackDepth(int trackId) const {
    const TrackObservation *o = find(0, trackId);
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    // An inverse depth of 0.25 gives depth 4.
    if (!o || !(o->inverseDepthPoint.z() > 0.0)) return -1.0f;
    return static_cast<float>(1.0 / o->inverseDepthPoint.z());
}

bool PoseTrailTracks::findTrackDepth(int trackId, int &index, int &camera, Eigen::Vector3d &point, int start,
                                     int end) const {
    const int count = static_cast<int>(entryList.size());
    const int last = (end <= 0 || end > count) ? count : end;
    for (int i = std::max(0, start); i < last; ++i) {
        // Set before the lookup, so after a failed search it holds the last entry looked at rather
        // than its old value.
        index = i;
        const TrackObservation *o = find(i, trackId);
        if (!o) {
            // A track may be missing from the newest frame, but any later gap ends the search. An
            // observation without a positive inverse depth is merely skipped.
            if (i == 0) continue;
            return false;
        }
        const Eigen::Vector3d &p = o->inverseDepthPoint;
        if (!(p.z() > 0.0)) continue;
        // Turns (x/z, y/z, 1/z) back into (x, y, z): (0.1, 0.2, 0.5) becomes (0.2, 0.4, 2).
        point = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
        camera = o->cameraIndex[0];
        return true;
    }
    return false;
}

bool PoseTrailTracks::findRecentObservation(int trackId, Eigen::Vector2f &pixel, int &index, int &camera) const {
    // Looks no further than the newest two entries, so a track last seen earlier counts as not
    // found and the outputs stay untouched.
    const int count = static_cast<int>(std::min<std::size_t>(2, entryList.size()));
    for (int i = 0; i < count; ++i) {
        const TrackObservation *o = find(i, trackId);
        if (!o || o->cameraIndex[0] < 0) continue;
        camera = o->cameraIndex[0];
        pixel = o->views[0].pixel.cast<float>();
        index = i;
        return true;
    }
    return false;
}

bool PoseTrailTracks::trackObservationSpan(int trackId, int &newestIndex, int &oldestIndex, int &camera,
                                           Eigen::Vector2d &newestCorrected, Eigen::Vector2d &oldestCorrected) const {
    if (entryList.size() < 2) return false;
    const int count = static_cast<int>(entryList.size());
    int newest = -1;
    for (int i = 0; i < count && newest < 0; ++i) {
        const TrackObservation *o = find(i, trackId);
        if (o && o->cameraIndex[0] >= 0) {
            newest = i;
            camera = o->cameraIndex[0];
            newestCorrected = o->views[0].corrected;
        }
    }
    if (newest < 0) return false;
    int oldest = newest;
    // Stops at the newest sighting, which qualifies itself, so oldestCorrected is set whenever
    // this loop is reached. Gaps between the two ends do not matter.
    for (int i = count - 1; i >= newest; --i) {
        const TrackObservation *o = find(i, trackId);
        if (o && o->cameraIndex[0] >= 0) {
            oldest = i;
            oldestCorrected = o->views[0].corrected;
            break;
        }
    }
    newestIndex = newest;
    oldestIndex = oldest;
    // A single sighting returns false, yet the outputs are filled in with both indices equal.
    return newest != oldest;
}

void PoseTrailTracks::collectTrackIds(std::map<int, TrackHistory> &out) const {
    out.clear();
    for (const Entry &e : entryList) {
        for (const auto &[id, observation] : e.tracks) {
            auto [it, inserted] = out.try_emplace(id);
            // Computed once per track, at its first appearance. Entries are visited newest first,
            // so the pixels also run from newest to oldest.
            if (inserted) it->second.inNewestEntry = entryList.front().tracks.contains(id);
            it->second.pixels.push_back(observation.views[0].pixel);
        }
    }
}

} // namespace odometry
