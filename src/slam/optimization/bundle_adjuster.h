#ifndef ORVANTA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_H
#define ORVANTA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_H

// Chooses the part of the SLAM map to optimise (a window around the newest
// key frame, the whole map, the sliding-window back end's key frames, or
// the part after a loop closure), optimises it and cleans the map after:
// outlier observations and unusable map points go, estimated depths follow
// the new geometry.

#include "slam/map/map_slice.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapOptimizer;

class BundleAdjuster {
public:
    enum Status : std::int32_t {
        OPTIMIZED = 0, // the cost decreased
        NOT_OPTIMIZED = 1, // disabled, too little data, or no decrease
        FAILED = 2, // numerical failure: nothing was committed or cleaned
    };

    static std::unique_ptr<BundleAdjuster> build(const odometry::Parameters &parameters);

    virtual ~BundleAdjuster() = default;
    // An empty score keeps every map point.
    virtual Status localBundleAdjustment(Map &map, int minKeyFrameId, const MapSlice::Builder::Score &score) = 0;
    virtual Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds,
                                       const MapSlice::Builder::Score &score) = 0;
    virtual Status globalBundleAdjustment(Map &map) = 0;
    virtual Status loopClosureBundleAdjustment(Map &map, int loopKeyFrameId) = 0;
    // From now on the global selection fixes no key frame.
    virtual void disableFirstKeyFrameAnchor() = 0;
    virtual bool lastSliceHasMapPoint(int id) const = 0;
    virtual bool lastSliceFixesMapPoint(int id) const = 0;
    virtual bool lastSliceHasKeyFrame(int id) const = 0;
    virtual bool lastSliceFixesKeyFrame(int id) const = 0;
    virtual bool isLastReferenceKeyFrame(int id) const = 0;
    // Called by the SLAM core after every run; has no effect.
    virtual void afterRun(int value) = 0;
    virtual MapOptimizer &mapOptimizer() = 0;
    // The slice the global selection would optimise, not optimised.
    virtual const MapSlice &prepareGlobalSlice(Map &map) = 0;
};

} // namespace slam

#endif
