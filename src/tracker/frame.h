#ifndef ORVANTA_TRACKER_FRAME_H
#define ORVANTA_TRACKER_FRAME_H

// One camera frame of a frame set, as far as detection and optical flow use
// it: its image size, camera index, bitmap and the pyramid built from it.

#include "tracker/image_pyramid.h"

#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

class Frame {
public:
    // Empty when the frame carries no image.
    std::shared_ptr<util::Bitmap> bitmap;
    // Built once, on first use, and kept (null until then).
    std::shared_ptr<ImagePyramid> pyramid;

    // Builds the pyramid from the bitmap unless the frame has one already.
    void buildPyramid(ImagePyramid::Factory &factory);

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Keys the per-camera lists of the visualisation record.
    virtual int cameraIndex() const = 0;
    virtual ~Frame();
};

} // namespace tracker

#endif
