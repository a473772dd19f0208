#ifndef ORVANTA_TRACKER_FRAME_FRAME_SET_CONFIG_H
#define ORVANTA_TRACKER_FRAME_FRAME_SET_CONFIG_H

// The layout of a kind of frame set: for every frame position its camera
// transform, size, rolling shutter and overlaps with the other frames; for the
// set, which positions play which role. Derived from the frames the first time
// a set of the layout passes, then shared by every later set of that layout
// and compared so that a change of layout is noticed. A layout that sets hold
// is no longer changed; building goes on in a copy.

#include "tracker/frame/frame.h"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

enum FrameDescriptorKind : std::int32_t { DESCRIPTORS_NONE = 0, DESCRIPTORS_ORB = 1, DESCRIPTORS_FREAK = 2 };

class FrameSetConfig {
public:
    struct FrameRecord {
        std::size_t position = 0;
        std::int32_t width = -1;
        std::int32_t height = -1;
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
        RollingShutter rollingShutter;
        std::vector<std::int64_t> tags;
        bool undistorted = false;
        std::int32_t sourceIndex = -1;
        std::vector<OverlapRect> overlaps;
        // Calibrated camera of the position; follows from the fields above.
        std::size_t cameraIndex = 0;
    };
    // (image position, depth position); -1 when unset.
    using DepthPair = std::array<std::int32_t, 2>;

    // A deque, so that appending records for new positions leaves the
    // records of frames built earlier where they are.
    std::deque<FrameRecord> frameRecords;
    std::vector<std::size_t> undistortedFrames;
    std::vector<std::size_t> rawFrames;
    std::vector<std::size_t> multiCameraFrames;
    DepthPair unalignedDepthPair{-1, -1};
    DepthPair alignedDepthPair{-1, -1};
    std::int32_t preTrackedDepthFrame = -1;
    std::int32_t preTrackedFrame = -1;
    bool hasImageFrames = false;
    std::vector<std::size_t> imageFrames;
    std::int32_t descriptorKind = DESCRIPTORS_NONE;
    std::vector<std::size_t> allFrames;

    static std::unique_ptr<FrameSetConfig> create();
    static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig &other);

    virtual ~FrameSetConfig();
    virtual void setUnalignedDepthPair(int image, int depth) = 0;
    virtual void setAlignedDepthPair(int image, int depth) = 0;
    virtual void setPreTrackedDepthFrame(int position) = 0;
    // Updates the layout from the set and points every frame of the set at
    // its record. The three lists are indexed by frame position (the first)
    // and by camera index (the other two).
    virtual void build(FrameSet &set, const std::vector<std::size_t> &frameToCameraInd,
                       const std::vector<Eigen::Matrix4d> &imuToCamera,
                       const std::vector<RollingShutter> &rollingShutter, const odometry::Parameters &parameters) = 0;
    // Points every frame of the set at this layout's record of its position
    // (the set's frames must not outnumber the records).
    virtual void linkFrames(FrameSet &set) const = 0;
    // Exact comparison of every record and role (a NaN makes layouts differ).
    virtual bool equal(const FrameSetConfig &other) const = 0;
    // Receives the layout this one replaces.
    virtual void attachPrevious(const FrameSetConfig &previous) = 0;
};

// Maps a pixel of frame A into frame B through A's ray placed at `depth`
// metres (a negative depth: rotation only). True when the result lies inside
// B's image (record sizes).
bool mapPixelToOtherFrame(const double pixel[2], double out[2], const Frame &frameA, const Frame &frameB, float depth);

// The part of B's image that A's field of view covers, bounded by where the
// middles of A's borders land in B. True when at least one side was found.
bool computeOverlapRect(std::size_t a, std::size_t b, const Frame &frameA, const Frame &frameB, OverlapRect &out,
                        float depth);

} // namespace tracker

#endif
