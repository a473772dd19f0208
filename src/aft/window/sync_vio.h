#ifndef ORVANTA_AFT_WINDOW_SYNC_VIO_H
#define ORVANTA_AFT_WINDOW_SYNC_VIO_H

// The VIO side of the sliding-window back end, behind `slam::SlamAft`: it
// keeps the VIO window (a sliding-window SLAM base over a copy of the
// parameters with the VIO side's choices), makes a key frame of every
// sample with a frame set, culls the window, runs the VIO bundle adjustment
// every few steps, and either exchanges with the SLAM side (with SLAM) or
// aligns its map to absolute poses itself (without). Each frame step hands
// back its window's state, which the caller turns into its output.

#include "aft/window/sliding_window_parts.h"
#include "slam/pipeline/slam_parts.h"
#include "slam/records/slam_aft.h"

#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class DebugPublisher;
}

namespace aft {

class SyncVio {
public:
    // Of a connected debug interface; null for none.
    struct DebugPublishers {
        slam::DebugPublisher *vioSide = nullptr;
        slam::DebugPublisher *slamSide = nullptr;
    };

    // The SLAM back end gets the caller's parameters as they are, every other
    // part the VIO side's copy. Keeps its own copies of the parameters and
    // the parts tables; a part the settings need but the tables lack is
    // refused here.
    static std::unique_ptr<slam::SlamAft> build(const odometry::Parameters &parameters,
                                                const DebugPublishers &debugPublishers,
                                                const slam::SlamParts &slamParts, const SlidingWindowParts &parts);
};

} // namespace aft

#endif
