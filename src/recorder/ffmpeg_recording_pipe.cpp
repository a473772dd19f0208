/*
 * Feeds one camera's frames to an ffmpeg child and brings the encoded result to disk. The caller's
 * thread writes to ffmpeg's input; with the write buffer on, a reader thread moves ffmpeg's output
 * into the ring and a writer thread moves it on to the file, else ffmpeg writes the file itself.
 * The mutex guards running and stopped, which end all writing once ffmpeg has quit. Shutdown
 * follows the same path: closed input ends ffmpeg, the end of its output ends the reader, and the
 * reader closes the ring, which ends the writer.
 */
#include "recorder/ffmpeg_recording_pipe.h"

#include "recorder/ffmpeg_write_buffer.h"
#include "recorder/output_file.h"
#include "util/base/error.h"
#include "util/io/file_util.h"
#include "util/io/process.h"
#include "util/threads/thread_name.h"

#include <mutex>
#include <thread>

namespace recorder {
namespace {

// Largest piece the reader and the writer move at once. A ring smaller than this may refuse a
// piece, since push() takes it whole or not at all.
constexpr std::size_t CHUNK_BYTES = 1048576;
// How long an ffmpeg that stopped taking input may take to exit before its
// status is given up on.
constexpr double STOPPED_EXIT_SECONDS = 2.0;

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    explicit FfmpegRecordingPipeImpl(const FfmpegRecordingPipeOptions &options)
        : options(options), name(fileNameOf(options.outputFile)),
          buffer(options.pipe.writeBufferSize, options.pipe.dropWhenFull) {
        bytesPerPixel = options.bytesPerPixel;
        // Has to match the alpha rule in ffmpegRecordingCommand(), which announces such input as
        // 3-byte pixels. If only one side changed, ffmpeg would cut the stream into frames of the
        // wrong size: 640x480 is 921600 bytes without alpha but 1228800 with it.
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
            // With a preview the last argument is the PNG pattern, so cutting it at its last "/"
            // leaves the folder: "v/cam_preview/%08d.png" gives "v/cam_preview". It must exist
            // before ffmpeg starts, as ffmpeg does not create it.
            util::makeDirectories(argv[argv.size() - 1].substr(0, argv.back().rfind('/')));
        }
        util::ChildProcess::Streams streams;
        streams.input = util::ChildProcess::Stream::PIPE;
        streams.output = options.pipe.useWriteBuffer ? util::ChildProcess::Stream::PIPE
                                                     : util::ChildProcess::Stream::DISCARD;
        child = util::ChildProcess::start(argv, streams);
        // Set without the mutex, which works only because the threads that read it start
        // afterwards.
        running = true;
        if (options.pipe.useWriteBuffer) {
            writer = std::thread([this] { writerLoop(); });
            reader = std::thread([this] { readerLoop(); });
        }
    }

    ~FfmpegRecordingPipeImpl() override {
        bool stoppedEarlier = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Remembered so that an early stop, which has been reported already, does not bring a
            // second message about the exit status.
            stoppedEarlier = stopped;
            running = false;
        }
        // No write and no stop handling can run from here on: both need the
        // running flag.
        child->closeInput();
        // ffmpeg still has output to deliver after its input ends. Both threads must keep running
        // during this wait, or ffmpeg would block on a full output pipe.
        if (!child->waitFor(options.pipe.shutdownTimeoutSeconds)) {
            report(util::formatMessage("ffmpeg did not finish `%s` within %g seconds and was stopped; the video may "
                                       "be incomplete.",
                                       options.outputFile.c_str(), options.pipe.shutdownTimeoutSeconds));
            child->kill();
        } else if (const int status = child->wait(); status != 0 && !stoppedEarlier) {
            report(util::formatMessage("ffmpeg ended with exit status %d while finishing %s%s", status, name.c_str(),
                                       loggingHint()));
        }
        child->wait();
        // The reader ends once ffmpeg's output does, and only then closes the ring that
        // writerLoop() waits on. The child is released last because the reader uses it until then.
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
            // Keeps bytes 0 to 2 of each pixel and skips byte 3: pixel 2 moves from bytes 8-10 of
            // the frame to bytes 6-8 of packed.
            for (std::size_t i = 0; i < width * height; ++i) {
                packed[3 * i] = frame[4 * i];
                packed[3 * i + 1] = frame[4 * i + 1];
                packed[3 * i + 2] = frame[4 * i + 2];
            }
            return checked(child->write(packed.data(), packed.size()));
        }
        const std::size_t rowBytes = width * bytesPerPixel;
        if (options.rowStride <= 0) return checked(child->write(frame, rowBytes * height));
        // Sends the pixels of each row without its padding: 640 pixels of 3 bytes with a stride of
        // 2048 give 1920 bytes, and 128 are skipped. ffmpeg expects rows without gaps.
        for (std::size_t row = 0; row < height; ++row) {
            if (!checked(child->write(frame + row * std::size_t(options.rowStride), rowBytes))) return false;
        }
        return true;
    }

    double bufferFill() const override { return buffer.fill(); }

