/*
 * Chooses a filter by its exact name and passes the parameters on unchanged to the function that
 * builds it; a name it cannot serve ends in an error.
 */
#include "slam/pointmatch/data_points_filter.h"

#include "util/base/error.h"

namespace slam {
namespace pointmatch {

std::unique_ptr<DataPointsFilter> makeDataPointsFilter(const std::string &name, const ModuleParameters &parameters) {
    if (name == "OctreeGridDataPointsFilter") return makeOctreeGridFilter(parameters);
    if (name == "SurfaceNormalDataPointsFilter") return makeSurfaceNormalFilter(parameters);
    if (name == "ObservationDirectionDataPointsFilter") return makeObservationDirectionFilter(parameters);
    if (name == "OrientNormalsDataPointsFilter") return makeOrientNormalsFilter(parameters);
    // Caught ahead of the general error so that the message can name the setting to clear.
    if (name == "SpectralDecompositionDataPointsFilter") {
        util::throwError("SpectralDecompositionDataPointsFilter is not available in this build: clear "
                         "icpSpectralDecomposition");
    }
    util::throwError("unknown data-points filter: %s", name.c_str());
}

} // namespace pointmatch
} // namespace slam
