/*
 * Builds a frame's image pyramid from its bitmap, keeping one that already exists, and throws when
 * the frame has neither.
 */
#include "tracker/frame/frame.h"

#include "util/base/error.h"
#include "util/image/bitmap.h"
#include "util/timing/time_statistics.h"

namespace tracker {

void Frame::buildPyramid(ImagePyramid::Factory &factory) {
    if (pyramid) return;
    if (!bitmap) util::throwError("Cannot build an image pyramid for a frame without an image.");
    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "pyramids");
    pyramid = factory.build(*bitmap);
}

Frame::~Frame() = default;

} // namespace tracker
