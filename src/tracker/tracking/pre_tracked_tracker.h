#ifndef ORVANTA_TRACKER_TRACKING_PRE_TRACKED_TRACKER_H
#define ORVANTA_TRACKER_TRACKING_PRE_TRACKED_TRACKER_H

// Sub-tracker for features tracked outside the engine: continues the tracks
// whose source identifiers the new frame lists again and offers the other
// identifiers as new features. No image processing.

#include "tracker/tracking/sub_tracker.h"

#include <memory>
#include <vector>

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class FrameSet;

// Tracking continues every feature whose identifier the new frame lists again;
// a vanished identifier loses its track (status 3) and an empty list changes
// nothing. Detection offers every listed identifier that no feature of the
// last tracked list carries, in a random order (engine seeded with 5489).
class PreTracked : public SubTracker {
public:
    // Nothing of the frame set is kept.
    static std::unique_ptr<PreTracked> build(const FrameSet &frameSet);
    ~PreTracked() override;
};

} // namespace tracker

#endif
