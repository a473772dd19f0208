#ifndef ORVANTA_AFT_MARGINALISATION_MARGINALIZERS_H
#define ORVANTA_AFT_MARGINALISATION_MARGINALIZERS_H

// The two ways a key frame leaves a sliding-window map as a dense prior:
// the simple marginaliser folds the oldest key frame into a prior on its
// successor; the full marginaliser keeps a first-estimate map, which holds
// every key frame a prior touches at the values it had when it first entered
// (so the prior's linearisation point never moves), and marginalises there.
//
// Both change nothing when they fail: the key frame, its factors and the
// map's prior stay as they were (and so does the first-estimate map).

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft::mapCullingHelpers {

class SimpleMarginalizer {
public:
    static std::unique_ptr<SimpleMarginalizer> build(const odometry::Parameters &parameters);

    // k is the oldest key frame and s its successor; the anchor is not used.
    // True when k was removed and the map's prior replaced by one over s.
    // With the map-point option, the points k and s both see are eliminated
    // too, and s's observations of them leave the map with k.
    virtual bool marginalize(slam::Map &map, int keyFrameId, int successorId, int anchorId) = 0;
    virtual ~SimpleMarginalizer();
};

class FullMarginalizer {
public:
    static std::unique_ptr<FullMarginalizer> build(const odometry::Parameters &parameters);

    // Moves k's neighbourhood (its linked neighbours and the key frames no
    // newer than the anchor that share points with it, with their factors)
    // into the first-estimate map, marginalises k there and copies
    // the resulting prior into the map. True when k was removed.
    virtual bool marginalize(slam::Map &map, int keyFrameId, int successorId, int anchorId) = 0;
    // Rebuilds the first-estimate map from the map's prior after the map was
    // changed from outside, and removes from the map what is older than the
    // prior's newest key frame (except the prior's key frames) and the links
    // into them.
    virtual void resetFromMap(slam::Map &map) = 0;
    // The first-estimate map, for inspection; the reference is valid until the
    // next successful marginalisation or reset.
    virtual const slam::Map &firstEstimateMap() const = 0;
    virtual ~FullMarginalizer();
};

} // namespace aft::mapCullingHelpers

#endif
