#ifndef ORVANTA_TRACKER_FRAME_FRAME_SET_H
#define ORVANTA_TRACKER_FRAME_FRAME_SET_H

// One synchronised set of camera frames: everything received for one instant.
// Its layout (`config`) says which frame plays which role; consumers ask the
// set for its VIO frames, depth pair, pre-tracked frame and so on through the
// accessors below instead of reading the layout themselves.

#include "tracker/frame/frame_set_config.h"
#include "tracker/records/frame_visualization.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace orvanta {
struct InputFrameSet;
}

namespace tracker {

class Image;

struct FramePairOverlap {
    const Frame *frameA = nullptr;
    const Frame *frameB = nullptr;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    // Positions in the frame list that was searched.
    std::size_t indexA = 0;
    std::size_t indexB = 0;
};

class FrameSet {
public:
    // Opaque per-set data carried along with the frames.
    struct ExtraRecord {
        std::int64_t first = 0;
        std::int64_t second = 0;
        std::vector<std::array<float, 4>> entries;
    };
    using FrameList = std::vector<const Frame *>;
    using FramePair = std::pair<const Frame *, const Frame *>;

    // Never changed once a set holds it: later sets of another layout get a
    // new one, so a set read on another thread keeps what it was built with.
    std::shared_ptr<const FrameSetConfig> config;
    // Seconds; lowered by the sample synchroniser's frame time offset when it
    // attaches the set to an IMU sample.
    double time = 0.0;
    // As received; never moved.
    double inputTime = 0.0;
    // The caller's frame number.
    std::int32_t number = -1;
    // Running count of accepted sets, written by the sample synchroniser.
    std::int32_t sequenceIndex = 0;
    // Present only when a visualiser asked for one.
    std::unique_ptr<odometry::FrameVisualization> visualization;
    // In layout order: a frame's index here is its frame position.
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<ExtraRecord> extraRecords;
    // Primary and secondary tracker images of the direct image road; when the
    // primary is set, the per-frame image accessors answer from them.
    std::array<std::shared_ptr<Image>, 2> images;

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet &) = delete;
    FrameSet &operator=(const FrameSet &) = delete;
    FrameSet(FrameSet &&) noexcept;
    FrameSet &operator=(FrameSet &&) noexcept;

    void reset(double time, int number, std::shared_ptr<const FrameSetConfig> layout);
    // Frames reference the caller's pixels. frameCount < 0: all input frames.
    void resetFromInput(const orvanta::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> layout,
                        int frameCount = -1);
    // Shares the other set's bitmaps and images; takes its working time.
    void resetFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> layout, int frameCount = -1);
    // Destroys frames from the end or appends blank ones.
    void resize(std::size_t count);

    bool usesAllFrames() const;
    std::int32_t allFramesMode() const;
    bool isStereo() const;
    bool hasPreTrackedFrame() const;
    bool hasPreTrackedDepthFrame() const;
    bool hasAlignedDepthPair() const;
    bool hasUnalignedDepthPair() const;
    bool hasMultiCameraFrames() const;
    bool hasMarkedFrames() const;
    bool hasUnmarkedFrames() const;
    bool hasTrackableInput() const;

    const Frame *getPreTrackedFrame() const;
    const Frame *getPreTrackedDepthFrame() const;
    FramePair getAlignedDepthPair() const;
    FramePair getUnalignedDepthPair() const;

    // Each clears the list, then appends one entry per stored position; a
    // frame that is absent (or fails the list's test) gives a null entry.
    void getAllFrames(FrameList &out) const;
    void getStereoFrames(FrameList &out) const;
    void getMultiCameraFrames(FrameList &out) const;
    void getMarkedFrames(FrameList &out) const;
    void getUnmarkedFrames(FrameList &out) const;
    // The frames the VIO tracks, by the first role that applies.
    void collectVioFrames(FrameList &out) const;
    void getVioFrames(FrameList &out) const;

    // One pair per overlap rectangle of a frame in `frames` whose other frame
    // is also in the list (first match).
    void getOverlappingFramePairs(const FrameList &frames, std::vector<FramePairOverlap> &out) const;

    // VIO-frame accessors; `scratch` receives the VIO frames so that repeated
    // calls need no allocation.
    std::size_t vioFrameCount(FrameList &scratch) const;
    util::Bitmap *vioFrameImage(std::size_t index, FrameList &scratch) const;
    std::shared_ptr<const Camera> vioFrameShared(std::size_t index, FrameList &scratch) const;
    const cv::Mat *vioFrameMat(std::size_t index, FrameList &scratch) const;
    std::shared_ptr<util::Bitmap> vioFrameBitmap(std::size_t index) const;
    std::shared_ptr<util::Bitmap> vioFrameColorBitmap(std::size_t index, FrameList &scratch) const;
    std::shared_ptr<DepthFrame> depthSourceFrame(FrameList &scratch) const;
    bool hasDepthData(FrameList &scratch) const;

private:
    const FrameSetConfig &layout() const;
    const Frame *frameAt(std::int64_t position) const;
    bool presentAt(std::size_t position) const;
    const Frame *firstVioFrame(FrameList &scratch) const;
};

} // namespace tracker

#endif
