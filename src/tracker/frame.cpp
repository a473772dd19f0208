/*
 * Gives the frame class its virtual destructor, defined out of line.
 */
#include "tracker/frame.h"

#include "tracker/image_pyramid.h"

namespace tracker {

Frame::~Frame() = default;

} // namespace tracker
