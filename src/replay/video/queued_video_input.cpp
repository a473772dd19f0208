/*
 * Serves a source's frames in file order through a bounded queue whose jobs call the reader and,
 * if a size was set, scale the result. The constructor opens the reader, probes the format and
 * starts the queue; `frame` then takes the next finished bitmap. Queue jobs hold `this` and use
 * the reader, so the queue has to be destroyed before the reader is closed or replaced.
 */
#include "replay/video/video_input_factories.h"

#include "util/base/error.h"
#include "util/threads/bounded_input_queue.h"

#include <opencv2/imgproc.hpp>

#include <atomic>

namespace replay {
namespace {

constexpr std::size_t READ_AHEAD_FRAMES = 4;
constexpr int QUEUED_GRAY16 = static_cast<int>(orvanta::ColorFormat::GRAY16);

class QueuedVideoInputImpl : public VideoInput {
public:
    explicit QueuedVideoInputImpl(const Settings &settings) : settings(settings) {
        reader = Reader::build(settings);
        if (!reader->colorFormat(format)) {
            util::warn("Failed to probe color format.");
            // 0 stands for an unknown format here, and `colorFormat` returns false for it.
            format = 0;
        }
        resetQueue();
    }

    ~QueuedVideoInputImpl() override {
        // The queue's jobs use the reader: they go first.
        queue.reset();
        reader.reset();
    }

    void resolution(int &width, int &height) override { reader->resolution(width, height); }
    bool fps(double &fps) override { return reader->fps(fps); }

    bool colorFormat(int &colorFormat) override {
        colorFormat = format;
        return format != 0;
    }

    void frame(std::shared_ptr<util::Bitmap> &image, int) override { image = queue->next(); }

    void setResize(int width, int height) override {
        resizeWidth = width;
        resizeHeight = height;
    }

    void preload() override {}

    // The resize target is not touched, so frames after a restart keep the size set earlier.
    void restart() override {
        // No decode may touch a reader that is closing, nor the new one.
        queue.reset();
        reader = Reader::build(settings);
        resetQueue();
    }

private:
    void resetQueue() {
        queue.reset();
        queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            settings.readAhead ? READ_AHEAD_FRAMES : 0, "videoInput",
            [this](util::Bitmap &bitmap) { return decodeInto(bitmap); }, [] { return util::Bitmap::createEmpty(); },
            [](util::Bitmap &bitmap) { bitmap.clear(); });
    }

    bool decodeInto(util::Bitmap &bitmap) {
        // With no target width the reader fills the pooled bitmap directly; otherwise it fills
        // `scratch`, which is kept between frames, and the bitmap receives the scaled image.
        if (resizeWidth < 1) return reader->read(bitmap.getMat());
        if (!reader->read(scratch)) return false;
        // Nearest neighbour only repeats 16-bit values that occur in the source. Cubic weighting
        // would blend neighbours, so 1000 next to 3000 could give values found in neither pixel.
        const int interpolation = format == QUEUED_GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
        cv::resize(scratch, bitmap.getMat(), cv::Size(resizeWidth, resizeHeight), 0, 0, interpolation);
        return true;
    }

    Settings settings;
    std::unique_ptr<Reader> reader;
    cv::Mat scratch;
    // Set by the replay's thread, read by the decoding worker.
    std::atomic<int> resizeWidth{-1};
    std::atomic<int> resizeHeight{-1};
    int format = 0;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
};

} // namespace

std::unique_ptr<VideoInput> createQueuedVideoInput(const VideoInput::Settings &settings) {
    return std::make_unique<QueuedVideoInputImpl>(settings);
}

} // namespace replay
