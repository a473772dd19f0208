#ifndef ORVANTA_INPUT_FRAME_H
#define ORVANTA_INPUT_FRAME_H

// Frames handed to a session as one synchronised set (Vio::addFrameSet). The
// caller owns the pixels, features and extra data: the session reads them, and
// copies what it keeps, during the call only.

#include "orvanta/types.h"

#include <cstddef>
#include <cstdint>

namespace orvanta {

struct InputFrame {
    // Null for a frame without an image (features only).
    const std::uint8_t *data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Bytes per row; 0 or less means packed rows.
    std::int32_t stride = 0;
    ColorFormat colorFormat = ColorFormat::GRAY;
    bool isDepth = false;
    // Metres per depth unit.
    float depthScale = 0.0f;
    // 0 or less: not known.
    float exposureTime = 0.0f;
    float gain = 0.0f;
    const MonocularFeature *features = nullptr;
    std::size_t featureCount = 0;
    // Further per-frame data, interpreted by `extraDataType`.
    const void *extraData = nullptr;
    std::int32_t extraDataType = 0;
    // Bytes at `data`; needed for encoded frames, whose size no format gives.
    std::size_t dataSize = 0;
};

struct InputFrameSet {
    const InputFrame *frames = nullptr;
    std::size_t frameCount = 0;
    double time = 0.0;
    std::int32_t number = -1;
};

} // namespace orvanta

#endif
