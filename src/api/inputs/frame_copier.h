#ifndef ORVANTA_API_INPUTS_FRAME_COPIER_H
#define ORVANTA_API_INPUTS_FRAME_COPIER_H

// The session's own copies of caller images, in bitmaps from pools that the
// first copy of each kind creates: a single-channel copy for tracking and a
// colour copy in RGB order for key frames, callbacks and visualization.
// Copies always have the input's size; the pools' first size is only a start.
// Copies are made on the input thread; they may be released on any thread.

#include "orvanta/types.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <memory>

namespace api {

// A growing pool of bitmaps of one size and format, for the copy roads of the
// frame inputs.
std::unique_ptr<util::Allocator<util::Bitmap>> makeBitmapPool(const char *name, int width, int height,
                                                              orvanta::ColorFormat format);

class FrameCopier {
public:
    // One channel becomes grey RGB; BGR and BGRA become RGB; other three and
    // four channel images are copied unchanged.
    std::shared_ptr<util::Bitmap> copyAsColorFrame(util::Bitmap &image, orvanta::ColorFormat format);
    // Colour is weighted as RGB whatever its format; two channels give channel 0.
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &image);

private:
    std::unique_ptr<util::Allocator<util::Bitmap>> colorPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayPool;
};

} // namespace api

#endif
