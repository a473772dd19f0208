#ifndef ORVANTA_API_INPUTS_FRAME_INPUT_CHECKS_H
#define ORVANTA_API_INPUTS_FRAME_INPUT_CHECKS_H

// Checks of the caller's frame arguments, made before anything (recorder,
// OpenCV, the tracker) reads them, so that a mistake comes back as
// "Orvanta error: <call>: <argument> ..." and leaves the session usable.

#include "orvanta/input_frame.h"
#include "orvanta/types.h"

#include <cstddef>
#include <cstdint>

namespace api {

// Larger image sides than this are taken for a mistake.
constexpr int MAX_IMAGE_SIDE = 65535;
// Larger depth scales than this are taken for a mistake.
constexpr double DEPTH_SCALE_BOUND = 1e20;
// Refusal of a stereo input by a mono session.
constexpr const char *STEREO_NEEDED = "Must set parameter `useStereo: True` if using stereo input.";

void checkFrameNumber(const char *call, int frameNumber);
// Width and height of a frame, with or without pixels.
void checkImageSize(const char *call, const char *argument, int width, int height);
// Pixels of the given format; `stride` is bytes per row, 0 or less packed.
void checkImage(const char *call, const char *argument, int width, int height, orvanta::ColorFormat format,
                const std::uint8_t *data, int stride = 0);
// An image that may be absent (null data).
void checkOptionalImage(const char *call, const char *argument, int width, int height, orvanta::ColorFormat format,
                        const std::uint8_t *data);
void checkDepth(const char *call, int width, int height, orvanta::ColorFormat format, const std::uint8_t *data,
                double depthScale);
void checkFeatures(const char *call, const void *features, std::size_t count);
void checkFrameSet(const orvanta::InputFrameSet *frameSet);

} // namespace api

#endif
