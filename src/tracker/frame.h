#ifndef ORVANTA_TRACKER_FRAME_H
#define ORVANTA_TRACKER_FRAME_H

// One camera frame of a frame set, as far as detection and optical flow use
// it: its image size, camera index and the pyramid built from its image.

#include <memory>

namespace tracker {

class ImagePyramid;

class Frame {
public:
    // Built once, on first use, and kept (null until then).
    std::shared_ptr<ImagePyramid> pyramid;

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Keys the per-camera lists of the visualisation record.
    virtual int cameraIndex() const = 0;
    virtual ~Frame();
};

} // namespace tracker

#endif
