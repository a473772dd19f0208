#ifndef ORVANTA_TRACKER_FLOW_STEREO_GEOMETRY_CHECK_H
#define ORVANTA_TRACKER_FLOW_STEREO_GEOMETRY_CHECK_H

// Whether the matches between the two cameras of a stereo pair fit the
// calibrated geometry at all. A few matches off their epipolar curves are
// normal (the epipolar test drops them); nearly all of them, frame after
// frame, mean the calibration is wrong. The first frames decide, once; the
// warning names an inverted imuToCamera when inverting one explains the
// matches.

#include "tracker/records/feature.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class StereoGeometryCheck {
public:
    virtual ~StereoGeometryCheck();
    // After the epipolar test of one pair: `tested` matches were tested and
    // those rejected carry the status EPIPOLAR_REJECT in `statusB`.
    virtual void observe(const std::vector<Feature::Point> &pointsA, const std::vector<Feature::Point> &pointsB,
                         const std::vector<int> &statusB, std::size_t tested, const Frame &frameA,
                         const Frame &frameB) = 0;

    static std::unique_ptr<StereoGeometryCheck> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
