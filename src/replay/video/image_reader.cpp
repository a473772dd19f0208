// Frames of a folder of numbered PNG files (00000000.png, 00000001.png, ...),
// read in index order. A file that is missing before the last one, or that
// cannot be decoded, gives no frame and is reported on standard error. 8-bit
// files come back grey, 16-bit files (depth) as 16-bit grey.

#include "replay/video/video_input.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace replay {
namespace {

constexpr int GRAY = static_cast<int>(orvanta::ColorFormat::GRAY);
constexpr int GRAY16 = static_cast<int>(orvanta::ColorFormat::GRAY16);

class ImageReader : public Reader {
public:
    explicit ImageReader(const std::string &folder) : folder(folder), lastIndex(highestFrameIndex(folder)) {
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
    // The highest number among the folder's frame files (00000000.png, ...).
    static std::uint64_t highestFrameIndex(const std::string &folder) {
        std::uint64_t highest = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.size() != 12 || name.compare(8, 4, ".png") != 0) continue;
            if (name.find_first_not_of("0123456789") != 8) continue;
            highest = std::max<std::uint64_t>(highest, std::stoull(name.substr(0, 8)));
        }
        return highest;
    }

    std::string framePath(std::uint64_t index) const {
        char name[32];
        std::snprintf(name, sizeof(name), "%08llu.png", static_cast<unsigned long long>(index));
        return util::joinPath(folder, name);
    }

    // A frame that cannot be read is skipped (the caller sees no frame);
    // the first few are reported with their file, the rest only counted.
    bool unreadable(const std::string &path, const char *problem) {
        ++unreadableFrames;
        if (unreadableFrames <= REPORTED_FRAMES) util::warn("Frame file %s %s; frame skipped.", path.c_str(), problem);
        if (unreadableFrames == REPORTED_FRAMES) {
            util::warn("Further frame files of %s that cannot be read are skipped without a warning.", folder.c_str());
        }
        return false;
    }

    bool loadPng(const std::string &path, cv::Mat &image, bool probe) {
        if (!util::fileExists(path)) {
            if (probe) util::throwError("No such file %s", path.c_str());
            // Past the last file this is the end of the frames, which the
            // caller reports; before it, a frame is missing.
            if (nextIndex - 1 < lastIndex) return unreadable(path, "is missing");
            return false;
        }
        unsigned error = lodepng::load_file(fileBytes, path);
        if (error)
            return unreadable(path, util::formatMessage("cannot be read (%s)", lodepng_error_text(error)).c_str());
        if (probe) return probeBitDepth(path);
        if (bitDepth == 8 && decodeGreyFile(image)) return true;
        decoded.clear(); // the decoder appends
        error = lodepng::decode(decoded, width, height, fileBytes, LodePNGColorType(pngColorType), unsigned(bitDepth));
        if (error)
            return unreadable(path, util::formatMessage("is not a valid PNG (%s)", lodepng_error_text(error)).c_str());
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
    bool probeBitDepth(const std::string &path) {
        lodepng::State state;
        unsigned w = 0;
        unsigned h = 0;
        const unsigned error = lodepng_inspect(&w, &h, &state, fileBytes.data(), fileBytes.size());
        if (error)
            return unreadable(path, util::formatMessage("is not a valid PNG (%s)", lodepng_error_text(error)).c_str());
        width = w;
        height = h;
        bitDepth = int(state.info_png.color.bitdepth);
        pngColorType = bitDepth == 8 ? LCT_RGBA : LCT_GREY;
        imageColorFormat = bitDepth == 8 ? GRAY : GRAY16;
        return true;
    }

    static constexpr int REPORTED_FRAMES = 10;

    bool open = false;
    std::string folder;
    int unreadableFrames = 0;
    std::uint64_t lastIndex;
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
