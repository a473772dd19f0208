#ifndef ORVANTA_BITMAP_H
#define ORVANTA_BITMAP_H

// Image buffer of the native interface (the images that a replay hands out
// with its outputs). A bitmap owns its pixels, shares them with an OpenCV
// matrix, or refers to memory it neither owns nor frees. The session's frame
// inputs take plain pointers instead, read during the call only (vio.h).

#include "orvanta/export.h"
#include "orvanta/types.h"

#include <cstdint>
#include <memory>

namespace cv {
class Mat;
}

namespace orvanta {

class ORVANTA_EXPORT Bitmap {
public:
    virtual ~Bitmap();
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // Derived from the pixel type: BGR and BGRA bitmaps report RGB and RGBA.
    virtual ColorFormat getColorFormat() const = 0;
    virtual const std::uint8_t *getConstData() const = 0;
    virtual std::uint8_t *getData() = 0;

    // An OpenCV view of the pixels. With `toBgr`, RGB and RGBA bitmaps are
    // returned as new BGR and BGRA matrices; every other result shares the
    // bitmap's memory and is valid only while the bitmap is.
    cv::Mat asOpenCV(bool toBgr = false);

    // Allocated, not initialised.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
    // Refers to caller memory that must outlive the bitmap; a stride of 0 or
    // less means packed rows.
    static std::unique_ptr<Bitmap> createReference(int width, int height, ColorFormat colorFormat, std::uint8_t *data,
                                                   int stride = 0);
    // Shares the matrix's pixels.
    static std::unique_ptr<Bitmap> createReference(cv::Mat &matrix);
};

} // namespace orvanta

#endif
