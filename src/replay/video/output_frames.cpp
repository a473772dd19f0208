/*
 * Holds recent frame sets until the output with the same number arrives, then hands out their
 * images as pooled copies with that output's poses. addFrameSet() and framesOf() share the history
 * under a lock. Both sets and outputs must come in rising order, since older sets are discarded
 * while searching.
 */
#include "replay/video/output_frames.h"

#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"

namespace replay {

void OutputFrames::addFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
    std::lock_guard<std::mutex> guard(historyLock);
    while (history.size() >= HISTORY) history.pop_front();
    history.push_back(std::move(frameSet));
}

std::vector<std::shared_ptr<const orvanta::Frame>> OutputFrames::framesOf(const orvanta::VioOutput &output) {
    std::vector<std::shared_ptr<const orvanta::Frame>> frames;
    if (output.tag < 1) return frames;
    std::shared_ptr<const tracker::FrameSet> set;
    {
        std::lock_guard<std::mutex> guard(historyLock);
        while (!history.empty() && history.front()->number < output.tag) history.pop_front();
        // The front set is now the wanted one or a later one; a later one stays for its own
        // output.
        if (history.empty() || history.front()->number != output.tag) return frames;
        // Taken out under the lock, so the slow image copying below runs without it.
        set = std::move(history.front());
        history.pop_front();
    }
    const std::size_t count = std::min<std::size_t>(set->frames.size(), 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto &bitmap = set->frames[i]->bitmap;
        // Skipped cameras leave a gap in the index, not a shift.
        if (!bitmap || bitmap->isEmpty()) continue;
        auto frame = std::make_shared<orvanta::Frame>();
        frame->index = static_cast<int>(i);
        frame->cameraPose = output.getCameraPose(static_cast<int>(i));
        frame->image = copyBitmap(*bitmap);
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::shared_ptr<util::Bitmap> OutputFrames::copyBitmap(const util::Bitmap &bitmap) {
    const orvanta::ColorFormat format = bitmap.getColorFormat();
    // One pool per colour format, created at first use.
    auto &pool = pools[format];
    if (!pool) {
        const int width = bitmap.getWidth(), height = bitmap.getHeight();
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height, format] { return util::Bitmap::create(width, height, format); }, "Replay API copyBitmap()",
            0);
    }
    std::shared_ptr<util::Bitmap> copy = pool->acquire();
    bitmap.getMat().copyTo(copy->getMat());
    return copy;
}

} // namespace replay
