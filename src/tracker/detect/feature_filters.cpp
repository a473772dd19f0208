/*
 * Decides which tracked features stay and in what order they are handled. Rejection and pruning
 * first write a status into the features; erasing happens in one last pass, which goes by the
 * validity of view 0. This keeps the indices gathered in the work lists usable until then.
 * Ordering is separate: it sorts by salted keys drawn from each feature's identity. The work lists
 * belong to the caller and are cleared on each use, so their memory can be reused.
 */
#include "tracker/detect/feature_filters.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/consensus/shuffle.h"
#include "tracker/frame/frame.h"
#include "tracker/records/track_statistics.h"
#include "util/base/bit_mix.h"
#include "util/base/checked_access.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cstring>

namespace tracker {
namespace {

int validViewCount(const Feature &feature) { return int(feature.isValidView(0)) + int(feature.isValidView(1)); }

// Overwrites the second status even when the feature has no second view.
void markBoth(Feature &feature, std::int32_t status) { feature.status = {{status, status}}; }

// Whether the view passes the unprojection and tracking-area tests.
bool viewAccepted(const odometry::ParametersTracker &parameters, const Frame &frame, Feature::Point point) {
    const double x = point.x, y = point.y;
    // A frame without a camera fails this test, just as a pixel without a ray does.
    if (parameters.rejectUnprojectableFeatures) {
        Eigen::Vector3d ray;
        if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) return false;
    }
    const double fraction = parameters.featureAreaFraction;
    if (fraction < 1.0) {
        // Half of the margin is cut from each side. A fraction of 0.75 on a 640 x 480 frame
        // accepts x from 80 up to but not including 560, and y from 60 up to 420.
        const double w = frame.width(), h = frame.height(), margin = 1.0 - fraction;
        const bool inside = margin * w * 0.5 <= x && x < w - margin * w * 0.5 && margin * h * 0.5 <= y &&
                            y < h - margin * h * 0.5;
        if (!inside) return false;
    }
    return true;
}

void thinClosePairs(std::vector<Feature> &features, int minDistance, PruningWorkLists &work) {
    auto &pairs = work.closePairs;
    pairs.clear();
    // A squared distance: one quarter of minDistance, but at least the root of 2, which still
    // covers diagonal neighbours. A minDistance of 20 gives 25, so pairs up to 5 pixels apart
    // count.
    const double limit = std::max(2.0, double(minDistance * minDistance) * 0.0625);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const Feature &a = features[i];
        if (!a.isValidView(0)) continue;
        for (std::size_t j = i + 1; j < features.size(); ++j) {
            const Feature &b = features[j];
            if (!b.isValidView(0) || b.frameIndex[0] != a.frameIndex[0]) continue;
            // Second views are compared only if both features have a frame there; a missing one
            // does not stop the pair from counting as close.
            if (a.frameIndex[1] >= 0 && b.frameIndex[1] >= 0 && a.frameIndex[1] != b.frameIndex[1]) continue;
            const float dx = a.point[0].x - b.point[0].x, dy = a.point[0].y - b.point[0].y;
            // Pairs beyond the limit are never thinned; leaving them out of
            // the sort keeps the order of the others.
            const double squaredDistance = double(dx) * dx + double(dy) * dy;
            if (squaredDistance <= limit) pairs.push_back({squaredDistance, i, j});
        }
    }
    // Closest first, ties in the order found: std::stable_sort's order
    // without the buffer it allocates on every call.
    std::sort(pairs.begin(), pairs.end(), [](const auto &p, const auto &q) {
        if (p.squaredDistance != q.squaredDistance) return p.squaredDistance < q.squaredDistance;
        return p.first != q.first ? p.first < q.first : p.second < q.second;
    });
    for (const auto &pair : pairs) {
        Feature &a = features[pair.first], &b = features[pair.second];
        // A feature already removed by a closer pair costs no further feature. If B falls to A,
        // the pair of B and C leaves C alone.
        if (a.status[0] == Feature::PRUNED || b.status[0] == Feature::PRUNED) continue;
        const int viewsA = validViewCount(a), viewsB = validViewCount(b);
        // The feature with fewer valid views goes, then the one with the shorter track. On a full
        // tie it is the later one in the vector.
        Feature *victim = &b;
        if (viewsA != viewsB)
            victim = viewsA < viewsB ? &a : &b;
        else if (a.trackLength != b.trackLength)
            victim = a.trackLength < b.trackLength ? &a : &b;
        victim->status[0] = Feature::PRUNED;
        // A missing second view keeps its NO_VIEW status.
        if (victim->status[1] != Feature::NO_VIEW) victim->status[1] = Feature::PRUNED;
    }
}

