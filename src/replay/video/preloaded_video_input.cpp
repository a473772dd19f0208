// Frames decoded all at once and served by number.

#include "replay/video/video_input_factories.h"
#include "util/base/error.h"

#include <map>

namespace replay {
namespace {

// Wraps a queued input until `preload` has copied its frames into a map, then answers from that
// map alone. Resolution, rate and format are read in the constructor because the wrapped input is
// gone afterwards.
class PreloadedVideoInputImpl : public VideoInput {
public:
    explicit PreloadedVideoInputImpl(const Settings &settings) : limit(settings.preloadLimit), path(settings.path) {
        Settings innerSettings = settings;
        // Decoding stays on the calling thread, so no worker starts on frames before `setResize`
        // can be called.
        innerSettings.readAhead = false;
        inner = createQueuedVideoInput(innerSettings);
        inner->resolution(width, height);
        hasFps = inner->fps(framesPerSecond);
        hasFormat = inner->colorFormat(format);
    }

    void resolution(int &w, int &h) override {
        w = width;
        h = height;
    }

    bool fps(double &fps) override {
        fps = framesPerSecond;
        return hasFps;
    }

    bool colorFormat(int &colorFormat) override {
        colorFormat = format;
        return hasFormat;
    }

    void frame(std::shared_ptr<util::Bitmap> &image, int frameNumber) override {
        ORVANTA_ASSERT(frameNumber >= 0, 174);
        auto it = frames.find(frameNumber);
        // A number that was not stored throws, and so does any number asked for before `preload`
        // has run.
        if (it == frames.end()) util::throwError("Frame %d missing from preloaded video input", frameNumber);
        image = it->second;
    }

    // After `preload` the frames are decoded already: a later target has no
    // frames left to apply to and is ignored.
    void setResize(int w, int h) override {
        if (inner) inner->setResize(w, h);
    }

    void preload() override {
        if (!inner) return;
        // The limit is itself a frame number: 3 stores frames 0 to 3, four in all, while 0 or less
        // reads to the end.
        for (int i = 0; limit < 1 || i <= limit; ++i) {
            std::shared_ptr<util::Bitmap> image;
            inner->frame(image, i);
            if (image->isEmpty()) break;
            // `inner` lends pooled bitmaps. Storing a clone lets the borrowed one go at the end of
            // each pass.
            frames[i] = std::shared_ptr<util::Bitmap>(image->clone());
        }
        // Closes the reader. The null pointer also turns a second `preload` into a no-op.
        inner.reset();
    }

    void restart() override {}

private:
    std::unique_ptr<VideoInput> inner;
    std::map<int, std::shared_ptr<util::Bitmap>> frames;
    int width = 0;
    int height = 0;
    double framesPerSecond = 0;
    bool hasFps = false;
    int format = 0;
    bool hasFormat = false;
    int limit;
    std::string path;
};

} // namespace

std::unique_ptr<VideoInput> createPreloadedVideoInput(const VideoInput::Settings &settings) {
    return std::make_unique<PreloadedVideoInputImpl>(settings);
}

} // namespace replay
