/*
 * Records one camera's H.264 bytes by one of two routes, which the constructor picks for the
 * object's lifetime. With ffmpeg available, write() hands the bytes to the pipe; otherwise it
 * appends them to a file, and a failed open, write or close goes to fail().
 */
#include "recorder/encoded_video_writer.h"

#include "recorder/output_file.h"
#include "recorder/video_recorder_kinds.h"
#include "util/base/error.h"
#include "util/io/process.h"

namespace recorder {

EncodedVideoWriter::EncodedVideoWriter(const std::string &folder, int cameraIndex, int width, int height, double fps,
                                       const RecordingSettings &settings, const FailureReporter &reportFailure)
    : reportFailure(reportFailure) {
    if (util::isCommandAvailable("ffmpeg")) {
        fileName = videoFileName(folder + "/data", cameraIndex, "ts");
        // No codec is set, so ffmpegRecordingCommand() asks for a stream copy; for "h264" input it
        // also leaves width and height out of the command.
        FfmpegRecordingPipeOptions options = pipeOptionsFrom(settings);
        options.fps = double(float(fps));
        options.width = width;
        options.height = height;
        options.inputFormat = "h264";
        options.container = "mpegts";
        options.outputFile = fileName;
        options.reportFailure = reportFailure;
        pipe = FfmpegRecordingPipe::create(options);
        return;
    }
    fileName = videoFileName(folder + "/data", cameraIndex, "h264");
    file = OutputFile::open(fileName, OutputFile::Mode::APPEND);
    if (!file->isOpen()) fail();
}

EncodedVideoWriter::~EncodedVideoWriter() {
    // file is null on the ffmpeg route, where the pipe's own destructor finishes the video.
    if (file && file->isOpen() && !file->close()) fail();
}

bool EncodedVideoWriter::write(const std::uint8_t *data, std::size_t size) {
    if (pipe) return pipe->writeRaw(data, size);
    if (!file->isOpen()) return false;
    if (file->write(data, size)) return true;
    fail();
    return false;
}

void EncodedVideoWriter::fail() const {
    recorder::reportFailure(reportFailure, "cannot write " + fileNameOf(fileName) + ": " + file->error());
}

} // namespace recorder
