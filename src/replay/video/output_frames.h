#ifndef ORVANTA_REPLAY_VIDEO_OUTPUT_FRAMES_H
#define ORVANTA_REPLAY_VIDEO_OUTPUT_FRAMES_H

// The camera frames that belong to an output: the session's processed frame
// sets are kept (the newest 5) until the output with their number comes, and
// their images are handed out as private copies from per-format pools, so
// steady-state replay allocates no new image buffers.

#include "orvanta/replay.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace replay {

class OutputFrames {
public:
    static constexpr std::size_t HISTORY = 5;

    // From the thread that processes the session's inputs.
    void addFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);

    // The frames of the output's frame set (none for a tag below 1, or when the
    // set is already gone). Fails with the pool's capacity message when the
    // caller keeps too many copies of one format.
    std::vector<std::shared_ptr<const orvanta::Frame>> framesOf(const orvanta::VioOutput &output);

    // A pooled copy.
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &bitmap);

private:
    std::mutex historyLock;
    std::deque<std::shared_ptr<const tracker::FrameSet>> history;
    std::map<orvanta::ColorFormat, std::unique_ptr<util::Allocator<util::Bitmap>>> pools;
};

} // namespace replay

#endif
