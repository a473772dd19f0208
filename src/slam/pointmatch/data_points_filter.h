#ifndef ORVANTA_SLAM_POINTMATCH_DATA_POINTS_FILTER_H
#define ORVANTA_SLAM_POINTMATCH_DATA_POINTS_FILTER_H

// Filters that turn one cloud into another: octree down-sampling, surface
// normals, observation directions and normal orientation.

#include "slam/pointmatch/data_points.h"
#include "slam/pointmatch/module_parameters.h"

#include <memory>
#include <string>

namespace slam {
namespace pointmatch {

class DataPointsFilter {
public:
    virtual ~DataPointsFilter() = default;
    virtual DataPoints filter(const DataPoints &input) = 0;
};

// By name: "OctreeGridDataPointsFilter" (maxSizeByNode, buildParallel),
// "SurfaceNormalDataPointsFilter" (knn, maxDist),
// "ObservationDirectionDataPointsFilter" (x, y, z: the observer),
// "OrientNormalsDataPointsFilter" (towardCenter). An unknown name or
// parameter throws "Orvanta error: …"; "SpectralDecompositionDataPointsFilter"
// is known but not part of this layer, and is refused as such.
std::unique_ptr<DataPointsFilter> makeDataPointsFilter(const std::string &name,
                                                       const ModuleParameters &parameters = {});

// The filters themselves, for the factory.
std::unique_ptr<DataPointsFilter> makeOctreeGridFilter(const ModuleParameters &parameters);
std::unique_ptr<DataPointsFilter> makeSurfaceNormalFilter(const ModuleParameters &parameters);
std::unique_ptr<DataPointsFilter> makeObservationDirectionFilter(const ModuleParameters &parameters);
std::unique_ptr<DataPointsFilter> makeOrientNormalsFilter(const ModuleParameters &parameters);

} // namespace pointmatch
} // namespace slam

#endif
