#ifndef ORVANTA_RECORDER_VIDEO_RECORDER_KINDS_H
#define ORVANTA_RECORDER_VIDEO_RECORDER_KINDS_H

#include "recorder/video_recorder.h"

namespace recorder {

// One ffmpeg process per camera, encoding into data.<extension>, ...
std::unique_ptr<VideoRecorder> createFfmpegVideoRecorder(const std::string &folder, const RecordingSettings &settings,
                                                         bool depthOnly);
// Raw frames appended to data.bin, ..., each with a JSON side file.
std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string &folder, bool depthOnly);

} // namespace recorder

#endif