void capSingleViewFeatures(std::vector<Feature> &features, const odometry::ParametersTracker &parameters,
                           PruningWorkLists &work) {
    auto &singles = work.singleViews;
    singles.clear();
    for (std::size_t i = 0; i < features.size(); ++i)
        if (features[i].isValidView(0) && !features[i].isValidView(1)) singles.push_back({features[i].trackLength, i});
    // Shortest first, ties in feature order (as a stable sort, without its
    // buffer).
    std::sort(singles.begin(), singles.end(), [](const auto &p, const auto &q) {
        return p.trackLength != q.trackLength ? p.trackLength < q.trackLength : p.position < q.position;
    });
    // The product is truncated and the difference is signed, so with fewer singles than allowed
    // the loop does not run. For 200 features and a fraction of 0.25, 50 singles may stay; of 70,
    // the 20 shortest tracks are pruned.
    const auto allowed = static_cast<std::int64_t>(float(parameters.maxFeatures) * parameters.descriptorCullFraction);
    const std::int64_t excess = std::int64_t(singles.size()) - allowed;
    for (std::int64_t k = 0; k < excess; ++k) markBoth(features[singles[std::size_t(k)].position], Feature::PRUNED);
}

void removeDeadFeatures(std::vector<Feature> &features, double time, TrackStatistics *statistics,
                        std::vector<std::size_t> &removals) {
    removals.clear();
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (features[i].isValidView(0)) continue;
        removals.push_back(i);
        // Reported before erasing, while the record still exists. Pruned features are left out of
        // the statistics, whereas rejected ones are reported.
        if (statistics && features[i].status[0] != Feature::PRUNED) statistics->endTrack(time, features[i]);
    }
    // Erasing from the back keeps the remaining indices right: with 1 and 3 listed, removing 1
    // first would move the feature at 3 to 2.
    for (auto it = removals.rbegin(); it != removals.rend(); ++it)
        features.erase(features.begin() + static_cast<std::ptrdiff_t>(*it));
}

} // namespace

void shuffleFeatures(Feature *first, Feature *last, std::mt19937 &engine) { shuffleRange(first, last, engine); }

namespace {

// A new corner's position is the same bits in every run that finds it.
std::uint64_t cornerKey(const Feature &corner) {
    std::uint32_t x, y;
    std::memcpy(&x, &corner.point[0].x, sizeof x);
    std::memcpy(&y, &corner.point[0].y, sizeof y);
    // Flipping the top bit sets it for any x without a minus sign, so such a key cannot equal one
    // made from a 32-bit id.
    return ((std::uint64_t(x) << 32) | y) ^ 0x8000000000000000ull;
}

} // namespace

// The frame number is mixed in before the position, so a corner found at the same place in another
// frame gets a different input to the final mix. Zero means "no birth key" to the functions below,
// hence the replacement by 1.
std::uint64_t trackBirthKey(const Feature &corner, std::int32_t frameNumber) {
    const std::uint64_t key =
        util::mixBits(cornerKey(corner) + util::mixBits(std::uint64_t(std::uint32_t(frameNumber))));
    return key != 0 ? key : 1;
}

std::uint64_t trackOrderKey(const Feature &feature) {
    return feature.birthKey != 0 ? feature.birthKey : std::uint64_t(std::uint32_t(feature.id));
}

