/*
 * Writes uncompressed video, one raw file per camera. The first accepted frame of a camera fixes
 * its layout and rate and makes its pipe; later frames must match that layout. The pipe opens its
 * file at the first write and hands over each image as one packed block. Destroying the recorder
 * destroys the pipes, and only then are the side files written, so a recording is complete only
 * after that.
 */
#include "recorder/output_file.h"
#include "recorder/video_recorder_kinds.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <map>

namespace recorder {
namespace {

struct RawFormat {
    const char *name;
    std::uint64_t bytesPerPixel;
};

// Picks the side file's pixel format word and the bytes per pixel that size every row. GRAY serves
// both kinds, but GRAY16 is accepted for depth only and RGB or RGBA for colour only; any other
// pairing throws.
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
// that tells the replay how to decode them. A frame goes in whole or not at
// all; after a failed write nothing more is written, and the side file still
// describes the frames that did go in.
class BinaryRecordingPipe {
public:
    BinaryRecordingPipe(const std::string &path, const RawFormat &format, const CameraLayout &layout, int fps,
                        const FailureReporter &reportFailure)
        : path(path), name(fileNameOf(path)), format(format), layout(layout), fps(fps), reportFailure(reportFailure) {}

    // A pipe that never got a frame leaves no side file. The data file is closed first, so that a
    // failure to close it is reported too.
    ~BinaryRecordingPipe() {
        if (!file) return;
        if (file->isOpen() && !file->close()) fail(name, file->error());
        const nlohmann::json sideFile = {{"fps", fps},
                                         {"height", std::uint64_t(layout.height)},
                                         {"pixelFormat", format.name},
                                         {"width", std::uint64_t(layout.width)}};
        const std::string error = writeWholeFile(path + ".json", sideFile.dump() + "\n");
        if (!error.empty()) fail(name + ".json", error);
    }

    // Rows are read with the row stride and written packed.
    bool writeFrame(const std::uint8_t *image) {
        // Opened once, on the first frame. A failed open keeps the object, so it is reported once
        // and later frames return false below.
        if (!file) {
            file = OutputFile::open(path, OutputFile::Mode::TRUNCATE);
            if (!file->isOpen()) fail(name, file->error());
        }
        if (!file->isOpen()) return false;
        const std::size_t rowBytes = std::size_t(layout.width) * format.bytesPerPixel;
        // A stride of zero or less means packed rows. For RGB at width 638 a row is 1914 bytes;
        // with a stride of 1920 the last 6 of each row are left out.
        const std::size_t stride = layout.rowStride > 0 ? std::size_t(layout.rowStride) : rowBytes;
        bool written = true;
        if (stride == rowBytes) {
            written = file->write(image, rowBytes * std::size_t(layout.height));
        } else {
            // One write per frame, so that a frame is never cut.
            packed.resize(rowBytes * std::size_t(layout.height));
            for (int row = 0; row < layout.height; ++row) {
                std::memcpy(packed.data() + std::size_t(row) * rowBytes, image + std::size_t(row) * stride, rowBytes);
            }
            written = file->write(packed.data(), packed.size());
        }
        if (!written) fail(name, file->error());
        return written;
    }

private:
    void fail(const std::string &fileName, const std::string &error) const {
        // Qualified because the member of the same name hides the function.
        recorder::reportFailure(reportFailure, "cannot write " + fileName + ": " + error);
    }

    const std::string path;
    const std::string name;
    const RawFormat format;
    const CameraLayout layout;
    const int fps;
    const FailureReporter reportFailure;
    std::unique_ptr<OutputFile> file;
    // Scratch kept between frames, so that padded images need no new allocation each time.
    std::vector<std::uint8_t> packed;
};

// The side file's "fps": the rate truncated, 0 for one that is not a rate.
int wholeFramesPerSecond(double fps) {
    // NaN fails the first comparison, and the upper bound keeps the conversion within int: 29.97
    // gives 29, NaN or -1 gives 0.
    return fps > 0 && fps < double(std::numeric_limits<int>::max()) ? static_cast<int>(fps) : 0;
}

class BinaryRecorderImpl : public VideoRecorder {
public:
    BinaryRecorderImpl(const std::string &folder, bool depthOnly, const FailureReporter &reportFailure)
        : folder(folder), depthOnly(depthOnly), reportFailure(reportFailure) {}

    bool recordFrame(int width, int height, const std::uint8_t *image, orvanta::ColorFormat format, bool depth,
                     double fps, int cameraIndex, int rowStride) override {
        if (!image) return false;
        const CameraLayout layout{width, height, format, depth, rowStride};
        auto found = cameras.find(cameraIndex);
        if (found == cameras.end()) {
            // A skipped colour frame counts as recorded and adds no camera.
            if (depthOnly && !depth) return true;
            if (width <= 0 || height <= 0) {
                util::throwError("Cannot record camera %d frames of %dx%d pixels.", cameraIndex, width, height);
            }
            // Throws for an unsupported format before the camera is stored, so no entry is left
            // behind.
            const RawFormat raw = rawFormatFor(format, depth);
            auto pipe = std::make_unique<BinaryRecordingPipe>(videoFileName(folder + "/data", cameraIndex, "bin"), raw,
                                                              layout, wholeFramesPerSecond(fps), reportFailure);
            found = cameras.emplace(cameraIndex, Camera{layout, std::move(pipe)}).first;
        } else if (!frameMatchesCamera(found->second.layout, layout, cameraIndex)) {
            return false;
        }
        return found->second.pipe->writeFrame(image);
    }

private:
    // `layout` is that of the camera's first frame, which later ones are checked against.
    struct Camera {
        CameraLayout layout;
        std::unique_ptr<BinaryRecordingPipe> pipe;
    };

    const std::string folder;
    const bool depthOnly;
    const FailureReporter reportFailure;
    std::map<int, Camera> cameras;
};

} // namespace

std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string &folder, bool depthOnly,
                                                         const FailureReporter &reportFailure) {
    return std::make_unique<BinaryRecorderImpl>(folder, depthOnly, reportFailure);
}

} // namespace recorder
