#ifndef ORVANTA_UTIL_IMAGE_IMAGE_REMAP_H
#define ORVANTA_UTIL_IMAGE_IMAGE_REMAP_H

// Resampling of images through a table computed once from a mapping function
// (undistortion, rectification): for every target pixel the table names its
// source pixel and, for bilinear sampling, four 8-bit weights. Remapping a
// frame then costs integer arithmetic only.

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class ImageRemap {
public:
    struct Point {
        float x, y; // source pixel coordinates
    };
    // (target column, target row) -> source position.
    using Mapping = std::function<Point(int x, int y)>;

    // Sizes up to 65535 in each dimension; larger ones fail with "Source image
    // is too large (WxH). Maximum=65535" (or "Target ..."), source first.
    // With cornerBasedCoordinates false, pixel centres lie at whole coordinates.
    static std::unique_ptr<ImageRemap> create(int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                                              const Mapping &mapping, bool bilinear, bool cornerBasedCoordinates);

    // Rebuilds the table; after a failure the table is empty.
    virtual void init(int srcWidth, int srcHeight, int dstWidth, int dstHeight, const Mapping &mapping, bool bilinear,
                      bool cornerBasedCoordinates) = 0;
    virtual ~ImageRemap();

    // Source and target are tightly packed rows of channels × bytesPerChannel
    // bytes per pixel (1 to 4; bilinear only with one byte per channel).
    // `validity` (one byte per target pixel, optional) receives 1 where the
    // pixel has a source not masked out, else 0; `mask` (one byte per source
    // pixel, optional) excludes source pixels where it is 0. Target pixels
    // without source become 0. Masked-out neighbours in bilinear mode lose
    // their share: the result darkens towards 0 there.
    // Safe to call concurrently into different targets; not during init.
    virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel, std::uint8_t *target,
                       std::uint8_t *validity = nullptr, const std::uint8_t *mask = nullptr) const = 0;
};

} // namespace util

#endif
