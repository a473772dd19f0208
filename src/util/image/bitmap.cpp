/*
 * Implements the image buffer on top of a single cv::Mat, which holds all of a bitmap's state.
 * Factories translate a colour format into a channel count and data type, then into an OpenCV
 * matrix type; the getters translate back from the matrix. Since the matrix does not record
 * channel order, BGR input is reported as RGB. The public orvanta::Bitmap functions at the end
 * build on the same implementation, and pixel memory is either owned by the matrix or borrowed
 * from the caller.
 */
#include "util/image/bitmap.h"
#include "util/base/error.h"

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>

namespace util {
namespace {

struct FormatLayout {
    int channels;
    Bitmap::DataType type;
};

// RGB and BGR share one layout, as do RGBA and BGRA: the result describes memory, not the meaning
// of the channels.
FormatLayout layoutOf(orvanta::ColorFormat colorFormat) {
    using F = orvanta::ColorFormat;
    using T = Bitmap::DataType;
    switch (colorFormat) {
    case F::GRAY: return {1, T::UINT8};
    case F::RGB:
    case F::BGR: return {3, T::UINT8};
    case F::RGBA:
    case F::BGRA: return {4, T::UINT8};
    case F::GRAY16: return {1, T::UINT16};
    case F::GRAY_FLOAT32: return {1, T::FLOAT32};
    case F::TWO_CHANNEL: return {2, T::UINT8};
    default: throwError("unsupported colorFormat");
    }
}

int cvDepth(Bitmap::DataType type) {
    using T = Bitmap::DataType;
    switch (type) {
    case T::FLOAT32: return CV_32F;
    case T::UINT8: return CV_8U;
    case T::INT8: return CV_8S;
    case T::UINT16: return CV_16U;
    case T::INT16: return CV_16S;
    case T::INT32: return CV_32S;
    }
    // Reached only by a value outside the enumeration, for instance one cast from an integer.
    throwError("Unsupported datatype");
}

// Inverse of cvDepth. Depths without a DataType, such as CV_64F, throw, so a matrix put in through
// getMat() can make getDataType() fail.
Bitmap::DataType dataTypeOfDepth(int depth) {
    using T = Bitmap::DataType;
    switch (depth) {
    case CV_32F: return T::FLOAT32;
    case CV_8U: return T::UINT8;
    case CV_8S: return T::INT8;
    case CV_16U: return T::UINT16;
    case CV_16S: return T::INT16;
    case CV_32S: return T::INT32;
    default: throwError("Unsupported datatype");
    }
}

int cvType(int channels, Bitmap::DataType type) { return CV_MAKETYPE(cvDepth(type), channels); }

// AUTO_STEP lets OpenCV compute the stride as width times pixel size. A positive stride is in
// bytes, not pixels.
std::size_t strideOrPacked(int stride) { return stride > 0 ? std::size_t(stride) : std::size_t(cv::Mat::AUTO_STEP); }

class BitmapImpl : public Bitmap {
public:
    BitmapImpl() = default;
    explicit BitmapImpl(cv::Mat matrix) : mat(std::move(matrix)) {}

    int getWidth() const override { return mat.cols; }
    int getHeight() const override { return mat.rows; }

    // Worked out from depth and channel count on each call, so it follows changes made through
    // getMat(). A bitmap created as BGRA comes back as RGBA, and a combination with no format,
    // such as signed bytes, throws.
    orvanta::ColorFormat getColorFormat() const override {
        using F = orvanta::ColorFormat;
        const int channels = mat.channels();
        switch (mat.depth()) {
        case CV_8U:
            if (channels == 1) return F::GRAY;
            if (channels == 2) return F::TWO_CHANNEL;
            if (channels == 3) return F::RGB;
            if (channels == 4) return F::RGBA;
            break;
        case CV_16U:
            if (channels == 1) return F::GRAY16;
            break;
        case CV_32F: return F::GRAY_FLOAT32;
        default: break;
        }
        throwError("unsupported image type");
    }

