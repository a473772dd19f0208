// The builders of frame sources: which reader and which input a source gets.

#include "replay/video/video_input.h"
#include "replay/video/video_input_factories.h"
#include "util/base/error.h"

VideoInput::~VideoInput() = default;

// Only the serving strategy is chosen here. A preloading input wraps a queued one, so both reach
// their source through `Reader::build`.
std::unique_ptr<VideoInput> VideoInput::build(const Settings &settings) {
    if (settings.preload) return replay::createPreloadedVideoInput(settings);
    return replay::createQueuedVideoInput(settings);
}

Reader::~Reader() = default;

std::unique_ptr<Reader> Reader::build(const VideoInput::Settings &settings) {
    std::unique_ptr<Reader> reader;
    // Tested before the ffmpeg switch, so image folders open even when ffmpeg is disabled.
    if (settings.imageFolder) {
        reader = createImageReader(settings.path);
    } else if (!settings.ffmpegEnabled) {
        util::throwError("Only ImageReader is supported in this build.");
    } else {
        reader = createFFMpegReader(settings);
    }
    // Checked once for both kinds, so the callers receive only a reader that reported itself open.
    if (!reader->isOpen()) util::throwError("Could not open video: %s", settings.path.c_str());
    return reader;
}
