#include "recorder/video_recorder_kinds.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace recorder {
namespace {

struct RawFormat {
    const char *name;
    std::uint64_t bytesPerPixel;
};

RawFormat rawFormatFor(orvanta::ColorFormat format, bool depth) {
    if (depth) {
        if (format == orvanta::ColorFormat::GRAY) return {"gray", 1};
        if (format == orvanta::ColorFormat::GRAY16) return {"gray16le", 2};
        util::throwError("Unsupported recorder depth format %d", int(format));
    }
    if (format == orvanta::ColorFormat::GRAY) return {"gray", 1};
    if (format == orvanta::ColorFormat::RGB) return {"rgb24", 3};
    if (format == orvanta::ColorFormat::RGBA) return {"rgb32", 4};
    util::throwError("Unsupported recorder color format %d", int(format));
}

// One camera's frames back to back, rows packed, and at the end a side file
// that tells the replay how to decode them.
class BinaryRecordingPipe {
public:
    BinaryRecordingPipe(const std::string &path, const RawFormat &format, const CameraLayout &layout, int fps)
        : path(path), format(format), layout(layout), fps(fps) {}

    ~BinaryRecordingPipe() {
        if (!opened) return;
        file.close();
        const nlohmann::json sideFile = {{"fps", fps},
                                         {"height", std::uint64_t(layout.height)},
                                         {"pixelFormat", format.name},
                                         {"width", std::uint64_t(layout.width)}};
        std::ofstream(path + ".json", std::ios::trunc) << sideFile.dump() << "\n";
    }

    // Rows are read with the row stride and written packed.
    bool writeFrame(const std::uint8_t *image) {
        if (!opened) {
            file.open(path, std::ios::binary | std::ios::trunc);
            opened = true;
        }
        const std::size_t rowBytes = std::size_t(layout.width) * format.bytesPerPixel;
        const std::size_t stride = layout.rowStride > 0 ? std::size_t(layout.rowStride) : rowBytes;
        if (stride == rowBytes) {
            file.write(reinterpret_cast<const char *>(image), std::streamsize(rowBytes * std::size_t(layout.height)));
        } else {
            for (int row = 0; row < layout.height; ++row) {
                file.write(reinterpret_cast<const char *>(image + std::size_t(row) * stride),
                           std::streamsize(rowBytes));
            }
        }
        return bool(file);
    }

private:
    const std::string path;
    const RawFormat format;
    const CameraLayout layout;
    const int fps;
    std::ofstream file;
    bool opened = false;
};

class BinaryRecorderImpl : public VideoRecorder {
public:
    BinaryRecorderImpl(const std::string &folder, bool depthOnly) : folder(folder), depthOnly(depthOnly) {}

    bool recordFrame(int width, int height, const std::uint8_t *image, orvanta::ColorFormat format, bool depth,
                     double fps, int cameraIndex, int rowStride) override {
        if (!image) return false;
        const CameraLayout layout{width, height, format, depth, rowStride};
        auto found = cameras.find(cameraIndex);
        if (found == cameras.end()) {
            if (depthOnly && !depth) return true;
            if (width <= 0 || height <= 0) {
                util::throwError("Cannot record camera %d frames of %dx%d pixels.", cameraIndex, width, height);
            }
            const RawFormat raw = rawFormatFor(format, depth);
            auto pipe = std::make_unique<BinaryRecordingPipe>(videoFileName(folder + "/data", cameraIndex, "bin"), raw,
                                                              layout, static_cast<int>(fps));
            found = cameras.emplace(cameraIndex, Camera{layout, std::move(pipe)}).first;
        } else if (!frameMatchesCamera(found->second.layout, layout, cameraIndex)) {
            return false;
        }
        return found->second.pipe->writeFrame(image);
    }

private:
    struct Camera {
        CameraLayout layout;
        std::unique_ptr<BinaryRecordingPipe> pipe;
    };

    const std::string folder;
    const bool depthOnly;
    std::map<int, Camera> cameras;
};

} // namespace

std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string &folder, bool depthOnly) {
    return std::make_unique<BinaryRecorderImpl>(folder, depthOnly);
}

} // namespace recorder