// Puts the features in a pseudo-random order in which the relative place of two features with
// different keys depends only on the salt and those keys. Adding or losing other features does not
// reorder them, as it could in a shuffle.
void orderFeaturesByKeys(std::vector<Feature> &features, std::mt19937 &engine, FeatureOrderWorkLists &workLists) {
    // The engine advances by two draws per call, even for an empty vector, so later users of it do
    // not depend on the feature count.
    const std::uint64_t salt = (std::uint64_t(engine()) << 32) | std::uint64_t(engine());
    std::vector<FeatureOrderWorkLists::Keyed> &keyed = workLists.keyed;
    keyed.clear();
    for (std::size_t i = 0; i < features.size(); ++i) {
        const Feature &feature = features[i];
        // A corner with neither a birth key nor an id is told apart by its position.
        const std::uint64_t own = feature.birthKey == 0 && feature.id < 0 ? cornerKey(feature) : trackOrderKey(feature);
        keyed.push_back({util::mixBits(salt ^ util::mixBits(own)), own, i});
    }
    // Keys of distinct features differ; a plain sort with the full tie-break
    // needs no stable sort's buffer.
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.key != b.key) return a.key < b.key;
        return a.own != b.own ? a.own < b.own : a.position < b.position;
    });
    workLists.ordered.clear();
    for (const auto &entry : keyed) workLists.ordered.push_back(features[entry.position]);
    // The swap hands the old array to the work list, whose capacity serves the next call. Indices
    // into the vector taken before this call no longer fit.
    features.swap(workLists.ordered);
}

void rejectBorderFeatures(const odometry::ParametersTracker &parameters, const std::vector<const Frame *> &vioFrames,
                          std::vector<Feature> &features) {
    // With both tests switched off no frame is looked up, so the frame list is not checked either.
    if (!parameters.rejectUnprojectableFeatures && parameters.featureAreaFraction >= 1.0) return;
    for (Feature &feature : features) {
        for (int view = 0; view < 2; ++view) {
            if (feature.frameIndex[view] == -1 || !feature.isValidView(view)) continue;
            const Frame *frame = util::at(vioFrames, static_cast<std::size_t>(feature.frameIndex[view]));
            if (!frame) throw std::out_of_range("invalid vector subscript");
            if (!viewAccepted(parameters, *frame, feature.point[view])) {
                // One failing view rejects the whole feature, so the other view need not be
                // tested. The feature stays in the vector until a later removal.
                markBoth(feature, Feature::REJECTED);
                break;
            }
        }
    }
}

// Thinning and capping only mark, the optional check then still sees the marked features, and
// removal comes last because it shifts indices. Pre-tracked features skip the thinning. The cap
// needs at least two cameras, since with one a missing second view says nothing about a feature.
void pruneFeatures(std::vector<Feature> &features, double time, bool preTracked, int minDistance,
                   TrackStatistics *statistics, std::size_t cameraCount, const odometry::ParametersTracker &parameters,
                   PruningWorkLists &workLists, bool validate) {
    if (!preTracked) thinClosePairs(features, minDistance, workLists);
    if (parameters.keepSingleViewFeatures && cameraCount >= 2) capSingleViewFeatures(features, parameters, workLists);
    if (validate) checkFeatureConsistency(features);
    removeDeadFeatures(features, time, statistics, workLists.removals);
}

void checkFeatureConsistency(const std::vector<Feature> &features) {
    // Counting tables sized to the codes; an index outside them is a broken
    // record. The counts themselves only serve a debugger.
    std::array<std::vector<int>, 2> byStatus{std::vector<int>(10), std::vector<int>(10)};
    std::array<std::vector<int>, 3> byFramePair{std::vector<int>(100), std::vector<int>(100), std::vector<int>(100)};
    std::vector<int> unpairedByFrame(10);
    for (const Feature &feature : features) {
        for (int view = 0; view < 2; ++view) ++util::at(byStatus[view], static_cast<std::size_t>(feature.status[view]));
        const int a = feature.frameIndex[0], b = feature.frameIndex[1];
        if (a < 0 || b < 0) {
            // A negative first index becomes a huge unsigned number and lies outside the table. A
            // feature may therefore lack a frame in its second view, but not in its first.
            ++util::at(unpairedByFrame, static_cast<std::size_t>(a));
            continue;
        }
        // 0 stands for both views valid, 1 for only the first, 2 for an invalid first view.
        const int kind = feature.isValidView(0) ? (feature.isValidView(1) ? 0 : 1) : 2;
        // Needs its own test because the flat index would hide it: 2 and 13 give 33, the cell of 3
        // and 3. A first index of 10 or more already reaches 100, past the end.
        if (std::size_t(b) >= 10) throw std::out_of_range("invalid vector subscript");
        ++util::at(byFramePair[kind], static_cast<std::size_t>(a) * 10 + static_cast<std::size_t>(b));
    }
}

} // namespace tracker
