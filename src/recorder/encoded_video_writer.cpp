#include "recorder/encoded_video_writer.h"

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_recorder.h"
#include "util/error.h"
#include "util/process.h"

namespace recorder {

EncodedVideoWriter::EncodedVideoWriter(const std::string &folder, int cameraIndex, int width, int height, double fps,
                                       const RecordingSettings &settings) {
    if (util::isCommandAvailable("ffmpeg")) {
        fileName = videoFileName(folder + "/data", cameraIndex, "ts");
        FfmpegRecordingPipeOptions options;
        options.fps = double(float(fps));
        options.width = width;
        options.height = height;
        options.inputFormat = "h264";
        options.container = "mpegts";
        options.outputFile = fileName;
        options.previewInterval = settings.previewInterval;
        options.previewScale = settings.previewScale;
        options.ffmpegStatistics = settings.ffmpegStatistics;
        options.useWriteBuffer = settings.useWriteBuffer;
        options.writeBufferSize = settings.writeBufferSize;
        options.dropWhenFull = settings.dropWhenFull;
        options.shutdownTimeoutSeconds = settings.shutdownTimeoutSeconds;
        pipe = FfmpegRecordingPipe::create(options);
        return;
    }
    fileName = videoFileName(folder + "/data", cameraIndex, "h264");
    file.open(fileName, std::ios::binary | std::ios::app);
    if (!file.is_open()) util::warn("Error opening file, cannot record video: %s", fileName.c_str());
}

EncodedVideoWriter::~EncodedVideoWriter() = default;

bool EncodedVideoWriter::write(const std::uint8_t *data, std::size_t size) {
    if (pipe) return pipe->writeRaw(data, size);
    if (!file.is_open()) {
        util::warn("File is not open for writing: %s", fileName.c_str());
        return false;
    }
    file.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    file.flush();
    return bool(file);
}

} // namespace recorder
