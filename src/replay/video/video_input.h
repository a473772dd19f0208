#ifndef ORVANTA_REPLAY_VIDEO_VIDEO_INPUT_H
#define ORVANTA_REPLAY_VIDEO_VIDEO_INPUT_H

// Frame sources of a recording: a camera's video (decoded by an ffmpeg child
// process) or its folder of numbered PNG files. A `Reader` reads raw frames in
// file order; a `VideoInput` hands them out as pooled bitmaps, decoding ahead
// or preloading.

#include "util/image/bitmap.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>

class VideoInput {
public:
    struct Settings {
        std::string path; // video file, or PNG folder
        bool color = false; // decode colour videos to RGB, else to grey
        bool readAhead = true; // decode up to four frames ahead on a worker
        bool ffmpegEnabled = true;
        std::string videoFilter; // ffmpeg filter text; must keep the frame size
        bool verbose = false;
        bool imageFolder = false;
        bool preload = false;
        std::int32_t preloadLimit = 0; // highest frame number preloaded; <= 0: all
        // From the calibration, -1 when unknown; for raw video without a side file.
        std::int32_t imageWidth = -1;
        std::int32_t imageHeight = -1;
    };

    virtual ~VideoInput();
    virtual void resolution(int &width, int &height) = 0;
    // False when the source has no frame rate.
    virtual bool fps(double &fps) = 0;
    // The orvanta::ColorFormat value of the frames; false when unknown.
    virtual bool colorFormat(int &format) = 0;
    // The next frame (queued inputs ignore the number) or frame `frameNumber`
    // (preloaded inputs). An empty bitmap: no further frame.
    virtual void frame(std::shared_ptr<util::Bitmap> &image, int frameNumber) = 0;
    // Size of the frames decoded after this call.
    virtual void setResize(int width, int height) = 0;
    // Decodes the whole source (preloading inputs only).
    virtual void preload() = 0;
    // Starts again from the first frame.
    virtual void restart() = 0;

    static std::unique_ptr<VideoInput> build(const Settings &settings);
};

class Reader {
public:
    virtual ~Reader();
    // The next frame into `image`; false when there is none.
    virtual bool read(cv::Mat &image) = 0;
    virtual bool isOpen() = 0;
    virtual void resolution(int &width, int &height) = 0;
    virtual bool fps(double &fps) = 0;
    virtual bool colorFormat(int &format) = 0;

    // A PNG-folder reader or an ffmpeg reader. Throws "Could not open video:
    // %s" when the source cannot be opened.
    static std::unique_ptr<Reader> build(const VideoInput::Settings &settings);
};

// The readers, for callers that know the kind of their source.
std::unique_ptr<Reader> createImageReader(const std::string &folder);
std::unique_ptr<Reader> createFFMpegReader(const VideoInput::Settings &settings);

#endif
