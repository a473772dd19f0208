// Frames of a folder of numbered PNG files (00000000.png, 00000001.png, ...),
// read in index order until one is missing. 8-bit files come back grey,
// 16-bit files (depth) as 16-bit grey.

#include "replay/video/video_input.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace replay {
namespace {

constexpr int GRAY = static_cast<int>(orvanta::ColorFormat::GRAY);
constexpr int GRAY16 = static_cast<int>(orvanta::ColorFormat::GRAY16);

class ImageReader : public Reader {
public:
    explicit ImageReader(const std::string &folder) : folder(folder) {
        cv::Mat unused;
        open = loadPng(framePath(0), unused, true);
    }

    bool read(cv::Mat &image) override { return loadPng(framePath(nextIndex++), image, false); }
    bool isOpen() override { return open; }

    void resolution(int &w, int &h) override {
        w = int(width);
        h = int(height);
    }

    bool fps(double &) override { return false; }

    bool colorFormat(int &format) override {
        format = imageColorFormat;
        return open;
    }

private:
    std::string framePath(std::uint64_t index) const {
        char name[32];
        std::snprintf(name, sizeof(name), "%08llu.png", static_cast<unsigned long long>(index));
        return util::joinPath(folder, name);
    }

    bool loadPng(const std::string &path, cv::Mat &image, bool probe) {
        if (!util::fileExists(path)) {
            if (probe) util::throwError("No such file %s", path.c_str());
            return false;
        }
        unsigned error = lodepng::load_file(fileBytes, path);
        if (error) {
            std::printf("load_file() error %u: %s\n", error, lodepng_error_text(error));
            return false;
        }
        if (probe) return probeBitDepth();
        if (bitDepth == 8 && decodeGreyFile(image)) return true;
        decoded.clear(); // the decoder appends
        error = lodepng::decode(decoded, width, height, fileBytes, LodePNGColorType(pngColorType), unsigned(bitDepth));
        if (error) {
            std::printf("decode() error %u: %s\n", error, lodepng_error_text(error));
            return false;
        }
        const std::size_t pixels = std::size_t(width) * height;
        if (bitDepth == 8) {
            ORVANTA_ASSERT(decoded.size() == pixels * 4, 277);
            const cv::Mat rgba(int(height), int(width), CV_8UC4, decoded.data());
            image.create(int(height), int(width), CV_8UC1);
            cv::cvtColor(rgba, image, cv::COLOR_RGBA2GRAY);
        } else if (bitDepth == 16) {
            ORVANTA_ASSERT(decoded.size() == pixels * 2, 285);
            image.create(int(height), int(width), CV_16UC1);
            // PNG stores samples big-endian.
            for (std::size_t i = 0; i < pixels; ++i) {
                image.ptr<std::uint16_t>()[i] = std::uint16_t(decoded[2 * i] << 8 | decoded[2 * i + 1]);
            }
        } else {
            util::throwInternalError(284);
        }
        return true;
    }

    // An 8-bit grey file, what recordings hold, decodes straight to grey
    // through OpenCV (libpng and zlib inflate faster); other kinds take the
    // general road, which gives the same grey for grey files.
    bool decodeGreyFile(cv::Mat &image) {
        lodepng::State state;
        unsigned w = 0;
        unsigned h = 0;
        if (lodepng_inspect(&w, &h, &state, fileBytes.data(), fileBytes.size()) != 0) return false;
        if (state.info_png.color.colortype != LCT_GREY || state.info_png.color.bitdepth != 8) return false;
        const cv::Mat bytes(1, int(fileBytes.size()), CV_8UC1, fileBytes.data());
        cv::imdecode(bytes, cv::IMREAD_UNCHANGED, &image);
        if (image.type() != CV_8UC1 || image.cols != int(w) || image.rows != int(h)) return false;
        width = w;
        height = h;
        return true;
    }

    // Learns the bit depth of frame 0, which decides how every frame decodes.
    bool probeBitDepth() {
        lodepng::State state;
        unsigned w = 0;
        unsigned h = 0;
        const unsigned error = lodepng_inspect(&w, &h, &state, fileBytes.data(), fileBytes.size());
        if (error) {
            std::printf("decode() error %u: %s\n", error, lodepng_error_text(error));
            return false;
        }
        width = w;
        height = h;
        bitDepth = int(state.info_png.color.bitdepth);
        pngColorType = bitDepth == 8 ? LCT_RGBA : LCT_GREY;
        imageColorFormat = bitDepth == 8 ? GRAY : GRAY16;
        return true;
    }

    bool open = false;
    std::string folder;
    int imageColorFormat = 0;
    std::uint64_t nextIndex = 0;
    std::vector<unsigned char> fileBytes;
    std::vector<unsigned char> decoded;
    unsigned width = 0;
    unsigned height = 0;
    int bitDepth = 0;
    int pngColorType = LCT_RGBA;
};

} // namespace

} // namespace replay

std::unique_ptr<Reader> createImageReader(const std::string &folder) {
    return std::make_unique<replay::ImageReader>(folder);
}
