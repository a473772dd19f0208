#include "recorder/encoded_video_writer.h"

#include "recorder/video_recorder_kinds.h"
#include "util/base/error.h"
#include "util/io/process.h"

namespace recorder {

EncodedVideoWriter::EncodedVideoWriter(const std::string &folder, int cameraIndex, int width, int height, double fps,
                                       const RecordingSettings &settings) {
    if (util::isCommandAvailable("ffmpeg")) {
        fileName = videoFileName(folder + "/data", cameraIndex, "ts");
        FfmpegRecordingPipeOptions options = pipeOptionsFrom(settings);
        options.fps = double(float(fps));
        options.width = width;
        options.height = height;
        options.inputFormat = "h264";
        options.container = "mpegts";
        options.outputFile = fileName;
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
