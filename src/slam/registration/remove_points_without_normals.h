#ifndef ORVANTA_SLAM_REGISTRATION_REMOVE_POINTS_WITHOUT_NORMALS_H
#define ORVANTA_SLAM_REGISTRATION_REMOVE_POINTS_WITHOUT_NORMALS_H

// Drops the points whose computed normal is all zero (too few neighbours to
// fit a plane), keeping the order of the others. A NaN component is not
// zero: such a point stays.

#include "slam/pointmatch/data_points.h"

namespace slam {

class RemovePointsWithoutNormalsDataPointsFilter {
public:
    // Throws "Orvanta error: RemovePointsWithoutNormalsDataPointsFilter:
    // normals not found in descriptors." without a "normals" descriptor.
    void inPlaceFilter(pointmatch::DataPoints &cloud) const;
};

} // namespace slam

#endif
