/*
 * Checks the arguments of input calls before they are used. Each check returns silently or throws
 * at the first problem, with the name of the call, and in most cases the argument, in the message.
 * The image check builds on the size check, and the depth and frame-set checks build on the image
 * check, so a changed rule there reaches them all.
 */
#include "api/inputs/frame_input_checks.h"

#include "tracker/records/freak_descriptor_feature.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <cmath>
#include <string>

namespace api {
namespace {

// Lists what is accepted, so NONE, encoded video and numbers outside the enum are refused. A new
// pixel format must be added here before images can use it.
bool isPixelFormat(orvanta::ColorFormat format) {
    using F = orvanta::ColorFormat;
    switch (format) {
    case F::GRAY:
    case F::RGB:
    case F::RGBA:
    case F::BGR:
    case F::BGRA:
    case F::GRAY16:
    case F::GRAY_FLOAT32:
    case F::TWO_CHANNEL: return true;
    default: return false;
    }
}

// Channels times bytes per channel: RGB gives 3 * 1 = 3. Call it after isPixelFormat(), since
// other formats have no pixel layout.
std::size_t bytesPerPixel(orvanta::ColorFormat format) {
    return static_cast<std::size_t>(util::channelCount(format)) * util::bytesPerChannel(util::dataType(format));
}

} // namespace

void checkFrameNumber(const char *call, int frameNumber) {
    if (frameNumber < 0) util::throwError("%s: `frameNumber` must be 0 or more, got %d.", call, frameNumber);
}

void checkImageSize(const char *call, const char *argument, int width, int height) {
    // Both limits are inclusive: a side of 1 and a side of MAX_IMAGE_SIDE pass.
    if (width < 1 || height < 1 || width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
        util::throwError("%s: %s size %d x %d must be from 1 to %d pixels a side.", call, argument, width, height,
                         MAX_IMAGE_SIDE);
    }
}

// The order matters: size and format are settled first, so the row size below is computed from a
// positive, bounded width and a real pixel format.
void checkImage(const char *call, const char *argument, int width, int height, orvanta::ColorFormat format,
                const std::uint8_t *data, int stride) {
    if (!data) util::throwError("%s: `%s` is null.", call, argument);
    checkImageSize(call, argument, width, height);
    if (!isPixelFormat(format)) {
        util::throwError("%s: %s has colour format %d, which is not a pixel format.", call, argument,
                         static_cast<int>(format));
    }
    const std::size_t row = static_cast<std::size_t>(width) * bytesPerPixel(format);
    // The stride is compared in bytes: 640 RGB pixels need 1920, so 1919 fails. A stride of 0 or
    // less counts as not given and passes.
    if (stride > 0 && static_cast<std::size_t>(stride) < row) {
        util::throwError("%s: %s stride %d is below its row size %zu.", call, argument, stride, row);
    }
}

void checkOptionalImage(const char *call, const char *argument, int width, int height, orvanta::ColorFormat format,
                        const std::uint8_t *data) {
    // Null means there is no image, and its size and format are then not looked at.
    if (data) checkImage(call, argument, width, height, format, data);
}

// Format and scale are checked even when there is no data.
void checkDepth(const char *call, int width, int height, orvanta::ColorFormat format, const std::uint8_t *data,
                double depthScale) {
    if (format != orvanta::ColorFormat::GRAY && format != orvanta::ColorFormat::GRAY16)
        util::throwError("%s: unsupported depth format %d (GRAY or GRAY16).", call, static_cast<int>(format));
    // Refuses NaN and infinities; zero and negative scales pass.
    if (!std::isfinite(depthScale))
        util::throwError("%s: `depthScale` must be a finite number, got %g.", call, depthScale);
    checkOptionalImage(call, "depth image", width, height, format, data);
}

// Takes an untyped pointer so that any feature record can be checked. A null pointer with a count
// of 0 is a valid empty list.
void checkFeatures(const char *call, const void *features, std::size_t count) {
    if (count > 0 && !features) util::throwError("%s: `features` is null with a count of %zu.", call, count);
}

// An empty set passes, with or without a frames pointer. Features and extra data are checked
// before the encoded-frame test, so those checks cover encoded frames too.
void checkFrameSet(const orvanta::InputFrameSet *frameSet) {
    const char *call = "addFrameSet";
    if (!frameSet) util::throwError("%s: the frame set is null.", call);
    if (frameSet->frameCount > 0 && !frameSet->frames)
        util::throwError("%s: `frames` is null with a count of %zu.", call, frameSet->frameCount);
    for (std::size_t i = 0; i < frameSet->frameCount; ++i) {
        const orvanta::InputFrame &frame = frameSet->frames[i];
        // Puts the index into messages, such as "frames[1]" for the second frame.
        const std::string name = "frames[" + std::to_string(i) + "]";
        if (frame.featureCount > 0 && !frame.features) {
            util::throwError("%s: %s.features is null with a count of %zu.", call, name.c_str(), frame.featureCount);
        }
        // The type tag must match before the cast, because the extra data is untyped; data with
        // another tag is left unread.
        if (frame.extraData && frame.extraDataType == tracker::FREAK_INPUT_DATA_TYPE) {
            const auto &list = *static_cast<const tracker::FreakInputList *>(frame.extraData);
            if (list.count > 0 && !list.records) {
                util::throwError("%s: %s FREAK key points: `records` is null with a count of %zu.", call, name.c_str(),
                                 list.count);
            }
        }
        // Encoded frames are only recorded; their size describes the video.
        if (frame.colorFormat == orvanta::ColorFormat::ENCODED_H264) continue;
        if (frame.isDepth) {
            // Null is passed for the data, so this tests just the depth format and scale; the
            // pixels follow below together with their stride.
            checkDepth(call, frame.width, frame.height, frame.colorFormat, nullptr, frame.depthScale);
        }
        if (frame.data) {
            checkImage(call, name.c_str(), frame.width, frame.height, frame.colorFormat, frame.data, frame.stride);
        } else if (frame.width < 0 || frame.height < 0 || frame.width > MAX_IMAGE_SIDE ||
                   frame.height > MAX_IMAGE_SIDE) {
            util::throwError("%s: %s size %d x %d must be from 0 to %d pixels a side.", call, name.c_str(), frame.width,
                             frame.height, MAX_IMAGE_SIDE);
        }
    }
}

} // namespace api
