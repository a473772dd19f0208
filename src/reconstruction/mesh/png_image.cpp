#include "reconstruction/mesh/mesh.h"

#include "util/base/error.h"

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

namespace reconstruction {

void saveImage(const cv::Mat &image, const std::string &path) {
    // The encoder reads rows * columns pixels as one block: a view into a
    // larger image is copied out first.
    cv::Mat pixels = image.isContinuous() ? image : image.clone();
    LodePNGColorType colorType;
    unsigned bitDepth = 8;
    switch (image.type()) {
    case CV_8UC1: colorType = LCT_GREY; break;
    case CV_16UC1: {
        colorType = LCT_GREY;
        bitDepth = 16;
        cv::Mat bigEndian(pixels.size(), CV_16UC1);
        const auto *in = pixels.ptr<std::uint16_t>();
        auto *out = bigEndian.ptr<std::uint16_t>();
        for (std::size_t i = 0; i < pixels.total(); ++i) out[i] = std::uint16_t((in[i] >> 8) | (in[i] << 8));
        pixels = bigEndian;
        break;
    }
    case CV_8UC3:
    case CV_8UC4: {
        // Converted into a new buffer: `pixels` may share the caller's.
        colorType = image.channels() == 3 ? LCT_RGB : LCT_RGBA;
        cv::Mat converted;
        cv::cvtColor(pixels, converted, image.channels() == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGBA);
        pixels = converted;
        break;
    }
    default: util::throwError("unsupported image type");
    }
    const unsigned error = lodepng::encode(path, pixels.ptr<unsigned char>(), unsigned(pixels.cols),
                                           unsigned(pixels.rows), colorType, bitDepth);
    if (error != 0) util::throwError("Failed to save image %s.", path.c_str());
}

} // namespace reconstruction
