#ifndef ORVANTA_TRACKER_DETECT_FEATURE_FILTERS_H
#define ORVANTA_TRACKER_DETECT_FEATURE_FILTERS_H

// The filters the visual tracker runs over its feature lists every tracked
// frame set: random order, rejection outside the tracking area or where the
// camera cannot unproject, thinning of close pairs and of surplus one-view
// features, removal of dead tracks, and the consistency check of the codes.

#include "tracker/records/feature.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace odometry {
struct Parameters;
struct ParametersTracker;
} // namespace odometry

namespace tracker {

class Frame;
class TrackStatistics;

// Work lists of the pruning, kept by the owner so that their capacity
// carries over from call to call.
struct PruningWorkLists {
    struct ClosePair {
        double squaredDistance;
        std::size_t first;
        std::size_t second;
    };
    struct SingleView {
        std::uint64_t trackLength;
        std::size_t position;
    };
    std::vector<std::size_t> removals;
    std::vector<ClosePair> closePairs;
    std::vector<SingleView> singleViews;
};

void shuffleFeatures(Feature *first, Feature *last, std::mt19937 &engine);

// The key of a corner born in frame `frameNumber`: the same in every run that
// finds the corner there, never 0.
std::uint64_t trackBirthKey(const Feature &corner, std::int32_t frameNumber);

// The key a track is ordered by: its birth key, else its id.
std::uint64_t trackOrderKey(const Feature &feature);

// A random order that is a fixed function of one salt per call (two draws of
// the engine, whatever the list) and each feature's own key: its birth key,
// else its track id, or for a new corner without one, its position. The features two runs share
// keep their order between them even when the lists differ in a feature or
// two, and the engine does not advance by the lists' lengths. The work
// lists only carry their capacity from call to call.
struct FeatureOrderWorkLists {
    struct Keyed {
        std::uint64_t key;
        std::uint64_t own;
        std::size_t position;
    };
    std::vector<Keyed> keyed;
    std::vector<Feature> ordered;
};
void orderFeaturesByKeys(std::vector<Feature> &features, std::mt19937 &engine, FeatureOrderWorkLists &workLists);

// Status 6 on both views of a feature when a valid view cannot be
// unprojected (with `rejectUnprojectableFeatures`) or lies outside the
// centred tracking area. Valid views must name a VIO frame of the list.
void rejectBorderFeatures(const odometry::ParametersTracker &parameters, const std::vector<const Frame *> &vioFrames,
                          std::vector<Feature> &features);

// Thins close pairs (unless `preTracked`) and surplus one-view features
// (status 8), then erases every feature whose first view is not valid,
// reporting those not thinned to `statistics` as ended. `minDistance` is the
// tracker's minimum feature distance in pixels. With `validate` the list is
// checked by checkFeatureConsistency before the removal.
void pruneFeatures(std::vector<Feature> &features, double time, bool preTracked, int minDistance,
                   TrackStatistics *statistics, std::size_t cameraCount, const odometry::ParametersTracker &parameters,
                   PruningWorkLists &workLists, bool validate = false);

// The trackers check their lists in debug builds only: the check guards
// against broken records, which release builds never produce.
#ifdef NDEBUG
constexpr bool VALIDATE_FEATURES = false;
#else
constexpr bool VALIDATE_FEATURES = true;
#endif

// Throws std::out_of_range for a status outside 0 to 9 in either view, a
// first-view frame index outside 0 to 9, or a second-view frame index of 10
// or more; every list the sub-trackers produce passes.
void checkFeatureConsistency(const std::vector<Feature> &features);

} // namespace tracker

#endif