    const std::uint8_t *getConstData() const override {
        ORVANTA_ASSERT(!isEmpty(), 205);
        return mat.data;
    }

    std::uint8_t *getData() override {
        ORVANTA_ASSERT(!isEmpty(), 210);
        return mat.data;
    }

    // Drops this bitmap's reference to the pixels; OpenCV frees them if it allocated them and no
    // other matrix shares them.
    void clear() override { mat = cv::Mat(); }
    bool isEmpty() const override { return mat.data == nullptr || mat.empty(); }
    std::unique_ptr<Bitmap> clone() const override { return std::make_unique<BitmapImpl>(mat.clone()); }
    int getChannelCount() const override { return mat.channels(); }
    DataType getDataType() const override { return dataTypeOfDepth(mat.depth()); }
    const cv::Mat &getMat() const override { return mat; }
    cv::Mat &getMat() override { return mat; }
    bool contains(int x, int y) const override { return 0 <= x && x < mat.cols && 0 <= y && y < mat.rows; }

    float getUint16AsFloat(int x, int y, int outOfBounds) const override {
        // Reading two bytes per pixel from any other layout would read past
        // the rows of narrower images.
        if (mat.type() != CV_16UC1) throwError("getUint16AsFloat() needs a 16-bit single-channel bitmap");
        if (!contains(x, y)) {
            if (outOfBounds == 1) return 0.0f;
            throwError("Out of bounds!");
        }
        return float(mat.at<std::uint16_t>(y, x));
    }

    // Replaces the previous matrix. The caller keeps ownership of `data`, which must outlive this
    // bitmap and each matrix that shares it. OpenCV takes rows before columns, hence height first.
    void wrap(int width, int height, int channels, DataType type, void *data, int stride) override {
        mat = cv::Mat(height, width, cvType(channels, type), data, strideOrPacked(stride));
    }

    bool encodePng(std::vector<std::uint8_t> &out) const override {
        // lodepng appends to its output vector, so old content has to go first.
        out.clear();
        using F = orvanta::ColorFormat;
        const F format = getColorFormat();
        LodePNGColorType pngType;
        switch (format) {
        case F::GRAY: pngType = LCT_GREY; break;
        case F::RGB: pngType = LCT_RGB; break;
        case F::RGBA: pngType = LCT_RGBA; break;
        // Each float is kept as its four bytes in memory order.
        case F::GRAY_FLOAT32: pngType = LCT_RGBA; break;
        // Two-channel and 16-bit grey bitmaps end here: they throw instead of returning false.
        default: throwError("Unsupported color format in png encoding (%d)", int(format));
        }
        // The encoder expects rows without gaps, while the matrix may have padding. A 100 pixel
        // wide RGB image with a stride of 320 is copied as 300 bytes per row.
        const std::size_t rowBytes = std::size_t(mat.cols) * mat.elemSize();
        std::vector<std::uint8_t> packed(rowBytes * std::size_t(mat.rows));
        for (int row = 0; row < mat.rows; ++row) {
            const std::uint8_t *source = mat.ptr<std::uint8_t>(row);
            std::copy(source, source + rowBytes, packed.begin() + std::ptrdiff_t(rowBytes * std::size_t(row)));
        }
        // Eight bits per channel fits the float case too: one float fills exactly one four-byte
        // RGBA pixel, so the width stays the same.
        return lodepng::encode(out, packed, unsigned(mat.cols), unsigned(mat.rows), pngType, 8) == 0;
    }

    // False means that encoding or writing failed; an unsupported format throws from encodePng(),
    // before the file is opened or truncated.
    bool savePng(const std::string &path) const override {
        std::vector<std::uint8_t> encoded;
        if (!encodePng(encoded)) return false;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(encoded.data()), std::streamsize(encoded.size()));
        // A failed open has already set the fail bit, so this one test covers opening and writing.
        return !file.fail();
    }

