#ifndef ORVANTA_UTIL_IMAGE_BITMAP_H
#define ORVANTA_UTIL_IMAGE_BITMAP_H

// The system's image buffer: one OpenCV matrix whose size, channel count,
// data type and row stride describe the bitmap. Pixels are owned, shared with
// other matrices, or caller memory (reference bitmaps and `wrap`).

#include "orvanta/bitmap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {

class Bitmap : public orvanta::Bitmap {
public:
    enum class DataType : std::int32_t {
        FLOAT32 = 1,
        UINT8 = 2,
        INT8 = 3,
        UINT16 = 4,
        INT16 = 5,
        INT32 = 6,
    };

    virtual void clear() = 0;
    virtual bool isEmpty() const = 0;
    // Deep copy with packed rows.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    virtual DataType getDataType() const = 0;
    virtual const cv::Mat &getMat() const = 0;
    virtual cv::Mat &getMat() = 0;
    virtual bool contains(int x, int y) const = 0;
    // The 16-bit value at (x, y) of a single-channel 16-bit bitmap. Outside
    // the image: 0 when `outOfBounds` is 1, else an error.
    virtual float getUint16AsFloat(int x, int y, int outOfBounds) const = 0;
    // Refers to caller memory without copying; stride 0 or less: packed rows.
    virtual void wrap(int width, int height, int channels, DataType type, void *data, int stride) = 0;
    // GRAY, RGB, RGBA, and GRAY_FLOAT32 stored as the RGBA bytes of each float.
    virtual bool encodePng(std::vector<std::uint8_t> &out) const = 0;
    virtual bool savePng(const std::string &path) const = 0;
    virtual std::size_t getStride() const = 0;

    std::size_t bytesPerChannel() const;

    // Allocated and filled with zeros.
    static std::unique_ptr<Bitmap> create(int width, int height, orvanta::ColorFormat colorFormat);
    // Allocated, not initialised.
    static std::unique_ptr<Bitmap> createWithType(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createEmpty();
    // Same size, channel count and data type as the matrix; nothing copied.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &matrix);
};

std::size_t bytesPerChannel(Bitmap::DataType type);
int channelCount(orvanta::ColorFormat colorFormat);
Bitmap::DataType dataType(orvanta::ColorFormat colorFormat);

} // namespace util

#endif
