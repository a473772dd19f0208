/*
 * Copies caller images into pooled bitmaps, converting channels on the way. Each kind of copy has
 * its own pool, created on first use from that image's size, and the channel count of the input
 * selects the conversion. Inputs with an unsupported channel count throw.
 */
#include "api/inputs/frame_copier.h"

#include "util/base/error.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace api {
namespace {

// The lambda captures by value because the pool keeps it and may call it after this function has
// returned.
std::unique_ptr<util::Allocator<util::Bitmap>> makePool(const char *name, int width, int height, int channels) {
    return std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createWithType(width, height, channels, util::Bitmap::DataType::UINT8); }, name, 0);
}

[[noreturn]] void unsupportedChannels(int channels) { util::throwError("unsuppored number of channels %d", channels); }

} // namespace

std::unique_ptr<util::Allocator<util::Bitmap>> makeBitmapPool(const char *name, int width, int height,
                                                              orvanta::ColorFormat format) {
    return std::make_unique<util::Allocator<util::Bitmap>>([=] { return util::Bitmap::create(width, height, format); },
                                                           name, 0);
}

std::shared_ptr<util::Bitmap> FrameCopier::copyAsColorFrame(util::Bitmap &image, orvanta::ColorFormat format) {
    // Later images may differ in size: OpenCV's cvtColor and copyTo reallocate a destination whose
    // size or type does not fit.
    if (!colorPool) colorPool = makePool("API copy as color frame", image.getWidth(), image.getHeight(), 3);
    std::shared_ptr<util::Bitmap> copy = colorPool->acquire();
    const int channels = image.getChannelCount();
    if (channels == 1) {
        cv::cvtColor(image.getMat(), copy->getMat(), cv::COLOR_GRAY2RGB);
    } else if (channels == 3 || channels == 4) {
        // The format decides just the channel order; whether there is an alpha channel to drop
        // comes from the image itself.
        if (format == orvanta::ColorFormat::BGR || format == orvanta::ColorFormat::BGRA) {
            cv::cvtColor(image.getMat(), copy->getMat(), channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
        } else {
            // copyTo also takes over the source's type, so an RGBA image gives a four-channel copy
            // although the pool's bitmaps start with three.
            image.getMat().copyTo(copy->getMat());
        }
    } else {
        unsupportedChannels(channels);
    }
    return copy;
}

std::shared_ptr<util::Bitmap> FrameCopier::copyAsGrayFrame(const util::Bitmap &image) {
    if (!grayPool) grayPool = makePool("API copy as gray frame", image.getWidth(), image.getHeight(), 1);
    std::shared_ptr<util::Bitmap> copy = grayPool->acquire();
    const int channels = image.getChannelCount();
    switch (channels) {
    case 1: image.getMat().copyTo(copy->getMat()); break;
    // Takes the first channel as it is, with no weighting against the second.
    case 2: cv::extractChannel(image.getMat(), copy->getMat(), 0); break;
    case 3: cv::cvtColor(image.getMat(), copy->getMat(), cv::COLOR_RGB2GRAY); break;
    case 4: cv::cvtColor(image.getMat(), copy->getMat(), cv::COLOR_RGBA2GRAY); break;
    default: unsupportedChannels(channels);
    }
    return copy;
}

} // namespace api
