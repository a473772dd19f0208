#ifndef ORVANTA_ODOMETRY_UPDATE_DUPLICATE_FRAME_CHECK_H
#define ORVANTA_ODOMETRY_UPDATE_DUPLICATE_FRAME_CHECK_H

// Tells whether a frame set carries new image content. Some cameras and
// replays deliver the same image more than once; such a set is skipped
// before tracking and the visual update. After a maximum time without new
// content a set goes through anyway, and a camera whose image stops changing
// while the others change loses its observations in the track store, and the
// listener (the tracker control) hears of it.

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

class PoseTrailTracks;
class StaleCameraListener;
struct Parameters;

class DuplicateFrameCheck {
public:
    virtual ~DuplicateFrameCheck();
    virtual bool isNewFrameSet(std::shared_ptr<tracker::FrameSet> frameSet, PoseTrailTracks &trackStore,
                               StaleCameraListener &staleCameras) = 0;

    // Keeps a reference to `parameters`, which must outlive the check.
    static std::unique_ptr<DuplicateFrameCheck> build(const Parameters &parameters);
};

} // namespace odometry

#endif