    std::size_t getStride() const override { return mat.step[0]; }

private:
    cv::Mat mat;
};

} // namespace

std::size_t bytesPerChannel(Bitmap::DataType type) {
    using T = Bitmap::DataType;
    switch (type) {
    case T::FLOAT32:
    case T::INT32: return 4;
    case T::UINT8:
    case T::INT8: return 1;
    case T::UINT16:
    case T::INT16: return 2;
    }
    throwError("Invalid data type");
}

int channelCount(orvanta::ColorFormat colorFormat) { return layoutOf(colorFormat).channels; }

Bitmap::DataType dataType(orvanta::ColorFormat colorFormat) { return layoutOf(colorFormat).type; }

std::size_t Bitmap::bytesPerChannel() const { return util::bytesPerChannel(getDataType()); }

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, orvanta::ColorFormat colorFormat) {
    const FormatLayout layout = layoutOf(colorFormat);
    return createZeroed(width, height, layout.channels, layout.type);
}

std::unique_ptr<Bitmap> Bitmap::createWithType(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, cvType(channels, type)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, cvType(channels, type), cv::Scalar::all(0)));
}

// Starting point for callers that then attach pixels with wrap() or through getMat(); until then
// the data getters fail their assertion.
std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(); }

std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &matrix) {
    return createWithType(matrix.cols, matrix.rows, matrix.channels(), dataTypeOfDepth(matrix.depth()));
}

} // namespace util

namespace orvanta {

Bitmap::~Bitmap() = default;

// Unlike util::Bitmap::create, this leaves the pixels uninitialised, so write them before reading.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    return util::Bitmap::createWithType(width, height, util::channelCount(colorFormat), util::dataType(colorFormat));
}

// Borrows `data` without copying: the buffer must outlive the bitmap, and writes through either
// are seen by both.
std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, ColorFormat colorFormat, std::uint8_t *data,
                                                int stride) {
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    bitmap->wrap(width, height, util::channelCount(colorFormat), util::dataType(colorFormat), data, stride);
    return bitmap;
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &matrix) {
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    // Copies only the matrix header. Pixels allocated by OpenCV are reference counted and stay
    // alive with the bitmap; memory that `matrix` merely borrows does not.
    bitmap->getMat() = matrix;
    return bitmap;
}

// Returns either a header over this bitmap's own pixels or, for RGB and RGBA with `toBgr`, a
// converted copy. The header does not keep the pixels alive, and writes to it change the bitmap;
// writes to the copy do not. Callers that need one behaviour in all cases must clone.
cv::Mat Bitmap::asOpenCV(bool toBgr) {
    const ColorFormat format = getColorFormat();
    std::uint8_t *data = getData();
    // Bitmaps made by the factories carry their stride; any other is taken as packed.
    const auto *self = dynamic_cast<const util::Bitmap *>(this);
    const std::size_t stride = self ? self->getStride() : std::size_t(cv::Mat::AUTO_STEP);
    // Floats leave early: the type below distinguishes just 16-bit from 8-bit, and a single
    // channel has no order to swap.
    if (format == ColorFormat::GRAY_FLOAT32) return cv::Mat(getHeight(), getWidth(), CV_32FC1, data, stride);
    const int type = CV_MAKETYPE(format == ColorFormat::GRAY16 ? CV_16U : CV_8U, util::channelCount(format));
    cv::Mat header(getHeight(), getWidth(), type, data, stride);
    if (!toBgr) return header;
    cv::Mat converted;
    if (format == ColorFormat::RGB) {
        cv::cvtColor(header, converted, cv::COLOR_RGB2BGR);
        return converted;
    }
    if (format == ColorFormat::RGBA) {
        cv::cvtColor(header, converted, cv::COLOR_RGBA2BGRA);
        return converted;
    }
    return header;
}

} // namespace orvanta
