#ifndef ORVANTA_AFT_MARGINALISATION_VIO_FACTOR_RECOVERER_H
#define ORVANTA_AFT_MARGINALISATION_VIO_FACTOR_RECOVERER_H

// Recovers the VIO factor between two key frames of a map: what a slice of
// the map knows about their relative motion, velocities and biases, kept as
// one 26-row factor once the slice's other key frames and map points are
// gone. Works on a private copy of the slice, so the caller's map is never
// changed.

#include "slam/records/map_links.h"
#include "util/math/se3.h"

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
class Map;
struct MapSlice;
} // namespace slam

namespace aft::mapCullingHelpers {

class VioFactorRecoverer {
public:
    static std::unique_ptr<VioFactorRecoverer> build(const odometry::Parameters &parameters);

    // The slice must hold both key frames, with their speed-and-bias blocks,
    // as its first free key frames; a missing one throws std::out_of_range.
    // `pose` (may be null) receives the newer key frame's pose of the copy;
    // `optimizeFirst` optimises the copy, holding the older key frame, before
    // marginalising. False when the optimisation or the marginalisation fails
    // or the result is no usable factor; `factor` is then left as it was.
    virtual bool recover(const slam::Map &map, const slam::MapSlice &slice, int olderId, int newerId,
                         slam::VioFactorPayload &factor, util::SE3d *pose, bool optimizeFirst) = 0;
    // Adds the last recovery's copy to the publisher's open map view: key
    // frames under id - 100000 (flags 256, and 64 for the two ends of the
    // factor), then the map points (flags 1024). Nothing before the first
    // recovery.
    virtual void publishDebug(slam::DebugPublisher &view) = 0;
    virtual ~VioFactorRecoverer();
};

} // namespace aft::mapCullingHelpers

#endif
