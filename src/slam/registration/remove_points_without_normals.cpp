/*
 * Compacts a point cloud in place in one forward pass, then cuts off the tail.
 */
#include "slam/registration/remove_points_without_normals.h"

#include "util/base/error.h"

namespace slam {

void RemovePointsWithoutNormalsDataPointsFilter::inPlaceFilter(pointmatch::DataPoints &cloud) const {
    if (!cloud.hasDescriptor("normals")) {
        util::throwError("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
    int kept = 0;
    for (int i = 0; i < cloud.pointCount(); ++i) {
        const auto normal = cloud.descriptorView("normals").col(i);
        if (normal(0) == 0.0f && normal(1) == 0.0f && normal(2) == 0.0f) continue;
        // kept never exceeds i, so a copy overwrites only a slot already read: with point 1
        // dropped, point 2 goes to slot 1.
        if (kept != i) cloud.copyPoint(i, kept);
        ++kept;
    }
    cloud.shrink(kept);
}

} // namespace slam