private:
    // With the pipe mutex held.
    bool checked(bool written) {
        if (!written) ffmpegStopped();
        return written;
    }

    // With the pipe mutex held, while running: ffmpeg closed its input or
    // its output on its own, so it has failed or is about to end. Nothing
    // more is written to it.
    void ffmpegStopped() {
        running = false;
        stopped = true;
        // The mutex is held during this wait, so another write can be delayed by up to
        // STOPPED_EXIT_SECONDS; it then finds running false.
        if (child->waitFor(STOPPED_EXIT_SECONDS)) {
            report(util::formatMessage("ffmpeg stopped while recording %s (exit status %d)%s", name.c_str(),
                                       child->wait(), loggingHint()));
        } else {
            report("ffmpeg stopped taking the frames of " + name);
        }
    }

    // ffmpeg's own messages are off unless its logging is on.
    const char *loggingHint() const {
        return options.pipe.ffmpegStatistics ? "" : "; turn on recordingFfmpegLogging to see its messages";
    }

    void report(const std::string &reason) const { reportFailure(options.reportFailure, reason); }

    void readerLoop() {
        util::setThreadName("RecFfmpegRead");
        std::vector<std::uint8_t> chunk(CHUNK_BYTES);
        try {
            while (std::size_t count = child->read(chunk.data(), chunk.size())) buffer.push(chunk.data(), count);
            // The end of ffmpeg's output before the end of its input: it
            // ended by itself.
            std::lock_guard<std::mutex> lock(mutex);
            if (running) ffmpegStopped();
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
            stopped = true;
            report(e.what());
        }
        // Reached after a normal end and after a caught exception alike. Without it writerLoop()
        // would wait in pop() for ever and the destructor would hang in join().
        buffer.close();
    }

    void writerLoop() {
        util::setThreadName("RecFfmpegWrite");
        const std::unique_ptr<OutputFile> file = OutputFile::open(options.outputFile, OutputFile::Mode::TRUNCATE);
        if (!file->isOpen()) report("cannot write " + name + ": " + file->error());
        // After a failure the ring is still emptied, so that ffmpeg never
        // waits for room in it.
        std::vector<std::uint8_t> chunk;
        while (buffer.pop(chunk, CHUNK_BYTES) > 0) {
            if (file->isOpen() && !file->write(chunk.data(), chunk.size())) {
                report("cannot write " + name + ": " + file->error());
            }
        }
        if (file->isOpen() && !file->close()) report("cannot write " + name + ": " + file->error());
    }

    const FfmpegRecordingPipeOptions options;
    const std::string name; // the video file's name, for messages
    std::uint64_t bytesPerPixel = 1;
    bool dropAlpha = false;
    std::vector<std::uint8_t> packed;
    std::mutex mutex;
    bool running = false;
    bool stopped = false; // ffmpeg stopped before the end of its input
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
