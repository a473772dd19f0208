#ifndef ORVANTA_FRONTEND_H
#define ORVANTA_FRONTEND_H

// A caller-supplied front end that detects and tracks features on raw 8-bit
// grey pixels in place of the built-in tracker's image operations. The pixels
// are the session's own copies, valid during each call only.

#include "orvanta/export.h"
#include "orvanta/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta {

class ORVANTA_EXPORT Frontend {
public:
    virtual ~Frontend();
    // Receives the session's YAML configuration once, when the session is
    // built with one.
    virtual void configure(const std::string & /* yaml */) {}
    // New features of one image.
    virtual void detect(int width, int height, const std::uint8_t *pixels, std::vector<PixelCoordinates> &out) = 0;
    // Follows `previousPoints` into the current image: `points` holds the
    // initial guesses in and the results out; `tracked` gets one flag per
    // point. `flag` is passed through from the tracker.
    virtual void track(int width, int height, const std::uint8_t *previous, const std::uint8_t *current,
                       const std::vector<PixelCoordinates> &previousPoints, std::vector<PixelCoordinates> &points,
                       std::vector<bool> &tracked, bool flag) = 0;
};

} // namespace orvanta

#endif
