#ifndef ORVANTA_API_EXPOSURE_AUTO_EXPOSURE_H
#define ORVANTA_API_EXPOSURE_AUTO_EXPOSURE_H

// Chooses camera exposure time and gain so that the mean brightness of the
// frames shown to it approaches a target, and hands each new setting to a
// callback. It reads the parameter record, so it lives beside the session
// that feeds it rather than with the other foundations.

#include "orvanta/types.h"
#include "parameters/parameters.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class AutoExposure {
public:
    using Callback = std::function<void(const orvanta::AutoExposureOutput &)>;

    // Fails with "Orvanta error: Auto-exposure: ..." on invalid settings. With
    // a callback, it is called once with the starting setting.
    static std::unique_ptr<AutoExposure> create(const odometry::Parameters &parameters, const Callback &callback);

    // One frame: time in seconds, 8-bit pixel rows of the given colour format,
    // the row stride in pixels (0 or less: the width), and the exposure time
    // (seconds) and gain the frame was taken with (0 or less: not known). May
    // call the callback once, on this thread.
    virtual void process(double time, int width, int height, const std::uint8_t *data, orvanta::ColorFormat colorFormat,
                         int rowStride, int cameraIndex, float exposureSeconds, float gain) = 0;
    // True from the first frame whose brightness was close enough to the target.
    virtual bool isInitialized() const = 0;
    // Kept for the session; nothing here reads it.
    virtual void setContext(std::uintptr_t context) = 0;
    virtual ~AutoExposure();
};

} // namespace util

#endif
