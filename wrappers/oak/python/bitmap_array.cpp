/*
 * Copies an engine bitmap into a new NumPy array that does not depend on the bitmap afterwards.
 * The colour format settles the channel count and the element width; these give the array's shape
 * and the number of bytes to copy from each row.
 */
#include "bitmap_array.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace orvanta_python {
namespace {

// Being noreturn, it ends the format chain in bitmapToArray, so the code after that chain can rely
// on a channel count of at least one.
[[noreturn]] void unsupportedFormat(orvanta::ColorFormat format) {
    char message[256];
    std::snprintf(message, sizeof(message), "Unsupported color format: %d", static_cast<int>(format));
    std::fprintf(stderr, "Orvanta ERROR: %s\n", message);
    throw std::runtime_error(std::string("Orvanta ") + message);
}

} // namespace

py::array bitmapToArray(const orvanta::Bitmap &bitmap) {
    const orvanta::ColorFormat format = bitmap.getColorFormat();
    int channels = 0;
    bool wide = false;
    if (format == orvanta::ColorFormat::RGB) {
        channels = 3;
    } else if (format == orvanta::ColorFormat::RGBA) {
        channels = 4;
    } else if (format == orvanta::ColorFormat::GRAY) {
        channels = 1;
    } else if (format == orvanta::ColorFormat::GRAY16) {
        channels = 1;
        wide = true;
    } else {
        unsupportedFormat(format);
    }
    const py::ssize_t height = bitmap.getHeight();
    const py::ssize_t width = bitmap.getWidth();
    const py::ssize_t elementSize = wide ? 2 : 1;
    std::vector<py::ssize_t> shape{height, width};
    if (channels > 1) shape.push_back(channels);
    py::array array(wide ? py::dtype::of<std::uint16_t>() : py::dtype::of<std::uint8_t>(), shape);
    // Pixel bytes without padding: at width 640, RGB takes 640 * 3 * 1 = 1920 and GRAY16 takes 640
    // * 1 * 2 = 1280.
    const std::size_t rowBytes = static_cast<std::size_t>(width * channels * elementSize);
    // An empty bitmap returns here, before the check that treats missing pixel data as an error.
    if (rowBytes == 0 || height == 0) return array;
    // Engine bitmaps may have padded rows; the OpenCV view carries the stride.
    const cv::Mat view = const_cast<orvanta::Bitmap &>(bitmap).asOpenCV(false);
    if (!view.data) throw std::runtime_error("Orvanta error: the bitmap has no pixel data.");
    auto *out = static_cast<std::uint8_t *>(array.mutable_data());
    for (py::ssize_t row = 0; row < height; ++row) {
        // The target rows are packed, so they advance by rowBytes, while view.ptr steps by the
        // source's own stride.
        std::memcpy(out + static_cast<std::size_t>(row) * rowBytes, view.ptr(static_cast<int>(row)), rowBytes);
    }
    return array;
}

} // namespace orvanta_python
