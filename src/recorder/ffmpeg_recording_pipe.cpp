#include "recorder/ffmpeg_recording_pipe.h"

#include "recorder/ffmpeg_write_buffer.h"
#include "util/base/error.h"
#include "util/io/file_util.h"
#include "util/io/process.h"
#include "util/threads/thread_name.h"

#include <fstream>
#include <mutex>
#include <thread>

namespace recorder {
namespace {

constexpr std::size_t CHUNK_BYTES = 1048576;

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    explicit FfmpegRecordingPipeImpl(const FfmpegRecordingPipeOptions &options)
        : options(options), buffer(options.pipe.writeBufferSize, options.pipe.dropWhenFull) {
        bytesPerPixel = options.bytesPerPixel;
        if (options.rowStride <= 0 && (options.inputPixelFormat == "rgb32" || options.inputPixelFormat == "bgr32")) {
            dropAlpha = true;
            bytesPerPixel = 3;
            packed.resize(std::size_t(options.width) * std::size_t(options.height) * 3);
        } else if (options.inputPixelFormat == "rgb32" || options.inputPixelFormat == "bgr32") {
            util::warn("Recording row stride not supported with alpha channel.");
        }
        if (!util::isCommandAvailable(options.program)) {
            util::throwError("Recording requires `ffmpeg` to be installed.");
        }
        const std::vector<std::string> argv = ffmpegRecordingCommand(options);
        if (!options.pipe.useWriteBuffer && options.pipe.previewInterval > 0) {
            util::makeDirectories(argv[argv.size() - 1].substr(0, argv.back().rfind('/')));
        }
        util::ChildProcess::Streams streams;
        streams.input = util::ChildProcess::Stream::PIPE;
        streams.output = options.pipe.useWriteBuffer ? util::ChildProcess::Stream::PIPE
                                                     : util::ChildProcess::Stream::DISCARD;
        child = util::ChildProcess::start(argv, streams);
        running = true;
        if (options.pipe.useWriteBuffer) {
            writer = std::thread([this] { writerLoop(); });
            reader = std::thread([this] { readerLoop(); });
        }
    }

    ~FfmpegRecordingPipeImpl() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
        }
        child->closeInput();
        if (!child->waitFor(options.pipe.shutdownTimeoutSeconds)) {
            util::printError(util::formatMessage("ffmpeg did not finish `%s` within %g seconds and was stopped; "
                                                 "the video may be incomplete.",
                                                 options.outputFile.c_str(), options.pipe.shutdownTimeoutSeconds));
            child->kill();
        }
        child->wait();
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
        child.reset();
    }

    bool writeRaw(const void *data, std::size_t size) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) return false;
        return checked(child->write(data, size));
    }

    bool writeFrame(const std::uint8_t *frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) return false;
        const std::size_t width = std::size_t(options.width);
        const std::size_t height = std::size_t(options.height);
        if (dropAlpha) {
            for (std::size_t i = 0; i < width * height; ++i) {
                packed[3 * i] = frame[4 * i];
                packed[3 * i + 1] = frame[4 * i + 1];
                packed[3 * i + 2] = frame[4 * i + 2];
            }
            return checked(child->write(packed.data(), packed.size()));
        }
        const std::size_t rowBytes = width * bytesPerPixel;
        if (options.rowStride <= 0) return checked(child->write(frame, rowBytes * height));
        bool written = true;
        for (std::size_t row = 0; row < height; ++row) {
            written = checked(child->write(frame + row * std::size_t(options.rowStride), rowBytes)) && written;
        }
        return written;
    }

    double bufferFill() const override { return buffer.fill(); }

private:
    static bool checked(bool written) {
        if (!written) util::printError("Failed to write to ffmpeg stdin pipe.");
        return written;
    }

    void readerLoop() {
        util::setThreadName("RecFfmpegRead");
        std::vector<std::uint8_t> chunk(CHUNK_BYTES);
        try {
            while (std::size_t count = child->read(chunk.data(), chunk.size())) buffer.push(chunk.data(), count);
        } catch (const std::exception &e) {
            util::printError(e.what());
        }
        buffer.close();
    }

    void writerLoop() {
        util::setThreadName("RecFfmpegWrite");
        std::ofstream file(options.outputFile, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            util::printError("Failed to open output file: " + options.outputFile);
            buffer.close();
        }
        std::vector<std::uint8_t> chunk;
        while (buffer.pop(chunk, CHUNK_BYTES) > 0) {
            if (file.is_open()) file.write(reinterpret_cast<const char *>(chunk.data()), std::streamsize(chunk.size()));
        }
    }

    const FfmpegRecordingPipeOptions options;
    std::uint64_t bytesPerPixel = 1;
    bool dropAlpha = false;
    std::vector<std::uint8_t> packed;
    std::mutex mutex;
    bool running = false;
    FfmpegWriteBuffer buffer;
    std::unique_ptr<util::ChildProcess> child;
    std::thread reader;
    std::thread writer;
};

} // namespace

FfmpegRecordingPipe::~FfmpegRecordingPipe() = default;

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::create(const FfmpegRecordingPipeOptions &options) {
    return std::make_unique<FfmpegRecordingPipeImpl>(options);
}

} // namespace recorder
